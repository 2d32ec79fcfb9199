#!/usr/bin/env python3
"""Takes a screenshot of the demo on a private Xvfb, by default docs/screenshot.png.

Usage: scripts/screenshot.py BUILD_DIR [SECONDS [OUTPUT [SWITCH...]]]  (build `riv` first)
SECONDS of the timeline pass before the shot (default 7); SWITCHes go to the demo.
"""
import argparse
import os
import subprocess
import sys
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(root, "tests", "support"))
parser = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
parser.add_argument("build_dir", metavar="BUILD_DIR")
parser.add_argument("seconds", metavar="SECONDS", type=float, nargs="?", default=7.0)
parser.add_argument("output", metavar="OUTPUT", nargs="?",
                    default=os.path.join(root, "docs", "screenshot.png"))
# The demo refuses a switch it does not know, as it always does.
args, switches = parser.parse_known_args()
build_dir = os.path.abspath(args.build_dir)
os.environ["RIV_BINARY"] = os.path.join(build_dir, "src", "shell", "riv")
os.environ["RIV_SOURCE_DIR"] = root

import harness  # noqa: E402

harness.require("Xvfb", "xdotool", "import")

seconds = args.seconds
output = args.output
server = harness.XServer()
try:
    demo = harness.Demo(server, switches)
    try:
        demo.target_sizes(1)
        time.sleep(seconds)
        subprocess.run(["import", "-window", demo.window, "-depth", "8", output],
                       env=server.env(), check=True, timeout=30)
    finally:
        demo.stop()
finally:
    server.stop()
print(output)
