#!/usr/bin/env bash
# Builds the C++ core twice (Release, and Debug under AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test in both.
# oneTBB comes from PyPI's tbb-devel, installed into build/venv.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${VEXAL_JOBS:-$(nproc)}
venv=build/venv
if [ ! -x "$venv/bin/python" ]; then
  python3 -m venv "$venv"
fi
"$venv/bin/python" -m pip install -q --disable-pip-version-check tbb-devel

tests=0
for build in Release:OFF Debug:ON; do
  type=${build%%:*}
  sanitize=${build##*:}
  dir=build/ci-$type
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=$type -DVEXAL_SANITIZE=$sanitize \
    -DCMAKE_PREFIX_PATH="$PWD/$venv" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== tests ($type, sanitizers $sanitize)"
  ASAN_OPTIONS=detect_leaks=1 ctest --test-dir "$dir" --output-on-failure --timeout 900 -j 2
  tests=$((tests + $(ctest --test-dir "$dir" -N | sed -n 's/^Total Tests: //p')))
done
# The pickle reader under libFuzzer (clang 19, AddressSanitizer and
# UndefinedBehaviorSanitizer), briefly, from the committed seed corpus; new
# inputs go to a scratch directory. A crash, leak or oversized allocation
# fails the run.
fuzz=build/ci-fuzz
cmake -S . -B "$fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-19 \
  -DVEXAL_FUZZ=ON -DVEXAL_BUILD_TESTS=OFF -DVEXAL_BUILD_BENCH=OFF -DCMAKE_PREFIX_PATH="$PWD/$venv" >/dev/null
cmake --build "$fuzz" -j "$jobs" --target fuzz_pickle
echo "== fuzz (pickle reader)"
rm -rf "$fuzz/work" && mkdir -p "$fuzz/work"
if ! "$fuzz/fuzz_pickle" -runs=30000 -seed=1 -malloc_limit_mb=64 -max_total_time=60 -print_final_stats=1 \
  "$fuzz/work" fuzz/corpus >"$fuzz/fuzz.log" 2>&1; then
  tail -n 60 "$fuzz/fuzz.log"
  exit 1
fi
grep -E '^(Done|stat::(number_of_executed_units|slowest_unit_time_sec))' "$fuzz/fuzz.log"

# Reached only when every test passed in both builds (set -e).
echo "tests: $tests passed, 0 failed"
