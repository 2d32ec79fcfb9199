#!/usr/bin/env bash
# Builds riv and runs it from the folder that holds its demoscript and shaders. Installs the
# Debian packages that are missing. Arguments go to the demo ("-noblocky", "-blocky", "-nodither").
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/common.sh"

install_packages "${demo_packages[@]}"
build_dir=${RIV_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build_dir" -DRIV_TESTS=OFF
cmake --build "$build_dir" -j "$(nproc)" --target riv

cd "$root"
exec "$build_dir/src/shell/riv" "$@"
