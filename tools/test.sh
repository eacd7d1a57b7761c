#!/usr/bin/env bash
# The project's test command. Builds the C++ core three times (Release, and
# Debug and RelWithDebInfo with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every C++ test in each; installs the
# Python package into a fresh virtual environment with `pip install .` and
# runs the Python suite against that installed package, then once more
# against the extension built under the sanitizers (Debug); finally runs the
# pickle reader briefly under libFuzzer.
# oneTBB comes from PyPI's tbb-devel (build/venv for the C++ builds).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

jobs=${VEXAL_JOBS:-$(nproc)}
venv=build/venv
if [ ! -x "$venv/bin/python" ]; then
  python3 -m venv "$venv"
fi
"$venv/bin/python" -m pip install -q --disable-pip-version-check tbb-devel

# The Python package, installed the way a user installs it: a fresh venv,
# `pip install .`, test tools from the registry.
pyvenv=build/py-test-venv
rm -rf "$pyvenv"
python3 -m venv "$pyvenv"
"$pyvenv/bin/python" -m pip install -q --disable-pip-version-check --upgrade pip
echo "== pip install ."
"$pyvenv/bin/python" -m pip install -q --disable-pip-version-check . pytest numpy scipy pandas

tests=0
# The sanitizers in an optimised build too: the optimiser drops what nothing
# reads, which changes what a leak check finds reachable.
for build in Release:OFF Debug:ON RelWithDebInfo:ON; do
  type=${build%%:*}
  sanitize=${build##*:}
  dir=build/ci-$type
  case $type in
    # The extension under the sanitizers, for the Python suite below.
    Debug) extra=(-DVEXAL_BUILD_PYTHON=ON -DPython_EXECUTABLE="$repo/$pyvenv/bin/python") ;;
    # The tests only: the benchmarks are built in Release.
    RelWithDebInfo) extra=(-DVEXAL_BUILD_BENCH=OFF) ;;
    *) extra=() ;;
  esac
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=$type -DVEXAL_SANITIZE=$sanitize \
    -DCMAKE_PREFIX_PATH="$PWD/$venv" "${extra[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== C++ tests ($type, sanitizers $sanitize)"
  ASAN_OPTIONS=detect_leaks=1 ctest --test-dir "$dir" --output-on-failure --timeout 900 -j 2
  # ctest starts every test in a process of its own; each suite must pass as
  # one process too, whatever state one test leaves to the next.
  echo "== C++ suites as single processes ($type)"
  for suite in "$dir"/test_*; do
    [ -f "$suite" ] && [ -x "$suite" ] || continue
    ASAN_OPTIONS=detect_leaks=1 "$suite" --gtest_brief=1 || { echo "$suite failed as one process" >&2; exit 1; }
  done
  tests=$((tests + $(ctest --test-dir "$dir" -N | sed -n 's/^Total Tests: //p')))
done

# pytest exits 0 only when tests ran and all passed (5 = none collected).
# Adds the number of passed tests to the count.
run_pytest() {
  local rc=0 log
  log=$(mktemp)
  "$@" 2>&1 | tee "$log" || rc=${PIPESTATUS[0]}
  if [ "$rc" -ne 0 ]; then
    echo "pytest failed with exit code $rc" >&2
    exit 1
  fi
  tests=$((tests + $(grep -Eo '[0-9]+ passed' "$log" | tail -1 | cut -d' ' -f1)))
  rm -f "$log"
}

# From a directory outside the repository, so that `import vexal` finds the
# installed package and nothing of the source tree.
outside=$(mktemp -d)
trap 'rm -rf "$outside"' EXIT
echo "== Python tests (installed package)"
cd "$outside"
VEXAL_EXPECT_INSTALLED=1 run_pytest "$repo/$pyvenv/bin/python" -m pytest -q -p no:cacheprovider "$repo/tests/python"

# The same suite against the sanitized extension: the interpreter is not
# instrumented, so the sanitizer runtimes are preloaded; leaks of the
# interpreter itself are not ours to report.
pkg=$repo/build/ci-Debug/pkg
rm -rf "$pkg" && mkdir -p "$pkg/vexal"
cp "$repo"/python/vexal/__init__.py "$pkg/vexal/"
cp "$repo"/build/ci-Debug/_vexal*.so "$pkg/vexal/"
echo "== Python tests (AddressSanitizer + UndefinedBehaviorSanitizer)"
LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)" \
  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 VEXAL_SANITIZED=1 \
  PYTHONPATH="$pkg" run_pytest "$repo/$pyvenv/bin/python" -m pytest -q -p no:cacheprovider "$repo/tests/python"
cd "$repo"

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

# Reached only when every test passed (set -e).
echo "tests: $tests passed, 0 failed"
