"""The built demo with a soundtrack in its folder, playing into a sink that keeps what would be
heard (tests/support/sound.py): the samples heard are the file's from its start, bit for bit;
the picture follows the music's clock, standing when the device stands; space pauses the music
with the timeline; a soundtrack that cannot be played ends the start-up with its message and
status 1; without a sound device, or with a busy one, the demo runs silent on its own clock.
"""

import os
import shutil
import subprocess
import time
import unittest

from harness import (BINARY, SHADER_LINES, Demo, XServer, make_workdir, open_to_all,
                     scratch_folder, unprivileged_prefix)
from sound import (FRAME_BYTES, RATE, BusyDevice, FileSink, NoDevice, PacedSink,
                   RealTimeDevice, class_sounds, decoded, open_device)

DEADLINE = 60


class SoundtrackTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sounds = class_sounds(cls)
        cls.samples = decoded(os.path.join(cls.sounds, "click.wav"))

    def setUp(self):
        self.server = XServer()
        self.addCleanup(self.server.stop)

    def workdir(self, sound="click.flac", name="soundtrack.flac"):
        workdir = make_workdir(test=self)
        if sound:
            shutil.copy(os.path.join(self.sounds, sound), os.path.join(workdir, name))
        return workdir

    def paced_sink(self):
        sink = open_device(PacedSink, self)
        return sink

    def start(self, workdir, sink):
        demo = Demo(self.server, (), workdir, env=sink.env())
        self.addCleanup(demo.stop)
        self.assertEqual(demo.target_sizes(1), [(128, 96)])
        return demo

    def end(self, demo, sink):
        """Escape ends the demo with 0 while the device still plays, and nothing but the
        shader progress was said."""
        sink.go_on()
        demo.key("Escape")
        self.assertEqual(demo.wait_exit(), 0)
        self.assertEqual(demo.stderr(), SHADER_LINES)

    def test_the_soundtrack_is_heard_from_its_start(self):
        for sound, name in (("click.flac", "soundtrack.flac"), ("click.wav", "soundtrack.wav")):
            sink = self.paced_sink()
            demo = self.start(self.workdir(sound, name), sink)
            self.assertTrue(sink.wait_heard(1.0))
            self.end(demo, sink)
            heard = sink.heard()
            self.assertGreaterEqual(len(heard), RATE * FRAME_BYTES)
            self.assertEqual(heard, self.samples[:len(heard)], name)

    def test_the_picture_stands_while_the_device_stands(self):
        sink = self.paced_sink()
        demo = self.start(self.workdir(), sink)
        self.assertTrue(sink.wait_heard(0.5))
        sink.stall()
        time.sleep(0.3)
        standing = demo.screenshot()
        time.sleep(0.6)
        self.assertEqual(demo.screenshot().pixels, standing.pixels,
                         "the demo's time went on while no sound was played")
        sink.go_on()
        time.sleep(0.6)
        self.assertNotEqual(demo.screenshot().pixels, standing.pixels,
                            "the demo's time stood while the sound played")
        self.end(demo, sink)

    def test_space_pauses_and_resumes_the_music_where_it_stood(self):
        sink = self.paced_sink()
        demo = self.start(self.workdir(), sink)
        self.assertTrue(sink.wait_heard(0.5))
        demo.key("space")
        time.sleep(0.3)
        paused = sink.heard_frames()
        time.sleep(0.5)
        self.assertEqual(sink.heard_frames(), paused, "the music played on while paused")
        demo.key("space")
        self.assertTrue(sink.wait_heard(paused / RATE + 0.5))
        self.end(demo, sink)

        # Heard: the file from its start up to some frame, then again from where the music
        # stood, which is no later than what had been played and at most a device's buffer
        # (with the FIFO's 4 KiB) before it.
        heard = sink.heard()
        cut = next(i for i in range(0, len(heard), FRAME_BYTES)
                   if heard[i:i + FRAME_BYTES] != self.samples[i:i + FRAME_BYTES])
        resumed = heard[cut:cut + 4800 * FRAME_BYTES]
        back = [frame for frame in range(cut // FRAME_BYTES - RATE // 5, cut // FRAME_BYTES + 1)
                if self.samples[frame * FRAME_BYTES:frame * FRAME_BYTES + len(resumed)] == resumed]
        self.assertEqual(len(back), 1, f"after the pause at frame {cut // FRAME_BYTES} the music "
                                       "did not go on from a frame just before it")
        after = heard[cut:]
        start = back[0] * FRAME_BYTES
        self.assertEqual(after, self.samples[start:start + len(after)])

    def test_a_soundtrack_that_cannot_be_played_ends_the_start_up(self):
        cases = (
            ("empty", "soundtrack.ogg", "soundtrack.ogg: empty file\n"),
            ("text", "soundtrack.ogg", "soundtrack.ogg: not an Ogg Vorbis, FLAC or WAV file\n"),
            ("folder", "soundtrack.flac", "soundtrack.flac: not a regular file\n"),
            ("fifo", "soundtrack.wav", "soundtrack.wav: not a regular file\n"),
            ("six.wav", "soundtrack.wav",
             "soundtrack.wav: 6 channels (a soundtrack is mono or stereo)\n"),
            ("click.aiff", "soundtrack.ogg",
             "soundtrack.ogg: not an Ogg Vorbis, FLAC or WAV file\n"),
            ("cut", "soundtrack.flac", "soundtrack.flac: not a readable FLAC stream\n"),
            ("unreadable", "soundtrack.wav", "soundtrack.wav: Permission denied\n"),
        )
        for kind, name, message in cases:
            workdir = self.workdir(None)
            path = os.path.join(workdir, name)
            command = [BINARY]
            if kind == "empty":
                open(path, "w").close()
            elif kind == "text":
                with open(path, "w") as f:
                    f.write("0 1000 fade_in\n")
            elif kind == "folder":
                os.mkdir(path)
            elif kind == "fifo":
                os.mkfifo(path)
            elif kind == "cut":
                with open(os.path.join(self.sounds, "click.flac"), "rb") as f:
                    head = f.read(30)
                with open(path, "wb") as f:
                    f.write(head)
            elif kind == "unreadable":
                prefix, reason = unprivileged_prefix()
                if prefix is None:
                    with self.subTest(kind):
                        self.skipTest(reason)
                    continue
                open_to_all(workdir)
                shutil.copy(os.path.join(self.sounds, "click.wav"), path)
                os.chmod(path, 0)
                command = prefix + [BINARY]
            else:
                shutil.copy(os.path.join(self.sounds, kind), path)
            try:
                done = subprocess.run(command, cwd=workdir, env=self.server.env(),
                                      capture_output=True, text=True, timeout=DEADLINE)
            except subprocess.TimeoutExpired:
                self.fail(f"the demo hung on a soundtrack that is a {kind}")
            self.assertEqual((done.returncode, done.stdout, done.stderr),
                             (1, "", SHADER_LINES + message), kind)

    def test_other_layouts_are_heard_as_16_bit_stereo(self):
        # Mono on both sides, 8-bit widened exactly, 96 kHz kept: the samples sox makes of them.
        for sound in ("mono.wav", "eight.wav", "ninety-six.flac"):
            with self.subTest(sound):
                name = "soundtrack" + os.path.splitext(sound)[1]
                sink = open_device(FileSink, self)
                demo = Demo(self.server, (), self.workdir(sound, name), env=sink.env())
                self.addCleanup(demo.stop)
                self.assertEqual(demo.target_sizes(1), [(128, 96)])
                expected = decoded(os.path.join(self.sounds, sound))
                deadline = time.monotonic() + DEADLINE
                while (len(sink.heard()) < len(expected) // 4 and
                       time.monotonic() < deadline):
                    time.sleep(0.05)
                demo.key("Escape")
                self.assertEqual(demo.wait_exit(), 0)
                self.assertEqual(demo.stderr(), SHADER_LINES)
                heard = sink.heard()
                self.assertGreaterEqual(len(heard), len(expected) // 4)
                self.assertEqual(heard, expected[:len(heard)])

    def test_without_a_sound_device_or_with_a_busy_one_it_runs_silent_on_its_own_clock(self):
        for kind, reason in ((NoDevice, "No such file or directory"),
                             (BusyDevice, "Device or resource busy")):
            with self.subTest(kind.__name__):
                device = open_device(kind, self)
                demo = Demo(self.server, (), self.workdir(), env=device.env())
                self.addCleanup(demo.stop)
                self.assertEqual(demo.target_sizes(1), [(128, 96)])
                first = demo.screenshot()
                time.sleep(0.6)
                self.assertNotEqual(demo.screenshot().pixels, first.pixels)
                demo.key("Escape")
                self.assertEqual(demo.wait_exit(), 0)
                self.assertEqual(demo.stderr(), SHADER_LINES + "no sound: the audio device cannot "
                                 f"be used ({reason}); playing silent\n")

class SoundtrackClockTest(unittest.TestCase):
    """The script time of every frame, as the frame hands it to the shaders, against the sample
    a sound card playing in real time is playing (tests/demo/script_time_probe.cpp, preloaded):
    the sample heard when the frame read its clock lies between those heard at the previous
    swap and at the uniform, and the clock must be within the card's period of it. The play
    lasts RIV_CLOCK_SECONDS (8 s without it); with RIV_CLOCK_REPORT the figures go to that file
    (scripts/soak_clock.py)."""

    def setUp(self):
        self.server = XServer()
        self.addCleanup(self.server.stop)

    def test_the_script_time_is_the_sample_being_heard_at_every_frame(self):
        seconds = float(os.environ.get("RIV_CLOCK_SECONDS", "8"))
        workdir = make_workdir(test=self)
        subprocess.run(["sox", "-n", "-r", str(RATE), "-c", "2", "-b", "16",
                        os.path.join(workdir, "soundtrack.wav"), "synth", str(seconds + 2),
                        "sine", "440", "gain", "-12"], check=True, timeout=60)
        # A shader that reads the script time, so that the frame sets it.
        shader = os.path.join(workdir, "sdr", "phong.p.glsl")
        with open(shader) as f:
            text = f.read()
        colour = "vec4 colour = gl_FrontLightModelProduct.sceneColor;"
        self.assertIn(colour, text)
        with open(shader, "w") as f:
            f.write(text.replace("void main()", "uniform float script_time;\nvoid main()").replace(
                colour, colour[:-1] + " + vec4(script_time * 1e-30);"))
        folder = scratch_folder(self)
        log = os.path.join(folder, "times.log")
        env = dict(RealTimeDevice(folder).env(), LD_PRELOAD=os.environ["RIV_SCRIPT_TIME_PROBE"],
                   RIV_SCRIPT_TIME_LOG=log)
        demo = Demo(self.server, (), workdir, env=env)
        self.addCleanup(demo.stop)

        def frames():
            with open(log) as f:
                return [tuple(float(v) for v in line.split()) for line in f
                        if line.endswith("\n")]

        deadline = time.monotonic() + seconds + DEADLINE
        while time.monotonic() < deadline:
            if os.path.exists(log) and frames() and frames()[-1][2] >= seconds * RATE:
                break
            time.sleep(0.1)
        demo.key("Escape")
        self.assertEqual(demo.wait_exit(), 0)
        self.assertEqual(demo.stderr(), SHADER_LINES)
        heard = [f for f in frames() if f[1] >= 0]
        if heard and "RIV_CLOCK_REPORT" in os.environ:
            with open(os.environ["RIV_CLOCK_REPORT"], "w") as f:
                f.write(f"{len(heard)} {max(b - t * RATE for t, b, _, _ in heard)} "
                        f"{max(t * RATE - a for t, _, a, _ in heard)} {heard[0][3]}\n")
        self.assertGreater(len(heard), 10 * seconds, "fewer than 10 frames a second")
        for script_time, before, after, period in heard:
            clock = script_time * RATE
            self.assertTrue(before - period < clock < after + period,
                            f"at script time {script_time} s the sample heard was between "
                            f"{before} and {after}, the device's period {period} frames")


if __name__ == "__main__":
    unittest.main()
