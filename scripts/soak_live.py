#!/usr/bin/env python3
"""Reload soak of riv-live on a private Xvfb: a shader saved again and again, good and broken
in turn, then the timeline saved again and again, each save waited for until riv-live has
built or read it. Nothing may be left behind: the live OpenGL program and shader objects (as
riv-live counts them under RIV_LIVE_DEBUG=1) must come back to their number at the start, and
the resident set and the C heap (measured as scripts/soak.py does) must not grow beyond the
allowance; the bytes malloc has handed out (riv-live's own count) are reported beside them.
Each run of saves is measured after each of its halves as well, so that what a first save of
a kind leaves in the driver's caches stands apart from a growth that goes on. It also reports
the frame times: those of the frames that rebuilt something, of the frames right after them
(which first draw with it), and of all the others.

    python3 scripts/soak_live.py [--reloads 1000] [--binary build/tools/live/riv-live]

Exit status 0 when every reload was seen, the counts came back, the memory stayed within the
allowance (--allowance-mb, default 16 MB) and Escape ended riv-live with status 0.
"""

import argparse
import os
import re
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from soak import (  # noqa: E402
    MMAP_THRESHOLD, built_binary, growth_failures, memory_kb, report, run_soak, verdict)

TITLE = "ZAT RIV compo entry by Velmora - live"
WARM_UP = 20
OBJECTS = re.compile(r"live: (?P<what>[^:]+): programs (?P<programs>\d+) shaders (?P<shaders>\d+) "
                     r"errors (?P<errors>\d+) heap (?P<heap>\d+)$")
FRAME = re.compile(r"live: frame: .* wall (?P<wall>\S+)$")


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--reloads", type=int, default=1000, help="saves of each kind")
    parser.add_argument("--binary", help="riv-live (default: build/tools/live/riv-live, built "
                        "if missing)")
    parser.add_argument("--allowance-mb", type=float, default=16.0,
                        help="largest growth of the resident set or heap that passes")
    return parser.parse_args()


