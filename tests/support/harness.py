"""Runs the built demo on a private Xvfb and drives it the way a person would: keys, window
sizes and mouse drags through xdotool, pictures through screenshots of its window.

Every process started here is stopped by the object that started it, also when a test fails.
"""

import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from readers import Image
from xserver import XServer  # noqa: F401 (the harness's server)

BINARY = os.environ.get("RIV_BINARY", "")
SOURCE_DIR = os.environ.get("RIV_SOURCE_DIR", "")
TITLE = "ZAT RIV compo entry by Velmora"
DARK_TONE = (10, 72, 85)
LIGHT_TONE = (246, 198, 141)
# What the demo's programs print on stderr as they are built, phong's first.
SHADER_LINES = ("compiling vertex shader: sdr/phong.v.glsl... done\n"
                "compiling pixel shader: sdr/phong.p.glsl... done\n"
                "linking done\n"
                "compiling vertex shader: sdr/dither.v.glsl... done\n"
                "compiling pixel shader: sdr/dither.p.glsl... done\n"
                "linking done\n")


# The Debian package of each program the harness runs.
PACKAGES = {"Xvfb": "xvfb", "xdotool": "xdotool", "import": "imagemagick"}


def require(*programs):
    """Ends the calling script with one line naming the Debian package of the first program
    that is missing, instead of a traceback halfway through."""
    for program in programs:
        if not shutil.which(program):
            raise SystemExit(f"{os.path.basename(sys.argv[0])}: {program} is missing: install "
                             f"the Debian package {PACKAGES[program]}")


def scratch_folder(test=None, prefix="riv-"):
    """A new empty folder; with a test case, removed when the test ends, whatever its end."""
    path = tempfile.mkdtemp(prefix=prefix)
    if test is not None:
        test.addCleanup(shutil.rmtree, path, True)
    return path


