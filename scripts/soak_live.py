#!/usr/bin/env python3
"""Reload soak of riv-live on a private Xvfb: a shader saved again and again, good and broken
in turn, then the timeline saved again and again, each save waited for until riv-live has
built or read it. Nothing may be left behind: the live OpenGL program and shader objects (as
riv-live counts them under RIV_LIVE_DEBUG=1) must come back to their number at the start, and
the resident set and the C heap (measured as scripts/soak.py does) must not grow beyond the
allowance; the bytes malloc has handed out (riv-live's own count) are reported beside them.
It also reports the frame times: frames that rebuilt something, and all the others.

    python3 scripts/soak_live.py [--reloads 1000] [--binary build/tools/live/riv-live]

Exit status 0 when every reload was seen, the counts came back, the memory stayed within the
allowance (--allowance-mb, default 16 MB) and Escape ended riv-live with status 0.
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
sys.path.insert(0, os.path.join(ROOT, "tests", "demo"))
from soak import MMAP_THRESHOLD, memory_kb, report  # noqa: E402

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


def built_binary():
    build_dir = os.environ.get("RIV_BUILD_DIR", os.path.join(ROOT, "build"))
    binary = os.path.join(build_dir, "tools", "live", "riv-live")
    if not os.path.exists(binary):
        subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-DRIV_TESTS=OFF"], check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", build_dir, "--target", "riv-live", "-j", "6"],
                       check=True, stdout=subprocess.DEVNULL)
    return binary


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


def frame_figures(lines):
    """Frame times (ms) of the frames that rebuilt something, and of all the others."""
    rebuilding, plain = [], []
    previous, reloaded = None, False
    for line in lines:
        if line.startswith("live: reload"):
            reloaded = True
            continue
        match = FRAME.match(line)
        if not match:
            continue
        wall = float(match.group("wall"))
        if previous is not None:
            (rebuilding if reloaded else plain).append((wall - previous) * 1000.0)
        previous, reloaded = wall, False
    return rebuilding, plain


def describe(label, times):
    if not times:
        return f"{label}: none"
    ordered = sorted(times)
    return (f"{label}: {len(times)} frames, median {statistics.median(ordered):.1f} ms, "
            f"99th percentile {ordered[int(0.99 * (len(ordered) - 1))]:.1f} ms, "
            f"longest {ordered[-1]:.1f} ms")


def main():
    args = parse_args()
    binary = os.path.abspath(args.binary) if args.binary else built_binary()
    os.environ["RIV_SOURCE_DIR"] = ROOT
    import harness  # noqa: E402 (reads RIV_SOURCE_DIR)

    os.environ.setdefault("MALLOC_MMAP_THRESHOLD_", str(MMAP_THRESHOLD))
    print(f"MALLOC_MMAP_THRESHOLD_={os.environ['MALLOC_MMAP_THRESHOLD_']}")
    with open(os.path.join(ROOT, "sdr", "dither.p.glsl")) as f:
        good = f.read()
    bad = good.replace("void main()", "void main() syntax error")
    server = harness.XServer()
    live = None
    try:
        live = harness.Demo(server, [], program=binary, title=TITLE,
                            env={"RIV_LIVE_DEBUG": "1"})
        session = Session(live)
        start = session.wait_objects("start")
        shader = os.path.join(live.workdir, "sdr", "dither.p.glsl")
        script = os.path.join(live.workdir, "demoscript")

        shader_round(session, shader, good, bad, WARM_UP)
        warm = timeline_round(session, script, WARM_UP)
        time.sleep(1.0)
        before = memory_kb(live.process.pid)
        print(f"after a warm-up of {WARM_UP} saves each: resident {before[0]} kB, "
              f"heap {before[1]} kB")

        began = time.monotonic()
        shaders = shader_round(session, shader, good, bad, args.reloads)
        shader_seconds = time.monotonic() - began
        time.sleep(1.0)
        after_shaders = memory_kb(live.process.pid)
        growth_shaders = report(f"{args.reloads} shader saves, good and broken in turn "
                                f"({shader_seconds:.1f} s)", before, after_shaders)

        began = time.monotonic()
        timelines = timeline_round(session, script, args.reloads)
        timeline_seconds = time.monotonic() - began
        time.sleep(1.0)
        after_timelines = memory_kb(live.process.pid)
        growth_timelines = report(f"{args.reloads} timeline saves ({timeline_seconds:.1f} s)",
                                  after_shaders, after_timelines)

        counts = [(m.group("programs"), m.group("shaders")) for m in (start, shaders, timelines)]
        print(f"live OpenGL objects (programs, shaders): at the start {counts[0]}, after the "
              f"shader saves {counts[1]}, after the timeline saves {counts[2]}")
        in_use = [int(m.group("heap")) for m in (warm, shaders, timelines)]
        print(f"C heap in use (malloc's count, free space not included): after the warm-up "
              f"{in_use[0]} bytes, after the shader saves {in_use[1]} "
              f"({in_use[1] - in_use[0]:+d}), "
              f"after the timeline saves {in_use[2]} ({in_use[2] - in_use[1]:+d})")
        rebuilding, plain = frame_figures(session.lines())
        print(describe("frames that rebuilt something", rebuilding))
        print(describe("all other frames", plain))

        live.key("Escape")
        status = live.wait_exit(timeout=60)
        failures = []
        if status != 0:
            failures.append(f"Escape ended riv-live with status {status}")
        if len(set(counts)) != 1:
            failures.append(f"the live OpenGL objects changed: {counts}")
        allowance = args.allowance_mb * 1024
        for label, growth in (("shader saves", growth_shaders),
                              ("timeline saves", growth_timelines)):
            if growth > allowance:
                failures.append(f"memory grew by {growth} kB over the {label}")
        print(f"Escape: status {status}")
        for failure in failures:
            print("FAILED: " + failure)
        print("soak " + ("failed" if failures else "passed"))
        return 1 if failures else 0
    except RuntimeError as error:
        print(f"FAILED: {error}")
        return 1
    finally:
        if live:
            live.stop()
        server.stop()


if __name__ == "__main__":
    sys.exit(main())
