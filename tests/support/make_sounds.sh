#!/bin/bash
# Writes the soundtracks the audio tests play into the folder $1, made here and never
# downloaded: a click track at 120 beats per minute (a 1 kHz click on every beat, 1.5 kHz on the
# first of each bar of four) over a slow sweep, so that no two moments of it have the same
# samples, in each format and layout the tests read.
set -euo pipefail
for program in sox oggenc flac; do
    if ! command -v "$program" >/dev/null; then
        package=$program
        [ "$program" = oggenc ] && package=vorbis-tools
        echo "make_sounds.sh: $program is missing: install the Debian package $package" >&2
        exit 1
    fi
done
out=$1
seconds=${2:-4}
mkdir -p "$out"
cd "$out"
beats=$(( seconds * 2 ))
sox -n -r 48000 -c 2 -b 16 beat.wav synth 0.02 sine 1000 sine 1000 pad 0 0.48 \
    repeat $(( beats - 1 )) gain -6
sox -n -r 48000 -c 2 -b 16 bar.wav synth 0.02 sine 1500 sine 1500 pad 0 1.98 \
    repeat $(( beats / 4 - 1 )) gain -6
sox -n -r 48000 -c 2 -b 16 sweep.wav synth "$seconds" sine 100-900 sine 130-1300 gain -14
sox -m beat.wav bar.wav sweep.wav -b 16 click.wav
rm beat.wav bar.wav sweep.wav
flac -s -f -o click.flac click.wav
oggenc -Q -q 5 -o click.ogg click.wav
sox click.wav -c 1 mono.wav
sox click.wav -b 8 -e unsigned-integer eight.wav
sox click.wav -r 96000 ninety-six.wav
flac -s -f -o ninety-six.flac ninety-six.wav
sox -M click.wav click.wav click.wav six.wav
sox click.wav click.aiff
