#!/usr/bin/env bash
# Runs the suite against the extension built with AddressSanitizer and
# UndefinedBehaviorSanitizer (GCC's), in build/sanitize/site; the ordinary
# build is left alone. The interpreter is not instrumented, so the sanitizer
# runtime is preloaded; leak checks are off, since the interpreter keeps much
# of what it allocates until exit by design. Any report ends the process, and
# so fails the run. Arguments go to pytest (default: the whole suite).
set -euo pipefail

VENV=${VENV:-.venv}
PY="$VENV/bin/python"
OUT=build/sanitize
CXX_SAN=${CXX_SAN:-g++}

runtime=$("$CXX_SAN" -print-file-name=libasan.so)
if [ ! -e "$runtime" ]; then
  echo "error: $CXX_SAN has no AddressSanitizer runtime (libasan.so)" >&2
  exit 1
fi

stamp="$OUT/site/.build-done"
if [ ! -f "$stamp" ] || [ -n "$(find src CMakeLists.txt pyproject.toml -newer "$stamp" -print -quit)" ]; then
  echo "Building the sanitized extension with $CXX_SAN"
  mkdir -p "$OUT"
  CXX=$CXX_SAN "$PY" -m pip install -q --no-build-isolation --no-deps --upgrade \
    --target "$OUT/site" -C build-dir="$OUT/cmake" -C cmake.build-type=RelWithDebInfo \
    -C "cmake.define.CMAKE_CXX_FLAGS=-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer" \
    . >"$OUT/build.log" 2>&1 || { tail -40 "$OUT/build.log"; exit 1; }
  touch "$stamp"
fi

[ "$#" -gt 0 ] || set -- tests
# The interpreter does not link the C++ runtime: preloaded with the sanitizer,
# so that the sanitizer finds the functions it wraps there (__cxa_throw).
cxx_runtime=$("$CXX_SAN" -print-file-name=libstdc++.so)
export LD_PRELOAD="$runtime $cxx_runtime"
export ASAN_OPTIONS=detect_leaks=0:halt_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export PYTHONPATH="$PWD/$OUT/site${PYTHONPATH:+:$PYTHONPATH}"
"$PY" -c 'import tessmir, sys; sys.exit(0 if "/build/sanitize/" in tessmir.__file__ else "not the sanitized build: " + tessmir.__file__)'
# A report ends the process at once: pytest captures Python's streams only,
# so that the report, written to the process's own stderr, is not lost with
# pytest's capture of a test's output.
exec "$PY" -m pytest -q -p no:cacheprovider --capture=sys "$@"
