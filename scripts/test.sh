#!/usr/bin/env bash
# Builds riv and runs every test. Installs the Debian packages that are missing and, where no
# display answers, runs the tests on a private Xvfb that it stops afterwards.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/common.sh"

install_packages "${test_packages[@]}"
build_dir=${RIV_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build_dir" -DRIV_TESTS=ON -DRIV_WERROR=ON
cmake --build "$build_dir" -j "$(nproc)"

display_answers || start_private_display
echo "running the tests on display $DISPLAY"
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)"
