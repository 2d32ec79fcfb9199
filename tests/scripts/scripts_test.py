"""The scripts meet a machine that lacks what they need, or arguments they do not take: each
ends at once with one line that names the Debian package or the argument, and none loops."""

import os
import subprocess
import sys
import unittest

from harness import scratch_folder

ROOT = os.environ.get("RIV_SOURCE_DIR", "")
# Well past the time any of these refusals takes; reaching it means the script looped or hung.
DEADLINE = 60


class ScriptsTest(unittest.TestCase):
    def scratch(self):
        return scratch_folder(self, "riv-scripts-")

    def run_script(self, command, env):
        try:
            done = subprocess.run(command, cwd=self.scratch(), env=env, capture_output=True,
                                  text=True, timeout=DEADLINE, stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            self.fail(f"{command} ran for {DEADLINE} s")
        return done.returncode, done.stderr

    def test_what_is_missing_is_named_and_nothing_loops(self):
        # A matplotlib that cannot be imported, in every python3 the script may try.
        no_matplotlib = self.scratch()
        with open(os.path.join(no_matplotlib, "matplotlib.py"), "w") as f:
            f.write("raise ImportError('not installed')\n")
        # Programs found on PATH, less the X server (and all else the scripts run).
        tools = self.scratch()
        os.symlink(sys.executable, os.path.join(tools, "python3"))
        no_display = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        cases = [
            ("bench-plot.py without matplotlib",
             [sys.executable, os.path.join(ROOT, "scripts", "bench-plot.py"), "--json", "x.json"],
             dict(os.environ, PYTHONPATH=no_matplotlib), 1,
             "bench-plot.py needs matplotlib: install the Debian package python3-matplotlib "
             "(apt-get install python3-matplotlib)\n"),
            ("screenshot.py without Xvfb",
             [sys.executable, os.path.join(ROOT, "scripts", "screenshot.py"), "build"],
             dict(os.environ, PATH=tools), 1,
             "screenshot.py: Xvfb is missing: install the Debian package xvfb\n"),
            # Offline the demo's switches go to riv-capture, which has a usage of its own: the
            # answer must be the demo's, as with a display.
            ("demo.sh with a bad switch, no display",
             ["bash", os.path.join(ROOT, "scripts", "demo.sh"), "-foo"], no_display, 1,
             "invalid argument: -foo\n"),
        ]
        for name, command, env, status, message in cases:
            with self.subTest(name):
                self.assertEqual(self.run_script(command, env), (status, message))


if __name__ == "__main__":
    unittest.main()
