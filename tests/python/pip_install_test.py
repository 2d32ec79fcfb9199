"""`pip install --no-build-isolation .` as a user runs it, on a clean copy of the source tree,
into a folder of the test's own (`--target`, which Debian's pip allows beside its own
packages): the module builds with the project's CMake alone and the installed copy works."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.environ.get("RIV_SOURCE_DIR", "")


class PipInstallTest(unittest.TestCase):
    def test_pip_builds_and_installs_the_module(self):
        with tempfile.TemporaryDirectory(prefix="vexl-pip-") as scratch:
            tree = os.path.join(scratch, "riv")
            shutil.copytree(SOURCE_DIR, tree, ignore=shutil.ignore_patterns(
                "build*", ".git", "dist", "*.egg-info", "__pycache__"))
            target = os.path.join(scratch, "site")
            done = subprocess.run([sys.executable, "-m", "pip", "install", "--no-build-isolation",
                                   "--no-deps", "--no-cache-dir", "--no-index", "--target", target, "."],
                                  cwd=tree, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                  timeout=600)
            self.assertEqual(done.returncode, 0, done.stdout)
            check = ("import numpy, vexl; v, f, n, s = vexl.marching_cubes(numpy.indices((9, 9, 9)).sum(0)"
                     ".astype(numpy.float32), 11.5); print(vexl.__file__, vexl.__version__, len(f))")
            env = dict(os.environ, PYTHONPATH=target)
            printed = subprocess.run([sys.executable, "-c", check], env=env, cwd=scratch, check=True,
                                     stdout=subprocess.PIPE, text=True, timeout=60).stdout.split()
            self.assertEqual(os.path.dirname(printed[0]), target)
            self.assertGreater(int(printed[2]), 0)


if __name__ == "__main__":
    unittest.main()
