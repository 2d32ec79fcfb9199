"""riv-mesh and riv-capture, run as programs: their arguments, their files, and the pictures
riv-capture makes against the ones the demo shows."""

import ctypes
import math
import os
import re
import resource
import shutil
import signal
import struct
import subprocess
import sys
import time
import unittest
import wave

from harness import Demo, XServer, make_workdir, scratch_folder
from readers import Image, read_obj, read_ply, read_png

RIV = os.environ.get("RIV_BINARY", "")
CAPTURE = os.environ.get("RIV_CAPTURE", "")
MESH = os.environ.get("RIV_MESH", "")
LIVE = os.environ.get("RIV_LIVE", "")
TOOLS = {"riv-mesh": MESH, "riv-capture": CAPTURE, "riv-live": LIVE}
SHADERS = ("phong.v.glsl", "phong.p.glsl", "dither.v.glsl", "dither.p.glsl")

# A timeline that ends at 1.37 s: from then on the demo keeps showing the frame of 1.37 s.
SHORT_SCRIPT = "0 1000 fade_in\n0 1370 mball_rise\n"
SHORT_END = "1.37"


def crop(image, x0, y0, width, height):
    rows = []
    for y in range(y0, y0 + height):
        start = 3 * (y * image.width + x0)
        rows.append(image.pixels[start:start + 3 * width])
    return Image(width, height, b"".join(rows))


def file_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def folder_state(path):
    """Every name below `path` with its kind and, for a regular file, its bytes."""
    state = {}
    for folder, dirs, files in os.walk(path):
        for name in dirs + files:
            full = os.path.join(folder, name)
            key = os.path.relpath(full, path)
            if os.path.islink(full) or not os.path.isfile(full):
                state[key] = os.lstat(full).st_mode
            else:
                state[key] = file_bytes(full)
    return state


class Workdir(unittest.TestCase):
    """A working directory of the demo's data files for each test, removed afterwards."""

    def workdir(self, script=None, omit=()):
        return make_workdir(omit, script, self)

    def run_tool(self, binary, args, cwd, env=None, timeout=120):
        done = subprocess.run([binary] + list(args), cwd=cwd, env=env or dict(os.environ),
                              capture_output=True, text=True, timeout=timeout)
        return done.returncode, done.stdout, done.stderr


def usage_error(tool, problem):
    """What each tool says on a bad argument, before it ends with status 2."""
    return f"{tool}: {problem} ({tool} --help gives the usage)\n"


def no_data(tool, absent, where="the working directory"):
    """What each tool says where its data is not, before it ends with status 1."""
    needs = "demoscript" if tool == "riv-mesh" else "demoscript and sdr/"
    return (f"{tool}: no {absent} in {where}: run {tool} in the folder that holds {needs}, or "
            f"name it with --data DIR\n")


def without_display(**extra):
    env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
    env.update(extra)
    return env


# --- riv-mesh ---------------------------------------------------------------------------------

def as_float32(values):
    return tuple(struct.unpack("<f", struct.pack("<f", v))[0] for v in values)


