#!/usr/bin/env python3
"""The music's clock over a long play, a minute instead of the few seconds CTest gives it,
against the sample that the tests' own sound device, which plays in real time
(tests/support/paced_sink.cpp), is playing:

  - the audio library's clock (audio.MusicTest.TheClockIsTheSampleBeingHeardToWithinAPeriod),
    read 60 times a second;
  - the demo's script time at every frame, as its frames hand it to a shader
    (demo.soundtrack.SoundtrackClockTest, on a private Xvfb).

Each must stay within the device's period of the sample heard; the script prints the largest
distances seen and the period.

    python3 scripts/soak_clock.py [--seconds 60] [--build build]

The build is one with -DRIV_TESTS=ON ($RIV_BUILD_DIR or build/ by default). Exit status 0
when both held, 1 when one did not or the build lacks what they run.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import xml.etree.ElementTree

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CASE = "MusicTest.TheClockIsTheSampleBeingHeardToWithinAPeriod"
RATE = 48000  # the cases' soundtracks


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=60.0, help="length of each play")
    parser.add_argument("--build", default=os.environ.get("RIV_BUILD_DIR",
                                                          os.path.join(ROOT, "build")),
                        help="the build folder, made with -DRIV_TESTS=ON")
    return parser.parse_args()


def ms(frames):
    return f"{frames:.0f} frames ({frames * 1000 / RATE:.2f} ms)"


def library_clock(test, seconds, folder):
    report = os.path.join(folder, "library.xml")
    done = subprocess.run([test, "--gtest_filter=" + CASE, "--gtest_output=xml:" + report],
                          env=dict(os.environ, RIV_CLOCK_SECONDS=str(seconds)))
    if os.path.exists(report):
        case = xml.etree.ElementTree.parse(report).find(".//testcase")
        figures = {p.get("name"): p.get("value") for p in case.iter("property")}
        if figures:
            print(f"library: {figures['frames_seen']} readings over {seconds:g} s, the clock at "
                  f"most {ms(float(figures['worst_off_frames']))} from the sample heard; the "
                  f"device's period {ms(int(figures['period_frames']))}")
    return done.returncode == 0


def demo_clock(paths, seconds, folder):
    report = os.path.join(folder, "demo.txt")
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "tests", "support"),
               PYTHONDONTWRITEBYTECODE="1", RIV_SOURCE_DIR=ROOT, RIV_BINARY=paths["riv"],
               RIV_PACED_SINK=paths["device"], RIV_SCRIPT_TIME_PROBE=paths["probe"],
               RIV_CLOCK_SECONDS=str(seconds), RIV_CLOCK_REPORT=report)
    done = subprocess.run([sys.executable, "-m", "unittest", "-v",
                           "soundtrack_test.SoundtrackClockTest"],
                          cwd=os.path.join(ROOT, "tests", "demo"), env=env)
    if os.path.exists(report):
        with open(report) as f:
            frames, behind, ahead, period = (float(v) for v in f.read().split())
        print(f"demo: {frames:.0f} frames over {seconds:g} s, the script time at most "
              f"{ms(max(behind, 0))} behind the sample heard at the frame's start and "
              f"{ms(max(ahead, 0))} ahead of the one at its uniform; the device's period "
              f"{ms(period)}")
    return done.returncode == 0


def main():
    args = parse_args()
    paths = {"test": os.path.join(args.build, "tests", "audio", "audio_test"),
             "device": os.path.join(args.build, "tests", "libasound_module_pcm_rivpaced.so"),
             "probe": os.path.join(args.build, "tests", "demo", "libriv_script_time_probe.so"),
             "riv": os.path.join(args.build, "src", "shell", "riv")}
    for path in paths.values():
        if not os.path.exists(path):
            print(f"soak_clock.py: {path} is missing: build with -DRIV_TESTS=ON",
                  file=sys.stderr)
            return 1
    with tempfile.TemporaryDirectory(prefix="riv-soak-clock-") as folder:
        held = library_clock(paths["test"], args.seconds, folder)
        held = demo_clock(paths, args.seconds, folder) and held
    return 0 if held else 1


if __name__ == "__main__":
    sys.exit(main())
