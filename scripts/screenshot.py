#!/usr/bin/env python3
"""Takes a screenshot of the demo on a private Xvfb, by default docs/screenshot.png.

Usage: scripts/screenshot.py BUILD_DIR [SECONDS [OUTPUT [SWITCH...]]]  (build `riv` first)
SECONDS of the timeline pass before the shot (default 7); SWITCHes go to the demo.
"""
import os
import subprocess
import sys
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(root, "tests", "support"))
build_dir = os.path.abspath(sys.argv[1])
os.environ["RIV_BINARY"] = os.path.join(build_dir, "src", "shell", "riv")
os.environ["RIV_SOURCE_DIR"] = root

import harness  # noqa: E402

harness.require("Xvfb", "xdotool", "import")

seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 7.0
output = sys.argv[3] if len(sys.argv) > 3 else os.path.join(root, "docs", "screenshot.png")
server = harness.XServer()
try:
    demo = harness.Demo(server, sys.argv[4:])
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