class MeshProgramTest(Workdir):
    def test_bad_arguments_get_one_line_and_status_2(self):
        cwd = self.workdir()
        for args, problem in [
                ([], "--time is required"),
                (["m.ply"], "--time is required"),
                (["--time", "1"], "no output file"),
                (["--time"], "--time needs a value"),
                (["--time", "soon", "m.ply"], "not a number for --time: soon"),
                (["--time", "inf", "m.ply"], "not a number for --time: inf"),
                (["--time", "1", "--rise", "1e99", "m.ply"], "not a number for --rise: 1e99"),
                (["--time", "1", "--rise", "nan", "m.ply"], "not a number for --rise: nan"),
                (["--time", "1", "--rise", "1.5", "m.ply"], "--rise must be from 0 to 1: 1.5"),
                (["--time", "1", "--rise", "-0.1", "m.ply"], "--rise must be from 0 to 1: -0.1"),
                (["--time", "-1", "m.ply"], "--time must be 0 or more: -1"),
                (["--time", "1", "--data", "", "m.ply"], "--data needs a folder"),
                (["--time", "1", "m.off"], "the output must end in .ply, .obj or .stl: m.off"),
                (["--time", "1", "a.ply", "b.obj"], "more than one output: b.obj"),
                (["--time", "1", "--size", "2", "m.ply"], "unknown option: --size"),
                (["--time", "1", "m.ply", "--scale"], "--scale needs a value"),
                (["--time", "1", "--scale", "big", "m.ply"], "not a number for --scale: big"),
                (["--time", "1", "--scale", "0", "m.ply"], "--scale must be from 0.01 to 100000: 0"),
                (["--time", "1", "--scale", "-5", "m.ply"], "--scale must be from 0.01 to 100000: -5"),
                (["--time", "1", "--scale", "100001", "m.ply"],
                 "--scale must be from 0.01 to 100000: 100001"),
                (["--time", "1", "m.ply", "--up"], "--up needs a value"),
                (["--time", "1", "--up", "x", "m.ply"], "--up must be z or y: x"),
                (["--time", "1", "--up", "Z", "m.ply"], "--up must be z or y: Z"),
                (["--time", "1", "--resolution"], "--resolution needs a value"),
                (["--time", "1", "--resolution", "1", "m.ply"],
                 "--resolution must be a whole number from 2 to 8192: 1"),
                (["--time", "1", "--resolution", "8193", "m.ply"],
                 "--resolution must be a whole number from 2 to 8192: 8193"),
                (["--time", "1", "--resolution", "64.5", "m.ply"],
                 "--resolution must be a whole number from 2 to 8192: 64.5"),
                (["--time", "1", "--resolution", "+64", "m.ply"],
                 "--resolution must be a whole number from 2 to 8192: +64"),
                (["--time", "1", "--threads", "0", "m.ply"],
                 "--threads must be a whole number from 1 to 1024: 0"),
                (["--time", "1", "--threads", "99999999999", "m.ply"],
                 "--threads must be a whole number from 1 to 1024: 99999999999"),
                (["--time", "1", "--threads", "", "m.ply"],
                 "--threads must be a whole number from 1 to 1024: ")]:
            with self.subTest(args=args):
                self.assertEqual(self.run_tool(MESH, args, cwd),
                                 (2, "", usage_error("riv-mesh", problem)))
                self.assertFalse(os.path.exists(os.path.join(cwd, "m.ply")))

    def test_ply_and_obj_hold_the_same_indexed_mesh(self):
        cwd = self.workdir()
        reports = {}
        for name in ("m.ply", "m.obj"):
            status, out, err = self.run_tool(MESH, ["--time", "6.5", name], cwd)
            self.assertEqual((status, err), (0, ""))
            reports[name] = out
        self.assertEqual(reports["m.ply"].replace("m.ply", "m.obj"), reports["m.obj"])
        first, second = reports["m.ply"].splitlines()
        self.assertEqual(second, "wrote m.ply")
        head, counts = first.split(": ")
        self.assertTrue(head.startswith("time 6.5, rise 0.75"), head)
        fields = counts.replace(",", "").split()
        vertex_count, triangle_count = int(fields[1]), int(fields[3])
        self.assertTrue(counts.endswith(" (all in the sides of the sampled box)"), counts)
        self.assertGreater(int(fields[6]), 0)

        header, vertices, faces = read_ply(os.path.join(cwd, "m.ply"))
        self.assertEqual(header[:2], ["ply", "format binary_little_endian 1.0"])
        self.assertEqual((len(vertices), len(faces)), (vertex_count, triangle_count))
        for v in vertices:
            self.assertTrue(all(-1.0 <= c <= 1.0 for c in v[:3]), v)
            self.assertAlmostEqual(math.sqrt(sum(c * c for c in v[3:])), 1.0, places=5)
        self.assertTrue(all(len(f) == 3 and all(0 <= i < vertex_count for i in f) for f in faces))
        self.assertEqual(len({i for f in faces for i in f}), vertex_count)

        positions, normals, obj_faces = read_obj(os.path.join(cwd, "m.obj"))
        self.assertEqual([as_float32(p) for p in positions], [v[:3] for v in vertices])
        self.assertEqual([as_float32(n) for n in normals], [v[3:] for v in vertices])
        self.assertEqual(obj_faces, faces)

    def test_default_rise_is_the_demoscripts_eased_mball_rise(self):
        cwd = self.workdir(script="0 2000 mball_rise\n")
        status, out, _ = self.run_tool(MESH, ["--time", "1", "default.ply"], cwd)
        self.assertEqual(status, 0)
        self.assertTrue(out.startswith("time 1, rise 0.5: "), out)
        status, out, _ = self.run_tool(MESH, ["--time", "0.5", "quarter.ply"], cwd)
        self.assertTrue(out.startswith("time 0.5, rise 0.146446"), out)
        status, out, _ = self.run_tool(MESH, ["--time", "1", "--rise", "0.5", "given.ply"], cwd)
        self.assertEqual(status, 0)
        # The shortest form that reads back as the same float.
        status, out, _ = self.run_tool(MESH, ["--time", "1.1", "--rise", "0.7", "short.ply"], cwd)
        self.assertTrue(out.startswith("time 1.1, rise 0.7: "), out)
        status, out, _ = self.run_tool(MESH, ["--time", "120", "--rise", "1", "round.ply"], cwd)
        self.assertTrue(out.startswith("time 120, rise 1: "), out)
        # The timeline of another folder.
        elsewhere = self.workdir(script="0 4000 mball_rise\n")
        status, out, _ = self.run_tool(MESH, ["--time", "1", "--data", elsewhere, "other.ply"],
                                       cwd)
        self.assertEqual(status, 0)
        self.assertTrue(out.startswith("time 1, rise 0.146446"), out)
        self.assertEqual(file_bytes(os.path.join(cwd, "default.ply")),
                         file_bytes(os.path.join(cwd, "given.ply")))
        self.assertNotEqual(file_bytes(os.path.join(cwd, "quarter.ply")),
                            file_bytes(os.path.join(cwd, "given.ply")))

    def test_loads_no_opengl_library(self):
        # riv-mesh makes surfaces without drawing them: it runs where no OpenGL is installed.
        readelf = shutil.which("readelf")
        self.assertIsNotNone(readelf, "readelf (binutils) is needed to read riv-mesh's libraries")
        dynamic = subprocess.run([readelf, "-d", MESH], capture_output=True, text=True,
                                 check=True).stdout
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]", dynamic)
        self.assertIn("libc.so.6", needed)
        for library in needed:
            self.assertIsNone(re.match(r"lib(GL|GLU|GLX|OpenGL|glut|GLEW|X11)\b", library),
                              library)

    def test_failures_leave_no_file(self):
        missing = self.workdir(omit=("demoscript",))
        no_rise = self.workdir(script="0 1000 fade_in\n")
        for cwd, args, message in [
                (missing, ["--time", "1", "m.ply"], no_data("riv-mesh", "demoscript")),
                (no_rise, ["--time", "1", "m.ply"], "demoscript has no mball_rise event\n"),
                (no_rise, ["--time", "1", "--rise", "1", "nofolder/m.ply"],
                 "riv-mesh: cannot write nofolder/m.ply: No such file or directory\n"),
                (no_rise, ["--time", "1", "--data", "nowhere", "m.ply"],
                 "riv-mesh: cannot use data folder nowhere: No such file or directory\n"),
                (missing, ["--time", "1", "--data", "sdr", "m.ply"],
                 no_data("riv-mesh", "demoscript", "sdr"))]:
            with self.subTest(message=message):
                status, out, err = self.run_tool(MESH, args, cwd)
                self.assertEqual((status, out, err), (1, "", message))
                self.assertFalse(os.path.exists(os.path.join(cwd, "m.ply")))
        # The rise given, no timeline is needed.
        status, _, err = self.run_tool(MESH, ["--time", "1", "--rise", "1", "m.obj"], missing)
        self.assertEqual((status, err), (0, ""))

    def test_a_failed_allocation_ends_with_a_line_of_its_own(self):
        # The lattice's first planes at 8192 take 1.7 GB: more than a 1 GiB address space, or
        # than the sanitizers' allocator is let give at once (their shadow needs the space).
        with open(MESH, "rb") as f:
            sanitized = b"__asan_init" in f.read()
        env, preexec = dict(os.environ), None
        if sanitized:
            env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") +
                                   ":allocator_may_return_null=1:max_allocation_size_mb=1024")
        else:
            def preexec():
                resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
        cwd = self.workdir()
        done = subprocess.run([MESH, "--time", "6.5", "--resolution", "8192", "m.ply"], cwd=cwd,
                              env=env, preexec_fn=preexec, capture_output=True, text=True,
                              timeout=120)
        self.assertEqual((done.returncode, done.stdout), (1, ""), done.stderr)
        # The sanitizers' allocator says of its own refusal on lines of "==<pid>==".
        lines = [line for line in done.stderr.splitlines() if not line.startswith("==")]
        self.assertRegex(lines[0], r"^vexl_extract_mesh: cannot allocate \d+ bytes$")
        self.assertEqual(lines[-1], "riv-mesh: no mesh at resolution 8192; nothing was written "
                                    "(a lower --resolution needs less memory)")
        self.assertEqual(sorted(os.listdir(cwd)), ["demoscript", "sdr"])

    def test_failed_writes_are_failures_and_leave_the_earlier_file(self):
        cwd = self.workdir()
        earlier = b"an earlier mesh"
        args = ["--time", "6.5", "--rise", "1", "m.ply"]
        os.mkfifo(os.path.join(cwd, "fifo.ply"))
        cases = [
            # (name, arguments, stdout, preexec, status, stderr)
            ("file-size limit", args, None, limit_file_size(4096), 1,
             "riv-mesh: cannot write m.ply: File too large\n"),
            ("a FIFO", ["--time", "1", "--rise", "1", "fifo.ply"], None, None, 1,
             "riv-mesh: cannot write fifo.ply: not a regular file\n"),
            ("full standard output", args, "/dev/full", None, 1,
             "riv-mesh: cannot write to standard output: No space left on device\n"),
            ("full standard output, help", ["--help"], "/dev/full", None, 1,
             "riv-mesh: cannot write to standard output: No space left on device\n"),
        ]
        for name, case_args, stdout, preexec, status, message in cases:
            with self.subTest(name):
                with open(os.path.join(cwd, "m.ply"), "wb") as f:
                    f.write(earlier)
                with open(stdout or os.devnull, "w") as out:
                    done = subprocess.run([MESH] + case_args, cwd=cwd, stdout=out,
                                          stderr=subprocess.PIPE, text=True, timeout=120,
                                          preexec_fn=preexec)
                self.assertEqual((done.returncode, done.stderr), (status, message))
                kept = file_bytes(os.path.join(cwd, "m.ply"))
                # The mesh itself is whole when only the summary was lost.
                self.assertEqual(kept == earlier, name != "full standard output")
                self.assertEqual(sorted(os.listdir(cwd)), ["demoscript", "fifo.ply", "m.ply", "sdr"])


