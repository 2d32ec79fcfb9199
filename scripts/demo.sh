#!/usr/bin/env bash
# Builds riv and runs it from the folder that holds its demoscript and shaders. Installs the
# Debian packages that are missing. Arguments go to the demo ("-noblocky", "-blocky", "-nodither").
#
# Where no display answers, it renders the first ten seconds offline instead, with riv-capture
# on a private Xvfb: a video (PNG frames where ffmpeg is missing) and a contact sheet in
# build/capture/. The same switches apply.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/common.sh"

install_packages "${demo_packages[@]}"
build_dir=${RIV_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build_dir" -DRIV_TESTS=OFF

if display_answers; then
    cmake --build "$build_dir" -j "$(nproc)" --target riv
    cd "$root"
    exec "$build_dir/src/shell/riv" "$@"
fi

echo "no display answers${DISPLAY:+ on $DISPLAY}: rendering ten seconds of the demo offline instead"
install_packages xvfb xauth
cmake --build "$build_dir" -j "$(nproc)" --target riv-capture
capture_dir=$build_dir/capture
mkdir -p "$capture_dir"
if command -v ffmpeg >/dev/null 2>&1; then
    output=$capture_dir/riv.mp4
else
    echo "ffmpeg is not installed (Debian package ffmpeg): writing PNG frames instead of a video"
    output=$capture_dir/frames
    rm -rf "$output"
fi
sheet=$capture_dir/contact-sheet.png
cd "$root"
"$build_dir/tools/capture/riv-capture" --end 10 --sheet "$sheet" "$@" "$output"
echo "the capture: $output"
echo "the contact sheet: $sheet"
