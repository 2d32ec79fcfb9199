# Shared by the run and test commands: package installation and a display to run on.

# What building and running the demo needs; riv-capture, configured with it, writes PNG files,
# xdpyinfo (x11-utils) tells whether a display answers, and the soundtrack is decoded by
# libvorbisfile and libFLAC and played through ALSA.
demo_packages=(g++ cmake make freeglut3-dev libglew-dev libglu1-mesa-dev libgl1-mesa-dri
               libpng-dev x11-utils libvorbis-dev libogg-dev libflac-dev libasound2-dev)
# The release archive links the static freeglut, GLEW and GLU of the -dev packages above, which
# need the link files of the X11 libraries freeglut calls; binutils reads what the binary needs;
# sox and oggenc (vorbis-tools) make the soundtrack it ships; git tells whether what goes in is
# committed, and the entry's trial run needs a private X server (Xvfb, started by Python) and
# xdotool for its Escape.
package_packages=("${demo_packages[@]}" libxi-dev libxxf86vm-dev binutils sox vorbis-tools git
                  xvfb xdotool python3)
# What the tests need on top of building the archive: GoogleTest, Google Benchmark, a virtual X server with the tools
# that drive it and take screenshots, Python for the program-level tests (numpy reads riv-mesh's
# files back), ffmpeg for the capture's video output, pkg-config to build against the installed
# polygonizer, sox, oggenc (vorbis-tools) and flac to make the test soundtracks, and for vexl's
# Python module pybind11 with Python's headers, scikit-image to test it against, and pip with
# setuptools and wheel for its install; admesh checks riv-mesh's STL files as a slicer would.
test_packages=("${package_packages[@]}" libgtest-dev libbenchmark-dev xauth
               imagemagick python3-numpy ffmpeg pkg-config flac
               pybind11-dev python3-dev python3-skimage python3-pip python3-setuptools python3-wheel
               admesh)
# The sanitizer and fuzzing builds: Debian's clang with its sanitizer and libFuzzer runtimes,
# and llvm for the symbolizer that turns report addresses into source lines.
sanitize_packages=(clang libclang-rt-dev llvm)

# Installs the Debian packages of the list that are missing (as root, or through sudo).
install_packages() {
    local missing=() package
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' ||
            missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "installing: ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
        "${missing[@]}"
}

display_answers() {
    [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1
}

# Starts a private Xvfb on a free display number (tests/support/xserver.py, the one way every
# test and script starts one), exports DISPLAY and stops the server when the calling shell exits.
start_private_display() {
    local started
    started=$(python3 "$(dirname "${BASH_SOURCE[0]}")/../tests/support/xserver.py") || return 1
    xvfb_pid=${started%% *}
    export DISPLAY=${started#* }
    trap 'kill "$xvfb_pid" 2>/dev/null' EXIT
}

# The scripts answer their arguments as the tools do. answer_help "$@" prints the calling
# script's header comment (its usage) on stdout and ends it with status 0 when any argument is
# -h or --help; usage_error <problem> ends it with status 2 after one line on stderr,
# "<script>: <problem> (<script> --help gives the usage)".
answer_help() {
    local arg
    for arg in "$@"; do
        case $arg in
        -h | --help)
            sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"
            exit 0
            ;;
        esac
    done
}

usage_error() {
    local name
    name=$(basename "$0")
    echo "$name: $1 ($name --help gives the usage)" >&2
    exit 2
}