class Session:
    def __init__(self, live):
        self.live = live
        self.seen = 0

    def lines(self):
        text = "".join(self.live.stderr_text)
        lines = text.splitlines()
        return lines if text.endswith("\n") else lines[:-1]

    def wait_objects(self, what, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            lines = self.lines()
            for i in range(self.seen, len(lines)):
                self.seen = i + 1
                match = OBJECTS.match(lines[i])
                if match and match.group("what") == what:
                    return match
            if self.live.process.poll() is not None:
                raise RuntimeError("riv-live ended:\n" + self.live.stderr()[-4000:])
            time.sleep(0.005)
        raise RuntimeError(f"no '{what}' line within {timeout} s")


def save(path, text, rename):
    target = path + ".new" if rename else path
    with open(target, "w") as f:
        f.write(text)
    if rename:
        os.rename(target, path)


def shader_round(session, path, good, bad, count):
    for i in range(count):
        save(path, bad if i % 2 == 0 else good, rename=True)
        match = session.wait_objects("reload dither")
        if match.group("errors") != ("1" if i % 2 == 0 else "0"):
            raise RuntimeError(f"save {i} of the shader built as it should not:\n"
                               + session.live.stderr()[-2000:])
    return match


def timeline_round(session, path, count):
    for i in range(count):
        save(path, "0 %d fade_in\n2500 8500 mball_rise\n3600000 curtain\n" % (1000 + i % 2000),
             rename=False)
        match = session.wait_objects("reload demoscript")
        if match.group("errors") != "0":
            raise RuntimeError(f"timeline save {i} did not read:\n"
                               + session.live.stderr()[-2000:])
    return match


def measured_run(label, pid, run, count):
    """Runs `count` saves in two halves, measuring the memory before and after each (once it
    has settled); reports the halves and the whole, and gives run's last result and the growth
    over the whole."""
    marks = [memory_kb(pid)]
    began = time.monotonic()
    for half in (count // 2, count - count // 2):
        match = run(half)
        time.sleep(1.0)
        marks.append(memory_kb(pid))
    growth = report(f"{label} ({time.monotonic() - began:.1f} s)", marks[0], marks[2])
    report(f"  the first {count // 2}", marks[0], marks[1])
    report(f"  the last {count - count // 2}", marks[1], marks[2])
    return match, growth


def frame_figures(lines):
    """Frame times (ms) of the frames that rebuilt something, of the frames right after them,
    and of all the others. A frame's wall time is taken after it looked at its files and
    before it draws, so the time up to it holds the rebuild, and the time up to the next one
    the first drawing with what was rebuilt (the driver makes its code for a new program
    then)."""
    rebuilt, after, plain = [], [], []
    previous, since_reload = None, 2
    for line in lines:
        if line.startswith("live: reload"):
            since_reload = 0
            continue
        match = FRAME.match(line)
        if not match:
            continue
        wall = float(match.group("wall"))
        if previous is not None:
            ([rebuilt, after, plain][min(since_reload, 2)]).append((wall - previous) * 1000.0)
        previous, since_reload = wall, since_reload + 1
    return rebuilt, after, plain


def describe(label, times):
    if not times:
        return f"{label}: none"
    ordered = sorted(times)
    return (f"{label}: {len(times)} frames, median {statistics.median(ordered):.1f} ms, "
            f"99th percentile {ordered[int(0.99 * (len(ordered) - 1))]:.1f} ms, "
            f"longest {ordered[-1]:.1f} ms")


def soak_live(live, good, bad, args):
    """The soak of the riv-live that is running; its exit status."""
    session = Session(live)
    start = session.wait_objects("start")
    shader = os.path.join(live.workdir, "sdr", "dither.p.glsl")
    script = os.path.join(live.workdir, "demoscript")

    warm_shaders = shader_round(session, shader, good, bad, WARM_UP)
    warm_timelines = timeline_round(session, script, WARM_UP)
    time.sleep(1.0)
    warmed_up = len(session.lines())  # the frame times leave out the first frames' start-up
    pid = live.process.pid
    before = memory_kb(pid)
    print(f"after a warm-up of {WARM_UP} saves each: resident {before[0]} kB, "
          f"heap {before[1]} kB")

    shaders, growth_shaders = measured_run(
        f"{args.reloads} shader saves, good and broken in turn", pid,
        lambda count: shader_round(session, shader, good, bad, count), args.reloads)
    timelines, growth_timelines = measured_run(
        f"{args.reloads} timeline saves", pid,
        lambda count: timeline_round(session, script, count), args.reloads)

    counts = [(m.group("programs"), m.group("shaders")) for m in (start, shaders, timelines)]
    print(f"live OpenGL objects (programs, shaders): at the start {counts[0]}, after the "
          f"shader saves {counts[1]}, after the timeline saves {counts[2]}")
    # Taken as a save of the same kind is rebuilt: a compile holds memory of its own just then.
    in_use = [int(m.group("heap")) for m in (warm_shaders, shaders, warm_timelines, timelines)]
    print(f"C heap in use (malloc's count, free space not included) at the warm-up's last save "
          f"and the run's: shader saves {in_use[0]} -> {in_use[1]} ({in_use[1] - in_use[0]:+d}) "
          f"bytes, timeline saves {in_use[2]} -> {in_use[3]} ({in_use[3] - in_use[2]:+d}) bytes")
    rebuilt, after, plain = frame_figures(session.lines()[warmed_up:])
    print(describe("frames that rebuilt something", rebuilt))
    print(describe("the frames right after them", after))
    print(describe("all other frames", plain))

    live.key("Escape")
    status = live.wait_exit(timeout=60)
    failures = []
    if len(set(counts)) != 1:
        failures.append(f"the live OpenGL objects changed: {counts}")
    failures += growth_failures((("shader saves", growth_shaders),
                                 ("timeline saves", growth_timelines)), args.allowance_mb)
    return verdict("riv-live", status, failures)


def start_up(args):
    """riv-live (--binary, or the build's) and the harness, with glibc's mmap threshold held
    fixed as the soaks measure memory with it."""
    binary = (os.path.abspath(args.binary) if args.binary
              else built_binary("riv-live", ("tools", "live", "riv-live")))
    os.environ["RIV_SOURCE_DIR"] = ROOT
    import harness  # noqa: E402 (reads RIV_SOURCE_DIR)

    os.environ.setdefault("MALLOC_MMAP_THRESHOLD_", str(MMAP_THRESHOLD))
    print(f"MALLOC_MMAP_THRESHOLD_={os.environ['MALLOC_MMAP_THRESHOLD_']}")
    return binary, harness


def main():
    args = parse_args()
    binary, harness = start_up(args)
    with open(os.path.join(ROOT, "sdr", "dither.p.glsl")) as f:
        good = f.read()
    bad = good.replace("void main()", "void main() syntax error")
    return run_soak(harness.XServer,
                    lambda server: harness.Demo(server, [], program=binary, title=TITLE,
                                                env={"RIV_LIVE_DEBUG": "1"}),
                    lambda live: soak_live(live, good, bad, args))


if __name__ == "__main__":
    sys.exit(main())
