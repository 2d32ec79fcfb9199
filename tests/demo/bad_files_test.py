"""The built demo meets bad data files: a timeline or shader that is huge, binary, empty, a
directory, a FIFO, a device, unreadable, or gone between the directory entry and the file; a
pattern image that cannot be written. Each bad input file ends the start-up with its one clear
message and status 1; an image that cannot be written is passed over in silence and the demo
runs. Nothing may hang: every run has a deadline.
"""

import os
import resource
import signal
import subprocess
import unittest

from harness import (BINARY, SHADER_LINES, Demo, XServer, make_workdir, open_to_all,
                     unprivileged_prefix)

# Well past any start-up, sanitizer builds included; reaching it means the demo hung.
DEADLINE = 60
# One read of the timeline takes at most 511 characters.
LINE_READ = 511


def sparse_file(path, head=b"", hole=0, tail=b""):
    """`head`, then `hole` zero bytes that take no room on disk, then `tail`."""
    with open(path, "wb") as f:
        f.write(head)
        f.seek(hole, os.SEEK_CUR)
        f.write(tail)
        f.truncate()


class BadFilesTest(unittest.TestCase):
    def setUp(self):
        self.server = XServer()
        self.addCleanup(self.server.stop)

    def workdir(self):
        return make_workdir(test=self)

    def run_demo(self, workdir, prefix=()):
        try:
            done = subprocess.run(list(prefix) + [BINARY], cwd=workdir, env=self.server.env(),
                                  capture_output=True, text=True, errors="replace",
                                  timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            self.fail(f"the demo hung for {DEADLINE} s")
        return done.returncode, done.stdout, done.stderr

    def assert_refused(self, workdir, message, prefix=()):
        """Status 1 and exactly `message` on stderr (a str), or a message that starts with
        `message[0]` and holds nothing after the failing step (a 1-tuple)."""
        status, out, err = self.run_demo(workdir, prefix)
        self.assertEqual(status, 1, err)
        if isinstance(message, tuple):
            self.assertTrue(err.startswith(message[0]), err)
            self.assertNotIn("phong.p.glsl", err)
        else:
            self.assertEqual(err, message)
        self.assertEqual(out, "")

    def assert_runs(self, workdir, prefix=()):
        """The demo starts, prints only its shader progress, and Escape ends it with 0."""
        # Behind a prefix (another user's identity) the prefix's program starts the demo.
        if prefix:
            demo = Demo(self.server, list(prefix[1:]) + [BINARY], workdir, prefix[0])
        else:
            demo = Demo(self.server, (), workdir)
        self.addCleanup(demo.stop)
        self.assertEqual(demo.target_sizes(1), [(128, 96)])
        demo.key("Escape")
        self.assertEqual(demo.wait_exit(), 0)
        self.assertEqual(demo.stderr(), SHADER_LINES)


class DemoscriptTest(BadFilesTest):
    def test_bad_timelines_are_refused_with_their_message(self):
        script_lines = b"0 3000 fade_in\n2500 8500 mball_rise\n"
        reads_in_hole = 200000
        cases = [
            # About 100 MB, read to its last line: the zeros read as empty lines, 511 at a time.
            ("huge", lambda p: sparse_file(p, script_lines, LINE_READ * reads_in_hole,
                                           b"nope\n"),
             f"demoscript line: {2 + reads_in_hole + 1}, "
             "error: expected timestamp t0\n"),
            ("binary", lambda p: sparse_file(p, bytes(range(256)) * 4),
             "demoscript line: 2, error: expected timestamp t0\n"),
            # No events at all: the scene, the last step, misses its own.
            ("empty", sparse_file, SHADER_LINES + "demoscript has no mball_rise event\n"),
            ("directory", os.mkdir,
             "failed to open demoscript: demoscript: Is a directory\n"),
            ("fifo", os.mkfifo,
             "failed to open demoscript: demoscript: not a regular file\n"),
            ("endless device", lambda p: os.symlink("/dev/zero", p),
             "failed to open demoscript: demoscript: not a regular file\n"),
            # The name is there, the file it names has gone.
            ("vanished", lambda p: os.symlink(p + ".removed", p),
             "failed to open demoscript: demoscript: No such file or directory\n"),
            ("link loop", lambda p: (os.symlink(p + ".b", p + ".a"),
                                     os.symlink(p + ".a", p + ".b"),
                                     os.symlink(p + ".a", p)),
             "failed to open demoscript: demoscript: Too many levels of symbolic links\n"),
        ]
        for name, make, message in cases:
            with self.subTest(name):
                workdir = self.workdir()
                path = os.path.join(workdir, "demoscript")
                os.remove(path)
                make(path)
                self.assert_refused(workdir, message)
                # The timeline is the first step, before the pattern image.
                self.assertEqual(os.path.lexists(os.path.join(workdir, "riv.ppm")),
                                 name == "empty")

    def test_unreadable_timeline(self):
        prefix, reason = unprivileged_prefix()
        if prefix is None:
            self.skipTest(reason)
        workdir = self.workdir()
        open_to_all(workdir)
        os.chmod(os.path.join(workdir, "demoscript"), 0)
        self.assert_refused(workdir,
                            "failed to open demoscript: demoscript: Permission denied\n", prefix)

    def test_huge_timeline_of_zeros_after_its_events_runs(self):
        # Zero bytes end every read at once: 100 MB of them are read through and skipped.
        workdir = self.workdir()
        path = os.path.join(workdir, "demoscript")
        sparse_file(path, read_bytes(path), 100 * 1024 * 1024)
        self.assert_runs(workdir)


class ShaderTest(BadFilesTest):
    def test_bad_shaders_are_refused_with_their_message(self):
        shader = "sdr/phong.v.glsl"
        compile_failed = ("compiling vertex shader: sdr/phong.v.glsl... failed: ",)
        cases = [
            # Refused by its size before a byte is read: 200 GB would exhaust memory, 100 MB
            # would be read for nothing.
            ("huge", lambda p: sparse_file(p, b"", 100 * 1024 * 1024),
             f"failed to read shader {shader}: 104857600 bytes, more than 1048576\n"),
            ("giant", lambda p: sparse_file(p, b"", 200 << 30),
             f"failed to read shader {shader}: 214748364800 bytes, more than 1048576\n"),
            ("binary", lambda p: sparse_file(p, bytes(range(1, 256)) * 4), compile_failed),
            ("empty", sparse_file, compile_failed),
            ("directory", os.mkdir, f"failed to open shader {shader}: Is a directory\n"),
            ("fifo", os.mkfifo, f"failed to open shader {shader}: not a regular file\n"),
            ("endless device", lambda p: os.symlink("/dev/zero", p),
             f"failed to open shader {shader}: not a regular file\n"),
            ("vanished", lambda p: os.symlink(p + ".removed", p),
             f"failed to open shader {shader}: No such file or directory\n"),
        ]
        for name, make, message in cases:
            with self.subTest(name):
                workdir = self.workdir()
                path = os.path.join(workdir, shader)
                os.remove(path)
                make(path)
                self.assert_refused(workdir, message)
                # The pattern image comes before the shaders.
                self.assertTrue(os.path.isfile(os.path.join(workdir, "riv.ppm")))

    def test_a_program_that_does_not_link_names_its_two_files(self):
        workdir = self.workdir()
        with open(os.path.join(workdir, "sdr/phong.p.glsl"), "w") as f:
            f.write("#version 120\nvec4 colour();\nvoid main() { gl_FragColor = colour(); }\n")
        status, out, err = self.run_demo(workdir)
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(err, SHADER_LINES.split("linking done")[0] +
                         "linking failed (sdr/phong.v.glsl, sdr/phong.p.glsl): "
                         "error: unresolved reference to function `colour'\n")

    def test_fifo_for_a_later_shader(self):
        workdir = self.workdir()
        path = os.path.join(workdir, "sdr/dither.p.glsl")
        os.remove(path)
        os.mkfifo(path)
        status, _, err = self.run_demo(workdir)
        self.assertEqual(status, 1)
        self.assertEqual(err, SHADER_LINES.split("compiling pixel shader: sdr/dither")[0] +
                         "failed to open shader sdr/dither.p.glsl: not a regular file\n")

    def test_unreadable_shader(self):
        prefix, reason = unprivileged_prefix()
        if prefix is None:
            self.skipTest(reason)
        workdir = self.workdir()
        open_to_all(workdir)
        os.chmod(os.path.join(workdir, "sdr/phong.v.glsl"), 0)
        self.assert_refused(workdir,
                            "failed to open shader sdr/phong.v.glsl: Permission denied\n", prefix)


class PatternImageTest(BadFilesTest):
    """"riv.ppm" is a picture for the curious: when it cannot be written the demo runs."""

    def test_image_that_is_a_directory_or_fifo_is_skipped(self):
        for make in (os.mkdir, os.mkfifo):
            with self.subTest(make.__name__):
                workdir = self.workdir()
                path = os.path.join(workdir, "riv.ppm")
                make(path)
                mode = os.lstat(path).st_mode
                self.assert_runs(workdir)
                self.assertEqual(os.lstat(path).st_mode, mode)

    def test_image_in_a_read_only_directory_is_skipped(self):
        prefix, reason = unprivileged_prefix()
        if prefix is None:
            self.skipTest(reason)
        workdir = self.workdir()
        open_to_all(workdir)
        os.chmod(workdir, 0o555)
        # Before the demo's own clean-up, which removes the directory.
        self.addCleanup(lambda: os.path.isdir(workdir) and os.chmod(workdir, 0o755))
        self.assert_runs(workdir, prefix)
        self.assertFalse(os.path.lexists(os.path.join(workdir, "riv.ppm")))

    def test_read_only_image_is_left_alone(self):
        prefix, reason = unprivileged_prefix()
        if prefix is None:
            self.skipTest(reason)
        workdir = self.workdir()
        open_to_all(workdir)
        path = os.path.join(workdir, "riv.ppm")
        with open(path, "wb") as f:
            f.write(b"kept")
        os.chmod(path, 0o444)
        self.assert_runs(workdir, prefix)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), b"kept")


    def test_image_replaces_a_link_and_survives_a_failed_write(self):
        # Start-up goes on to the shaders whatever happens to the image: the missing vertex
        # shader ends it there, after the image, with its own message.
        def file_size_limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
            resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))
        cases = [
            ("a link to notes", lambda w: (write_bytes(os.path.join(w, "notes"), b"my notes"),
                                           os.symlink("notes", os.path.join(w, "riv.ppm"))),
             None, 3085),
            ("a dangling link", lambda w: os.symlink("gone", os.path.join(w, "riv.ppm")), None,
             3085),
            ("a file-size limit", lambda w: write_bytes(os.path.join(w, "riv.ppm"), b"earlier"),
             file_size_limit, len(b"earlier")),
        ]
        for name, prepare, preexec, image_size in cases:
            with self.subTest(name):
                workdir = self.workdir()
                os.remove(os.path.join(workdir, "sdr/phong.v.glsl"))
                prepare(workdir)
                done = subprocess.run([BINARY], cwd=workdir, env=self.server.env(),
                                      capture_output=True, text=True, timeout=DEADLINE,
                                      preexec_fn=preexec)
                self.assertEqual((done.returncode, done.stderr),
                                 (1, "failed to open shader sdr/phong.v.glsl: "
                                     "No such file or directory\n"))
                image = os.path.join(workdir, "riv.ppm")
                self.assertFalse(os.path.islink(image))
                self.assertEqual(os.path.getsize(image), image_size)
                if name == "a link to notes":
                    self.assertEqual(read_bytes(os.path.join(workdir, "notes")), b"my notes")
                self.assertFalse(os.path.lexists(os.path.join(workdir, "gone")))
                self.assertEqual([n for n in os.listdir(workdir) if n.startswith(".")], [])


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def write_bytes(path, data):
    with open(path, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    unittest.main()
