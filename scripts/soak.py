#!/usr/bin/env python3
"""Long run of the built demo on a private Xvfb, driven at random the way a restless person
would: the demo's keys except Escape, window sizes down to a single pixel, full-screen toggles,
and drags with every mouse button the server has. The demo must stay up the whole time and
answer Escape at the end with status 0, printing nothing but its start-up lines.

Memory is measured under the same conditions at the start and at the end (window 1024 x 768,
blocky, dithered, not full screen): the resident set (VmRSS) and the C heap ("[heap]" in
/proc/PID/smaps), with glibc's mmap threshold held fixed (see main). After a warm-up comes a
run of 1000 'b' presses, which drop and rebuild the render target 1000 times; it must leave
both where they were.

    python3 scripts/soak.py [--minutes 2] [--seed 1] [--binary build/src/shell/riv]

Exit status 0 when the demo survived, answered Escape with 0 and its memory did not grow by
more than the allowance (--allowance-mb, default 16 MB). A sanitizer build (--binary
build-sanitize/src/shell/riv, with LSAN_OPTIONS as scripts/test.sh sets them) is judged by its
leak check at exit instead, since its quarantine keeps freed memory resident.
"""

import argparse
import os
import random
import re
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KEYS = ["space", "a", "b", "f", "r"]
BUTTONS = range(1, 11)  # Xvfb's pointer has ten buttons; XTest refuses the eleventh
START_SIZE = (1024, 768)
SETTLE = 2.0
WARM_UP_PRESSES = 20
MMAP_THRESHOLD = 128 * 1024  # glibc's own starting value, kept fixed


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--minutes", type=float, default=2.0, help="length of the random run")
    parser.add_argument("--seed", type=int, default=1, help="seed of the random actions")
    parser.add_argument("--binary", help="the demo (default: build/src/shell/riv, built if "
                        "missing)")
    parser.add_argument("--presses", type=int, default=1000, help="'b' presses in a row")
    parser.add_argument("--allowance-mb", type=float, default=16.0,
                        help="largest growth of the resident set or heap that passes")
    return parser.parse_args()


def built_binary(target="riv", path=("src", "shell", "riv")):
    """The program `target` at `path` in the build folder ($RIV_BUILD_DIR or build/), built
    first when it is missing."""
    build_dir = os.environ.get("RIV_BUILD_DIR", os.path.join(ROOT, "build"))
    binary = os.path.join(build_dir, *path)
    if not os.path.exists(binary):
        subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-DRIV_TESTS=OFF"], check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", build_dir, "--target", target, "-j",
                        str(os.cpu_count() or 2)], check=True, stdout=subprocess.DEVNULL)
    return binary


