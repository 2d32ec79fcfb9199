"""The release archive as a party would get it: built twice from the same sources it is the
same bytes; its binary needs no shared library beyond the C library, the OpenGL loader, the
X11 client libraries and ALSA's; unpacked into an empty folder, its run.sh shows the picture of
the development build, plays the soundtrack and quits at once on Escape.

The archive is built once for all the tests here, in a scratch folder of its own, and a second
time to compare.
"""

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import SOURCE_DIR, Demo, XServer, scratch_folder
from readers import read_png
from sound import FileSink

CAPTURE = os.environ.get("RIV_CAPTURE", "")

# The libraries every x86-64 Linux desktop with X11 and an OpenGL driver has: glibc (with its
# loader, which libgcc's unwinder calls), the OpenGL loader, the X11 client libraries
# freeglut calls, and ALSA's library for the soundtrack (PipeWire and PulseAudio serve it too).
RUNTIME_LIBRARIES = {"libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2", "libGL.so.1",
                     "libX11.so.6", "libXi.so.6", "libXxf86vm.so.1", "libasound.so.2"}
SHADERS = ["dither.p.glsl", "dither.v.glsl", "phong.p.glsl", "phong.v.glsl"]

# A timeline that ends at 1.37 s: from then on the demo keeps showing the frame of 1.37 s, which
# riv-capture renders at exactly that time.
SHORT_SCRIPT = "0 1000 fade_in\n0 1370 mball_rise\n"
SHORT_END = "1.37"


def build_package(scratch, name):
    """Runs the package script with its build and its archive under `scratch`; returns the
    archive's path."""
    env = dict(os.environ, RIV_PACKAGE_BUILD_DIR=os.path.join(scratch, name, "build"),
               RIV_DIST_DIR=os.path.join(scratch, name, "dist"), RIV_PACKAGE_JOBS="2")
    done = subprocess.run(["bash", os.path.join(SOURCE_DIR, "scripts", "package.sh")], env=env,
                          capture_output=True, text=True, timeout=900)
    if done.returncode != 0:
        raise RuntimeError("package.sh failed:\n" + done.stdout + done.stderr)
    return done.stdout.splitlines()[-1]


def file_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="riv-package-")
        try:
            cls.archive = build_package(cls.scratch, "first")
        except BaseException:
            shutil.rmtree(cls.scratch, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def unpack(self):
        """The archive unpacked into an empty folder whose path holds a space; returns the
        package's folder."""
        folder = scratch_folder(self, "riv unpacked ")
        subprocess.run(["tar", "-xzf", self.archive, "-C", folder], check=True, timeout=60)
        entries = os.listdir(folder)
        self.assertEqual(len(entries), 1, entries)
        return os.path.join(folder, entries[0])

    def test_two_builds_give_the_same_bytes(self):
        again = build_package(self.scratch, "second")
        self.assertEqual(os.path.basename(again), os.path.basename(self.archive))
        self.assertRegex(os.path.basename(self.archive), r"^riv-[0-9][^/]*-linux-x86_64\.tar\.gz$")
        self.assertEqual(file_bytes(again), file_bytes(self.archive))

    def test_one_folder_with_the_demo_its_data_and_nothing_else_needed(self):
        package = self.unpack()
        self.assertEqual(os.path.basename(package),
                         os.path.basename(self.archive)[:-len("-linux-x86_64.tar.gz")])
        self.assertEqual(sorted(os.listdir(package)),
                         ["README.txt", "demoscript", "riv", "run.sh", "sdr", "soundtrack.ogg"])
        self.assertEqual(sorted(os.listdir(os.path.join(package, "sdr"))), SHADERS)
        for name in ["demoscript"] + ["sdr/" + s for s in SHADERS]:
            self.assertEqual(file_bytes(os.path.join(package, name)),
                             file_bytes(os.path.join(SOURCE_DIR, name)), name)
        text = file_bytes(os.path.join(package, "README.txt")).decode()
        self.assertTrue(text.startswith("ZAT RIV compo entry by Velmora\n"), text)
        self.assertNotIn("@", text)

        dynamic = subprocess.run(["readelf", "-d", os.path.join(package, "riv")],
                                 capture_output=True, text=True, check=True).stdout
        needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]", dynamic))
        self.assertIn("libGL.so.1", needed)
        self.assertEqual(needed - RUNTIME_LIBRARIES, set())
        self.assertNotRegex(dynamic, r"\((RPATH|RUNPATH)\)")

    def test_run_sh_shows_the_development_frame_and_quits_on_escape(self):
        server = XServer()
        self.addCleanup(server.stop)
        package = self.unpack()
        with open(os.path.join(package, "demoscript"), "w") as f:
            f.write(SHORT_SCRIPT)
        for switches in ([], ["-noblocky", "-nodither"]):
            with self.subTest(switches=switches):
                expected = self.development_frame(server, switches)
                # Started from another folder: run.sh finds its own, and plays its music.
                sink = FileSink(scratch_folder(self))
                demo = Demo(server, switches, scratch_folder(self, "riv-elsewhere-"),
                            os.path.join(package, "run.sh"), env=sink.env())
                self.addCleanup(demo.stop)
                # The timeline stops at its end within a second or two of the window's first
                # frame; from then on the picture must be the captured one.
                deadline = time.monotonic() + 30
                shot = demo.screenshot()
                while shot.pixels != expected.pixels and time.monotonic() < deadline:
                    time.sleep(0.2)
                    shot = demo.screenshot()
                start = time.monotonic()
                demo.key("Escape")
                status = demo.wait_exit()
                self.assertLess(time.monotonic() - start, 1.0)
                self.assertEqual(status, 0)
                self.assertEqual((shot.width, shot.height), (1024, 768))
                self.assertGreater(len(expected.colours()), 1)
                differing = sum(1 for a, b in zip(shot.pixels, expected.pixels) if a != b)
                self.assertEqual(differing, 0)
                # The device is handed the soundtrack from its start, as oggdec decodes it.
                music = subprocess.run(["oggdec", "-Q", "-R", "-o", "-",
                                        os.path.join(package, "soundtrack.ogg")],
                                       check=True, capture_output=True, timeout=60).stdout
                heard = sink.heard()
                self.assertGreater(len(heard), 0)
                self.assertEqual(heard, music[:len(heard)])

    def development_frame(self, server, switches):
        """The development build's frame at the timeline's end, in the demo's window size."""
        workdir = scratch_folder(self, "riv-capture-")
        os.symlink(os.path.join(SOURCE_DIR, "sdr"), os.path.join(workdir, "sdr"))
        with open(os.path.join(workdir, "demoscript"), "w") as f:
            f.write(SHORT_SCRIPT)
        done = subprocess.run([CAPTURE, "--size", "1024x768", "--start", SHORT_END, "--end",
                               SHORT_END] + switches + ["out"], cwd=workdir, env=server.env(),
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        return read_png(os.path.join(workdir, "out", "00000.png"))


if __name__ == "__main__":
    unittest.main()
