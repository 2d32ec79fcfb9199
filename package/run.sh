#!/bin/sh
# Starts the demo from the folder this script lies in, where it reads its timeline and shaders.
# The demo opens its 1024x768 window by itself; arguments go to it (-noblocky, -blocky,
# -nodither).
cd "$(dirname "$(readlink -f "$0")")" || exit 1
exec ./riv "$@"