def unprivileged_prefix():
    """The command prefix that runs the demo as a user whom permission bits bind, and why there
    is none when there is none. Root reads any file whatever its mode, so root drops to
    "nobody"; anyone else is bound by the bits already."""
    if os.geteuid() != 0:
        return [], None
    setpriv = shutil.which("setpriv")
    if not setpriv:
        return None, "running as root without setpriv to drop privileges"
    prefix = [setpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
    probe = subprocess.run(prefix + ["test", "-x", BINARY], capture_output=True, timeout=20)
    if probe.returncode != 0:
        return None, "user nobody cannot run " + BINARY
    # A sanitizer build reads its suppressions as the user it runs as, and fails without them.
    suppressions = re.search(r"suppressions=([^:]+)", os.environ.get("LSAN_OPTIONS", ""))
    if suppressions:
        probe = subprocess.run(prefix + ["test", "-r", suppressions.group(1)], capture_output=True,
                               timeout=20)
        if probe.returncode != 0:
            return None, "user nobody cannot read " + suppressions.group(1)
    return prefix, None


def open_to_all(workdir):
    """Lets another user into the working directory and read its files (mkdtemp makes it
    private); writing stays the owner's."""
    for path, dirs, files in os.walk(workdir):
        os.chmod(path, 0o755)
        for name in files:
            full = os.path.join(path, name)
            if not os.path.islink(full) and os.path.isfile(full):
                os.chmod(full, 0o644)


def make_workdir(omit=(), script=None, test=None):
    """A working directory holding the demo's data files, less those named in `omit`;
    `script` replaces the demoscript's text. With a test case it is removed when the test
    ends; a Demo given none removes its own."""
    workdir = scratch_folder(test, "riv-demo-")
    os.mkdir(os.path.join(workdir, "sdr"))
    for name in ("phong.v.glsl", "phong.p.glsl", "dither.v.glsl", "dither.p.glsl"):
        if "sdr/" + name not in omit:
            shutil.copy(os.path.join(SOURCE_DIR, "sdr", name), os.path.join(workdir, "sdr"))
    if "demoscript" not in omit:
        if script is None:
            shutil.copy(os.path.join(SOURCE_DIR, "demoscript"), workdir)
        else:
            with open(os.path.join(workdir, "demoscript"), "w") as f:
                f.write(script)
    return workdir


def run_to_exit(args, workdir, env, timeout=30):
    """Runs the demo to its end; returns (status, stdout, stderr)."""
    done = subprocess.run([BINARY] + args, cwd=workdir, env=env, capture_output=True,
                          text=True, timeout=timeout)
    return done.returncode, done.stdout, done.stderr


class Demo:
    """One running demo with its window; `program` starts it, the built demo by default, and
    `title` is the window's title; `env` adds to the environment."""

    def __init__(self, server, args=(), workdir=None, program=None, title=TITLE, env=None):
        self.server = server
        self.title = title
        self.workdir = workdir or make_workdir()
        self.process = subprocess.Popen([program or BINARY] + list(args), cwd=self.workdir,
                                        env=dict(server.env(), **(env or {})),
                                        stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.stderr_text = []
        self.readers = [
            threading.Thread(target=self._read, args=(self.process.stdout, self.lines.put),
                             daemon=True),
            threading.Thread(target=self._read,
                             args=(self.process.stderr, self.stderr_text.append), daemon=True)]
        for reader in self.readers:
            reader.start()
        self.window = self._find_window()
        self.xdotool("windowmove", self.window, "0", "0")

    @staticmethod
    def _read(stream, sink):
        for line in stream:
            sink(line)

    def xdotool(self, *args):
        done = subprocess.run(["xdotool"] + list(args), env=self.server.env(),
                              capture_output=True, text=True, timeout=20)
        return done.stdout.strip()

    def _find_window(self, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("the demo ended at start-up: " + "".join(self.stderr_text))
            found = self.xdotool("search", "--onlyvisible", "--name", "^" + self.title + "$")
            if found:
                return found.split()[0]
            time.sleep(0.1)
        raise RuntimeError("the demo's window did not appear")

    def next_line(self, timeout=20):
        """The next line on the demo's standard output, or None after `timeout` seconds."""
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return None

    def target_sizes(self, count, timeout=20):
        """The next `count` render-target sizes the demo reports, as (width, height)."""
        sizes = []
        for _ in range(count):
            line = self.next_line(timeout)
            if line is None:
                break
            match = re.fullmatch(r"\(re\)creating render target \((\d+)x(\d+)\)\n", line)
            sizes.append((int(match.group(1)), int(match.group(2))) if match else line)
        return sizes

    def key(self, name):
        self.xdotool("key", "--window", self.window, name)

    def resize(self, width, height):
        self.xdotool("windowsize", self.window, str(width), str(height))

    def drag(self, button, start, end, steps=5):
        x0, y0 = start
        x1, y1 = end
        self.xdotool("mousemove", "--window", self.window, str(x0), str(y0),
                     "mousedown", str(button))
        for i in range(1, steps + 1):
            self.xdotool("mousemove", "--window", self.window,
                         str(x0 + (x1 - x0) * i // steps), str(y0 + (y1 - y0) * i // steps))
        self.xdotool("mouseup", str(button))

    def window_size(self):
        out = self.xdotool("getwindowgeometry", self.window)
        match = re.search(r"Geometry: (\d+)x(\d+)", out)
        return int(match.group(1)), int(match.group(2))

    def screenshot(self):
        """The window's picture as an Image."""
        done = subprocess.run(["import", "-window", self.window, "-depth", "8", "ppm:-"],
                              env=self.server.env(), capture_output=True, timeout=30)
        return Image.from_ppm(done.stdout)

    def wait_exit(self, timeout=20):
        return self.process.wait(timeout=timeout)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        for reader in self.readers:
            reader.join(timeout=5)
        self.process.stdout.close()
        self.process.stderr.close()
        shutil.rmtree(self.workdir, ignore_errors=True)

    def stderr(self):
        return "".join(self.stderr_text)


def near(colour, tone, tolerance=1):
    return all(abs(a - b) <= tolerance for a, b in zip(colour, tone))
