#!/usr/bin/env python3
"""The music's clock over a long play: the audio library's clock case, which compares the clock
at every frame (60 a second) with the sample a sound device playing in real time is playing
(the tests' own ALSA device, tests/audio/paced_sink.cpp), run for a minute instead of the 10 s
CTest gives it. They must differ by less than the device's period at every frame; it prints
the largest difference seen and the period.

    python3 scripts/soak_clock.py [--seconds 60] [--test build/tests/audio/audio_test]

The test program comes from a build with -DRIV_TESTS=ON ($RIV_BUILD_DIR or build/). Exit
status 0 when the clock held, 1 when it did not or the program is missing.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import xml.etree.ElementTree

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CASE = "MusicTest.TheClockIsTheSampleBeingHeardToWithinAPeriod"
RATE = 48000  # the case's soundtrack


def parse_args():
    build_dir = os.environ.get("RIV_BUILD_DIR", os.path.join(ROOT, "build"))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=60.0, help="length of the play")
    parser.add_argument("--test", default=os.path.join(build_dir, "tests", "audio", "audio_test"),
                        help="the audio library's test program")
    return parser.parse_args()


def main():
    args = parse_args()
    if not os.path.exists(args.test):
        print(f"soak_clock.py: {args.test} is missing: build with -DRIV_TESTS=ON",
              file=sys.stderr)
        return 1
    env = dict(os.environ, RIV_CLOCK_SECONDS=str(args.seconds))
    with tempfile.TemporaryDirectory(prefix="riv-soak-clock-") as folder:
        report = os.path.join(folder, "report.xml")
        done = subprocess.run([args.test, "--gtest_filter=" + CASE, "--gtest_output=xml:" + report],
                              env=env)
        figures = {}
        if os.path.exists(report):
            case = xml.etree.ElementTree.parse(report).find(".//testcase")
            figures = {p.get("name"): p.get("value") for p in case.iter("property")}
    if figures:
        worst, period = float(figures["worst_off_frames"]), int(figures["period_frames"])
        print(f"{figures['frames_seen']} frames over {args.seconds:g} s: the clock at most "
              f"{worst:.0f} frames ({worst * 1000 / RATE:.2f} ms) from the sample heard; the device's "
              f"period {period} frames ({period * 1000 / RATE:.2f} ms)")
    return 0 if done.returncode == 0 else 1

if __name__ == "__main__":
    sys.exit(main())
