"""The built demo, run on a private Xvfb and driven by real key, window and mouse events."""

import os
import time
import unittest

from harness import (DARK_TONE, LIGHT_TONE, SHADER_LINES, Demo, XServer, make_workdir, near,
                     run_to_exit)


class ServerTest(unittest.TestCase):
    """Each test gets an X server of its own, stopped at the end whatever happens."""

    screen = (1280, 1024)

    def setUp(self):
        self.server = XServer(*self.screen)
        self.addCleanup(self.server.stop)

    def start(self, args=(), workdir=None):
        demo = Demo(self.server, args, workdir)
        self.addCleanup(demo.stop)
        return demo

    def run_demo(self, args, omit=(), script=None):
        workdir = make_workdir(omit, script)
        status, out, err = run_to_exit(args, workdir, self.server.env())
        wrote_image = os.path.exists(os.path.join(workdir, "riv.ppm"))
        return status, out, err, wrote_image


class SwitchesTest(ServerTest):
    def test_invalid_switches_end_with_status_1_before_any_window(self):
        for args, named in [(["-Blocky"], "-Blocky"), (["--nodither"], "--nodither"),
                            (["nodither"], "nodither"), (["-blocky=1"], "-blocky=1"),
                            (["-nodither", "-x", "-y"], "-x")]:
            with self.subTest(args=args):
                status, out, err, wrote_image = self.run_demo(args)
                self.assertEqual(status, 1)
                self.assertEqual(err, f"invalid argument: {named}\n")
                self.assertEqual(out, "")
                self.assertFalse(wrote_image)

    def test_glut_options_are_taken_by_glut(self):
        demo = self.start(["-geometry", "800x600", "-nodither"])
        self.assertEqual(demo.target_sizes(1), [(100, 75)])
        demo.key("Escape")
        self.assertEqual(demo.wait_exit(), 0)

    def test_a_geometry_without_a_size_keeps_the_default_size(self):
        # GLUT alone would take a size from uninitialised memory for all of these.
        for geometry, size in [("+10+10", (1024, 768)), ("800", (1024, 768)), ("x", (1024, 768)),
                               ("100x", (1024, 768)), ("garbage", (1024, 768)),
                               ("320x240+10+10", (320, 240))]:
            with self.subTest(geometry=geometry):
                demo = self.start(["-geometry", geometry])
                self.assertEqual(demo.target_sizes(1), [(size[0] // 8, size[1] // 8)])
                self.assertEqual(demo.window_size(), size)
                demo.key("Escape")
                self.assertEqual(demo.wait_exit(), 0)

    def test_a_size_no_window_can_have_ends_before_any_window(self):
        for geometry in ("0x0", "0x100", "99999x99999", "16385x100+5+5"):
            with self.subTest(geometry=geometry):
                status, out, err, wrote_image = self.run_demo(["-geometry", geometry])
                self.assertEqual((status, out), (1, ""))
                self.assertEqual(err, f"invalid -geometry {geometry}: a window is 1x1 to "
                                      "16384x16384 pixels\n")
                self.assertFalse(wrote_image)


class StartupFailureTest(ServerTest):
    def test_missing_demoscript(self):
        status, out, err, wrote_image = self.run_demo([], omit=("demoscript",))
        self.assertEqual(status, 1)
        self.assertEqual(err, "failed to open demoscript: demoscript: No such file or directory\n")
        self.assertFalse(wrote_image)

    def test_malformed_demoscript(self):
        status, _, err, wrote_image = self.run_demo([], script="0 fade_in\n\nnope\n")
        self.assertEqual(status, 1)
        self.assertEqual(err, "demoscript line: 3, error: expected timestamp t0\n")
        self.assertFalse(wrote_image)

    def test_missing_pixel_shader_stops_before_the_dither_program(self):
        status, _, err, wrote_image = self.run_demo([], omit=("sdr/phong.p.glsl",))
        self.assertEqual(status, 1)
        self.assertTrue(wrote_image)
        self.assertEqual(err, "compiling vertex shader: sdr/phong.v.glsl... done\n"
                              "failed to open shader sdr/phong.p.glsl: No such file or directory\n")

    def test_script_without_mball_rise(self):
        status, _, err, _ = self.run_demo([], script="0 1000 fade_in\n")
        self.assertEqual(status, 1)
        self.assertTrue(err.endswith("demoscript has no mball_rise event\n"), err)

    def test_successful_start_reports_six_shader_lines(self):
        demo = self.start()
        demo.target_sizes(1)
        demo.key("Escape")
        self.assertEqual(demo.wait_exit(), 0)
        self.assertEqual(demo.stderr(), SHADER_LINES)


class RenderTargetTest(ServerTest):
    def test_noblocky_renders_at_window_size(self):
        demo = self.start(["-noblocky"])
        self.assertEqual(demo.target_sizes(1), [(1024, 768)])

    def test_keys_and_window_sizes_rebuild_the_target(self):
        demo = self.start()
        self.assertEqual(demo.target_sizes(1), [(128, 96)])
        demo.key("b")
        self.assertEqual(demo.target_sizes(1), [(1024, 768)])
        demo.key("b")
        self.assertEqual(demo.target_sizes(1), [(128, 96)])
        # Upper-case letters and 'r' leave the target alone.
        for key in ("B", "R", "r", "r"):
            demo.key(key)
        demo.resize(1023, 768)
        self.assertEqual(demo.target_sizes(1), [(127, 96)])
        demo.resize(1023, 768)
        self.assertIsNone(demo.next_line(timeout=2))
        # Windows under 8 pixels keep a 1-pixel target and the demo keeps running.
        demo.resize(5, 3)
        self.assertEqual(demo.target_sizes(1), [(1, 1)])
        demo.resize(1024, 768)
        self.assertEqual(demo.target_sizes(1), [(128, 96)])
        demo.key("f")
        self.assertEqual(demo.target_sizes(1), [(160, 128)])
        demo.key("f")
        self.assertEqual(demo.target_sizes(1), [(128, 96)])
        self.assertEqual(demo.window_size(), (1024, 768))
        demo.key("Escape")
        self.assertEqual(demo.wait_exit(), 0)


class PictureTest(ServerTest):
    def settle(self, demo, seconds):
        """Waits until the timeline has passed `seconds` (fade-in done, blobs risen)."""
        demo.target_sizes(1)
        time.sleep(seconds)

    def test_without_dither_only_the_lower_left_eighth_holds_the_scene(self):
        demo = self.start(["-nodither"])
        self.settle(demo, 1)
        shot = demo.screenshot()
        self.assertEqual((shot.width, shot.height), (1024, 768))
        # Rows run top to bottom: the scene is in the bottom 96 rows, left 128 columns.
        self.assertEqual(shot.colours(128, 0, 1024, 768), {(255, 255, 255)})
        self.assertEqual(shot.colours(0, 0, 128, 768 - 96), {(255, 255, 255)})
        self.assertGreater(len(shot.colours(0, 768 - 96, 128, 768)), 10)

    def test_dithered_window_holds_only_the_two_tones(self):
        demo = self.start()
        self.settle(demo, 4)
        shot = demo.screenshot()
        tones = shot.colours()
        self.assertTrue(all(near(c, DARK_TONE) or near(c, LIGHT_TONE) for c in tones), tones)
        self.assertTrue(any(near(c, DARK_TONE) for c in tones))
        self.assertTrue(any(near(c, LIGHT_TONE) for c in tones))

    def test_space_pauses_and_resumes(self):
        demo = self.start(["-noblocky", "-nodither"])
        self.settle(demo, 3)
        demo.key("space")
        time.sleep(0.5)
        paused = demo.screenshot()
        time.sleep(1)
        self.assertEqual(demo.screenshot().pixels, paused.pixels)
        demo.key("space")
        time.sleep(1)
        self.assertNotEqual(demo.screenshot().pixels, paused.pixels)

    def test_left_drag_turns_the_camera_once_auto_rotation_is_off(self):
        demo = self.start(["-noblocky", "-nodither"])
        self.settle(demo, 3)
        demo.key("space")
        demo.key("a")
        time.sleep(0.5)
        before = demo.screenshot()
        demo.drag(1, (500, 400), (700, 400))
        time.sleep(0.5)
        self.assertNotEqual(demo.screenshot().pixels, before.pixels)
        demo.key("Escape")
        self.assertEqual(demo.wait_exit(), 0)


class EndTest(ServerTest):
    """The demo ends by itself at a demo_end event's start, as compo rules ask; the times are
    the test's own clock from the first frame, with margins far wider than a frame."""

    def test_demo_end_ends_the_demo_with_status_0_at_its_start(self):
        workdir = make_workdir(script="0 3000 fade_in\n2500 8500 mball_rise\n2000 demo_end\n"
                                      "3600000 curtain\n")
        demo = self.start(workdir=workdir)
        # The first frame starts the timeline and then makes the render target.
        self.assertEqual(len(demo.target_sizes(1)), 1)
        first_frame = time.monotonic()
        status = demo.wait_exit(timeout=30)
        ran = time.monotonic() - first_frame
        self.assertEqual(status, 0, demo.stderr_text)
        self.assertGreater(ran, 1.9)
        self.assertLess(ran, 5.0)

    def test_without_demo_end_it_runs_on(self):
        demo = self.start()
        self.assertEqual(len(demo.target_sizes(1)), 1)
        time.sleep(5)
        self.assertIsNone(demo.process.poll())


if __name__ == "__main__":
    unittest.main()
