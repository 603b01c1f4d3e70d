#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit, desktop, pages,
# end to end), then the unit tests once more under ASan and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
[ -d node_modules/playwright-core ] || [ ! -f package.json ] || npm ci --no-audit --no-fund

jobs=$(nproc)
# Two runs (or a run and other work) may share the machine. Neither the build
# nor ctest starts more while the load average is past twice the cores (the
# cores and four on a small machine), so each test runs at worst about twice
# as slowly as on an idle machine, which the tests' waits allow for. ctest
# waits for such a load to go down, also a load that is not its own:
# TESSIVANE_TEST_LOAD=N sets another limit, 0 none.
load=${TESSIVANE_TEST_LOAD:-$((jobs * 2 > jobs + 4 ? jobs * 2 : jobs + 4))}
limit_build=() limit_tests=()
if [ "$load" != 0 ]; then limit_build=(-l "$load"); limit_tests=(--test-load "$load"); fi
# The test build takes the stand-in server's origin from each test, which
# starts it on a free loopback port, so two runs can share a machine; it gives
# up on a stalled answer after a few seconds rather than a minute.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSIVANE_TEST_HOOKS=ON \
  -DTESSIVANE_FETCH_STALL_SECS=5
cmake --build build -j "$jobs" -- "${limit_build[@]}"
status=0
# artifacts/ holds only this run's pictures (listed with what each shows in
# artifacts/pictures*.txt); CI keeps the folder.
rm -rf artifacts
ctest --test-dir build --output-on-failure -j "$jobs" "${limit_tests[@]}" || status=$?
# The reading, window, key, delivery and snip tests once more on a Wayland
# desktop: headless mutter with XWayland. One at a time, as they share its
# screen.
tools/with-mutter.sh ctest --test-dir build --output-on-failure -j 1 "${limit_tests[@]}" \
  -R '^(x11\.(capture|windows|places|hotkeys|delivery|drag_lock|snip)|e2e\.read)$' || status=$?

cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSIVANE_SANITIZE=ON -DTESSIVANE_BENCH=OFF
cmake --build build-sanitize -j "$jobs" --target unit_tests -- "${limit_build[@]}"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-sanitize --output-on-failure -j "$jobs" "${limit_tests[@]}" -R '^unit\.' || status=$?
exit $status
