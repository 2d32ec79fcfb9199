#!/usr/bin/env python3
"""Soundtrack soak of riv-live on a private Xvfb, playing into a sink that drains the samples at
the music's rate (tests/support/sound.py's PacedSink): the soundtrack saved again and again (two
good files and a broken one in turn, each save waited for until riv-live has read it), then
minutes of play over a loop of the music, with a seek every few seconds and a pause now and
then. Neither may leave anything behind: the resident set and the C heap (measured as
scripts/soak.py does) must not grow beyond the allowance, and the threads must come back to
their number. The figures are printed after each half of the saves and each minute of play,
with the frame times of the frames that read a save, of those right after them and of the
others.

    python3 scripts/soak_live_sound.py [--saves 200] [--minutes 10]
                                       [--binary build/tools/live/riv-live]

Exit status 0 when every save was read as it should be, the music was heard all along, the
memory stayed within the allowance (--allowance-mb, default 16 MB), the threads came back and
Escape ended riv-live with status 0.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from soak import growth_failures, memory_kb, report, run_soak, verdict  # noqa: E402
from soak_live import TITLE, Session, describe, frame_figures, start_up  # noqa: E402

WARM_UP = 10
SEEK_EVERY = 3.0  # seconds of play between two seeks


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--saves", type=int, default=200, help="soundtrack saves")
    parser.add_argument("--minutes", type=float, default=10.0, help="minutes of play")
    parser.add_argument("--binary", help="riv-live (default: build/tools/live/riv-live, built "
                        "if missing)")
    parser.add_argument("--allowance-mb", type=float, default=16.0,
                        help="largest growth of the resident set or heap that passes")
    return parser.parse_args()


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


class SoundSoak:
    def __init__(self, live, sink, sounds):
        self.live = live
        self.sink = sink
        self.session = Session(live)
        self.path = os.path.join(live.workdir, "soundtrack.wav")
        self.files = [(os.path.join(sounds, "click.flac"), "0"),
                      (os.path.join(sounds, "notes.txt"), "1"),
                      (os.path.join(sounds, "reversed.wav"), "0")]
        self.saved = 0

    def saves(self, count):
        for _ in range(count):
            source, errors = self.files[self.saved % len(self.files)]
            shutil.copy(source, self.path + ".new")
            os.rename(self.path + ".new", self.path)
            match = self.session.wait_objects("reload soundtrack")
            if match.group("errors") != errors:
                raise RuntimeError(f"save {self.saved} ({os.path.basename(source)}) was read "
                                   "as it should not be:\n" + self.live.stderr()[-2000:])
            self.saved += 1

    def heard_seconds(self):
        return self.sink.heard_frames() / self.sink.rate

    def play(self, seconds, rounds):
        """Plays for `seconds`, a seek within the loop every SEEK_EVERY seconds and a pause of
        a moment every fifth; the music must be heard all along."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            heard = self.heard_seconds()
            time.sleep(SEEK_EVERY)
            if self.heard_seconds() < heard + SEEK_EVERY / 2:
                raise RuntimeError(f"the music stood at {heard:.1f} s of sound heard")
            rounds[0] += 1
            self.live.key("Left" if rounds[0] % 2 else "Right")
            if rounds[0] % 5 == 0:
                self.live.key("space")
                time.sleep(0.2)
                self.live.key("space")


def soak_sound(live, sink, sounds, args):
    soak = SoundSoak(live, sink, sounds)
    soak.session.wait_objects("start")
    # A loop over the music (1 s to 7 s of the 8): it plays on for as long as the soak runs.
    for key in ("space", "Home", "Right", "bracketleft", "Right", "Right", "Right", "Right",
                "Right", "Right", "bracketright", "Left", "l", "space"):
        live.key(key)
        time.sleep(0.05)
    soak.saves(WARM_UP)
    time.sleep(1.0)
    warmed_up = len(soak.session.lines())
    pid = live.process.pid
    start, start_threads = memory_kb(pid), threads(pid)
    print(f"after a warm-up of {WARM_UP} saves: resident {start[0]} kB, heap {start[1]} kB, "
          f"{start_threads} threads")

    marks = [start]
    began = time.monotonic()
    for half in (args.saves // 2, args.saves - args.saves // 2):
        soak.saves(half)
        time.sleep(1.0)
        marks.append(memory_kb(pid))
    saves_threads = threads(pid)
    growth_saves = report(f"{args.saves} soundtrack saves, two good and a broken one in turn "
                          f"({time.monotonic() - began:.1f} s)", marks[0], marks[2])
    report(f"  the first {args.saves // 2}", marks[0], marks[1])
    report(f"  the last {args.saves - args.saves // 2}", marks[1], marks[2])
    print(f"threads: {start_threads} before the saves, {saves_threads} after")
    rebuilt, after, plain = frame_figures(soak.session.lines()[warmed_up:])
    print(describe("frames that read a save", rebuilt))
    print(describe("the frames right after them", after))
    print(describe("all other frames", plain))

    play_start = memory_kb(pid)
    heard_before = soak.heard_seconds()
    rounds = [0]
    minute = 0
    while minute < args.minutes:
        length = min(1.0, args.minutes - minute)
        soak.play(60.0 * length, rounds)
        minute += length
        now = memory_kb(pid)
        print(f"  after {minute:g} min of play: resident {now[0]} kB, heap {now[1]} kB, "
              f"{threads(pid)} threads, {soak.heard_seconds() - heard_before:.1f} s heard, "
              f"{rounds[0]} seeks")
    time.sleep(1.0)
    play_end = memory_kb(pid)
    play_threads = threads(pid)
    growth_play = report(f"{args.minutes:g} minutes of play", play_start, play_end)

    sink.go_on()
    live.key("Escape")
    status = live.wait_exit(timeout=60)
    failures = growth_failures((("soundtrack saves", growth_saves), ("play", growth_play)),
                               args.allowance_mb)
    if len({start_threads, saves_threads, play_threads}) != 1:
        failures.append(f"the threads changed: {start_threads} at the start, {saves_threads} "
                        f"after the saves, {play_threads} after the play")
    return verdict("riv-live", status, failures)


def main():
    args = parse_args()
    binary, harness = start_up(args)
    import sound  # noqa: E402 (reads RIV_SOURCE_DIR)

    folder = tempfile.mkdtemp(prefix="riv-live-sound-soak-")
    sink = None
    try:
        sounds = os.path.join(folder, "sounds")
        sound.make_sounds(sounds, seconds=8)
        subprocess.run(["sox", os.path.join(sounds, "click.wav"),
                        os.path.join(sounds, "reversed.wav"), "reverse"], check=True, timeout=60)
        with open(os.path.join(sounds, "notes.txt"), "w") as f:
            f.write("not music\n")
        workdir = harness.make_workdir()
        shutil.copy(os.path.join(sounds, "click.wav"), os.path.join(workdir, "soundtrack.wav"))
        sink = sound.PacedSink(folder)
        env = dict(sink.env(), RIV_LIVE_DEBUG="1")
        return run_soak(harness.XServer,
                        lambda server: harness.Demo(server, [], workdir, program=binary,
                                                    title=TITLE, env=env),
                        lambda live: soak_sound(live, sink, sounds, args))
    finally:
        if sink:
            sink.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
