#!/usr/bin/env bash
# Builds riv and runs every test, in two stages:
#   plain     the release build (gcc, warnings as errors) and every test;
#   sanitize  a second build with clang, AddressSanitizer and UndefinedBehaviorSanitizer (the
#             fuzz targets included), and every test again there, the OpenGL and demo tests
#             too, plus one pass over each fuzz target's seed corpus. Any sanitizer report
#             fails the test that caused it.
# RIV_TEST_STAGES picks the stages ("plain", "sanitize" or both, the default). Installs the
# Debian packages that are missing and, where no display answers, runs the tests on a private
# Xvfb that it stops afterwards. It takes no arguments.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/common.sh"
answer_help "$@"
[ $# -eq 0 ] || usage_error "unknown argument: $1"

stages=${RIV_TEST_STAGES:-plain sanitize}
for stage in $stages; do
    case $stage in
    plain | sanitize) ;;
    *)
        echo "unknown test stage: $stage (known: plain, sanitize)" >&2
        exit 1
        ;;
    esac
done

install_packages "${test_packages[@]}"
if [[ " $stages " == *" sanitize "* ]]; then
    install_packages "${sanitize_packages[@]}"
fi
display_answers || start_private_display
echo "running the tests on display $DISPLAY"
jobs=$(nproc)

plain_stage() {
    local build_dir=${RIV_BUILD_DIR:-$root/build}
    cmake -S "$root" -B "$build_dir" -DRIV_TESTS=ON -DRIV_WERROR=ON
    cmake --build "$build_dir" -j "$jobs"
    ctest --test-dir "$build_dir" --output-on-failure -j "$jobs"
}

sanitize_stage() {
    local build_dir=${RIV_SANITIZE_BUILD_DIR:-$root/build-sanitize}
    cmake -S "$root" -B "$build_dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DRIV_TESTS=ON -DRIV_WERROR=ON -DRIV_SANITIZE=ON -DRIV_FUZZ=ON
    cmake --build "$build_dir" -j "$jobs"
    # exitcode=86: a finding must never pass for one of the demo's own statuses (0 and 1).
    # The OpenGL driver and freeglut's XInput handling keep memory to the end: tests/lsan.supp
    # names those two libraries, and nothing of ours.
    ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1:exitcode=86 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:exitcode=86 \
    LSAN_OPTIONS=suppressions=$root/tests/lsan.supp:print_suppressions=0 \
        ctest --test-dir "$build_dir" --output-on-failure -j "$jobs"
}

for stage in $stages; do
    echo "== test stage: $stage"
    start=$SECONDS
    "${stage}_stage"
    echo "== test stage $stage passed in $((SECONDS - start)) s"
done
