#!/usr/bin/env bash
# Installs the library as a user would, and runs a user's program with it: a
# wheel built from the checkout with build isolation (the build tools from
# PyPI, nothing of .venv), installed into a fresh virtual environment of the
# Python 3.13 that .venv is made from, then tools/install_check.py run with
# that environment's python and a clean environment, from a temporary folder
# (with the suite's loopback configurations beside it), so that neither src/
# nor .venv can be what it imports.
set -euo pipefail

VENV=${VENV:-.venv}
# Seconds for the whole program: each of its waits has its own bound, this one
# is for a session that never opens.
CHECK_TIMEOUT=120
checkout=$PWD
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "Building a wheel with build isolation"
"$VENV/bin/python" -m pip wheel -q --no-deps -w "$work/dist" .
# Run from a virtual environment, venv makes the new one from the same
# interpreter, not from .venv.
"$VENV/bin/python" -m venv "$work/venv"
echo "Installing $(basename "$work"/dist/tessmir-*.whl) into a fresh virtual environment"
"$work/venv/bin/python" -m pip install -q "$work"/dist/tessmir-*.whl
mkdir "$work/program"
cp tools/install_check.py tests/loopback.py "$work/program/"
cd "$work/program"
timeout "$CHECK_TIMEOUT" env -i PATH=/usr/bin:/bin \
  "$work/venv/bin/python" install_check.py "$checkout"
