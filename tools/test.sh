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
# Reached only when every test passed in both builds (set -e).
echo "tests: $tests passed, 0 failed"
