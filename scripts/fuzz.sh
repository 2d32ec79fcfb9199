#!/usr/bin/env bash
# Runs every libFuzzer target of fuzz/ for a bounded time, all at once, sharing the cores.
#   bash scripts/fuzz.sh [seconds per target, default 60] [target ...]
# Targets: script_reader, script_lint, playback, polygonizer (all by default); they share the machine's
# cores, or RIV_FUZZ_CORES of them. Each starts from its committed seed corpus in
# fuzz/corpus/<target>/ and grows a working corpus in the build directory (build-fuzz/, or
# $RIV_FUZZ_BUILD_DIR), which later runs start from. A failing input is written to
# build-fuzz/artifacts/<target>/ and makes the command fail. To keep the inputs that reach
# something new as seeds:
#   build-fuzz/fuzz/<target>_fuzz -set_cover_merge=1 fuzz/corpus/<target> build-fuzz/corpus/<target>
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/common.sh"
answer_help "$@"

known_targets=(script_reader script_lint playback polygonizer)
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${known_targets[@]}")
if ! [[ $seconds =~ ^[0-9]{1,9}$ ]] || [ "$seconds" -lt 1 ]; then
    usage_error "not a whole number of seconds, 1 or more: $seconds"
fi
for target in "${targets[@]}"; do
    [[ " ${known_targets[*]} " == *" $target "* ]] || usage_error "unknown target: $target"
done

install_packages "${test_packages[@]}" "${sanitize_packages[@]}"
build_dir=${RIV_FUZZ_BUILD_DIR:-$root/build-fuzz}
cmake -S "$root" -B "$build_dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DRIV_FUZZ=ON -DRIV_TESTS=OFF -DRIV_WERROR=ON >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target "${targets[@]/%/_fuzz}"

# The longest input worth trying: several line buffers' worth for the reader and the slip
# finder, a script and a run of calls for playback, the few dozen numbers of one polygonizer
# set-up.
max_len() {
    case $1 in
    script_reader | script_lint | playback) echo 8192 ;;
    *) echo 512 ;;
    esac
}

workers=$((${RIV_FUZZ_CORES:-$(nproc)} / ${#targets[@]}))
[ "$workers" -ge 1 ] || workers=1
pids=()
for target in "${targets[@]}"; do
    corpus=$build_dir/corpus/$target
    artifacts=$build_dir/artifacts/$target
    mkdir -p "$corpus" "$artifacts"
    cp -n "$root/fuzz/corpus/$target/"* "$corpus/" 2>/dev/null || true
    # An input running for 10 s counts as a hang, one using 2 GB as a leak; fork mode would
    # otherwise pass over both.
    "$build_dir/fuzz/${target}_fuzz" -fork="$workers" -max_total_time="$seconds" \
        -max_len="$(max_len "$target")" -timeout=10 -rss_limit_mb=2048 \
        -ignore_timeouts=0 -ignore_ooms=0 \
        -artifact_prefix="$artifacts/" "$corpus" >"$build_dir/$target.log" 2>&1 &
    pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
    target=${targets[$i]}
    result=0
    wait "${pids[$i]}" || result=$?
    log=$build_dir/$target.log
    # Fork mode's progress lines begin "#<executions>: cov: ..."; the last one holds the totals.
    last=$(grep -E '^#[0-9]+: cov:' "$log" | tail -n 1 || true)
    executions=$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$last")
    crashes=$(sed -nE 's#.*oom/timeout/crash: ([0-9/]+).*#\1#p' <<<"$last")
    echo "$target: ${executions:-0} executions in ${seconds} s on $workers cores," \
        "oom/timeout/crash ${crashes:-?}, status $result (log: $log)"
    if [ "$result" -ne 0 ]; then
        echo "$target: failing inputs in $build_dir/artifacts/$target/" >&2
        status=1
    fi
done
exit $status
