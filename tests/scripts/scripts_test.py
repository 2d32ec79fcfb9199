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


    def run_with_output(self, script, args):
        """(status, stdout, stderr) of a script run with `args`; its builds and archives, were
        it to make any, go to a scratch folder that must stay empty."""
        builds = self.scratch()
        env = dict(os.environ, RIV_BUILD_DIR=os.path.join(builds, "build"),
                   RIV_PACKAGE_BUILD_DIR=os.path.join(builds, "package"),
                   RIV_DIST_DIR=os.path.join(builds, "dist"),
                   RIV_FUZZ_BUILD_DIR=os.path.join(builds, "fuzz"),
                   RIV_SANITIZE_BUILD_DIR=os.path.join(builds, "sanitize"))
        command = ([sys.executable] if script.endswith(".py") else ["bash"])
        try:
            done = subprocess.run(command + [os.path.join(ROOT, "scripts", script)] + args,
                                  cwd=self.scratch(), env=env, capture_output=True, text=True,
                                  timeout=DEADLINE, stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            self.fail(f"{script} {args} ran for {DEADLINE} s")
        self.assertEqual(os.listdir(builds), [], f"{script} {args} built something")
        return done.returncode, done.stdout, done.stderr

    def test_help_answers_and_runs_nothing(self):
        self.assertEqual(sorted(SCRIPTS),
                         sorted(set(os.listdir(os.path.join(ROOT, "scripts"))) - {"common.sh"}))
        for script in SCRIPTS:
            with self.subTest(script):
                status, out, err = self.run_with_output(script, ["--help"])
                self.assertEqual((status, err), (0, ""))
                self.assertGreater(len(out.splitlines()), 2, out)

    def test_unknown_arguments_are_refused_with_status_2(self):
        for script, args, problem in [
                ("test.sh", ["--stage", "plain"], "unknown argument: --stage"),
                ("package.sh", ["--frobnicate"], "unknown argument: --frobnicate"),
                ("package.sh", ["dist"], "unknown argument: dist"),
                ("fuzz.sh", ["soon"], "not a whole number of seconds, 1 or more: soon"),
                ("fuzz.sh", ["10", "script_reader", "nosuch"], "unknown target: nosuch"),
                ("make-soundtrack.sh", [], "give the file to write: OUT.ogg"),
                ("make-soundtrack.sh", ["a.ogg", "b.ogg"], "unknown argument: b.ogg"),
                ("make-soundtrack.sh", ["--frobnicate"], "unknown argument: --frobnicate")]:
            with self.subTest(script=script, args=args):
                self.assertEqual(self.run_with_output(script, args),
                                 (2, "", f"{script}: {problem} ({script} --help gives the usage)\n"))
        # The Python scripts answer as argparse does: the usage, then the error on a line.
        for script, args, problem in [
                ("bench-plot.py", ["--frobnicate"], "unrecognized arguments: --frobnicate"),
                ("bench-plot.py", [], "give BUILD_DIR [OUTPUT], or --json FILE [OUTPUT]"),
                ("screenshot.py", [], "the following arguments are required: BUILD_DIR"),
                ("screenshot_live.py", ["build", "docs", "more"], "unrecognized arguments: more"),
                ("soak.py", ["--frobnicate"], "unrecognized arguments: --frobnicate"),
                ("soak_clock.py", ["--frobnicate"], "unrecognized arguments: --frobnicate"),
                ("soak_live.py", ["--frobnicate"], "unrecognized arguments: --frobnicate"),
                ("soak_live_sound.py", ["--frobnicate"], "unrecognized arguments: --frobnicate")]:
            with self.subTest(script=script, args=args):
                status, out, err = self.run_with_output(script, args)
                self.assertEqual((status, out), (2, ""))
                self.assertTrue(err.startswith("usage: "), err)
                self.assertTrue(err.endswith(f"{script}: error: {problem}\n"), err)


# Every script a person runs.
SCRIPTS = ("bench-plot.py", "demo.sh", "fuzz.sh", "make-soundtrack.sh", "package.sh",
           "screenshot.py", "screenshot_live.py", "soak.py", "soak_clock.py", "soak_live.py",
           "soak_live_sound.py", "test.sh")

if __name__ == "__main__":
    unittest.main()
