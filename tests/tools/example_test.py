"""The example a maker copies, examples/beat_flash: a timeline and a dither shader that flash
the picture on every beat and shift its tones with an event. riv-live run on a copy of it with
--data shows at a time the frame riv-capture renders there, and the events change the picture
from the demo's own."""

import os
import shutil
import unittest

from harness import DARK_TONE, LIGHT_TONE, make_workdir, near, scratch_folder
from live_test import SIZE, SOURCE_DIR, LiveCase, differing, frame_steps

EXAMPLE = os.path.join(SOURCE_DIR, "examples", "beat_flash")


def light_share(image):
    """The number of pixels in the light tone."""
    pixels = image.pixels
    return sum(1 for i in range(0, len(pixels), 3)
               if near(tuple(pixels[i:i + 3]), LIGHT_TONE))


def mixed(a, b, weight):
    return tuple(x + (y - x) * weight for x, y in zip(a, b))


class ExampleTest(LiveCase):
    def test_riv_live_shows_the_frames_riv_capture_renders(self):
        data = os.path.join(scratch_folder(self, "riv-example-"), "beat_flash")
        shutil.copytree(EXAMPLE, data)
        with open(os.path.join(data, "demoscript")) as f:
            demo_shaders = make_workdir(script=f.read(), test=self)
        live = self.live(SIZE + ["--data", data], scratch_folder(self, "riv-live-"))
        self.assertNotIn("warning", live.messages())
        live.state_after("Tab", "space")
        # A flash on its way out, 0.1 s after the beat at 4 s; the tone shift at 0.5625, a
        # quarter of a beat after the beat at 12 s, where the flash is nearly gone.
        for keys, steps, start in ((["Home"] + ["Right"] * 4 + ["period"] * 6, 6, 4.0),
                                   (["Right"] * 8 + ["period"] * 9, 15, 12.0)):
            with self.subTest(start=start):
                time_text = live.state_after(*keys).group("time")
                self.assertEqual(time_text, frame_steps(steps, start))
                shot = live.paused_picture()
                frame = self.capture(time_text, SIZE, data)
                self.assertEqual(differing(shot.pixels, frame.pixels), 0, time_text)
                plain = self.capture(time_text, SIZE, demo_shaders)
                if start == 4.0:
                    self.assertEqual(frame.colours(), {DARK_TONE, LIGHT_TONE})
                    self.assertGreater(light_share(frame), light_share(plain))
                else:
                    tones = (mixed(LIGHT_TONE, (250, 120, 190), 0.5625),
                             mixed(DARK_TONE, (48, 16, 84), 0.5625))
                    for colour in frame.colours():
                        self.assertTrue(any(near(colour, tone) for tone in tones), colour)
                    self.assertEqual(plain.colours(), {DARK_TONE, LIGHT_TONE})

    def test_the_shaders_it_leaves_alone_are_the_demos_own(self):
        for name in ("phong.v.glsl", "phong.p.glsl", "dither.v.glsl"):
            with self.subTest(name), open(os.path.join(EXAMPLE, "sdr", name)) as copy, \
                    open(os.path.join(SOURCE_DIR, "sdr", name)) as own:
                self.assertEqual(copy.read(), own.read())

    def test_readme_quotes_its_lines_as_they_are(self):
        with open(os.path.join(SOURCE_DIR, "README.md")) as f:
            readme = f.read()
        quote = readme.split("The lines that matter:\n\n```glsl\n", 1)[1].split("```", 1)[0]
        with open(os.path.join(EXAMPLE, "sdr", "dither.p.glsl")) as f:
            shader = f.read().splitlines()
        for line in quote.splitlines():
            if line.strip() != "...":
                self.assertIn(line, shader)


if __name__ == "__main__":
    unittest.main()
