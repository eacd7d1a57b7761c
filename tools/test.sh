#!/usr/bin/env bash
# Builds the C++ core twice (Release, and Debug under AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every C++ suite in both; installs the
# Python package into a fresh virtual environment with `pip install .` and
# runs the Python suite against that installed package; then runs the Python
# suite once more against the extension built under the sanitizers.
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
"$pyvenv/bin/python" -m pip install -q --disable-pip-version-check . pytest numpy scipy

suites=0
for type in Release Debug; do
  dir=build/ci-$type
  extra=()
  if [ "$type" = Debug ]; then
    # The extension under the sanitizers, for the Python suite below.
    extra=(-DVEXAL_BUILD_PYTHON=ON -DPython_EXECUTABLE="$repo/$pyvenv/bin/python")
  fi
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=$type -DCMAKE_PREFIX_PATH="$PWD/$venv" "${extra[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== C++ tests ($type)"
  ASAN_OPTIONS=detect_leaks=1 ctest --test-dir "$dir" --output-on-failure --timeout 900 -j 2
  suites=$((suites + $(ctest --test-dir "$dir" -N | sed -n 's/^Total Tests: //p')))
done

# pytest exits 0 only when tests ran and all passed (5 = none collected).
run_pytest() {
  local rc=0
  "$@" || rc=$?
  if [ "$rc" -ne 0 ]; then
    echo "pytest failed with exit code $rc" >&2
    exit 1
  fi
}

# From a directory outside the repository, so that `import vexal` finds the
# installed package and nothing of the source tree.
outside=$(mktemp -d)
trap 'rm -rf "$outside"' EXIT
echo "== Python tests (installed package)"
(cd "$outside" && VEXAL_EXPECT_INSTALLED=1 run_pytest "$repo/$pyvenv/bin/python" -m pytest -q -p no:cacheprovider "$repo/tests/python")
suites=$((suites + 1))

# The same suite against the sanitized extension: the interpreter is not
# instrumented, so the sanitizer runtimes are preloaded; leaks of the
# interpreter itself are not ours to report.
pkg=build/ci-Debug/pkg
rm -rf "$pkg" && mkdir -p "$pkg/vexal"
cp python/vexal/__init__.py "$pkg/vexal/"
cp build/ci-Debug/_vexal*.so "$pkg/vexal/"
echo "== Python tests (AddressSanitizer + UndefinedBehaviorSanitizer)"
(cd "$outside" && \
  LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)" \
  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 VEXAL_SANITIZED=1 \
  PYTHONPATH="$repo/$pkg" run_pytest "$repo/$pyvenv/bin/python" -m pytest -q -p no:cacheprovider "$repo/tests/python")
suites=$((suites + 1))

# Reached only when every suite passed (set -e).
echo "suites: $suites passed, 0 failed"
