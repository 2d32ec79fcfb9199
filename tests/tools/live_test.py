"""riv-live run as a person would run it: files edited, replaced and removed while it runs, keys
that move through the script time, and its pictures against riv-capture's frames.

riv-live reports its clock and its reloads on stderr when RIV_LIVE_DEBUG=1:
    live: <what>: time T speed S paused P looping L loop A B view S L frame N wall W
    live: banner: <each line of the error banner>
    live: hud: <the display's line of slips>
    live: reload <source>: programs P shaders S errors E heap H   (also "slips", "start")
"""

import array
import math
import os
import re
import shutil
import struct
import subprocess
import time
import unittest

from harness import SHADER_LINES, Demo, XServer, make_workdir, near, scratch_folder
from readers import read_png
from sound import (FRAME_BYTES, RATE, BusyDevice, NoDevice, PacedSink, class_sounds, decoded,
                   open_device)

LIVE = os.environ.get("RIV_LIVE", "")
CAPTURE = os.environ.get("RIV_CAPTURE", "")
SOURCE_DIR = os.environ.get("RIV_SOURCE_DIR", "")
TITLE = "ZAT RIV compo entry by Velmora - live"
DEBUG = {"RIV_LIVE_DEBUG": "1"}
STATE = re.compile(r"live: (?P<what>[^:]+): time (?P<time>\S+) speed (?P<speed>\S+) "
                   r"paused (?P<paused>\d) looping (?P<looping>\d) loop (?P<a>\S+) (?P<b>\S+) "
                   r"view (?P<view_start>\S+) (?P<view_length>\S+) "
                   r"frame (?P<frame>\d+) wall (?P<wall>\S+)$")
OBJECTS = re.compile(r"live: (?P<what>[^:]+): programs (?P<programs>\d+) shaders (?P<shaders>\d+) "
                     r"errors (?P<errors>\d+) heap (?P<heap>\d+)$")
RED = (255, 0, 0)
SIZE = ["-geometry", "320x240"]


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def frame_steps(count, start=0.0):
    """The script time after `count` frame steps from `start`, as riv-live prints it: the
    time of riv-capture's frame `count` from `start` at 60 fps."""
    return "%.9g" % f32(start + count / 60.0)


def source_text(name):
    with open(os.path.join(SOURCE_DIR, name)) as f:
        return f.read()


def write_in_place(path, text):
    with open(path, "w") as f:
        f.write(text)


def write_by_rename(path, text):
    temporary = path + ".new"
    with open(temporary, "w") as f:
        f.write(text)
    os.rename(temporary, path)


def write_after_moving_aside(path, text):
    """As vim and emacs save: the old file renamed to a backup, a new one written (after a
    moment, as a sync to disk takes), the backup removed."""
    os.rename(path, path + "~")
    time.sleep(0.05)
    write_in_place(path, text)
    os.remove(path + "~")


RED_DITHER = source_text("sdr/dither.p.glsl").replace("vec3(246.0, 198.0, 141.0)",
                                                      "vec3(255.0, 0.0, 0.0)")
BROKEN_DITHER = RED_DITHER.replace("void main()", "void main() syntax error")


class Live(Demo):
    """riv-live under RIV_LIVE_DEBUG=1, with the debug lines of its stderr read back."""

    def __init__(self, server, args=(), workdir=None, env=None):
        super().__init__(server, list(args), workdir, program=LIVE, title=TITLE,
                         env=dict(DEBUG, **(env or {})))
        self.seen = 0  # stderr lines looked at by wait_line

    def err_lines(self):
        return "".join(self.stderr_text).splitlines()

    def messages(self):
        """What riv-live printed on stderr, less its debug lines."""
        return "".join(line + "\n" for line in self.err_lines() if not line.startswith("live: "))

    def wait_line(self, pattern, what=None, timeout=20):
        """The first debug line matching `pattern` (and, when given, whose "what" starts with
        `what`) after those already looked at."""
        deadline = time.monotonic() + timeout
        lines = []
        while time.monotonic() < deadline:
            lines = self.err_lines()
            # The last line may still be arriving.
            complete = len(lines) - (0 if "".join(self.stderr_text).endswith("\n") else 1)
            for i in range(self.seen, complete):
                self.seen = i + 1
                match = pattern.match(lines[i])
                if match and (what is None or match.group("what").startswith(what)):
                    return match
            if self.process.poll() is not None:
                raise AssertionError("riv-live ended:\n" + self.stderr())
            time.sleep(0.02)
        raise AssertionError(f"no line like {pattern.pattern} in:\n" + "\n".join(lines[-20:]))

    def key(self, name):
        # Sent through the X server's test extension to the focused window: a key sent to a
        # window directly carries no modifier state, so Shift would be lost.
        self.xdotool("windowfocus", "--sync", self.window)
        self.xdotool("key", name)

    def state_after(self, *keys):
        """The clock after the keys, as riv-live reports it after the last of them."""
        match = None
        for name in keys:
            self.seen = len(self.err_lines())
            self.key(name)
            match = self.wait_line(STATE, what=("key", "special"))
        return match

    def reload(self, source):
        return self.wait_line(OBJECTS, what="reload " + source)

    def checked(self):
        """The line of the timeline's slips found again, as they are after a program's rebuild
        (found behind the frames, like a timeline's read)."""
        return self.wait_line(OBJECTS, what="slips")

    def rss(self, field="VmRSS"):
        """The process's resident memory, or its peak with "VmHWM", in bytes."""
        return resident(self.process.pid, field)

    def overlay_text(self):
        """The banner's lines and the display's slip line (or None) that riv-live printed just
        before the line wait_line() found last."""
        banner, hud = [], None
        for line in reversed(self.err_lines()[:self.seen - 1]):
            if line.startswith("live: banner: "):
                banner.insert(0, line[len("live: banner: "):])
            elif line.startswith("live: hud: "):
                hud = line[len("live: hud: "):]
            else:
                break
        return banner, hud

    def latest_frame(self):
        """The number of the latest frame riv-live reported, leaving the lines to look at as
        they are."""
        for line in reversed(self.err_lines()):
            match = STATE.match(line)
            if match and match.group("what") == "frame":
                return int(match.group("frame"))
        return 0

    def frames_later(self, count=3):
        """Waits until `count` more frames are drawn, and returns the latest frame's line."""
        self.seen = max(self.seen, len(self.err_lines()))
        match = None
        for _ in range(count):
            match = self.wait_line(STATE, what="frame")
        return match

    def paused_picture(self):
        """A screenshot once two frames have been drawn since the call."""
        self.frames_later(2)
        return self.screenshot()


def resident(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(field + r":\s+(\d+) kB", f.read()).group(1)) * 1024