# --- riv-capture: arguments and outputs -------------------------------------------------------

USAGE_START = "usage: riv-capture [--start S] [--end S] [--fps N] [--size WxH]"


class CaptureArgsTest(Workdir):
    def test_bad_arguments_get_one_line_and_status_2(self):
        cwd = self.workdir()
        for args, problem in [
                ([], "no output folder or .mp4 file"),
                (["--fps", "0", "out"], "bad value for --fps: 0"),
                (["--fps", "1001", "out"], "bad value for --fps: 1001"),
                (["--fps", "6.5", "out"], "bad value for --fps: 6.5"),
                (["--size", "640", "out"], "bad value for --size: 640"),
                (["--size", "0x480", "out"], "bad value for --size: 0x480"),
                (["--size", "640x-4", "out"], "bad value for --size: 640x-4"),
                (["--size", "8193x8", "out"], "bad value for --size: 8193x8"),
                (["--start", "-1", "out"], "bad value for --start: -1"),
                (["--end", "nan", "out"], "bad value for --end: nan"),
                (["--start", "3", "--end", "2", "out"], "--end is before --start"),
                (["--end", "1000000000", "out"], "more than 10000000 frames"),
                (["--sheet", "sheet.jpg", "out"], "bad value for --sheet: sheet.jpg"),
                (["--size", "321x240", "out.mp4"], "an .mp4 needs an even width and height"),
                (["--start", "0x10", "out"], "bad value for --start: 0x10"),
                (["--start", "1e3", "out"], "bad value for --start: 1e3"),
                (["--end", "inf", "out"], "bad value for --end: inf"),
                (["--fps", "+60", "out"], "bad value for --fps: +60"),
                (["--size", "4098x2048", "out.mp4"],
                 "an .mp4 is at most 4096x4096 (its video is twice the size); --lossless takes "
                 "up to 8192"),
                (["--end"], "--end needs a value"),
                (["-dither", "out"], "unknown option: -dither"),
                (["one", "two"], "more than one output: two")]:
            with self.subTest(args=args):
                self.assertEqual(self.run_tool(CAPTURE, args, cwd),
                                 (2, "", usage_error("riv-capture", problem)))
                self.assertEqual(sorted(os.listdir(cwd)), ["demoscript", "sdr"])

    def test_help_goes_to_stdout(self):
        status, out, err = self.run_tool(CAPTURE, ["--help"], self.workdir())
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(out.startswith(USAGE_START))
        self.assertIn("at most 60 seconds", out)

    def test_standard_output_that_cannot_be_written_is_a_failure(self):
        cwd = self.workdir()
        with open("/dev/full", "w") as full:
            done = subprocess.run([CAPTURE, "--help"], cwd=cwd, stdout=full,
                                  stderr=subprocess.PIPE, text=True, timeout=60)
        self.assertEqual((done.returncode, done.stderr),
                         (1, "riv-capture: cannot write to standard output: "
                             "No space left on device\n"))

    def test_unwritable_outputs_fail_before_any_rendering(self):
        cwd = self.workdir()
        with open(os.path.join(cwd, "afile"), "w"):
            pass
        for name in ("fifo", "fifo.mp4", "fifo.png"):
            os.mkfifo(os.path.join(cwd, name))
        os.mkdir(os.path.join(cwd, "old"))
        for name in ("00000.png", "00001.png", "notes.txt"):
            with open(os.path.join(cwd, "old", name), "w") as f:
                f.write("earlier")
        os.makedirs(os.path.join(cwd, "odd", "soundtrack.wav"))
        # The music read is never an output, whatever it is called, even with --overwrite: the
        # data folder's own, reached through a link, or a WAV named like a video or a sheet
        # (--end 0: a capture let through is over at once).
        for name in ("soundtrack.wav", "store/soundtrack.wav", "music.mp4", "music.png"):
            os.makedirs(os.path.dirname(os.path.join(cwd, name)), exist_ok=True)
            with wave.open(os.path.join(cwd, name), "wb") as music:
                music.setnchannels(2)
                music.setsampwidth(2)
                music.setframerate(48000)
                music.writeframes(bytes(range(256)) * 750)
        os.symlink("store/soundtrack.wav", os.path.join(cwd, "through.wav"))
        os.mkdir(os.path.join(cwd, "hard"))
        os.link(os.path.join(cwd, "soundtrack.wav"), os.path.join(cwd, "hard", "soundtrack.wav"))
        itself = "it is the soundtrack the capture reads"
        folders = "it is the data folder's soundtrack"
        before = folder_state(cwd)
        empty_path = scratch_folder(self, "riv-path-")
        for args, env, message in [
                (["afile/frames"], None,
                 "riv-capture: cannot make folder afile/frames: Not a directory\n"),
                (["afile"], None, "riv-capture: cannot make folder afile: Not a directory\n"),
                (["--sheet", "nofolder/sheet.png", "frames"], None,
                 "riv-capture: cannot write nofolder/sheet.png: No such file or directory\n"),
                (["out.mp4"], without_display(PATH=empty_path),
                 "riv-capture: ffmpeg is not on PATH: it makes out.mp4 (Debian package ffmpeg); "
                 "give a folder for PNG frames instead\n"),
                (["--data", "nowhere", "frames"], None,
                 "riv-capture: cannot use data folder nowhere: No such file or directory\n"),
                (["--data", "nowhere", "clip.mp4"], None,
                 "riv-capture: cannot use data folder nowhere: No such file or directory\n"),
                (["fifo"], None, "riv-capture: cannot write fifo: not a regular file or folder\n"),
                (["fifo.mp4"], None,
                 "riv-capture: cannot write fifo.mp4: not a regular file or folder\n"),
                (["--sheet", "fifo.png", "frames"], None,
                 "riv-capture: cannot write fifo.png: not a regular file\n"),
                (["old"], None, "riv-capture: old already holds numbered frames (2); "
                                "--overwrite removes them first\n"),
                (["--overwrite", "--no-audio", "odd"], None,
                 "riv-capture: cannot write odd/soundtrack.wav: not a regular file\n"),
                (["--end", "0", "--overwrite", "."], None,
                 f"riv-capture: cannot write ./soundtrack.wav: {itself}\n"),
                (["--end", "0", "--overwrite", "hard"], None,
                 f"riv-capture: cannot write hard/soundtrack.wav: {itself}\n"),
                (["--end", "0", "--overwrite", "--no-audio", "."], None,
                 f"riv-capture: cannot write ./soundtrack.wav: {folders}\n"),
                (["--end", "0", "--overwrite", "--soundtrack", "through.wav", "hard"], None,
                 f"riv-capture: cannot write hard/soundtrack.wav: {folders}\n"),
                (["--end", "0", "--overwrite", "--soundtrack", "through.wav", "store"], None,
                 f"riv-capture: cannot write store/soundtrack.wav: {itself}\n"),
                (["--end", "0", "--soundtrack", "music.mp4", "music.mp4"], None,
                 f"riv-capture: cannot write music.mp4: {itself}\n"),
                (["--end", "0", "--soundtrack", "music.png", "--sheet", "music.png", "frames"],
                 None, f"riv-capture: cannot write music.png: {itself}\n")]:
            with self.subTest(args=args):
                status, out, err = self.run_tool(CAPTURE, args, cwd, env)
                self.assertEqual((status, out, err), (1, "", message))
                self.assertEqual(folder_state(cwd), before)


