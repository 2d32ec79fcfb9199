"""The release archive as a party would get it: built twice from the same sources it is the
same bytes; its binary needs no shared library beyond the C library, the OpenGL loader, the
X11 client libraries and ALSA's; unpacked into an empty folder, its run.sh shows the picture of
the development build, plays the soundtrack and quits at once on Escape.

The script packages only what is committed: it runs on a copy of the work tree committed in a
git repository of its own, where each test makes the changes it needs and undoes them. The
archive is built once for all the tests here, in a scratch folder of its own, and a second time
to compare; the other runs reuse the first build.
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
from sound import FileSink, open_device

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


def committed_copy(folder):
    """The work tree's files as they are, tracked or new, committed in a git repository of their
    own in `folder`; returns its path."""
    listed = subprocess.run(["git", "-C", SOURCE_DIR, "ls-files", "-z", "--cached", "--others",
                             "--exclude-standard"], check=True, capture_output=True, text=True,
                            timeout=60).stdout
    source = os.path.join(folder, "source")
    for name in sorted(set(listed.split("\0")) - {""}):
        if os.path.lexists(os.path.join(SOURCE_DIR, name)):
            os.makedirs(os.path.dirname(os.path.join(source, name)), exist_ok=True)
            shutil.copy2(os.path.join(SOURCE_DIR, name), os.path.join(source, name),
                         follow_symlinks=False)
    for command in (["init", "-q"], ["add", "-A"],
                    ["-c", "user.name=riv", "-c", "user.email=riv@localhost", "commit", "-q",
                     "-m", "the work tree"]):
        subprocess.run(["git", "-C", source] + command, check=True, timeout=60)
    return source


def run_package(source, build, dist, args=()):
    """Runs the package script of `source` with its build and its archive in the given folders;
    returns (status, stdout, stderr)."""
    env = dict(os.environ, RIV_PACKAGE_BUILD_DIR=build, RIV_DIST_DIR=dist, RIV_PACKAGE_JOBS="2")
    done = subprocess.run(["bash", os.path.join(source, "scripts", "package.sh")] + list(args),
                          env=env, capture_output=True, text=True, timeout=900,
                          stdin=subprocess.DEVNULL)
    return done.returncode, done.stdout, done.stderr


def build_package(source, scratch, name):
    """Runs the package script with its build and its archive under `scratch`/`name`; returns
    the archive's path."""
    status, out, err = run_package(source, os.path.join(scratch, name, "build"),
                                   os.path.join(scratch, name, "dist"))
    if status != 0:
        raise RuntimeError("package.sh failed:\n" + out + err)
    return out.splitlines()[-1]


def file_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="riv-package-")
        try:
            cls.source = committed_copy(cls.scratch)
            cls.archive = build_package(cls.source, cls.scratch, "first")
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
        again = build_package(self.source, self.scratch, "second")
        self.assertEqual(os.path.basename(again), os.path.basename(self.archive))
        self.assertRegex(os.path.basename(self.archive), r"^riv-[0-9][^/]*-linux-x86_64\.tar\.gz$")
        self.assertEqual(file_bytes(again), file_bytes(self.archive))

    def change(self, edits):
        """Writes `edits` (name: text added at its end, a new file where there is none) into
        the committed copy; the test's end takes them back."""
        self.addCleanup(subprocess.run, ["git", "-C", self.source, "clean", "-fdq"], check=True)
        self.addCleanup(subprocess.run, ["git", "-C", self.source, "checkout", "-q", "--", "."],
                        check=True)
        for name, text in edits.items():
            with open(os.path.join(self.source, name), "a") as f:
                f.write(text)

    def rerun(self, args=()):
        """A run of the package script on the first build; returns (status, stdout, stderr,
        the files of its archive folder)."""
        dist = scratch_folder(self, "riv-dist-")
        status, out, err = run_package(self.source, os.path.join(self.scratch, "first", "build"),
                                       dist, args)
        return status, out, err, sorted(os.listdir(dist))

    def test_what_goes_in_must_be_committed(self):
        version = os.path.basename(self.archive)[len("riv-"):-len("-linux-x86_64.tar.gz")]
        refusal = ("package.sh: uncommitted changes to what goes into the archive: {} (commit "
                   f"them, or give --allow-dirty to package them as {version}-dirty)\n")
        for edits, names in [
                ({"sdr/phong.p.glsl": "// edited\n"}, "sdr/phong.p.glsl"),
                ({"src/shell/extra.h": "// new\n"}, "src/shell/extra.h"),
                ({"scripts/make-soundtrack.sh": "# edited\n"}, "scripts/make-soundtrack.sh"),
                ({"demoscript": "# edited\n", "package/run.sh": "# edited\n",
                  "CMakeLists.txt": "# edited\n", "cmake/static_package.cmake": "# edited\n"},
                 "CMakeLists.txt, cmake/static_package.cmake, demoscript and 1 more")]:
            with self.subTest(names):
                self.change(edits)
                build = os.path.join(scratch_folder(self), "build")
                dist = os.path.join(scratch_folder(self), "dist")
                self.assertEqual(run_package(self.source, build, dist),
                                 (1, "", refusal.format(names)))
                self.assertFalse(os.path.exists(build))
                self.assertFalse(os.path.exists(dist))
                self.doCleanups()

        # What does not go in may change; the archive is the same bytes.
        self.change({"README.md": "edited\n", "tests/extra.py": "# new\n"})
        status, out, err, made = self.rerun()
        self.assertEqual((status, made), (0, [os.path.basename(self.archive)]), err)
        self.assertEqual(file_bytes(out.splitlines()[-1]), file_bytes(self.archive))
        self.doCleanups()

        # Allowed, the change goes in under a version that says so.
        self.change({"demoscript": "# edited\n"})
        status, out, err, made = self.rerun(["--allow-dirty"])
        self.assertEqual((status, made), (0, [f"riv-{version}-dirty-linux-x86_64.tar.gz"]), err)
        listing = subprocess.run(["tar", "-xzOf", out.splitlines()[-1],
                                  f"riv-{version}-dirty/demoscript"], check=True,
                                 capture_output=True, timeout=60).stdout
        self.assertEqual(listing, file_bytes(os.path.join(self.source, "demoscript")))
        self.assertTrue(listing.endswith(b"# edited\n"))

    def test_an_entry_that_fails_its_trial_run_is_not_packaged(self):
        for name, text, message in [
                ("sdr/phong.p.glsl", "this is not GLSL\n", "sdr/phong.p.glsl"),
                ("sdr/dither.v.glsl", "this is not GLSL\n", "sdr/dither.v.glsl"),
                ("demoscript", "nope\n", "demoscript line: ")]:
            with self.subTest(name=name, text=text):
                self.change({name: text})
                status, out, err, made = self.rerun(["--allow-dirty"])
                self.assertEqual((status, made), (1, []))
                self.assertIn(message, err)
                self.assertTrue(err.endswith("package.sh: the staged entry failed its trial run "
                                             "(status 1): nothing was packaged\n"), err)
                self.doCleanups()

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
                sink = open_device(FileSink, self)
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