def sanitized(program):
    """Whether the program is built with the sanitizers, whose allocator keeps freed memory."""
    with open(program, "rb") as f:
        return b"__asan_init" in f.read()


def rows(image, y0, y1):
    return image.pixels[3 * y0 * image.width:3 * y1 * image.width]


def differing(a, b):
    """How many bytes two pictures (or parts of them) differ in; all when the sizes differ."""
    if len(a) != len(b):
        return max(len(a), len(b))
    return sum(1 for x, y in zip(a, b) if x != y)


class LiveCase(unittest.TestCase):
    def setUp(self):
        self.server = XServer()
        self.addCleanup(self.server.stop)

    def workdir(self, **kwargs):
        return make_workdir(test=self, **kwargs)

    def live(self, args=SIZE, workdir=None, env=None):
        live = Live(self.server, args, workdir or self.workdir(), env)
        self.addCleanup(live.stop)
        live.wait_line(OBJECTS)  # watching from here on
        return live

    def paused_live(self, args=SIZE, workdir=None):
        """riv-live paused at script time 10 s (faded in, the blobs risen) with its display
        hidden. A test that starts another one in the same server stops this one first: the
        window is found by its title."""
        live = self.live(args, workdir)
        self.assertEqual(live.state_after("Tab", "space", "Home", "shift+Right")
                         .group("time", "paused"), ("10", "1"))
        return live

    def capture(self, time_text, args, cwd):
        size = args[1] if args[:1] == ["-geometry"] else "1024x768"
        done = subprocess.run([CAPTURE, "--size", size, "--start", time_text, "--end", time_text]
                              + list(args[2:] if args[:1] == ["-geometry"] else args) + ["out"],
                              cwd=cwd, env=self.server.env(), capture_output=True, text=True,
                              timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        frame = read_png(os.path.join(cwd, "out", "00000.png"))
        shutil.rmtree(os.path.join(cwd, "out"))
        return frame


class LiveStartTest(LiveCase):
    def test_starts_and_ends_as_the_demo(self):
        for args, target in ((SIZE, "(40x30)"), (SIZE + ["-noblocky"], "(320x240)")):
            with self.subTest(args=args):
                live = Live(self.server, args, self.workdir())
                self.addCleanup(live.stop)
                self.assertEqual(live.next_line(), f"(re)creating render target {target}\n")
                live.wait_line(OBJECTS)
                live.key("Escape")
                self.assertEqual(live.wait_exit(), 0)
                self.assertTrue(live.stderr().startswith(SHADER_LINES), live.stderr())

    def test_fails_at_start_where_the_demo_does(self):
        broken = self.workdir()
        write_in_place(os.path.join(broken, "sdr", "phong.p.glsl"), "void main() {")
        bad_line = self.workdir(script="0 3000 fade_in\nx mball_rise\n")
        for args, cwd, message in [
                (["--data", "nowhere"], self.workdir(),
                 "riv-live: cannot use data folder nowhere: No such file or directory\n"),
                ([], self.workdir(omit=("demoscript",)),
                 "riv-live: no demoscript in the working directory: run riv-live in the folder "
                 "that holds demoscript and sdr/, or name it with --data DIR\n"),
                ([], bad_line, "demoscript line: 2, error: expected timestamp t0\n"),
                ([], self.workdir(script="0 3000 fade_in\n"),
                 "demoscript has no mball_rise event\n"),
                ([], broken, "compiling pixel shader: sdr/phong.p.glsl... failed: ")]:
            with self.subTest(args=args, message=message):
                done = subprocess.run([LIVE] + args, cwd=cwd, env=self.server.env(),
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual((done.returncode, done.stdout), (1, ""))
                self.assertIn(message, done.stderr)

    def test_data_folder_and_help(self):
        data = self.workdir()
        elsewhere = scratch_folder(self, "riv-live-")
        live = Live(self.server, SIZE + ["--data", data], elsewhere)
        self.addCleanup(live.stop)
        live.wait_line(OBJECTS)
        write_by_rename(os.path.join(data, "sdr", "dither.p.glsl"), RED_DITHER)
        self.assertEqual(live.reload("dither").group("errors"), "0")
        live.key("Escape")
        self.assertEqual(live.wait_exit(), 0)
        self.assertEqual(os.listdir(elsewhere), [])
        done = subprocess.run([LIVE, "--help"], capture_output=True, text=True, timeout=30)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertTrue(done.stdout.startswith("usage: riv-live "), done.stdout)


class LiveShaderTest(LiveCase):
    def test_edits_show_and_a_broken_shader_keeps_the_last_good_picture(self):
        live = None
        for write in (write_by_rename, write_in_place, write_after_moving_aside):
            with self.subTest(write=write.__name__):
                if live:
                    live.stop()
                cwd = self.workdir()
                path = os.path.join(cwd, "sdr", "dither.p.glsl")
                live = self.paused_live(workdir=cwd)
                original = live.paused_picture()
                self.assertNotIn(RED, original.colours())

                live.frames_later(1)
                write(path, RED_DITHER)
                saved = live.latest_frame()
                self.assertEqual(live.reload("dither").group("errors"), "0")
                after = int(live.frames_later(1).group("frame"))
                self.assertLessEqual(after - saved, 10)
                red = live.paused_picture()
                self.assertIn(RED, red.colours())

                write(path, BROKEN_DITHER)
                self.assertEqual(live.reload("dither").group("errors"), "1")
                banner, _ = live.overlay_text()
                self.assertEqual(banner[0], "the dither program did not build; the last good one "
                                            "stays")
                self.assertTrue(banner[1].startswith("  compiling pixel shader: "
                                                     "sdr/dither.p.glsl... failed: "), banner)
                broken = live.paused_picture()
                # The banner covers the top; below it the last good program draws on.
                self.assertGreater(differing(rows(broken, 0, 10), rows(red, 0, 10)), 0)
                self.assertEqual(differing(rows(broken, 120, 240), rows(red, 120, 240)), 0)
                live.frames_later(5)
                self.assertEqual(live.messages().count("sdr/dither.p.glsl... failed: "), 1)
                self.assertEqual(live.process.poll(), None)

                write(path, source_text("sdr/dither.p.glsl"))
                self.assertEqual(live.reload("dither").group("errors"), "0")
                self.assertEqual(live.overlay_text(), ([], None))
                self.assertEqual(differing(live.paused_picture().pixels, original.pixels), 0)

    def test_a_link_error_is_shown_and_cleared_too(self):
        cwd = self.workdir()
        path = os.path.join(cwd, "sdr", "phong.p.glsl")
        live = self.paused_live(workdir=cwd)
        original = live.paused_picture()
        # It compiles, but the function it calls is nowhere.
        write_by_rename(path, "#version 120\nvec4 shade();\n"
                              "void main() { gl_FragColor = shade(); }\n")
        self.assertEqual(live.reload("phong").group("errors"), "1")
        banner, _ = live.overlay_text()
        self.assertTrue(banner[1].startswith("  linking failed (sdr/phong.v.glsl"), banner)
        self.assertEqual(live.messages().count("linking failed"), 1)
        self.assertEqual(
            differing(rows(live.paused_picture(), 120, 240), rows(original, 120, 240)), 0)
        write_by_rename(path, source_text("sdr/phong.p.glsl"))
        self.assertEqual(live.reload("phong").group("errors"), "0")
        self.assertEqual(differing(live.paused_picture().pixels, original.pixels), 0)


class LiveTimelineTest(LiveCase):
    def test_retime_break_and_fix_the_timeline(self):
        cwd = self.workdir()
        path = os.path.join(cwd, "demoscript")
        live = self.paused_live(workdir=cwd)
        self.assertEqual(live.state_after("Home", "Right").group("time"), "1")
        before = live.paused_picture()

        retimed = "0 500 fade_in\n2500 8500 mball_rise\n3600000 curtain\n"
        write_by_rename(path, retimed)
        self.assertEqual(live.reload("demoscript").group("errors"), "0")
        self.assertEqual(live.frames_later(1).group("time"), "1")  # the time stays
        self.assertEqual(live.messages().count("demoscript: 3 events\n"), 1)
        shot = live.paused_picture()
        self.assertGreater(differing(shot.pixels, before.pixels), 0)
        capture_dir = self.workdir(script=retimed)
        self.assertEqual(differing(shot.pixels, self.capture("1", SIZE, capture_dir).pixels), 0)

        write_in_place(path, "0 500 fade_in\nbroken mball_rise\n")
        self.assertEqual(live.reload("demoscript").group("errors"), "1")
        self.assertEqual(live.overlay_text()[0],
                         ["demoscript did not load; the last good timeline stays",
                          "  demoscript line: 2, error: expected timestamp t0"])
        broken = live.paused_picture()
        self.assertEqual(differing(rows(broken, 120, 240), rows(shot, 120, 240)), 0)
        self.assertGreater(differing(rows(broken, 0, 10), rows(shot, 0, 10)), 0)
        live.frames_later(5)
        self.assertEqual(
            live.messages().count("demoscript line: 2, error: expected timestamp t0\n"), 1)

        write_in_place(path, retimed)
        self.assertEqual(live.reload("demoscript").group("errors"), "0")
        self.assertEqual(live.overlay_text(), ([], None))
        self.assertEqual(differing(live.paused_picture().pixels, shot.pixels), 0)
        self.assertEqual(live.messages().count("demoscript: 3 events\n"), 2)

    def test_a_good_reload_says_so_for_a_second(self):
        cwd = self.workdir()
        live = self.live(workdir=cwd)
        live.state_after("space", "Home")
        quiet = live.paused_picture()
        write_by_rename(os.path.join(cwd, "demoscript"), source_text("demoscript"))
        live.reload("demoscript")
        said = live.paused_picture()
        self.assertGreater(differing(rows(said, 0, 40), rows(quiet, 0, 40)), 0)
        time.sleep(1.2)
        self.assertEqual(differing(rows(live.paused_picture(), 0, 40), rows(quiet, 0, 40)), 0)
        self.assertIn("demoscript: 3 events\n", live.messages())

    def test_slips_are_warned_of_but_the_timeline_is_used(self):
        cwd = self.workdir()
        live = self.live(workdir=cwd)
        slips = [
            (1, "0 3000 fade_inn",
             ['event "fade_inn" is never read: the demo reads fade_in, mball_rise, demo_end, and '
              'no program declares ev_fade_inn']),
            (2, "2500 8500 mball_rise", []),
            (3, "0 1.5e3 mball_rise",
             ['timestamp "1.5e3" has characters after its digits: it reads as 1 ms',
              'a second event "mball_rise" (the first is on line 2): only the one that starts '
              'first is read']),
            (4, "5000 4000 fade_in", ['"fade_in" ends at 4000 ms, before it starts at 5000 ms']),
            # At the very end, a one-timestamp event only holds the timeline open.
            (5, "-1000 curtain",
             ["timestamp -1000 is negative: it reads as 4294966296 ms, some 49 days"]),
            # Its second piece is white space: a blank line to the reader.
            (6, "#" + " " * 600,
             ["the line has more than 511 characters: it is read in pieces, as lines 6 to 7"])]
        write_by_rename(os.path.join(cwd, "demoscript"),
                        "".join(text + "\n" for _, text, _ in slips))
        self.assertEqual(live.reload("demoscript").group("errors"), "0")
        warnings = [f"demoscript line: {line}, warning: {what}"
                    for line, _, whats in slips for what in whats]
        self.assertEqual([line for line in live.messages().splitlines()
                          if line.startswith("demoscript")], ["demoscript: 5 events"] + warnings)
        self.assertEqual(live.overlay_text(),
                         ([], f"{len(warnings)} slips (all on stderr): {warnings[0]}"))
        # The timeline is the new one, slips and all.
        self.assertEqual(live.state_after("End").group("time"), "4294966.5")

    def test_a_rebuilt_program_takes_the_events_it_declares(self):
        cwd = self.workdir()
        live = self.paused_live(workdir=cwd)
        dither = os.path.join(cwd, "sdr", "dither.p.glsl")
        reading = ("#version 120\nuniform float ev_flash;\n"
                   "void main() { gl_FragColor = vec4(ev_flash, 0.0, 1.0, 1.0); }\n")
        write_by_rename(dither, reading)
        self.assertEqual(live.reload("dither").group("errors"), "0")
        live.checked()
        self.assertEqual(live.overlay_text(), ([], '1 slip: demoscript: warning: the dither '
                         'program declares ev_flash, but no event is named "flash": it stays 0'))
        self.assertEqual(live.paused_picture().pixel(10, 10), (0, 0, 255))

        # At 10 s, half way through the new event.
        write_by_rename(os.path.join(cwd, "demoscript"),
                        source_text("demoscript") + "0 20000 flash\n")
        self.assertEqual(live.reload("demoscript").group("errors"), "0")
        self.assertEqual(live.overlay_text(), ([], None))
        self.assertIn(live.paused_picture().pixel(10, 10), ((127, 0, 255), (128, 0, 255)))

        write_by_rename(dither, reading.replace("vec4(ev_flash, 0.0, 1.0, 1.0)",
                                                "vec4(0.0, 1.0, 0.0, 1.0)"))
        self.assertEqual(live.reload("dither").group("errors"), "0")
        live.checked()
        self.assertEqual(live.overlay_text()[1], '1 slip: demoscript line: 18, warning: event '
                         '"flash" is never read: the demo reads fade_in, mball_rise, demo_end, '
                         'and no program declares ev_flash')
        self.assertEqual(live.paused_picture().pixel(10, 10), (0, 255, 0))

        # Declared again while the event is there: the next frames have its value.
        write_by_rename(dither, reading)
        self.assertEqual(live.reload("dither").group("errors"), "0")
        live.checked()
        self.assertEqual(live.overlay_text(), ([], None))
        self.assertIn(live.paused_picture().pixel(10, 10), ((127, 0, 255), (128, 0, 255)))


class LiveTimeTest(LiveCase):
    def test_seeks_steps_and_speeds(self):
        live = self.paused_live()
        steps = [
            (["Home"], "0"), (["Right"], "1"), (["shift+Right"], "11"), (["Left"], "10"),
            (["shift+Left"], "0"),
            (["Left"], "0"), (["period"] * 3, frame_steps(3)), (["comma"], frame_steps(2)),
            (["Home", "Right", "Right"], "2"), (["period"] * 30, "2.5"), (["End"], "3600"),
            (["period"], "3600"), (["Home"], "0")]
        for keys, expected in steps:
            with self.subTest(keys=keys):
                self.assertEqual(live.state_after(*keys).group("time"), expected)
        for keys, speed in ((["equal"], "2"), (["equal"] * 3, "8"), (["minus"] * 7, "0.125"),
                            (["0"], "1")):
            with self.subTest(keys=keys):
                self.assertEqual(live.state_after(*keys).group("speed"), speed)
        # Frame steps are for a paused clock only.
        live.state_after("space")
        self.assertEqual(live.state_after("period").group("paused"), "0")

    def test_playback_follows_the_speed(self):
        live = self.live()
        for keys, speed in (([], 1.0), (["equal"], 2.0), (["minus", "minus", "minus"], 0.25)):
            with self.subTest(speed=speed):
                if keys:
                    live.state_after(*keys)
                first = live.frames_later(2)
                time.sleep(1.5)
                last = live.frames_later(1)
                played = float(last.group("time")) - float(first.group("time"))
                wall = float(last.group("wall")) - float(first.group("wall"))
                self.assertAlmostEqual(played / wall, speed, delta=0.05 * speed)

    def test_the_demos_end_pauses_or_loops_and_never_quits(self):
        live = self.live(workdir=self.workdir(
            script="0 500 fade_in\n0 500 mball_rise\n1500 demo_end\n3600000 curtain\n"))
        state = live.frames_later(1)
        for _ in range(2000):
            if state.group("paused") == "1":
                break
            state = live.frames_later(1)
        self.assertEqual(state.group("paused", "time"), ("1", "1.5"))
        self.assertIsNone(live.process.poll())
        # Resumed, it plays on past the end.
        live.state_after("space")
        self.assertGreater(float(live.frames_later(5).group("time")), 1.5)
        # Looping on, without a loop: from the start again at the end, not paused.
        self.assertEqual(live.state_after("Home", "l").group("looping"), "1")
        times = [float(live.frames_later(1).group("time")) for _ in range(400)]
        wraps = [i for i in range(1, len(times)) if times[i] < times[i - 1]]
        self.assertTrue(wraps, times)
        self.assertTrue(all(t < 1.5 for t in times), times)

    def test_keys_go_from_event_to_event_and_fit_the_timeline(self):
        live = self.paused_live()
        # The default timeline: fade_in 0-3 s, mball_rise 2.5-8.5 s, curtain at 3600 s.
        steps = [(["Home", "Next"], "2.5"), (["Next"], "3"), (["Next"], "8.5"), (["Next"], "3600"),
                 (["Next"], "3600"), (["Prior"], "8.5"), (["Left", "Prior"], "3"),
                 (["Home", "Prior"], "0")]
        for keys, expected in steps:
            with self.subTest(keys=keys):
                self.assertEqual(live.state_after(*keys).group("time"), expected)
        self.assertEqual(live.state_after("z").group("view_start", "view_length"), ("0", "3600"))
        self.assertEqual(live.state_after("z").group("view_length"), "10")

    def test_the_loop_wraps_from_its_end_to_its_start(self):
        live = self.paused_live()
        live.state_after("Home", "Right", "Right", "bracketleft", "Right", "bracketright")
        state = live.state_after("l")
        self.assertEqual(state.group("looping", "a", "b", "time"), ("1", "2", "3", "3"))
        live.state_after("equal")  # 2x: a wrap every half second
        # Playing from inside the loop, from its own end (where "]" left the play head) and
        # from past it: the time stays in the loop and comes round again.
        for label, seconds in (("inside", 2), ("its end", 3), ("past it", 4)):
            with self.subTest(start=label):
                live.state_after("Home", *["Right"] * seconds, "space")
                times = [float(live.frames_later(1).group("time")) for _ in range(60)]
                live.state_after("space")
                self.assertTrue(all(2.0 <= t < 3.0 for t in times), times)
                wraps = sum(1 for a, b in zip(times, times[1:]) if b < a)
                self.assertGreaterEqual(wraps, 1, times)
        self.assertEqual(live.state_after("l").group("looping"), "0")

    def test_a_click_or_a_drag_on_the_bars_seeks(self):
        live = self.live()  # the display shown: 320 x 240, three events, 0 to 10 s on the bars
        live.state_after("space")
        # The bars run from x = 128 to 312 and from y = 177 to 219 (hud.cpp's layout).
        live.xdotool("mousemove", "--window", live.window, "220", "190", "click", "1")
        self.assertEqual(live.wait_line(STATE, what="seek").group("time"), "5")
        live.xdotool("mousemove", "--window", live.window, "128", "190", "mousedown", "1")
        live.xdotool("mousemove", "--window", live.window, "174", "195")
        live.xdotool("mouseup", "1")
        self.assertEqual(live.wait_line(STATE, what="seek").group("time"), "0")
        self.assertEqual(live.wait_line(STATE, what="seek").group("time"), "2.5")
        # Above the panel a drag orbits the camera and leaves the time alone.
        live.drag(1, (100, 50), (150, 80))
        self.assertEqual(live.frames_later(2).group("time"), "2.5")

    def test_help_and_display_come_and_go(self):
        live = self.paused_live()
        plain = live.paused_picture()
        for keys in (["h"], ["F1"], ["Tab"]):
            with self.subTest(keys=keys):
                live.state_after(*keys)
                self.assertGreater(differing(live.paused_picture().pixels, plain.pixels), 0)
                live.state_after(*keys)
                self.assertEqual(differing(live.paused_picture().pixels, plain.pixels), 0)

    def test_camera_reset(self):
        live = self.paused_live()
        live.key("a")  # the yaw from the mouse
        original = live.paused_picture()
        live.drag(1, (100, 100), (160, 140))
        live.drag(3, (100, 100), (100, 400))
        self.assertGreater(differing(live.paused_picture().pixels, original.pixels), 0)
        live.state_after("c")
        self.assertEqual(differing(live.paused_picture().pixels, original.pixels), 0)


class LiveCaptureTest(LiveCase):
    def test_a_seek_shows_the_frame_capture_renders_at_that_time(self):
        live = None
        for args, seeks in ((SIZE, [["Home", "Right"], ["Right"] * 4 + ["period"] * 2,
                                    ["shift+Right"]]),
                            (SIZE + ["-noblocky", "-nodither"], [["Left"] * 4])):
            if live:
                live.stop()
            cwd = self.workdir()
            live = self.paused_live(args, cwd)
            for keys in seeks:
                with self.subTest(args=args, keys=keys):
                    time_text = live.state_after(*keys).group("time")
                    shot = live.paused_picture()
                    frame = self.capture(time_text, args, cwd)
                    self.assertEqual((shot.width, shot.height), (frame.width, frame.height))
                    self.assertGreater(len(frame.colours()), 1)
                    self.assertEqual(differing(shot.pixels, frame.pixels), 0, time_text)


class LiveFilesTest(LiveCase):
    def test_files_that_vanish_or_change_kind_are_reported_and_picked_up_again(self):
        cwd = self.workdir()
        live = self.paused_live(workdir=cwd)
        original = live.paused_picture()
        for name, source in (("sdr/phong.p.glsl", "phong"), ("demoscript", "demoscript")):
            path = os.path.join(cwd, name)
            with open(path) as f:
                text = f.read()
            message = ("failed to open shader %s: " % name if source != "demoscript"
                       else "failed to open demoscript: demoscript: ")
            for change, reason in ((os.remove, "No such file or directory"),
                                   (os.mkdir, "Is a directory"),
                                   (os.mkfifo, "not a regular file")):
                with self.subTest(name=name, change=change.__name__):
                    if change is not os.remove:
                        os.remove(path)
                        self.assertEqual(live.reload(source).group("errors"), "1")
                    change(path)
                    self.assertEqual(live.reload(source).group("errors"), "1")
                    self.assertEqual(live.overlay_text()[0][1:], ["  " + message + reason])
                    self.assertIn(message + reason + "\n", live.messages())
                    self.assertEqual(differing(rows(live.paused_picture(), 120, 240),
                                               rows(original, 120, 240)), 0)
                    if change is not os.remove:
                        (os.rmdir if change is os.mkdir else os.remove)(path)
                        self.assertEqual(live.reload(source).group("errors"), "1")
                    write_by_rename(path, text)
                    self.assertEqual(live.reload(source).group("errors"), "0")
                    self.assertEqual(differing(live.paused_picture().pixels, original.pixels), 0)

    def test_the_shader_folder_going_and_coming_back(self):
        cwd = self.workdir()
        live = self.paused_live(workdir=cwd)
        original = live.paused_picture()
        os.rename(os.path.join(cwd, "sdr"), os.path.join(cwd, "away"))
        live.reload("phong")
        self.assertEqual(live.reload("dither").group("errors"), "2")
        os.rename(os.path.join(cwd, "away"), os.path.join(cwd, "sdr"))
        live.reload("phong")
        self.assertEqual(live.reload("dither").group("errors"), "0")
        self.assertEqual(differing(live.paused_picture().pixels, original.pixels), 0)
        # Watched again: a change after the return is seen.
        write_by_rename(os.path.join(cwd, "sdr", "dither.p.glsl"), RED_DITHER)
        self.assertEqual(live.reload("dither").group("errors"), "0")


class LiveLargeTimelineTest(LiveCase):
    """A timeline of a million events saved over the live one: it is read and checked behind
    the frames, its slips are counted rather than all told, the display's cost stays that of a
    few rows, and its memory is about what the demo needs for it and goes once it is replaced."""

    EVENTS = 1000000
    NAMES = 100
    KEPT = 5  # the slips told of each kind
    RETIMED = "0 500 fade_in\n2500 8500 mball_rise\n3600000 curtain\n"

    @classmethod
    def large_timeline(cls):
        # The demo's own lines, then an event of 5 s every 10 ms under a few names no program
        # reads: nearly every line is two slips, one never read and one a second of its name.
        return source_text("demoscript") + "".join(
            "%d %d blink_%d\n" % (i * 10, i * 10 + 5000, i % cls.NAMES)
            for i in range(cls.EVENTS))

    def demo_peak(self, script):
        """The demo's peak resident memory once it draws with the timeline."""
        demo = Demo(self.server, SIZE, self.workdir(script=script))
        try:
            self.assertIsNotNone(demo.next_line(timeout=60))  # its first frame's target
            return resident(demo.process.pid, "VmHWM")
        finally:
            demo.stop()

    def test_a_large_timeline_is_read_behind_the_frames(self):
        large = self.large_timeline()
        measured = not sanitized(LIVE)
        if measured:
            need = self.demo_peak(large) - self.demo_peak(source_text("demoscript"))
        cwd = self.workdir()
        path = os.path.join(cwd, "demoscript")
        live = self.live(workdir=cwd)  # the display shown
        live.checked()
        live.frames_later(30)
        peak, resting = live.rss("VmHWM"), live.rss()
        told = len(live.messages())

        write_by_rename(path, large)
        saved = len(live.err_lines())
        self.assertEqual(live.reload("demoscript").group("errors"), "0")
        frames = [l for l in live.err_lines()[saved:live.seen] if STATE.match(l)]
        self.assertGreaterEqual(len(frames), 5)  # drawn while it was read
        said = live.messages()[told:]
        unread, seconds = self.EVENTS + 1, self.EVENTS - self.NAMES  # curtain is never read
        self.assertEqual(said.splitlines()[0], f"demoscript: {self.EVENTS + 3} events")
        self.assertEqual(said.splitlines()[-1],
                         f"demoscript: {unread + seconds - 2 * self.KEPT} more slips not shown "
                         f"(events never read: {unread - self.KEPT}, second events of a name: "
                         f"{seconds - self.KEPT})")
        self.assertEqual(len(said.splitlines()), 2 + 2 * self.KEPT)
        self.assertTrue(live.overlay_text()[1].startswith(
            f"{unread + seconds} slips (the first {self.KEPT} of each kind on stderr): "
            f"demoscript line: 17, warning: event \"curtain\" is never read"),
            live.overlay_text())
        live.frames_later(30)
        if measured:
            # The timeline, the one before it and the finding of its slips, but no copy of the
            # timeline per frame, nor the text of every slip.
            self.assertLess(live.rss("VmHWM") - peak, 2 * need)

        write_by_rename(path, self.RETIMED)
        self.assertEqual(live.reload("demoscript").group("errors"), "0")
        self.assertEqual(live.messages().count("demoscript: 3 events\n"), 1)
        if measured:
            # Freed behind the frames, and given back to the system.
            deadline = time.monotonic() + 10
            while live.rss() - resting > need / 2 and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertLess(live.rss() - resting, need / 2)

    def test_a_save_during_a_read_is_read_instead(self):
        cwd = self.workdir()
        path = os.path.join(cwd, "demoscript")
        live = self.live(workdir=cwd)
        write_by_rename(path, self.large_timeline())
        live.frames_later(2)
        write_by_rename(path, self.RETIMED)
        self.assertEqual(live.reload("demoscript").group("errors"), "0")
        self.assertEqual([line for line in live.messages().splitlines()
                          if line.startswith("demoscript")], ["demoscript: 3 events"])
        self.assertEqual(live.state_after("End").group("time"), "3600")


class LiveReloadSoakTest(LiveCase):
    """A short run of the reload soak (scripts/soak_live.py makes the long one): good and bad
    shaders in turn, then timelines, leave as many OpenGL objects as there were."""

    ROUNDS = 40

    def test_reloads_leave_no_objects_behind(self):
        cwd = self.workdir()
        live = self.live(workdir=cwd)
        first = OBJECTS.match([l for l in live.err_lines() if l.startswith("live: start")][0])
        path = os.path.join(cwd, "sdr", "dither.p.glsl")
        for i in range(self.ROUNDS):
            write_by_rename(path, BROKEN_DITHER if i % 2 == 0 else RED_DITHER)
            self.assertEqual(live.reload("dither").group("errors"), "1" if i % 2 == 0 else "0")
        script = os.path.join(cwd, "demoscript")
        for i in range(self.ROUNDS):
            write_in_place(script, "0 %d fade_in\n2500 8500 mball_rise\n" % (1000 + i))
            live.reload("demoscript")
        last = OBJECTS.match([l for l in live.err_lines() if l.startswith("live: reload")][-1])
        self.assertEqual(last.group("programs", "shaders", "errors"),
                         first.group("programs", "shaders", "errors"))
        live.key("Escape")
        self.assertEqual(live.wait_exit(), 0)


def first_frame(time_text, rate=RATE):
    """The first frame heard after a move to a time riv-live printed: round(t x rate)."""
    return int(math.floor(f32(float(time_text)) * rate + 0.5))


def matching_bytes(heard, at, source, start):
    """How many bytes of `heard` from `at` equal `source` from `start`."""
    n = 0
    block = 1 << 14
    while True:
        a = heard[at + n:at + n + block]
        b = source[start + n:start + n + block]
        if not a or not b:
            return n
        if a == b[:len(a)] and len(a) <= len(b):
            n += len(a)
            if len(a) < block:
                return n
            continue
        return n + next(i for i in range(min(len(a), len(b))) if i >= len(b) or a[i] != b[i])


class LiveSoundCase(LiveCase):
    """riv-live with a soundtrack, playing into a sink that a thread drains at the music's rate
    (tests/support/sound.py): what is heard is checked against the decoded file."""

    @classmethod
    def setUpClass(cls):
        cls.sounds = class_sounds(cls, seconds=8)
        subprocess.run(["sox", os.path.join(cls.sounds, "click.wav"),
                        os.path.join(cls.sounds, "reversed.wav"), "reverse"], check=True,
                       timeout=60)
        cls.click = decoded(os.path.join(cls.sounds, "click.wav"))
        cls.reversed = decoded(os.path.join(cls.sounds, "reversed.wav"))

    def sound_workdir(self, sound="click.wav", name="soundtrack.wav"):
        cwd = self.workdir()
        shutil.copy(os.path.join(self.sounds, sound), os.path.join(cwd, name))
        return cwd

    def sound_live(self, args=SIZE, workdir=None):
        sink = open_device(PacedSink, self)
        live = self.live(args, workdir or self.sound_workdir(), env=sink.env())
        return live, sink

    def hear_more(self, sink, seconds=0.4):
        self.assertTrue(sink.wait_heard(sink.heard_frames() / RATE + seconds, timeout=10),
                        "the music did not play")

    def hear_nothing(self, sink, seconds, why):
        """Once the device has played what it held (0.3 s), nothing more for `seconds`."""
        time.sleep(0.3)
        stood = sink.heard_frames()
        time.sleep(seconds)
        self.assertEqual(sink.heard_frames(), stood, why)

    def assert_heard(self, heard, runs):
        """`heard` is, in order, a stretch of each run's samples (source, first frame) and
        nothing else; the stretches of the runs marked as waited for are 0.1 s at least."""
        at = 0
        lengths = []
        for source, frame, waited in runs:
            n = matching_bytes(heard, at, source, frame * FRAME_BYTES)
            n -= n % FRAME_BYTES
            lengths.append(n // FRAME_BYTES)
            at += n
        self.assertEqual(at, len(heard), f"after stretches of {lengths} frames from "
                         f"{[frame for _, frame, _ in runs]} the sound heard is none of them")
        for (_, frame, waited), length in zip(runs, lengths):
            if waited:
                self.assertGreaterEqual(length, RATE // 10, f"from frame {frame}: {lengths}")


class LiveSoundTest(LiveSoundCase):
    def test_the_music_follows_every_move_in_time(self):
        live, sink = self.sound_live()
        self.hear_more(sink, 0.5)
        runs = [(self.click, 0, True)]

        # A seek, heard from its frame.
        runs.append((self.click, first_frame(live.state_after("Right").group("time")), True))
        self.hear_more(sink)

        # Paused, nothing is heard; resumed, the music goes on from the time shown.
        paused = live.state_after("space")
        self.assertEqual(paused.group("paused"), "1")
        self.hear_nothing(sink, 0.4, "the music played on while paused")
        self.assertEqual(live.state_after("space").group("time"), paused.group("time"))
        runs.append((self.click, first_frame(paused.group("time")), True))
        self.hear_more(sink)

        # At 2x the music is muted; back at 1x it plays from the time it is then.
        live.state_after("equal")
        self.hear_nothing(sink, 0.4, "the music played at 2x")
        runs.append((self.click, first_frame(live.state_after("0").group("time")), True))
        self.hear_more(sink)

        # A click on the bars (x = 128 to 312 and y = 149 to 191 with the soundtrack's lane
        # under them, to 219), the event keys, End (the music stands at the end) and Home.
        live.xdotool("mousemove", "--window", live.window, "220", "160", "click", "1")
        self.assertEqual(live.wait_line(STATE, what="seek").group("time"), "5")
        runs.append((self.click, first_frame("5"), True))
        self.hear_more(sink)
        self.assertEqual(live.state_after("Prior").group("time"), "3")
        runs.append((self.click, first_frame("3"), True))
        self.hear_more(sink)
        live.state_after("End")
        self.hear_nothing(sink, 0.3, "the music played on at the end")
        live.state_after("Home")
        runs.append((self.click, 0, True))
        self.hear_more(sink)

        # Paused, a loop from 1 s to 2 s; played from 1 s, it wraps to its start by as much
        # as the frame that saw it was past the end.
        live.state_after("space", "Home", "Right", "bracketleft", "Right", "bracketright",
                         "Left", "l")
        resumed = live.state_after("space")
        self.assertEqual(resumed.group("time", "looping", "a", "b"), ("1", "1", "1", "2"))
        runs.append((self.click, first_frame("1"), True))
        times = [resumed.group("time")]
        while len(times) < 2000:
            times.append(live.frames_later(1).group("time"))
            wraps = [t for a, t in zip(times, times[1:]) if float(t) < float(a)]
            if len(wraps) == 2:
                break
        self.assertEqual(len(wraps), 2, times)
        for wrap in wraps:
            self.assertTrue(1.0 <= float(wrap) < 2.0, wraps)
            runs.append((self.click, first_frame(wrap), True))
        self.hear_more(sink, 0.3)
        live.state_after("space")
        time.sleep(0.2)
        self.assert_heard(sink.heard(), runs)
        live.key("Escape")
        self.assertEqual(live.wait_exit(), 0)
        self.assertEqual(live.messages(), SHADER_LINES)


    def test_the_time_is_the_musics_as_heard(self):
        live, sink = self.sound_live()
        self.hear_more(sink, 0.5)
        sink.stall()
        time.sleep(0.4)  # the device's buffer and the sink's FIFO fill up
        standing = {live.frames_later(1).group("time") for _ in range(20)}
        self.assertEqual(len(standing), 1, "the time went on while no sound was heard")
        sink.go_on()
        self.hear_more(sink)
        self.assertGreater(float(live.frames_later(1).group("time")), float(standing.pop()))


class LiveSoundReloadTest(LiveSoundCase):
    def test_a_soundtrack_saved_where_there_was_none_plays_from_the_time(self):
        cwd = self.workdir()
        live, sink = self.sound_live(workdir=cwd)
        live.frames_later(5)
        path = os.path.join(cwd, "soundtrack.flac")
        with open(path + ".new", "w") as f:
            f.write("not music\n")
        os.rename(path + ".new", path)
        self.assertEqual(live.reload("soundtrack").group("errors"), "1")
        self.assertEqual(live.overlay_text()[0], [
            "the soundtrack did not load",
            "  soundtrack.flac: not an Ogg Vorbis, FLAC or WAV file"])
        shutil.copy(os.path.join(self.sounds, "click.flac"), path + ".new")
        os.rename(path + ".new", path)
        at = live.wait_line(STATE, what="reload soundtrack").group("time")
        self.assertEqual(live.reload("soundtrack").group("errors"), "0")
        self.assertGreater(float(at), 0.0)
        self.hear_more(sink)
        live.state_after("space")
        time.sleep(0.2)
        self.assert_heard(sink.heard(), [(self.click, first_frame(at), True)])

    def test_a_saved_soundtrack_goes_on_at_the_time_and_a_bad_one_leaves_the_last(self):
        cwd = self.sound_workdir()
        path = os.path.join(cwd, "soundtrack.wav")
        live, sink = self.sound_live(workdir=cwd)
        self.hear_more(sink, 0.5)
        runs = [(self.click, 0, True)]

        def save(sound):
            shutil.copy(os.path.join(self.sounds, sound), path + ".new")
            os.rename(path + ".new", path)
            at = live.wait_line(STATE, what="reload soundtrack").group("time")
            self.assertEqual(live.reload("soundtrack").group("errors"), "0")
            self.assertEqual(live.overlay_text()[0], [])
            return at

        runs.append((self.reversed, first_frame(save("reversed.wav")), True))
        self.hear_more(sink)

        text = os.path.join(self.sounds, "notes.txt")
        with open(text, "w") as f:
            f.write("0 1000 fade_in\n")
        open(os.path.join(self.sounds, "empty.wav"), "w").close()
        with open(os.path.join(self.sounds, "click.wav"), "rb") as f:
            head = f.read(30)
        with open(os.path.join(self.sounds, "cut.wav"), "wb") as f:
            f.write(head)
        with open(os.path.join(self.sounds, "click.ogg"), "rb") as f:
            head = f.read(50)
        with open(os.path.join(self.sounds, "cut.ogg"), "wb") as f:
            f.write(head)

        def put(how, bad):
            """A file written over the soundtrack in place or renamed over it, or the
            soundtrack removed and something else, or nothing, made under its name."""
            if how in ("in place", "renamed"):
                shutil.copy(os.path.join(self.sounds, bad), path if how == "in place"
                            else path + ".new")
                if how == "renamed":
                    os.rename(path + ".new", path)
                return
            if os.path.lexists(path):
                os.remove(path)
            if how == "folder":
                os.mkdir(path)
            elif how == "fifo":
                os.mkfifo(path)

        def take_away(how):
            if how == "folder":
                os.rmdir(path)
            elif how == "fifo":
                os.remove(path)

        for how, bad, reason in (
                ("in place", "notes.txt", "not an Ogg Vorbis, FLAC or WAV file"),
                ("renamed", "empty.wav", "empty file"),
                ("renamed", "six.wav", "6 channels (a soundtrack is mono or stereo)"),
                ("in place", "empty.wav", "empty file"),
                ("renamed", "click.aiff", "not an Ogg Vorbis, FLAC or WAV file"),
                ("renamed", "cut.wav", "not a readable WAV file"),
                ("in place", "cut.ogg", "not a readable Ogg Vorbis stream"),
                ("removed", None, "No such file or directory"),
                ("folder", None, "not a regular file"),
                ("fifo", None, "not a regular file")):
            with self.subTest(how=how, bad=bad):
                put(how, bad)
                self.assertEqual(live.reload("soundtrack").group("errors"), "1")
                self.assertEqual(live.overlay_text()[0],
                                 ["the soundtrack did not load; the last good one plays on",
                                  "  soundtrack.wav: " + reason])
                self.assertIn("soundtrack.wav: " + reason + "\n", live.messages())
                self.hear_more(sink, 0.2)
                take_away(how)

        runs.append((self.click, first_frame(save("click.wav")), True))
        self.hear_more(sink)
        live.state_after("space")
        time.sleep(0.2)
        # The bad saves left the reversed music playing on without a break.
        self.assert_heard(sink.heard(), runs)
        live.key("Escape")
        self.assertEqual(live.wait_exit(), 0)


class LiveSoundHudTest(LiveSoundCase):
    # 640 x 480 with the default timeline's three events (hud.cpp's layout): the bars from
    # x = 128 over 504 columns, 0 to 10 s; the soundtrack's lane from y = 432 over 26 rows,
    # its middle at 445, 12 rows each way for full scale.
    BIG = ["-geometry", "640x480"]
    BARS_X, COLUMNS, LANE_TOP, MIDDLE, HALF = 128, 504, 432, 445, 12
    WAVE = (128, 204, 166)

    def expected_heights(self):
        """The waveform's height in pixels in each column: the envelope of the frames each
        column holds (waveform.h's rule) drawn as hud.cpp draws it; 0 for no sound."""
        samples = array.array("h", self.click)
        frames = len(samples) // 2
        first = [int(math.floor((0.0 + i * (10.0 / self.COLUMNS)) * RATE))
                 for i in range(self.COLUMNS + 1)]
        heights = []
        for i in range(self.COLUMNS):
            begin, end = first[i], max(first[i + 1], first[i] + 1)
            if begin >= frames:
                heights.append(0)
                continue
            column = samples[2 * begin:2 * min(end, frames)]
            y0 = math.floor(f32(self.MIDDLE - f32(self.HALF * max(column)) / 32768))
            y1 = math.ceil(f32(self.MIDDLE - f32(self.HALF * min(column)) / 32768))
            heights.append(max(1, y1 - y0))
        return heights

    def test_the_waveform_and_the_beat_grid_under_the_bars(self):
        device = open_device(NoDevice, self)
        live = self.live(self.BIG + ["--bpm", "120", "--beat-offset", "0.25"],
                         self.sound_workdir(), env=device.env())
        self.assertEqual(live.state_after("space", "Home").group("time"), "0")
        # Beat n at 0.25 + n / 2 s, a bar every fourth: the line of each in the lane's top row,
        # which the waveform never reaches.
        grid = {}
        for n in range(-1, 20):
            t = f32(0.25 + n * 0.5)
            if 0 <= t <= 10:
                grid[math.floor(f32(self.BARS_X + t / 10.0 * self.COLUMNS))] = n % 4 == 0
        expected = self.expected_heights()
        deadline = time.monotonic() + 20
        while True:
            shot = live.paused_picture()
            heights = [sum(1 for y in range(self.LANE_TOP, self.LANE_TOP + 26)
                           if near(shot.pixel(self.BARS_X + i, y), self.WAVE))
                       for i in range(self.COLUMNS)]
            # The play head stands on the first column, the grid's lines on theirs.
            shown = [(i, h) for i, h in enumerate(heights) if i > 0 and self.BARS_X + i not in grid]
            if all(h == expected[i] for i, h in shown) or time.monotonic() > deadline:
                break
        self.assertEqual([h for _, h in shown], [expected[i] for i, _ in shown])
        self.assertGreater(max(expected), 8)  # the clicks stand out
        top = [shot.pixel(self.BARS_X + i, self.LANE_TOP) for i in range(1, self.COLUMNS)]
        ground = top[0]
        lines = {self.BARS_X + 1 + i: colour for i, colour in enumerate(top) if colour != ground}
        self.assertEqual(sorted(lines), sorted(grid))
        bar_colours = {lines[x] for x, bar in grid.items() if bar}
        beat_colours = {lines[x] for x, bar in grid.items() if not bar}
        self.assertEqual((len(bar_colours), len(beat_colours)), (1, 1))
        self.assertGreater(sum(bar_colours.pop()), sum(beat_colours.pop()))

        # The keys go from line to line, past the grid's first beat to time 0.
        for keys, expected_time in ((["Down"], "0.25"), (["Down"], "0.75"),
                                    (["shift+Down"], "2.25"), (["Up"], "1.75"),
                                    (["shift+Up"], "0.25"), (["Up"], "0"),
                                    (["End", "shift+Up"], "3598.25")):
            with self.subTest(keys=keys):
                self.assertEqual(live.state_after(*keys).group("time"), expected_time)



class LiveSoundStartTest(LiveSoundCase):
    def test_a_soundtrack_that_cannot_be_played_ends_the_start_up(self):
        sounds = self.sounds
        notes = os.path.join(self.workdir(), "notes.ogg")
        with open(notes, "w") as f:
            f.write("0 1000 fade_in\n")
        for args, name, source, message in (
                ([], "soundtrack.ogg", notes,
                 "soundtrack.ogg: not an Ogg Vorbis, FLAC or WAV file\n"),
                ([], "soundtrack.flac", os.path.join(sounds, "six.wav"),
                 "soundtrack.flac: 6 channels (a soundtrack is mono or stereo)\n"),
                (["--soundtrack", "missing.flac"], None, None,
                 "missing.flac: No such file or directory\n"),
                (["--soundtrack", notes], None, None,
                 notes + ": not an Ogg Vorbis, FLAC or WAV file\n")):
            with self.subTest(args=args, name=name):
                cwd = self.workdir()
                if name:
                    shutil.copy(source, os.path.join(cwd, name))
                done = subprocess.run([LIVE] + args, cwd=cwd, env=self.server.env(),
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual((done.returncode, done.stdout, done.stderr),
                                 (1, "",
                                  SHADER_LINES + message))

    def test_a_soundtrack_named_from_where_it_started_with_a_data_folder(self):
        device = open_device(NoDevice, self)
        data = self.workdir()
        started = scratch_folder(self)
        shutil.copy(os.path.join(self.sounds, "click.flac"), os.path.join(started, "music.flac"))
        live = Live(self.server, SIZE + ["--data", data, "--soundtrack", "music.flac"], started,
                    env=device.env())
        self.addCleanup(live.stop)
        live.wait_line(OBJECTS)
        live.key("Escape")
        self.assertEqual(live.wait_exit(), 0)
        self.assertTrue(live.messages().startswith(SHADER_LINES + "no sound: "), live.messages())

    def test_without_a_device_or_with_a_busy_one_it_runs_silent_on_its_own_clock(self):
        for kind, reason in ((NoDevice, "No such file or directory"),
                             (BusyDevice, "Device or resource busy")):
            with self.subTest(kind.__name__):
                device = open_device(kind, self)
                live = self.live(workdir=self.sound_workdir(), env=device.env())
                first = float(live.frames_later(1).group("time"))
                time.sleep(0.5)
                self.assertGreater(float(live.frames_later(1).group("time")), first + 0.3)
                self.assertEqual(live.messages(), SHADER_LINES + "no sound: the audio device "
                                 f"cannot be used ({reason}); playing silent\n")
                live.key("Escape")
                self.assertEqual(live.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main()