# --- riv-capture: displays --------------------------------------------------------------------

def no_process_left(grace=2.0):
    """True when no process that this test started, or that its children left behind, still
    runs. The test process adopts orphans (it is a child subreaper), so a server that outlived
    its capture would be one of them."""
    deadline = time.monotonic() + grace
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return True
        if pid == 0:
            if time.monotonic() > deadline:
                return False
            time.sleep(0.05)


class CaptureDisplayTest(Workdir):
    @classmethod
    def setUpClass(cls):
        PR_SET_CHILD_SUBREAPER = 36
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)

    def test_without_a_display_it_renders_on_a_private_xvfb(self):
        for env in (without_display(), without_display(DISPLAY=":65011")):
            with self.subTest(display=env.get("DISPLAY")):
                cwd = self.workdir()
                status, out, err = self.run_tool(CAPTURE, ["--size", "64x48", "--end", "0", "out"],
                                                 cwd, env)
                self.assertEqual(status, 0, err)
                note = err.splitlines()[0]
                prefix = "riv-capture: no display answers; rendering on a private Xvfb (:"
                self.assertTrue(note.startswith(prefix) and note.endswith(")"), note)
                self.assertEqual(os.listdir(os.path.join(cwd, "out")), ["00000.png"])
                self.assertEqual(read_png(os.path.join(cwd, "out", "00000.png")).width, 64)
                self.assertTrue(no_process_left(), "the capture left its Xvfb running")

    def test_fails_clearly_without_display_or_xvfb(self):
        cwd = self.workdir()
        empty_path = scratch_folder(self, "riv-path-")
        status, out, err = self.run_tool(CAPTURE, ["out"], cwd, without_display(PATH=empty_path))
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(err, "riv-capture: no display answers and Xvfb is not installed "
                              "(Debian package xvfb)\n")


class ServerTest(Workdir):
    """Captures on one private Xvfb per test."""

    def setUp(self):
        self.server = XServer()
        self.addCleanup(self.server.stop)

    def capture(self, args, cwd):
        status, out, err = self.run_tool(CAPTURE, args, cwd, self.server.env())
        self.assertEqual(status, 0, err)
        return out, err


# --- the three tools' arguments ---------------------------------------------------------------

BPM = "--bpm needs beats a minute, more than 0 and at most 1000: "


