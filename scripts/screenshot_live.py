#!/usr/bin/env python3
"""Takes the two pictures of riv-live in the README on a private Xvfb: docs/live-hud.png, the
heads-up display with the timeline's bars, paused in the blobs' rise with a loop set, and
docs/live-banner.png, the error banner over the last good picture after a broken shader was
saved.

Usage: scripts/screenshot_live.py BUILD_DIR [OUTPUT_FOLDER]  (build `riv-live` first)
"""
import argparse
import os
import re
import subprocess
import sys
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(root, "tests", "support"))
parser = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
parser.add_argument("build_dir", metavar="BUILD_DIR")
parser.add_argument("output", metavar="OUTPUT_FOLDER", nargs="?", default=os.path.join(root, "docs"))
args = parser.parse_args()
build_dir = os.path.abspath(args.build_dir)
output = args.output
os.environ["RIV_SOURCE_DIR"] = root

import harness  # noqa: E402

TITLE = "ZAT RIV compo entry by Velmora - live"


def wait_for(live, text, timeout=20):
    deadline = time.monotonic() + timeout
    while text not in live.stderr():
        if time.monotonic() > deadline or live.process.poll() is not None:
            raise RuntimeError(f"riv-live did not print {text!r}:\n" + live.stderr())
        time.sleep(0.05)


def press(live, *keys):
    """Keys through the server's test extension, so that Shift reaches the window."""
    live.xdotool("windowfocus", "--sync", live.window)
    for key in keys:
        live.xdotool("key", key)
    time.sleep(0.3)


def shoot(live, name):
    path = os.path.join(output, name)
    subprocess.run(["import", "-window", live.window, "-depth", "8", path], env=live.server.env(),
                   check=True, timeout=30)
    print(path)


server = harness.XServer()
try:
    live = harness.Demo(server, [], program=os.path.join(build_dir, "tools", "live", "riv-live"),
                        title=TITLE, env={"RIV_LIVE_DEBUG": "1"})
    try:
        wait_for(live, "live: start")
        # Paused at 5 s with a loop from 4 s to 7 s: the fade done, the blobs half risen.
        press(live, "space", "Home", "Right", "Right", "Right", "Right", "bracketleft", "Right",
              "Right", "Right", "bracketright", "l", "Left", "Left")
        time.sleep(0.5)
        shoot(live, "live-hud.png")

        press(live, "Tab")
        shader = os.path.join(live.workdir, "sdr", "phong.p.glsl")
        with open(shader) as f:
            text = f.read()
        with open(shader + ".new", "w") as f:
            f.write(re.sub(r"vec3 n = normalize\(eye_normal\);", "vec3 n = normalise(eye_normal);",
                           text))
        os.rename(shader + ".new", shader)
        wait_for(live, "live: reload phong")
        time.sleep(0.5)
        shoot(live, "live-banner.png")
    finally:
        live.stop()
finally:
    server.stop()
