#!/usr/bin/env bash
# The whole test suite on a fresh Debian 12 machine: installs what it needs,
# builds the release, AddressSanitizer+UBSan and ThreadSanitizer configurations
# and runs every test in each. Each test process starts its own private cvvisad
# where it needs one (tests/support/daemon_fixture.h); the end-to-end demo then
# runs against a daemon started here.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
jobs=$(nproc)
for preset in default asan tsan; do
  echo "=== $preset: build"
  ./scripts/build.sh "$preset"
  echo "=== $preset: test"
  ctest --preset "$preset" -j "$jobs"
done
echo "=== end to end"
CVVISA_DEMO_NO_DEPS=1 ./scripts/demo.sh