class ToolArgsTest(ServerTest):
    """riv-mesh, riv-capture and riv-live answer a bad argument alike: one line that names it
    and points to --help, status 2, nothing on stdout and nothing made; --help is the usage on
    stdout and status 0. riv-live runs on the test's display: GLUT takes its options first."""

    def test_bad_arguments_are_answered_alike(self):
        cwd = self.workdir()
        for tool, args, problem in [
                ("riv-mesh", ["--time", "1", "--frames", "m.ply"], "unknown option: --frames"),
                ("riv-capture", ["--frames", "out"], "unknown option: --frames"),
                ("riv-live", ["--frames"], "unknown option: --frames"),
                ("riv-mesh", ["--time", "1", "m.ply", "--data"], "--data needs a value"),
                ("riv-capture", ["out", "--data"], "--data needs a value"),
                ("riv-live", ["--data"], "--data needs a value"),
                ("riv-mesh", ["--time", "1", "--data", "", "m.ply"], "--data needs a folder"),
                ("riv-live", ["--data", ""], "--data needs a folder"),
                ("riv-capture", ["-blocky", "-dither", "out"], "unknown option: -dither"),
                ("riv-live", ["-blocky", "-dither"], "unknown option: -dither"),
                ("riv-live", ["-NOBLOCKY"], "unknown option: -NOBLOCKY"),
                ("riv-mesh", ["--time", "1", "a.ply", "b.ply"], "more than one output: b.ply"),
                ("riv-live", ["out"], "unexpected argument: out"),
                ("riv-live", ["--soundtrack"], "--soundtrack needs a value"),
                ("riv-live", ["--soundtrack", ""], "--soundtrack needs a file"),
                ("riv-live", ["--bpm", "0"], BPM + "0"),
                ("riv-live", ["--bpm", "1e2"], BPM + "1e2"),
                ("riv-live", ["--bpm", "1000.5"], BPM + "1000.5"),
                ("riv-live", ["--bpm", "120", "--beat-offset", "-3600.5"],
                 "--beat-offset needs seconds, from -3600 to 3600: -3600.5"),
                ("riv-live", ["--beat-offset", "0.5"], "--beat-offset needs --bpm")]:
            with self.subTest(tool=tool, args=args):
                self.assertEqual(self.run_tool(TOOLS[tool], args, cwd, self.server.env()),
                                 (2, "", usage_error(tool, problem)))
                self.assertEqual(sorted(os.listdir(cwd)), ["demoscript", "sdr"])

    def test_outside_the_data_folder_they_name_data(self):
        empty = scratch_folder(self)
        timeline_only = self.workdir(omit=["sdr/" + name for name in SHADERS])
        os.rmdir(os.path.join(timeline_only, "sdr"))
        data = self.workdir()
        for tool, args, cwd, message in [
                ("riv-mesh", ["--time", "1", "m.ply"], empty, no_data("riv-mesh", "demoscript")),
                ("riv-capture", ["out"], empty, no_data("riv-capture", "demoscript")),
                ("riv-live", [], empty, no_data("riv-live", "demoscript")),
                ("riv-capture", ["out"], timeline_only, no_data("riv-capture", "sdr/")),
                ("riv-live", [], timeline_only, no_data("riv-live", "sdr/")),
                ("riv-capture", ["--data", empty, "out"], data,
                 no_data("riv-capture", "demoscript", empty)),
                ("riv-live", ["--data", timeline_only], data,
                 no_data("riv-live", "sdr/", timeline_only))]:
            with self.subTest(tool=tool, cwd=cwd, args=args):
                self.assertEqual(self.run_tool(TOOLS[tool], args, cwd, self.server.env()),
                                 (1, "", message))
                self.assertNotIn("out", os.listdir(cwd))
        # riv-mesh given the rise reads no timeline: it runs anywhere.
        status, _, err = self.run_tool(MESH, ["--time", "1", "--rise", "1", "m.ply"], empty)
        self.assertEqual((status, err), (0, ""))
        # riv-mesh needs no shaders.
        status, _, err = self.run_tool(MESH, ["--time", "1", "m.ply"], timeline_only)
        self.assertEqual((status, err), (0, ""))

    def test_help_is_the_usage_on_stdout(self):
        for tool, binary in TOOLS.items():
            with self.subTest(tool=tool):
                status, out, err = self.run_tool(binary, ["--help"], self.workdir(),
                                                 without_display())
                self.assertEqual((status, err), (0, ""))
                self.assertTrue(out.startswith(f"usage: {tool} "), out)


# --- riv-capture: frames ----------------------------------------------------------------------

