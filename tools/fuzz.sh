#!/usr/bin/env bash
# Coverage-guided fuzzing of the decoders that take bytes from the network.
#
# Builds the extension with clang, AddressSanitizer and libFuzzer's coverage
# instrumentation into build/fuzz/site (the ordinary build is left alone),
# writes the seed corpus with the library's own serializers, then runs each
# target of fuzz/targets.py under atheris for FUZZ_SECONDS seconds, FUZZ_JOBS
# at a time. New inputs accumulate in build/fuzz/corpus/TARGET; a failing
# input is kept as build/fuzz/artifacts/TARGET-*. Exits non-zero when any
# target fails.
#
#   FUZZ_SECONDS  seconds per target (default 60)
#   FUZZ_TARGETS  targets to run, space separated (default: all)
#   FUZZ_JOBS     targets run at once (default: half the processors)
set -euo pipefail

VENV=${VENV:-.venv}
PY="$VENV/bin/python"
OUT=build/fuzz
SECONDS_PER_TARGET=${FUZZ_SECONDS:-60}
JOBS=${FUZZ_JOBS:-$(( ($(nproc) + 1) / 2 ))}

# shellcheck source=tools/apt.sh
. "$(dirname "$0")/apt.sh"

find_clang() {
  local cand
  for cand in clang++ clang++-{20..14}; do
    if command -v "$cand" >/dev/null 2>&1; then echo "$cand"; return 0; fi
  done
  return 1
}

# clang builds the instrumented extension (libFuzzer's coverage hooks are
# clang's); Debian's clang package brings it, its sanitizer runtimes too.
if ! CXX_FUZZ=$(find_clang); then
  echo "Installing clang"
  apt_install clang libclang-rt-dev
  CXX_FUZZ=$(find_clang)
fi
CC_FUZZ=${CXX_FUZZ/clang++/clang}

"$PY" -c 'import atheris' 2>/dev/null || "$PY" -m pip install -q "atheris>=3.1,<4"

stamp="$OUT/site/.build-done"
if [ ! -f "$stamp" ] || [ -n "$(find src CMakeLists.txt pyproject.toml -newer "$stamp" -print -quit)" ]; then
  echo "Building the instrumented extension with $CXX_FUZZ"
  mkdir -p "$OUT"
  CC=$CC_FUZZ CXX=$CXX_FUZZ "$PY" -m pip install -q --no-build-isolation --no-deps --upgrade \
    --target "$OUT/site" -C build-dir="$OUT/cmake" -C cmake.build-type=RelWithDebInfo \
    -C "cmake.define.CMAKE_CXX_FLAGS=-fsanitize=address,fuzzer-no-link -fno-omit-frame-pointer" \
    . >"$OUT/build.log" 2>&1 || { tail -40 "$OUT/build.log"; exit 1; }
  touch "$stamp"
fi

asan_runtime=$("$PY" -c 'import atheris, os; print(os.path.join(atheris.path(), "asan_with_fuzzer.so"))')
# The seeds and the list of targets come from the ordinary build.
PYTHONPATH="$PWD/fuzz" "$PY" fuzz/seeds.py "$OUT/seeds" 2>/dev/null
if [ -n "${FUZZ_TARGETS:-}" ]; then
  read -r -a targets <<<"$FUZZ_TARGETS"
else
  mapfile -t targets < <(PYTHONPATH="$PWD/fuzz" "$PY" -c 'import targets; print("\n".join(targets.TARGETS))' 2>/dev/null)
fi
export PYTHONPATH="$PWD/$OUT/site:$PWD/fuzz"

mkdir -p "$OUT/logs" "$OUT/artifacts"
run_target() {
  local t=$1 rc=0
  mkdir -p "$OUT/corpus/$t"
  # The interpreter itself leaks by design: leak checks are off. One input
  # may take 5 s at most and allocate 300 MB at most in one piece.
  LD_PRELOAD="$asan_runtime" ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 \
    timeout -k 30 $((SECONDS_PER_TARGET + 120)) \
    "$PY" fuzz/harness.py "$t" "$OUT/corpus/$t" "$OUT/seeds/$t" \
      -max_total_time="$SECONDS_PER_TARGET" -timeout=5 -malloc_limit_mb=300 -rss_limit_mb=2048 \
      -artifact_prefix="$OUT/artifacts/$t-" -print_final_stats=1 >"$OUT/logs/$t.log" 2>&1 || rc=$?
  echo "$rc" >"$OUT/logs/$t.rc"
}

echo "Fuzzing ${#targets[@]} targets for ${SECONDS_PER_TARGET} s each, $JOBS at a time"
for t in "${targets[@]}"; do
  rm -f "$OUT/logs/$t.rc"
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do
    wait -n || true
  done
  run_target "$t" &
done
wait

failed=0
printf '%-16s %14s %8s  %s\n' target executions corpus outcome
for t in "${targets[@]}"; do
  log="$OUT/logs/$t.log"
  rc=$(cat "$OUT/logs/$t.rc" 2>/dev/null || echo "?")
  runs=$(awk '/stat::number_of_executed_units:/ {n = $2} END {print n}' "$log" 2>/dev/null || true)
  result=ok
  if [ "$rc" != 0 ]; then
    result="FAILED (exit $rc)"
  elif [ -z "$runs" ]; then
    result="FAILED (no statistics)"
  fi
  [ "$result" = ok ] || failed=1
  printf '%-16s %14s %8s  %s\n' "$t" "${runs:-?}" "$(ls "$OUT/corpus/$t" | wc -l)" "$result"
  [ "$result" = ok ] || tail -40 "$log"
done
exit $failed
