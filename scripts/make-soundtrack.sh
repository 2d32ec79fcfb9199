#!/usr/bin/env bash
# Writes the demo's example soundtrack, made here from nothing but sox's tone generators: 32
# seconds at 120 beats per minute, four rounds of four bars (A minor, F, C, G), with a kick on
# every beat, a hi-hat between, a plucked bass and a soft chord; Ogg Vorbis, 48 kHz stereo.
#
#   bash scripts/make-soundtrack.sh OUT.ogg
#
# The same sources give the same bytes (sox's noise is repeatable, the Ogg stream's serial
# number fixed), so the release archive that ships it stays reproducible. Put it beside the
# demoscript as soundtrack.ogg and the demo plays it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/common.sh"
answer_help "$@"
[ $# -ge 1 ] || usage_error "give the file to write: OUT.ogg"
[ $# -eq 1 ] || usage_error "unknown argument: $2"
case $1 in
-*) usage_error "unknown argument: $1" ;;
esac
for program in sox oggenc; do
    if ! command -v "$program" >/dev/null; then
        package=sox
        [ "$program" = oggenc ] && package=vorbis-tools
        echo "make-soundtrack.sh: $program is missing: install the Debian package $package" >&2
        exit 1
    fi
done
out=$1
work=$(mktemp -d)
# A run that fails leaves neither its scratch nor a part of the file.
trap 'rm -rf "$work" "$out.part"' EXIT
# -R: the same noise on every run.
synth() { sox -q -R -n -r 48000 -c 2 -b 16 "$@"; }

# One beat is half a second; a bar, two seconds.
synth "$work/kick.wav" synth 0.25 sine 110-40 fade q 0.002 0.25 0.2 gain -3 pad 0 0.25
synth "$work/hat.wav" synth 0.04 whitenoise fade q 0.001 0.04 0.035 gain -16 highpass 7000 \
    pad 0.25 0.21
sox -q "$work/kick.wav" "$work/kick4.wav" repeat 3
sox -q "$work/hat.wav" "$work/hat4.wav" repeat 3
bars=()
for chord in "A2 C4 E4 A4" "F2 A3 C4 F4" "C3 E4 G4 C5" "G2 B3 D4 G4"; do
    set -- $chord
    n=${#bars[@]}
    synth "$work/bass$n.wav" synth 0.45 pluck "$1" fade q 0.005 0.45 0.1 gain -4 pad 0 0.05 \
        repeat 3
    synth "$work/pad$n.wav" synth 2 sine "$2" sine "$3" sine "$4" fade h 0.3 2 0.6 gain -20
    sox -q -R -m "$work/bass$n.wav" "$work/pad$n.wav" "$work/kick4.wav" "$work/hat4.wav" \
        "$work/bar$n.wav" norm -3
    bars+=("$work/bar$n.wav")
done
sox -q "${bars[@]}" "$work/song.wav" repeat 3
oggenc -Q -q 4 -s 20261225 -o "$out.part" "$work/song.wav"
mv "$out.part" "$out"