class CaptureFramesTest(ServerTest):
    def test_same_range_same_bytes_and_a_frame_keeps_its_time(self):
        cwd = self.workdir()
        common = ["--size", "160x120", "-noblocky", "--fps", "8"]
        out, _ = self.capture(common + ["--start", "2", "--end", "2.5", "a"], cwd)
        self.assertEqual(out, "(re)creating render target (160x120)\n"
                              "wrote 4 frames of 160x120, script time 2 to 2.375 s at 8 fps: a\n")
        self.capture(common + ["--start", "2", "--end", "2.5", "b"], cwd)
        names = sorted(os.listdir(os.path.join(cwd, "a")))
        self.assertEqual(names, ["00000.png", "00001.png", "00002.png", "00003.png"])
        self.assertEqual(sorted(os.listdir(os.path.join(cwd, "b"))), names)
        frames = [file_bytes(os.path.join(cwd, "a", n)) for n in names]
        for name, data in zip(names, frames):
            self.assertEqual(file_bytes(os.path.join(cwd, "b", name)), data, name)
        self.assertEqual(len(set(frames)), 4)
        # Each frame is the same file whether the capture starts at its time or earlier, while
        # other frames are drawn and saved around it.
        for i, start in enumerate(["2", "2.125", "2.25", "2.375"]):
            single = "single%d" % i
            self.capture(common + ["--start", start, "--end", start, single], cwd)
            self.assertEqual(os.listdir(os.path.join(cwd, single)), ["00000.png"])
            self.assertEqual(file_bytes(os.path.join(cwd, single, "00000.png")), frames[i], start)

    def test_overwrite_replaces_the_frames_of_an_earlier_capture(self):
        cwd = self.workdir()
        self.capture(["--size", "64x48", "--fps", "10", "--end", "0.5", "out"], cwd)
        with open(os.path.join(cwd, "out", "notes.txt"), "w") as f:
            f.write("mine")
        out, _ = self.capture(["--size", "64x48", "--fps", "10", "--end", "0.2", "--overwrite",
                               "out"], cwd)
        self.assertTrue(out.endswith("wrote 2 frames of 64x48, script time 0 to 0.1 s at 10 fps: "
                                     "out\n"), out)
        self.assertEqual(sorted(os.listdir(os.path.join(cwd, "out"))),
                         ["00000.png", "00001.png", "notes.txt"])

    def test_a_summary_lost_on_standard_output_is_a_failure(self):
        cwd = self.workdir()
        with open("/dev/full", "w") as full:
            done = subprocess.run([CAPTURE, "--size", "64x48", "--end", "0", "out"], cwd=cwd,
                                  env=self.server.env(), stdout=full, stderr=subprocess.PIPE,
                                  text=True, timeout=120)
        self.assertEqual(done.returncode, 1)
        self.assertTrue(done.stderr.endswith("riv-capture: cannot write to standard output: "
                                             "No space left on device\n"), done.stderr)

    def test_default_end_is_the_timeline_end_but_at_most_a_minute(self):
        short = self.workdir(script="0 500 fade_in\n0 500 mball_rise\n")
        out, _ = self.capture(["--size", "64x48", "--fps", "4", "out"], short)
        self.assertTrue(out.endswith("wrote 2 frames of 64x48, script time 0 to 0.25 s at "
                                     "4 fps: out\n"), out)
        # Past the end every frame is the last picture: said, not hidden.
        out, err = self.capture(["--size", "64x48", "--start", "2", "--end", "2", "late"], short)
        self.assertTrue(out.endswith("wrote 1 frame of 64x48, script time 2 to 2 s at 60 fps: "
                                     "late\n"), out)
        self.assertIn("riv-capture: the timeline ends at 0.5 s, before --start 2: every frame "
                      "shows its last picture\n", err)
        hour = self.workdir()
        out, _ = self.capture(["--size", "64x48", "--fps", "1", "--start", "10", "out"], hour)
        self.assertTrue(out.endswith("wrote 60 frames of 64x48, script time 10 to 69 s at "
                                     "1 fps: out\n"), out)
        self.assertEqual(len(os.listdir(os.path.join(hour, "out"))), 60)

    def test_default_end_is_where_demo_end_starts(self):
        ended = self.workdir(script="0 500 fade_in\n0 500 mball_rise\n1500 demo_end\n"
                                    "3600000 curtain\n")
        out, _ = self.capture(["--size", "64x48", "--fps", "4", "out"], ended)
        self.assertTrue(out.endswith("wrote 6 frames of 64x48, script time 0 to 1.25 s at "
                                     "4 fps: out\n"), out)
        out, _ = self.capture(["--size", "64x48", "--fps", "4", "--end", "3", "longer"], ended)
        self.assertTrue(out.endswith("wrote 12 frames of 64x48, script time 0 to 2.75 s at "
                                     "4 fps: longer\n"), out)
        # Some 49 days of frames are refused before any is made.
        far = self.workdir(script="0 500 mball_rise\n-1000 demo_end\n")
        done = subprocess.run([CAPTURE, "--size", "64x48", "far"], cwd=far,
                              env=self.server.env(), capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 1)
        self.assertIn("riv-capture: the demo ends at 4294966.5 s, more than 10000000 frames "
                      "after --start: give --end\n", done.stderr)
        self.assertFalse(os.path.exists(os.path.join(far, "far")))

    def test_contact_sheet_holds_twelve_evenly_spaced_frames(self):
        cwd = self.workdir()
        out, err = self.capture(["--size", "256x192", "--start", "2", "--end", "4.3", "--fps",
                                 "10", "--sheet", "sheet.png", "frames"], cwd)
        self.assertTrue(out.endswith("wrote the contact sheet sheet.png\n"), out)
        # Not a terminal: plain lines, one per tenth of the frames.
        lines = err.splitlines()[-10:]
        self.assertTrue(all(l.startswith("riv-capture: rendering: ") for l in lines), lines)
        self.assertTrue(lines[-1].startswith("riv-capture: rendering: 23/23 frames, "), lines)
        sheet = read_png(os.path.join(cwd, "sheet.png"))
        self.assertEqual((sheet.width, sheet.height), (4 * 256 + 5 * 4, 3 * 192 + 4 * 4))
        # 23 frames: slot i shows frame 2i, unscaled at this size.
        for slot in range(12):
            tile = crop(sheet, 4 + (slot % 4) * 260, 4 + (slot // 4) * 196, 256, 192)
            frame = read_png(os.path.join(cwd, "frames", "%05d.png" % (2 * slot)))
            self.assertEqual(tile.pixels, frame.pixels, slot)

        # A larger frame is shrunk by averaging each 2 x 2 box.
        self.capture(["--size", "512x384", "--start", "3", "--end", "3", "--sheet", "big.png",
                      "big"], cwd)
        frame = read_png(os.path.join(cwd, "big", "00000.png"))
        expected = bytearray()
        for y in range(192):
            for x in range(256):
                for c in range(3):
                    total = sum(frame.pixels[3 * ((2 * y + dy) * 512 + 2 * x + dx) + c]
                                for dy in (0, 1) for dx in (0, 1))
                    expected.append((total + 2) // 4)
        big = read_png(os.path.join(cwd, "big.png"))
        for slot in range(12):
            tile = crop(big, 4 + (slot % 4) * 260, 4 + (slot // 4) * 196, 256, 192)
            self.assertEqual(tile.pixels, bytes(expected), slot)

    def test_missing_data_names_the_data_folder(self):
        cwd = self.workdir(omit=("demoscript",))
        status, out, err = self.run_tool(CAPTURE, ["--size", "64x48", "out"], cwd,
                                         self.server.env())
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(err, no_data("riv-capture", "demoscript"))


# --- riv-capture: failures leave nothing that looks like a result ------------------------------

def needs_ffmpeg(test):
    if not shutil.which("ffmpeg") or not shutil.which("ffprobe"):
        print("skipped: ffmpeg is not installed (Debian package ffmpeg)", file=sys.stderr)
        test.skipTest("ffmpeg is not installed (Debian package ffmpeg)")


def limit_file_size(size):
    """For preexec_fn: a file-size limit, as `ulimit -f` sets it, with SIGXFSZ at its default."""
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
    return apply


def decoded_frames(path):
    """Every frame of a video as (width, height, [rgb24 bytes per frame]), decoded by ffmpeg."""
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "stream=width,height", "-of", "csv=p=0", path],
                           capture_output=True, text=True, timeout=60)
    width, height = (int(v) for v in probe.stdout.strip().split(","))
    done = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt",
                           "rgb24", "-"], capture_output=True, timeout=120)
    assert done.stderr == b"", done.stderr
    size = width * height * 3
    return width, height, [done.stdout[i:i + size] for i in range(0, len(done.stdout), size)]


class CaptureFailureTest(ServerTest):
    def test_a_failed_capture_leaves_the_folder_as_it_was(self):
        needs_ffmpeg(self)
        earlier_video = b"an earlier video"
        cases = [
            # (name, how to spoil the data or the run, arguments, status, the end of stderr)
            ("shader error", lambda cwd: open(os.path.join(cwd, "sdr/phong.p.glsl"), "w").close(),
             ["--sheet", "sheet.png", "clip.mp4"], 1, None),
            ("shader error, frames", lambda cwd: open(os.path.join(cwd, "sdr/phong.p.glsl"),
                                                      "w").close(),
             ["--sheet", "sheet.png", "new/frames"], 1, None),
            # A frame is some 5 KB here, the video and the sheet far more; riv.ppm, 3085 bytes,
            # fits under every limit.
            ("file-size limit, frames", limit_file_size(4096),
             ["--size", "320x240", "new/frames"], 1, ": File too large\n"),
            ("file-size limit, video", limit_file_size(4096), ["--size", "320x240", "clip.mp4"],
             1, "riv-capture: ffmpeg failed to make the video\n"),
            ("file-size limit, sheet", limit_file_size(20 * 1024),
             ["--size", "320x240", "--sheet", "sheet.png", "new/frames"], 1,
             "riv-capture: cannot write sheet.png: File too large\n"),
        ]
        for name, spoil, args, status, err_end in cases:
            with self.subTest(name):
                cwd = self.workdir()
                with open(os.path.join(cwd, "clip.mp4"), "wb") as f:
                    f.write(earlier_video)
                preexec = None
                if name.startswith("file-size"):
                    preexec = spoil
                else:
                    spoil(cwd)
                before = folder_state(cwd)
                done = subprocess.run([CAPTURE, "--fps", "10", "--start", "3", "--end", "4"] + args,
                                      cwd=cwd,
                                      env=self.server.env(), preexec_fn=preexec,
                                      capture_output=True, text=True, timeout=120)
                self.assertEqual(done.returncode, status, done.stderr)
                if err_end:
                    self.assertTrue(done.stderr.endswith(err_end), done.stderr)
                after = folder_state(cwd)
                after.pop("riv.ppm", None)
                self.assertEqual(after, before)

    def test_a_killed_ffmpeg_or_x_server_fails_the_capture(self):
        needs_ffmpeg(self)
        for victim in ("ffmpeg", "X server"):
            with self.subTest(victim):
                server = XServer() if victim == "X server" else self.server
                if server is not self.server:
                    self.addCleanup(server.stop)
                cwd = self.workdir()
                with open(os.path.join(cwd, "clip.mp4"), "wb") as f:
                    f.write(b"an earlier video")
                before = folder_state(cwd)
                capture = subprocess.Popen(
                    [CAPTURE, "--size", "160x120", "--fps", "30", "--end", "60", "clip.mp4"],
                    cwd=cwd, env=server.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    text=True)
                self.addCleanup(lambda p=capture: p.poll() is None and p.kill())
                wait_for_progress(capture)
                if victim == "ffmpeg":
                    os.kill(children(capture.pid)[0], signal.SIGKILL)
                else:
                    server.stop()
                _, err = capture.communicate(timeout=60)
                self.assertEqual(capture.returncode, 1, err)
                after = folder_state(cwd)
                after.pop("riv.ppm", None)
                self.assertEqual(after, before)


def children(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        return [int(p) for p in f.read().split()]


def wait_for_progress(capture, timeout=60):
    """Reads the capture's stderr up to its first progress line: frames are being made."""
    deadline = time.monotonic() + timeout
    lines = []
    while time.monotonic() < deadline:
        line = capture.stderr.readline()
        lines.append(line)
        if line.startswith("riv-capture: rendering: ") or not line:
            return lines
    raise AssertionError("no progress: " + "".join(lines))


# --- every program with a standard stream closed ----------------------------------------------

class ClosedStreamsTest(ServerTest):
    """A closed 0, 1 or 2 must not be taken by the X connection or a file: the progress and
    error lines would go into it, and the program would hang or corrupt it."""

    def run_closed(self, binary, args, cwd, fd, timeout=60):
        def close_it():
            os.close(fd)
        pipes = {n: subprocess.PIPE for n in ("stdin", "stdout", "stderr")}
        pipes[("stdin", "stdout", "stderr")[fd]] = None
        process = subprocess.Popen([binary] + args, cwd=cwd, env=self.server.env(),
                                   preexec_fn=close_it, text=True, **pipes)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        return process

    def test_programs_run_with_a_closed_standard_stream(self):
        for fd in (0, 1, 2):
            with self.subTest(program="riv-capture", fd=fd):
                cwd = self.workdir()
                capture = self.run_closed(CAPTURE, ["--size", "64x48", "--end", "0.05", "out"],
                                          cwd, fd)
                try:
                    capture.communicate(timeout=60)
                except subprocess.TimeoutExpired:
                    self.fail("riv-capture hung")
                self.assertEqual(capture.returncode, 0)
                self.assertEqual(sorted(os.listdir(os.path.join(cwd, "out"))),
                                 ["00000.png", "00001.png", "00002.png"])
            with self.subTest(program="riv-mesh", fd=fd):
                cwd = self.workdir()
                mesh = self.run_closed(MESH, ["--time", "6.5", "m.obj"], cwd, fd)
                mesh.communicate(timeout=60)
                self.assertEqual(mesh.returncode, 0)
                self.assertIn(b"\nv ", file_bytes(os.path.join(cwd, "m.obj")))
            with self.subTest(program="riv", fd=fd):
                demo = self.run_closed(RIV, [], self.workdir(), fd)
                window = None
                deadline = time.monotonic() + 30
                while not window and time.monotonic() < deadline and demo.poll() is None:
                    window = subprocess.run(
                        ["xdotool", "search", "--onlyvisible", "--name", "^ZAT RIV"],
                        env=self.server.env(), capture_output=True, text=True).stdout.split()
                    time.sleep(0.1)
                self.assertTrue(window, "riv's window did not appear")
                # A frame or two, so that the render-target line has been written.
                time.sleep(0.5)
                subprocess.run(["xdotool", "key", "--window", window[0], "Escape"],
                               env=self.server.env(), timeout=20)
                try:
                    demo.communicate(timeout=30)
                except subprocess.TimeoutExpired:
                    self.fail("riv hung")
                self.assertEqual(demo.returncode, 0)

    def test_riv_reports_a_failed_start_with_stderr_closed(self):
        demo = self.run_closed(RIV, [], self.workdir(omit=("demoscript",)), 2)
        try:
            out, _ = demo.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            self.fail("riv hung")
        self.assertEqual((demo.returncode, out), (1, ""))


# --- riv-capture: interrupted -----------------------------------------------------------------

class CaptureSignalTest(Workdir):
    @classmethod
    def setUpClass(cls):
        PR_SET_CHILD_SUBREAPER = 36
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)

    def test_a_signal_ends_the_capture_at_a_frame_with_a_video_that_plays(self):
        needs_ffmpeg(self)
        # To the process alone, or to its group as a terminal's Ctrl-C or hang-up sends it.
        for sig, status in ((signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGHUP, 129)):
            for to_group in (False, True):
                with self.subTest(signal=sig.name, group=to_group):
                    cwd = self.workdir()
                    # An earlier whole video: part of one must never take its place.
                    with open(os.path.join(cwd, "clip.mp4"), "wb") as f:
                        f.write(b"an earlier video")
                    capture = subprocess.Popen(
                        [CAPTURE, "--size", "160x120", "--fps", "30", "--end", "60",
                         "clip.mp4"], cwd=cwd, env=without_display(), stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE, text=True, start_new_session=True)
                    self.addCleanup(lambda p=capture: p.poll() is None and p.kill())
                    wait_for_progress(capture)
                    if to_group:
                        os.killpg(capture.pid, sig)
                    else:
                        os.kill(capture.pid, sig)
                    out, err = capture.communicate(timeout=60)
                    self.assertEqual(capture.returncode, status, err)
                    last = err.splitlines()[-1]
                    match = re.fullmatch(r"riv-capture: interrupted after (\d+) of 1800 frames: "
                                         r"the video so far is clip\.partial\.mp4", last)
                    self.assertTrue(match, err)
                    frames = int(match.group(1))
                    self.assertGreater(frames, 0)
                    self.assertTrue(out.endswith(f"wrote {frames} frames of 160x120, script time 0 "
                                                 f"to {format_seconds((frames - 1) / 30)} s at "
                                                 "30 fps: clip.partial.mp4\n"), out)
                    self.assertEqual(sorted(os.listdir(cwd)), ["clip.mp4", "clip.partial.mp4",
                                                               "demoscript", "riv.ppm", "sdr"])
                    self.assertEqual(file_bytes(os.path.join(cwd, "clip.mp4")),
                                     b"an earlier video")
                    width, height, decoded = decoded_frames(os.path.join(cwd,
                                                                         "clip.partial.mp4"))
                    self.assertEqual((width, height, len(decoded)), (320, 240, frames))
                    self.assertTrue(no_process_left(), "the capture left its Xvfb running")

    def test_the_next_run_removes_what_a_killed_one_left(self):
        needs_ffmpeg(self)
        server = XServer()
        self.addCleanup(server.stop)
        cwd = self.workdir()
        with open(os.path.join(cwd, "clip.mp4"), "wb") as f:
            f.write(b"an earlier video")
        capture = subprocess.Popen(
            [CAPTURE, "--size", "160x120", "--fps", "30", "--end", "60", "clip.mp4"], cwd=cwd,
            env=server.env(), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: capture.poll() is None and capture.kill())
        wait_for_progress(capture)
        ffmpeg = children(capture.pid)[0]
        capture.kill()
        capture.wait(timeout=60)
        # ffmpeg, adopted by this process, ends the file at the end of its input.
        os.waitpid(ffmpeg, 0)
        gone = capture.pid
        left = f".clip.mp4.{gone}.part"
        self.assertEqual(sorted(os.listdir(cwd)),
                         [left, "clip.mp4", "demoscript", "riv.ppm", "sdr"])
        self.assertGreater(os.path.getsize(os.path.join(cwd, left)), 0)

        # A running writer's temporary stays, and so does one of another target; a frames
        # folder and a sheet are cleaned alike.
        os.mkdir(os.path.join(cwd, "frames"))
        planted = {
            f".clip.mp4.{os.getpid()}.part": True,
            f".other.mp4.{gone}.part": True,
            f"frames/.00003.png.{gone}.part": False,
            f"frames/.00003.png.{gone}-2.part": False,
            f"frames/.notes.txt.{gone}.part": True,
            f"frames/.soundtrack.wav.{gone}.part": False,
            f".sheet.png.{gone}.part": False,
        }
        for name in planted:
            with open(os.path.join(cwd, name), "wb") as f:
                f.write(b"left")
        for args in (["clip.mp4"], ["--sheet", "sheet.png", "frames"]):
            done = subprocess.run([CAPTURE, "--size", "64x48", "--end", "0.05"] + args, cwd=cwd,
                                  env=server.env(), capture_output=True, text=True, timeout=120)
            self.assertEqual(done.returncode, 0, done.stderr)
        for name, kept in planted.items():
            self.assertEqual(os.path.exists(os.path.join(cwd, name)), kept, name)
        self.assertFalse(os.path.exists(os.path.join(cwd, left)))
        self.assertEqual(len(decoded_frames(os.path.join(cwd, "clip.mp4"))[2]), 3)


def format_seconds(value):
    return "%.6g" % value


# --- riv-capture against the demo -------------------------------------------------------------

class CaptureDemoTest(ServerTest):
    def test_the_frame_at_t_is_the_demos_picture_at_t(self):
        for switches in ([], ["-noblocky", "-nodither"]):
            with self.subTest(switches=switches):
                demo = Demo(self.server, ["-geometry", "320x240"] + switches,
                            self.workdir(script=SHORT_SCRIPT))
                self.addCleanup(demo.stop)
                demo.target_sizes(1)

                cwd = self.workdir(script=SHORT_SCRIPT)
                self.capture(["--size", "320x240", "--start", SHORT_END, "--end", SHORT_END]
                             + switches + ["out"], cwd)
                frame = read_png(os.path.join(cwd, "out", "00000.png"))

                # By now the demo's timeline has stopped at its end, or will soon: wait until
                # two pictures in a row agree.
                shot = demo.screenshot()
                for _ in range(50):
                    time.sleep(0.2)
                    previous, shot = shot, demo.screenshot()
                    if shot.pixels == previous.pixels:
                        break
                demo.key("Escape")
                self.assertEqual(demo.wait_exit(), 0)

                self.assertEqual((shot.width, shot.height), (320, 240))
                self.assertGreater(len(frame.colours()), 1)
                differing = sum(1 for a, b in zip(shot.pixels, frame.pixels) if a != b)
                self.assertEqual(differing, 0)


class CaptureVideoTest(ServerTest):
    def test_mp4_is_one_h264_video_made_through_a_pipe(self):
        needs_ffmpeg(self)
        cwd = self.workdir()
        # The suffixes in any case.
        out, _ = self.capture(["--size", "160x120", "--start", "2", "--end", "3", "--fps", "10",
                               "--sheet", "sheet.PNG", "clip.MP4"], cwd)
        self.assertTrue(out.endswith("wrote 10 frames of 160x120, script time 2 to 2.9 s at "
                                     "10 fps: clip.MP4\nwrote the contact sheet sheet.PNG\n"), out)
        self.assertEqual(sorted(os.listdir(cwd)),
                         ["clip.MP4", "demoscript", "riv.ppm", "sdr", "sheet.PNG"])
        probe = subprocess.run(
            ["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
             "stream=codec_name,width,height,nb_read_frames,r_frame_rate", "-of",
             "default=noprint_wrappers=1", os.path.join(cwd, "clip.MP4")],
            capture_output=True, text=True, timeout=60)
        # Twice the size each way, so that the dither's one-pixel pattern keeps its colour.
        self.assertEqual(sorted(probe.stdout.split()),
                         ["codec_name=h264", "height=240", "nb_read_frames=10",
                          "r_frame_rate=10/1", "width=320"])

    def test_the_video_keeps_the_picture_and_lossless_keeps_it_exactly(self):
        needs_ffmpeg(self)
        cwd = self.workdir()
        common = ["--size", "160x120", "--start", "3", "--end", "6", "--fps", "1"]
        self.capture(common + ["frames"], cwd)
        self.capture(common + ["clip.mp4"], cwd)
        self.capture(common + ["--lossless", "exact.mp4"], cwd)
        frames = [read_png(os.path.join(cwd, "frames", "%05d.png" % n)) for n in range(3)]
        self.assertTrue(all(len(f.colours()) > 1 for f in frames))

        width, height, decoded = decoded_frames(os.path.join(cwd, "exact.mp4"))
        self.assertEqual((width, height), (160, 120))
        self.assertEqual(decoded, [f.pixels for f in frames])

        width, height, decoded = decoded_frames(os.path.join(cwd, "clip.mp4"))
        self.assertEqual((width, height, len(decoded)), (320, 240, 3))
        for frame, video in zip(frames, decoded):
            close = 0
            for y in range(240):
                for x in range(320):
                    a = frame.pixel(x // 2, y // 2)
                    b = video[3 * (y * 320 + x):3 * (y * 320 + x) + 3]
                    close += max(abs(a[0] - b[0]), abs(a[1] - b[1]), abs(a[2] - b[2])) <= 16
            self.assertGreaterEqual(close, 0.99 * 320 * 240)


if __name__ == "__main__":
    unittest.main()