def sanitized(binary):
    """Whether the binary carries AddressSanitizer, whose quarantine holds freed memory."""
    import mmap
    with open(binary, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as image:
        return image.find(b"AddressSanitizer") >= 0


def memory_kb(pid):
    """(VmRSS, resident size of the [heap] mapping), in kB."""
    with open(f"/proc/{pid}/status") as f:
        rss = int(re.search(r"^VmRSS:\s+(\d+) kB", f.read(), re.M).group(1))
    heap = 0
    with open(f"/proc/{pid}/smaps") as f:
        in_heap = False
        for line in f:
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                in_heap = line.rstrip().endswith("[heap]")
            elif in_heap and line.startswith("Rss:"):
                heap += int(line.split()[1])
    return rss, heap


class Soak:
    def __init__(self, demo, rng):
        self.demo = demo
        self.rng = rng
        self.fullscreen = False
        self.blocky = True
        self.dither = True
        self.actions = {"key": 0, "resize": 0, "drag": 0}

    def alive(self):
        if self.demo.process.poll() is not None:
            raise RuntimeError(f"the demo ended with status {self.demo.process.returncode}:\n"
                               + self.demo.stderr())

    def drain(self):
        while self.demo.next_line(timeout=0) is not None:
            pass

    def press(self, key):
        self.demo.key(key)
        if key == "f":
            self.fullscreen = not self.fullscreen
        elif key == "b":
            self.blocky = not self.blocky
        elif key == "r":
            self.dither = not self.dither
        self.actions["key"] += 1

    def random_action(self):
        choice = self.rng.random()
        if choice < 0.45:
            self.press(self.rng.choice(KEYS))
        elif choice < 0.75:
            if self.rng.random() < 0.25:
                size = (self.rng.randint(1, 7), self.rng.randint(1, 7))
            else:
                size = (self.rng.randint(1, 1280), self.rng.randint(1, 1024))
            self.demo.resize(*size)
            self.actions["resize"] += 1
        else:
            button = self.rng.choice(BUTTONS)
            start = (self.rng.randint(0, 400), self.rng.randint(0, 400))
            end = (self.rng.randint(0, 900), self.rng.randint(0, 700))
            self.demo.drag(button, start, end, steps=self.rng.randint(1, 6))
            self.actions["drag"] += 1
        self.alive()
        self.drain()

    def restore(self):
        """Back to the conditions of the first measurement, then a moment to settle."""
        if self.fullscreen:
            self.press("f")
        if not self.blocky:
            self.press("b")
        if not self.dither:
            self.press("r")
        self.demo.resize(*START_SIZE)
        time.sleep(SETTLE)
        self.alive()
        self.drain()

    def measure(self):
        return memory_kb(self.demo.process.pid)


def press_b(soak, presses):
    """`presses` 'b' presses a frame apart, so that each one rebuilds the target, then a moment
    to settle."""
    demo = soak.demo
    for first in range(0, presses, 100):
        count = min(100, presses - first)
        demo.xdotool("key", "--window", demo.window, "--delay", "20", *(["b"] * count))
        soak.alive()
    if presses % 2:
        soak.blocky = not soak.blocky
    time.sleep(SETTLE)


def report(label, before, after):
    rss = after[0] - before[0]
    heap = after[1] - before[1]
    print(f"{label}: resident {before[0]} -> {after[0]} kB ({rss:+d} kB), "
          f"heap {before[1]} -> {after[1]} kB ({heap:+d} kB)")
    return max(rss, heap)


def growth_failures(growths, allowance_mb):
    """A failure for each (label, growth in kB) above the allowance."""
    return [f"memory grew by {growth} kB over the {label}" for label, growth in growths
            if growth > allowance_mb * 1024]


def run_soak(start_server, start_program, soak_program):
    """Starts a private X server, the program on it, and gives soak_program(program)'s exit
    status; a RuntimeError is a failure said in one line. Both are stopped in the end."""
    server = start_server()
    program = None
    try:
        program = start_program(server)
        return soak_program(program)
    except RuntimeError as error:
        print(f"FAILED: {error}")
        return 1
    finally:
        if program:
            program.stop()
        server.stop()


def verdict(name, status, failures):
    """Prints the status Escape gave and the failures, a status other than 0 first among
    them; the soak's exit status."""
    if status != 0:
        failures.insert(0, f"Escape ended {name} with status {status}")
    print(f"Escape: status {status}")
    for failure in failures:
        print("FAILED: " + failure)
    print("soak " + ("failed" if failures else "passed"))
    return 1 if failures else 0


def soak_demo(demo, rng, args):
    """The soak of the demo that is running; its exit status."""
    soak = Soak(demo, rng)
    if demo.target_sizes(1) != [(128, 96)]:
        raise RuntimeError("no render target at start:\n" + demo.stderr())
    time.sleep(SETTLE)
    first = soak.measure()
    print(f"start: resident {first[0]} kB, heap {first[1]} kB")

    # The first rebuilds fill the driver's caches; what follows must not grow.
    press_b(soak, WARM_UP_PRESSES)
    soak.restore()
    start = soak.measure()
    report(f"warm-up of {WARM_UP_PRESSES} 'b' presses", first, start)

    press_b(soak, args.presses)
    soak.restore()
    after_presses = soak.measure()
    growth_presses = report(f"{args.presses} 'b' presses", start, after_presses)

    deadline = time.monotonic() + args.minutes * 60
    samples = []
    next_sample = time.monotonic()
    while time.monotonic() < deadline:
        soak.random_action()
        if time.monotonic() >= next_sample:
            samples.append(soak.measure()[0])
            next_sample += 10
    soak.restore()
    end = soak.measure()
    print(f"random run: {args.minutes:g} min, {soak.actions['key']} keys, "
          f"{soak.actions['resize']} resizes, {soak.actions['drag']} drags; resident "
          f"between {min(samples)} and {max(samples)} kB while it ran")
    growth_run = report("random run", after_presses, end)
    growth_total = report("whole soak after the warm-up", start, end)

    demo.key("Escape")
    status = demo.wait_exit(timeout=60)
    stderr = demo.stderr()
    expected = ("compiling vertex shader: sdr/phong.v.glsl... done\n"
                "compiling pixel shader: sdr/phong.p.glsl... done\n"
                "linking done\n"
                "compiling vertex shader: sdr/dither.v.glsl... done\n"
                "compiling pixel shader: sdr/dither.p.glsl... done\n"
                "linking done\n")
    failures = []
    if stderr != expected:
        failures.append("unexpected output on stderr:\n" + stderr[len(expected):])
    if sanitized(os.environ["RIV_BINARY"]):
        # Freed memory waits in the sanitizer's quarantine, so the resident set only
        # grows; the leak check at Escape (a report would be on stderr) is the measure.
        print("sanitizer build: memory growth is not judged; the leak check at exit is")
    else:
        failures += growth_failures((("'b' presses", growth_presses),
                                     ("random run", growth_run),
                                     ("whole soak", growth_total)), args.allowance_mb)
    return verdict("the demo", status, failures)


def main():
    args = parse_args()
    os.environ["RIV_BINARY"] = os.path.abspath(args.binary) if args.binary else built_binary()
    os.environ["RIV_SOURCE_DIR"] = ROOT
    sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
    import harness  # noqa: E402 (reads the two variables above)
    harness.require("Xvfb", "xdotool")

    # By default glibc raises its threshold for giving large blocks mappings of their own each
    # time such a block is freed, after which freed render targets stay in the heap for reuse:
    # the heap then keeps a high-water mark that depends on the order of the window sizes, and
    # hides what a leak would add. A fixed threshold returns every target's memory when it is
    # dropped, so what stays is what the program keeps.
    os.environ.setdefault("MALLOC_MMAP_THRESHOLD_", str(MMAP_THRESHOLD))
    print(f"MALLOC_MMAP_THRESHOLD_={os.environ['MALLOC_MMAP_THRESHOLD_']}")
    rng = random.Random(args.seed)
    return run_soak(harness.XServer, harness.Demo,
                    lambda demo: soak_demo(demo, rng, args))


if __name__ == "__main__":
    sys.exit(main())
