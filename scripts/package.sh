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
# RIV_PACKAGE_BUILD_DIR (default build-package/) and RIV_DIST_DIR (default dist/) move the build
# and the archive; RIV_PACKAGE_JOBS sets the build's parallel jobs (default: all cores). It takes
# no arguments.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/common.sh"
answer_help "$@"
[ $# -eq 0 ] || usage_error "unknown argument: $1"

install_packages "${package_packages[@]}"
build_dir=${RIV_PACKAGE_BUILD_DIR:-$root/build-package}
dist_dir=${RIV_DIST_DIR:-$root/dist}

if tag=$(git -C "$root" describe --tags --match 'v[0-9]*' 2>/dev/null); then
    version=${tag#v}
else
    version=$(sed -n 's/^project(riv VERSION \([0-9.]*\) .*/\1/p' "$root/CMakeLists.txt")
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

mkdir -p "$dist_dir"
archive=$dist_dir/$name-linux-x86_64.tar.gz
tar -C "$stage" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" \
    --format=gnu -cf - "$name" | gzip -n -9 > "$archive.part"
mv "$archive.part" "$archive"
echo "$archive"
