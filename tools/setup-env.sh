#!/usr/bin/env bash
# Prepares a machine for building and testing: the Debian packages the build
# needs (system-packages.sh), a Python 3.13 virtual environment in .venv and
# the Python packages.
# Safe to run again: it only installs what is missing.
set -euo pipefail

VENV=${VENV:-.venv}

# shellcheck source=tools/system-packages.sh
. "$(dirname "$0")/system-packages.sh"

runs_313() {
  "$1" -c 'import sys; sys.exit(0 if sys.version_info[:2] == (3, 13) else 1)' >/dev/null 2>&1
}

find_python() {
  # 1. python3.13 on PATH that actually runs (a pyenv shim may not).
  if command -v python3.13 >/dev/null 2>&1 && runs_313 python3.13; then
    command -v python3.13; return 0
  fi
  # 2. A 3.13 interpreter installed under pyenv, newest first.
  local roots=()
  command -v pyenv >/dev/null 2>&1 && roots+=("$(pyenv root 2>/dev/null || true)")
  roots+=("${PYENV_ROOT:-}" "$HOME/.pyenv")
  local root cand
  for root in "${roots[@]}"; do
    [ -n "$root" ] && [ -d "$root/versions" ] || continue
    for cand in $(ls -d "$root"/versions/3.13*/bin/python3.13 2>/dev/null | sort -V -r); do
      if runs_313 "$cand"; then echo "$cand"; return 0; fi
    done
  done
  # 3. Debian's own package.
  if command -v apt-cache >/dev/null 2>&1; then
    if [ "$apt_updated" -eq 0 ]; then apt_get update -q >&2; apt_updated=1; fi
    if apt-cache show python3.13 >/dev/null 2>&1; then
      apt_install python3.13 python3.13-venv python3.13-dev >&2
      if runs_313 /usr/bin/python3.13; then echo /usr/bin/python3.13; return 0; fi
    fi
  fi
  return 1
}

if [ ! -x "$VENV/bin/python" ] || ! runs_313 "$VENV/bin/python"; then
  if ! PY=$(find_python); then
    cat >&2 <<MSG
error: Python 3.13 was not found.
Install it with one of:
  apt-get install python3.13 python3.13-venv python3.13-dev   (where the distribution has it)
  pyenv install 3.13                                          (with pyenv)
MSG
    exit 1
  fi
  echo "Creating $VENV with $PY"
  rm -rf "$VENV"
  "$PY" -m venv "$VENV"
fi

"$VENV/bin/python" -m pip install -q --upgrade pip
"$VENV/bin/python" -m pip install -q \
  "scikit-build-core>=0.10,<2" "nanobind>=3.1,<4" "cmake>=3.24" "ninja>=1.11" \
  "eclipse-zenoh>=1.10,<2" "protobuf>=6.31.1,<7" "numpy>=2,<3" "loguru>=0.7.3,<0.8" "pyyaml>=6,<7" \
  "pytest>=8,<10" "pytest-timeout>=2.3,<3" "opencv-python-headless>=4.8,<5" \
  "mypy>=2,<3" "pyright[nodejs]>=1.1.414,<1.2" "types-protobuf>=6.30,<7" \
  "clang-format==21.1.8"
