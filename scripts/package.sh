#!/usr/bin/env bash
# Builds the release archive dist/riv-<version>-linux-x86_64.tar.gz: one folder holding the demo,
# linked so that it runs on any x86-64 Linux with X11 and an OpenGL driver
# (cmake/static_package.cmake), its timeline and shaders, its soundtrack (made by
# scripts/make-soundtrack.sh), run.sh and README.txt (package/).
#
# The version is the newest v<number> tag that describes the commit, without its "v", or else
# the project's version in CMakeLists.txt. Two runs on the same commit give the same bytes:
# files in name order, owned by 0:0, dated at the commit's time (or SOURCE_DATE_EPOCH), and a
# binary that records no folder of this machine.
#
# In a git checkout, what goes into the archive or builds its binary (demoscript, sdr/, the
# sources, the files of package/ and the scripts that make it) must be committed: an uncommitted
# change or a new file there is refused with status 1, since the archive would carry the
# commit's version but not its contents. --allow-dirty packages them as they are, under the
# version "<version>-dirty".
#
# Before the archive is written, the staged entry runs once on a private X server, from a copy of
# its folder: both shader programs must build, the timeline must read and one frame must draw,
# then Escape must end it with status 0. Otherwise the demo's messages are shown and nothing is
# packaged (status 1).
#
# RIV_PACKAGE_BUILD_DIR (default build-package/) and RIV_DIST_DIR (default dist/) move the build
# and the archive; RIV_PACKAGE_JOBS sets the build's parallel jobs (default: all cores).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/common.sh"
answer_help "$@"
allow_dirty=
for arg in "$@"; do
    case $arg in
    --allow-dirty) allow_dirty=1 ;;
    *) usage_error "unknown argument: $arg" ;;
    esac
done

install_packages "${package_packages[@]}"
build_dir=${RIV_PACKAGE_BUILD_DIR:-$root/build-package}
dist_dir=${RIV_DIST_DIR:-$root/dist}

if tag=$(git -C "$root" describe --tags --match 'v[0-9]*' 2>/dev/null); then
    version=${tag#v}
else
    version=$(sed -n 's/^project(riv VERSION \([0-9.]*\) .*/\1/p' "$root/CMakeLists.txt")
fi
if [ -e "$root/.git" ]; then
    changed=$(git -C "$root" status --porcelain --untracked-files=all -- CMakeLists.txt cmake src \
                  package demoscript sdr scripts/package.sh scripts/make-soundtrack.sh |
              cut -c 4- | sed 's/.* -> //')
    if [ -n "$changed" ]; then
        if [ -z "$allow_dirty" ]; then
            count=$(wc -l <<< "$changed")
            names=$(head -n 3 <<< "$changed" | paste -s -d ' ' | sed 's/ /, /g')
            [ "$count" -le 3 ] || names="$names and $((count - 3)) more"
            echo "package.sh: uncommitted changes to what goes into the archive: $names" \
                 "(commit them, or give --allow-dirty to package them as $version-dirty)" >&2
            exit 1
        fi
        version=$version-dirty
    fi
fi
# Outside a git checkout the newest of the files that make the package dates it.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null) ||
        SOURCE_DATE_EPOCH=$(find "$root/CMakeLists.txt" "$root/cmake" "$root/src" "$root/sdr" \
                                 "$root/demoscript" "$root/package" \
                                 "$root/scripts/make-soundtrack.sh" -type f -printf '%T@\n' |
                            sort -n | tail -n 1 | cut -d . -f 1)
fi

cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DRIV_STATIC_PACKAGE=ON \
    -DRIV_TESTS=OFF -DRIV_WERROR=ON
cmake --build "$build_dir" -j "${RIV_PACKAGE_JOBS:-$(nproc)}" --target riv
binary=$build_dir/src/shell/riv

name=riv-$version
stage=$build_dir/stage
rm -rf "$stage"
mkdir -p "$stage/$name/sdr"
install -m 755 "$binary" "$root/package/run.sh" "$stage/$name/"
install -m 644 "$root/demoscript" "$stage/$name/"
install -m 644 "$root"/sdr/*.glsl "$stage/$name/sdr/"
bash "$root/scripts/make-soundtrack.sh" "$stage/$name/soundtrack.ogg"
chmod 644 "$stage/$name/soundtrack.ogg"

# The party text names what the binary really needs: its libraries and its newest glibc symbol.
libraries=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(lib[^.]*\).*\]$/\1/p' |
            grep -v '^ld-linux' | paste -s -d ' ' | sed 's/ /, /g')
glibc=$(objdump -T "$binary" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -V | tail -n 1)
sed -e "s/@VERSION@/$version/" -e "s/@GLIBC@/$glibc/" -e "s/@LIBRARIES@/$libraries/" \
    "$root/package/README.txt" > "$stage/$name/README.txt"
chmod 644 "$stage/$name/README.txt"
chmod 755 "$stage/$name" "$stage/$name/sdr"

# The trial run of the staged entry. The demo writes riv.ppm where it runs, so it runs in a copy,
# and it plays its soundtrack into ALSA's null device, not to this machine's speakers. It prints
# its render-target line while it draws its first frame and reads Escape only once that frame's
# drawing has returned: the line and then status 0 mean the frame was drawn.
trial=$build_dir/trial
rm -rf "$trial"
cp -R "$stage/$name" "$trial"
echo 'pcm.!default { type null }' > "$trial.asound.conf"
start_private_display
(cd "$trial" && ALSA_CONFIG_PATH=$trial.asound.conf exec ./riv) > "$trial.out" 2> "$trial.err" &
riv_pid=$!
running() { kill -0 "$riv_pid" 2>/dev/null; }
drawing() { grep -q '^(re)creating render target' "$trial.out"; }
for _ in $(seq 600); do
    running && ! drawing || break
    sleep 0.1
done
if running && drawing; then
    xdotool key --window "$(xdotool search --onlyvisible --name . | head -n 1)" Escape 2>/dev/null ||
        true
    for _ in $(seq 100); do
        running || break
        sleep 0.1
    done
fi
if running; then
    kill -9 "$riv_pid"
    echo "riv did not draw a frame and end on Escape within 70 s" >> "$trial.err"
fi
wait "$riv_pid" && status=0 || status=$?
if [ "$status" -ne 0 ] || ! drawing; then
    cat "$trial.err" >&2
    echo "package.sh: the staged entry failed its trial run (status $status): nothing was" \
         "packaged" >&2
    exit 1
fi

mkdir -p "$dist_dir"
archive=$dist_dir/$name-linux-x86_64.tar.gz
tar -C "$stage" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" \
    --format=gnu -cf - "$name" | gzip -n -9 > "$archive.part"
mv "$archive.part" "$archive"
echo "$archive"
