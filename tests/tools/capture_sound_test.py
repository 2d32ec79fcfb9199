"""riv-capture with a soundtrack: the video carries the music from --start, decoded and laid
against the source (AAC within 1 ms of it, FLAC with --lossless sample for sample), as long as
the picture to one audio frame, also when the capture is interrupted; PNG frames get
soundtrack.wav beside them, and an earlier one there is refused like earlier frames;
--no-audio leaves the data folder's soundtrack out; a soundtrack that cannot be read stops the
capture before anything is made.
"""

import json
import os
import shutil
import signal
import subprocess
import unittest
import wave

import numpy

from harness import XServer, make_workdir, scratch_folder
from sound import RATE, class_sounds, decoded

CAPTURE = os.environ.get("RIV_CAPTURE", "")
AAC_FRAME = 1024  # samples


def audio_of(video, rate=RATE):
    """The video's sound decoded by ffmpeg, as (frames, 2) int16."""
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", video, "-f", "s16le", "-ac", "2", "-ar",
                          str(rate), "-"], check=True, capture_output=True, timeout=60).stdout
    return numpy.frombuffer(raw, dtype="<i2").reshape(-1, 2)


def streams(video):
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                            "stream=codec_type,codec_name,duration,bit_rate", "-of", "json",
                            video], check=True, capture_output=True, text=True, timeout=60)
    return {s["codec_type"]: s for s in json.loads(probe.stdout)["streams"]}


def best_offset(heard, source, reach):
    """The shift of `heard` against `source`, in samples within +-reach, that correlates best
    (left channels, away from both ends)."""
    left = heard[:, 0].astype(numpy.float64)
    wanted = source[:, 0].astype(numpy.float64)
    length = min(len(left), len(wanted)) - 2 * reach

    def correlation(shift):
        a = left[reach + shift:reach + shift + length]
        b = wanted[reach:reach + length]
        return float(numpy.dot(a, b)) / float(numpy.sqrt(numpy.dot(a, a) * numpy.dot(b, b)))

    return max(range(-reach, reach + 1), key=correlation)


class CaptureSoundTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sounds = class_sounds(cls)
        cls.source = numpy.frombuffer(decoded(os.path.join(cls.sounds, "click.wav")),
                                      dtype="<i2").reshape(-1, 2)

    def setUp(self):
        self.server = XServer()
        self.addCleanup(self.server.stop)
        self.workdir = make_workdir(test=self)
        self.out = scratch_folder(self)

    def capture(self, *args):
        done = subprocess.run([CAPTURE, "--start", "0.5", "--end", "2.5", "--fps", "30",
                               "--size", "128x96"] + list(args), cwd=self.workdir,
                              env=self.server.env(), capture_output=True, text=True, timeout=120)
        return done.returncode, done.stderr

    def slice(self, start, end):
        return self.source[round(start * RATE):round(end * RATE)]

    def test_the_video_carries_the_music_from_the_first_frame(self):
        video = os.path.join(self.out, "aac.mp4")
        status, err = self.capture("--soundtrack", os.path.join(self.sounds, "click.flac"), video)
        self.assertEqual(status, 0, err)
        found = streams(video)
        self.assertEqual(found["audio"]["codec_name"], "aac")
        self.assertGreaterEqual(int(found["audio"]["bit_rate"]), 180000)
        self.assertLessEqual(abs(float(found["audio"]["duration"]) -
                                 float(found["video"]["duration"])), AAC_FRAME / RATE)
        offset = best_offset(audio_of(video), self.slice(0.5, 2.5), RATE // 100)
        self.assertLessEqual(abs(offset), RATE // 1000, f"the sound is {offset} samples off")
        self.assertEqual(os.listdir(self.out), ["aac.mp4"])

    def test_a_lossless_video_carries_the_samples_themselves(self):
        # The Ogg file's own samples as oggdec decodes them; the others as 16-bit stereo at
        # their own rate, as sox makes them (mono on both sides, 96 kHz kept).
        ogg = subprocess.run(["oggdec", "-Q", "-R", "-o", "-", os.path.join(self.sounds,
                                                                            "click.ogg")],
                             check=True, capture_output=True, timeout=60).stdout
        for sound, rate, samples in (
                ("click.ogg", RATE, ogg),
                ("mono.wav", RATE, decoded(os.path.join(self.sounds, "mono.wav"))),
                ("ninety-six.flac", 2 * RATE,
                 decoded(os.path.join(self.sounds, "ninety-six.flac")))):
            with self.subTest(sound):
                video = os.path.join(self.out, sound + ".mp4")
                status, err = self.capture("--lossless", "--soundtrack",
                                           os.path.join(self.sounds, sound), video)
                self.assertEqual(status, 0, err)
                self.assertEqual(streams(video)["audio"]["codec_name"], "flac")
                source = numpy.frombuffer(samples, dtype="<i2").reshape(-1, 2)
                numpy.testing.assert_array_equal(audio_of(video, rate),
                                                 source[rate // 2:rate // 2 * 5])

    def test_frames_get_the_music_beside_them_and_no_audio_leaves_it_out(self):
        shutil.copy(os.path.join(self.sounds, "click.wav"),
                    os.path.join(self.workdir, "soundtrack.wav"))
        frames = os.path.join(self.out, "frames")
        status, err = self.capture(frames)
        self.assertEqual(status, 0, err)
        self.assertEqual(len([n for n in os.listdir(frames) if n.endswith(".png")]), 60)
        with wave.open(os.path.join(frames, "soundtrack.wav")) as heard:
            self.assertEqual((heard.getnchannels(), heard.getsampwidth(), heard.getframerate()),
                             (2, 2, RATE))
            samples = heard.readframes(heard.getnframes())
        self.assertEqual(samples, self.slice(0.5, 2.5).tobytes())

        # The music alone is an earlier result too: no run, with music or without, puts its
        # frames beside it unless --overwrite takes it away first.
        for name in os.listdir(frames):
            if name.endswith(".png"):
                os.unlink(os.path.join(frames, name))
        for args in (["--no-audio"], []):
            with self.subTest(args=args):
                self.assertEqual(self.capture(*args, frames),
                                 (1, f"riv-capture: {frames} already holds soundtrack.wav; "
                                     "--overwrite removes it first\n"))
                self.assertEqual(os.listdir(frames), ["soundtrack.wav"])
        status, err = self.capture("--overwrite", "--no-audio", frames)
        self.assertEqual(status, 0, err)
        self.assertEqual(len(os.listdir(frames)), 60)
        self.assertNotIn("soundtrack.wav", os.listdir(frames))

        video = os.path.join(self.out, "silent.mp4")
        status, err = self.capture("--no-audio", video)
        self.assertEqual(status, 0, err)
        self.assertNotIn("audio", streams(video))

    def test_past_the_music_the_video_is_silent_to_its_end(self):
        video = os.path.join(self.out, "long.mp4")
        done = subprocess.run([CAPTURE, "--start", "3", "--end", "5", "--fps", "30", "--size",
                               "128x96", "--lossless", "--soundtrack",
                               os.path.join(self.sounds, "click.wav"), video],
                              cwd=self.workdir, env=self.server.env(), capture_output=True,
                              text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        heard = audio_of(video)
        self.assertEqual(len(heard), 2 * RATE)
        numpy.testing.assert_array_equal(heard[:RATE], self.slice(3, 4))
        self.assertFalse(heard[RATE:].any())

    def test_an_interrupted_video_has_as_much_sound_as_picture(self):
        shutil.copy(os.path.join(self.sounds, "click.wav"),
                    os.path.join(self.workdir, "soundtrack.wav"))
        capture = subprocess.Popen([CAPTURE, "--end", "60", "--fps", "30", "--size", "128x96",
                                    "clip.mp4"], cwd=self.workdir, env=self.server.env(),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: capture.poll() is None and capture.kill())
        for line in capture.stderr:
            if line.startswith("riv-capture: rendering: "):
                break
        capture.send_signal(signal.SIGINT)
        capture.communicate(timeout=60)
        self.assertEqual(capture.returncode, 130)
        found = streams(os.path.join(self.workdir, "clip.partial.mp4"))
        self.assertLess(float(found["video"]["duration"]), 50)
        self.assertLessEqual(abs(float(found["audio"]["duration"]) -
                                 float(found["video"]["duration"])), AAC_FRAME / RATE)

    def test_a_soundtrack_that_cannot_be_read_stops_it_before_anything_is_made(self):
        text = os.path.join(self.workdir, "notes.ogg")
        with open(text, "w") as f:
            f.write("not music\n")
        os.mkfifo(os.path.join(self.workdir, "pipe.wav"))
        os.mkdir(os.path.join(self.workdir, "folder.flac"))
        video = os.path.join(self.out, "never.mp4")
        for soundtrack, message in (("notes.ogg", "notes.ogg: not an Ogg Vorbis, FLAC or WAV "
                                                  "file\n"),
                                    ("missing.flac", "missing.flac: No such file or directory\n"),
                                    ("pipe.wav", "pipe.wav: not a regular file\n"),
                                    ("folder.flac", "folder.flac: not a regular file\n"),
                                    (os.path.join(self.sounds, "six.wav"),
                                     os.path.join(self.sounds, "six.wav") +
                                     ": 6 channels (a soundtrack is mono or stereo)\n")):
            status, err = self.capture("--soundtrack", soundtrack, video)
            self.assertEqual((status, err), (1, message))
            self.assertEqual(os.listdir(self.out), [])


if __name__ == "__main__":
    unittest.main()
