#!/usr/bin/env bash
# Builds riv, riv-capture, riv-mesh and riv-live, and runs the demo from the folder that holds
# its demoscript and shaders. Installs the Debian packages that are missing. Arguments go to the
# demo ("-noblocky", "-blocky", "-nodither"); anything else is refused, display or not, with
# "invalid argument: <arg>" and status 1. With --live first, it runs riv-live instead: the demo
# that follows its files while they are edited; that one needs a display.
#
# Where no display answers, it renders the first ten seconds offline instead, with riv-capture
# on a private Xvfb: a video (PNG frames where ffmpeg is missing) and a contact sheet in
# build/capture/. The same switches apply.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/common.sh"
answer_help "$@"

live=false
if [ "${1:-}" = --live ]; then
    live=true
    shift
fi

install_packages "${demo_packages[@]}"
if $live && ! display_answers; then
    echo "no display answers${DISPLAY:+ on $DISPLAY}: riv-live edits the demo in a window and needs one" >&2
    exit 1
fi
build_dir=${RIV_BUILD_DIR:-$root/build}

# The demo refuses what is not one of its switches; offline, riv-capture would answer the
# same argument with its own usage, so the switches are checked here first, as the demo does.
if ! display_answers; then
    for arg in "$@"; do
        case $arg in
        -blocky | -noblocky | -nodither) ;;
        *)
            echo "invalid argument: $arg" >&2
            exit 1
            ;;
        esac
    done
fi

# The demo and its tools, with a display or without.
cmake -S "$root" -B "$build_dir" -DRIV_TESTS=OFF
cmake --build "$build_dir" -j "$(nproc)" --target riv riv-capture riv-mesh riv-live

if $live; then
    cd "$root"
    exec "$build_dir/tools/live/riv-live" "$@"
fi

if display_answers; then
    cd "$root"
    exec "$build_dir/src/shell/riv" "$@"
fi

echo "no display answers${DISPLAY:+ on $DISPLAY}: rendering ten seconds of the demo offline instead"
install_packages xvfb xauth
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
