"""vexl's Python module against scikit-image itself (Debian's python3-skimage), run on the
interpreter the module is built for: on volumes whose cells all have unambiguous cases (spheres,
ellipsoids, a torus) the same vertices as skimage's "lorensen" method up to order and 1e-5 and
the same triangles, wound the same way; ellipsoid areas as close to the exact ones as
scikit-image's; its masks and degenerate-triangle rule; the same errors for the same bad input;
and the module's own promises: every memory layout and thread count gives the same arrays, a
volume is never copied, the GIL is released while it works.
"""

import itertools
import os
import subprocess
import sys
import textwrap
import threading
import time
import unittest

import numpy
from skimage import draw, measure

import vexl

SOURCE_DIR = os.environ.get("RIV_SOURCE_DIR", "")


def ball_field(shape, centre, radii, offset=0.0):
    """1 - |(p - centre) / radii|^2 on the lattice, float32: positive inside an ellipsoid."""
    grid = numpy.indices(shape, dtype=numpy.float64)
    total = sum(((grid[a] - centre[a]) / radii[a]) ** 2 for a in range(3))
    return (1.0 - total + offset).astype(numpy.float32)


def torus_field(shape, centre, major, minor):
    """minor^2 - (distance from the ring)^2: positive inside a torus around the z axis."""
    x, y, z = (numpy.indices(shape, dtype=numpy.float64)[a] - centre[a] for a in range(3))
    ring = numpy.sqrt(x * x + y * y) - major
    return (minor * minor - ring * ring - z * z).astype(numpy.float32)


# Off-lattice centres, so that no sample equals the level.
VOLUMES = {
    "sphere": lambda: ball_field((40, 40, 40), (19.3, 19.6, 19.1), (12.0, 12.0, 12.0)),
    "small sphere": lambda: ball_field((9, 9, 9), (4.1, 3.9, 4.2), (2.6, 2.6, 2.6)),
    "ellipsoid": lambda: ball_field((30, 44, 60), (14.6, 21.3, 29.2), (9.0, 17.0, 25.0)),
    "flat ellipsoid": lambda: ball_field((50, 50, 20), (24.7, 25.2, 9.6), (20.0, 14.0, 5.5)),
    "torus": lambda: torus_field((64, 64, 32), (31.6, 32.3, 15.7), 18.0, 7.0),
}


def has_ambiguous_face(volume, level):
    """Whether a cell face has its two inside corners on one diagonal, the ambiguous pattern."""
    above = volume > level
    for a in range(3):
        b, c = [axis for axis in range(3) if axis != a]
        def corner(db, dc):
            index = [slice(None)] * 3
            index[b] = slice(db, above.shape[b] - 1 + db)
            index[c] = slice(dc, above.shape[c] - 1 + dc)
            return above[tuple(index)]
        p00, p01, p10, p11 = corner(0, 0), corner(0, 1), corner(1, 0), corner(1, 1)
        if ((p00 == p11) & (p01 == p10) & (p00 != p01)).any():
            return True
    return False


def in_order(verts):
    """The vertices sorted by position, and the permutation that sorts them."""
    order = numpy.lexsort(verts.T[::-1])
    return verts[order], order


def oriented_faces(verts, faces):
    """The faces as a set of position triples, each started at its smallest vertex so that the
    set keeps the winding."""
    sorted_verts, order = in_order(verts)
    rank = numpy.empty_like(order)
    rank[order] = numpy.arange(len(order))
    f = rank[faces]
    first = numpy.argmin(f, axis=1)
    rows = numpy.arange(len(f))
    f = numpy.stack([f[rows, (first + k) % 3] for k in range(3)], axis=1)
    return {tuple(row) for row in f}


def area(verts, faces):
    return measure.mesh_surface_area(verts, faces)


def reference_outputs(volume, positions, spacing):
    """The verts, normals and values the module promises for vertices at `positions` (float32
    lattice coordinates), formed independently in float64: the volume's differences as
    numpy.gradient takes them (central inside, one-sided on the sides), per unit of spacing, at
    both ends of each vertex's edge, interpolated along it, negated and made unit; and the larger
    of the two end values."""
    f = numpy.asarray(volume, numpy.float64)
    whole = numpy.floor(positions)
    part = positions - whole
    near = whole.astype(numpy.int64)
    off = part != 0
    axis = numpy.where(off[:, 2], 2, numpy.where(off[:, 1], 1, numpy.where(off[:, 0], 0, -1)))
    far = near.copy()
    along = axis >= 0
    far[along, axis[along]] += 1
    t = part.max(axis=1).astype(numpy.float64)[:, None]
    per_step = 1.0 / numpy.asarray(spacing, numpy.float64)

    def gradient(q):
        g = numpy.empty(q.shape)
        for a in range(3):
            up, down = q.copy(), q.copy()
            up[:, a] = numpy.minimum(q[:, a] + 1, f.shape[a] - 1)
            down[:, a] = numpy.maximum(q[:, a] - 1, 0)
            difference = f[tuple(up.T)] - f[tuple(down.T)]
            central = (q[:, a] > 0) & (q[:, a] < f.shape[a] - 1)
            g[:, a] = numpy.where(central, difference * (0.5 * per_step[a]), difference * per_step[a])
        return g

    g = -((1.0 - t) * gradient(near) + t * gradient(far))
    length = (g[:, 0] * g[:, 0] + g[:, 1] * g[:, 1]) + g[:, 2] * g[:, 2]
    with numpy.errstate(divide="ignore"):
        scale = numpy.where(length > 0.0, 1.0 / numpy.sqrt(length), 0.0)
    v0, v1 = f[tuple(near.T)], f[tuple(far.T)]
    verts = positions.astype(numpy.float64) * numpy.asarray(spacing, numpy.float64)
    return (verts.astype(numpy.float32), (g * scale[:, None]).astype(numpy.float32),
            numpy.where(v0 < v1, v1, v0).astype(numpy.float32))


class AgainstScikitImageTest(unittest.TestCase):
    def assert_same_surface(self, ours, theirs):
        verts, faces = ours[0], ours[1]
        self.assertEqual(verts.dtype, numpy.float32)
        self.assertEqual(faces.dtype, numpy.int32)
        self.assertEqual(verts.shape, theirs[0].shape)
        self.assertEqual(faces.shape, theirs[1].shape)
        numpy.testing.assert_allclose(in_order(verts)[0], in_order(theirs[0])[0], rtol=0, atol=1e-5)
        self.assertEqual(oriented_faces(verts, faces), oriented_faces(theirs[0], theirs[1]))

    def test_same_vertices_and_triangles_as_lorensen(self):
        for name, make in VOLUMES.items():
            volume = make()
            self.assertFalse(has_ambiguous_face(volume, 0.0), name)
            for spacing in [(1.0, 1.0, 1.0), (0.5, 1.25, 2.0), numpy.array([2.0, 1.0, 0.75])]:
                for direction in ["descent", "ascent"]:
                    with self.subTest(name, spacing=tuple(spacing), gradient_direction=direction):
                        self.assert_same_surface(
                            vexl.marching_cubes(volume, 0.0, spacing=spacing, gradient_direction=direction),
                            measure.marching_cubes(volume, 0.0, spacing=spacing, gradient_direction=direction,
                                                   method="lorensen"))

    def test_level_defaults_to_the_middle_of_the_range(self):
        volume = VOLUMES["ellipsoid"]()
        ours = vexl.marching_cubes(volume)
        self.assert_same_surface(ours, measure.marching_cubes(volume, method="lorensen"))
        middle = 0.5 * (float(volume.min()) + float(volume.max()))
        numpy.testing.assert_array_equal(ours[0], vexl.marching_cubes(volume, middle)[0])

    def test_ellipsoid_areas_within_scikit_images_tolerances(self):
        # scikit-image's own bounds for its ellipsoid: below the exact area and within 1% of it
        # isotropic, 1.5% anisotropic; and no farther from it than scikit-image's.
        exact = draw.ellipsoid_stats(6, 10, 16)[1]
        for spacing, tolerance in [((1.0, 1.0, 1.0), 0.01), ((0.5, 0.5, 0.5), 0.01),
                                   (numpy.array([1.0, 10 / 6, 16 / 6]), 0.015)]:
            with self.subTest(spacing=tuple(spacing)):
                volume = draw.ellipsoid(6, 10, 16, spacing=spacing, levelset=True)
                ours = area(*vexl.marching_cubes(volume, 0.0, spacing=spacing)[:2])
                theirs = area(*measure.marching_cubes(volume, 0.0, spacing=spacing, method="lorensen")[:2])
                self.assertLess(ours, exact)
                self.assertGreater(ours, exact * (1 - tolerance))
                self.assertLessEqual(exact - ours, (exact - theirs) * (1 + 1e-6) + 1e-6 * exact)

    def test_masks_keep_the_cells_scikit_image_keeps(self):
        volume = VOLUMES["sphere"]()
        half = numpy.zeros(volume.shape, bool)
        half[:20] = True
        blocks = numpy.kron(numpy.random.default_rng(7).random((5, 5, 5)) < 0.5, numpy.ones((8, 8, 8), bool))
        for name, mask in [("half", half), ("blocks", blocks), ("all", numpy.ones(volume.shape, bool)),
                           ("as integers", half.astype(numpy.uint8))]:
            with self.subTest(name):
                self.assert_same_surface(vexl.marching_cubes(volume, 0.0, mask=mask),
                                         measure.marching_cubes(volume, 0.0, mask=mask.astype(bool),
                                                                method="lorensen"))

    def test_degenerate_triangles_and_shared_corner_vertices(self):
        # Integer samples: the level 0 meets lattice points, where several edges' vertices meet.
        grid = numpy.indices((14, 14, 14))
        volume = (25 - ((grid - 6) ** 2).sum(0)).astype(numpy.float32)
        for allow in [True, False]:
            with self.subTest(allow_degenerate=allow):
                verts, faces, _, _ = vexl.marching_cubes(volume, 0.0, allow_degenerate=allow)
                theirs = measure.marching_cubes(volume, 0.0, allow_degenerate=allow, method="lorensen")
                self.assertEqual(verts.shape, theirs[0].shape)
                self.assertEqual(faces.shape, theirs[1].shape)
                numpy.testing.assert_allclose(in_order(verts)[0], in_order(theirs[0])[0], atol=1e-5)
                corners = verts[faces]
                zero = numpy.linalg.norm(numpy.cross(corners[:, 1] - corners[:, 0],
                                                     corners[:, 2] - corners[:, 0]), axis=1) == 0
                self.assertEqual(bool(zero.any()), allow)
                if not allow:
                    self.assertEqual(len(numpy.unique(verts, axis=0)), len(verts))
                    self.assertEqual(len(numpy.unique(faces)), len(verts))

    def test_bad_input_raises_what_scikit_image_raises(self):
        volume = VOLUMES["small sphere"]()
        cases = [
            ("2-D", numpy.zeros((4, 4), numpy.float32), {}),
            ("4-D", numpy.zeros((3, 3, 3, 3), numpy.float32), {}),
            ("1 on an axis", numpy.zeros((1, 4, 4), numpy.float32), {}),
            ("level above", volume, {"level": 100.0}),
            ("level below", volume, {"level": -100.0}),
            ("2x2x1", numpy.zeros((2, 2, 1)), {"level": 0.0}),
            ("two spacings", volume, {"spacing": (1.0, 1.0)}),
            ("two spacings of ones", numpy.ones((3, 3, 3)), {"level": 1.0, "spacing": (1, 2)}),
            ("four spacings", volume, {"spacing": (1.0, 1.0, 1.0, 1.0)}),
            ("mask shape", volume, {"mask": numpy.ones((3, 3, 3), bool)}),
            ("empty mask", volume, {"mask": numpy.array([])}),
            ("gradient direction", volume, {"gradient_direction": "up"}),
            ("no surface at the maximum", volume, {"level": float(volume.max())}),
            ("constant", numpy.ones((4, 4, 4), numpy.float32), {}),
        ]
        for name, array, arguments in cases:
            with self.subTest(name):
                with self.assertRaises(Exception) as theirs:
                    measure.marching_cubes(array, method="lorensen", **arguments)
                with self.assertRaises(type(theirs.exception)) as ours:
                    vexl.marching_cubes(array, **arguments)
                self.assertIn(type(ours.exception), (ValueError, RuntimeError))
                self.assertEqual(str(ours.exception), str(theirs.exception))
        with self.assertRaises(ValueError):
            vexl.marching_cubes(volume, 0.0, threads=-1)
        with self.assertRaises(TypeError):
            vexl.marching_cubes(volume, 0.0, (1.0, 1.0, 1.0))  # spacing is keyword-only


class ModuleTest(unittest.TestCase):
    def test_every_layout_and_thread_count_gives_the_same_arrays(self):
        volume = VOLUMES["torus"]()
        expected = vexl.marching_cubes(volume, 0.0)
        wide = numpy.zeros((64, 70, 40), numpy.float64)
        wide[:, 3:67, 4:36] = volume
        layouts = {
            "float64": volume.astype(numpy.float64),
            "Fortran order": numpy.asfortranarray(volume),
            "reversed strides": volume[::-1, ::-1, ::-1].copy()[::-1, ::-1, ::-1],
            "a float64 window of a larger array": wide[:, 3:67, 4:36],
            "every other point of a larger array": numpy.repeat(volume, 2, axis=2)[:, :, ::2],
            "big-endian": volume.astype(">f4"),
            "transposed twice": volume.T.copy().T,
        }
        runs = {name: vexl.marching_cubes(array, 0.0) for name, array in layouts.items()}
        runs.update({f"threads={n}": vexl.marching_cubes(volume, 0.0, threads=n) for n in (1, 2, 7, 64)})
        for name, result in runs.items():
            with self.subTest(name):
                for got, want in zip(result, expected):
                    numpy.testing.assert_array_equal(got, want)

    def test_threads_write_the_one_thread_arrays_with_any_spacing_and_winding(self):
        # Large enough for the threads to run, which write the outputs range by range as the
        # mesh is made; whole and plane by plane.
        volume = torus_field((120, 100, 90), (60.2, 49.7, 45.1), 35.0, 12.0).astype(numpy.float32)
        for arguments in [{}, {"spacing": (0.5, 1.25, 2.0), "gradient_direction": "ascent"}]:
            for array in (volume, volume.astype(numpy.float64)):
                one = vexl.marching_cubes(array, 0.0, threads=1, **arguments)
                for threads in (3, 15):
                    with self.subTest(dtype=array.dtype.name, threads=threads, arguments=sorted(arguments)):
                        for got, want in zip(vexl.marching_cubes(array, 0.0, threads=threads, **arguments), one):
                            numpy.testing.assert_array_equal(got, want)

    def test_normals_and_values_are_the_gradient_formula_bit_for_bit(self):
        # Surfaces that reach the volume's sides and corners, vertices on lattice points, every
        # layout the module reads in its own way; the vertices come from a call with unit
        # spacing, which makes the same ones in the same order.
        rng = numpy.random.default_rng(11)
        noise = rng.standard_normal((9, 10, 11)).astype(numpy.float32)
        volumes = {
            "ball over the sides": ball_field((12, 13, 11), (5.3, 6.1, 4.8), (7.0, 8.0, 6.5)),
            "noise": noise,
            "integers": rng.integers(-1, 2, (8, 9, 7)).astype(numpy.float32),
            "2x2x2": rng.standard_normal((2, 2, 2)).astype(numpy.float32),
            "2 on an axis": rng.standard_normal((7, 2, 6)).astype(numpy.float32),
            "torus": VOLUMES["torus"](),
        }
        layouts = {
            "C": lambda v: v,
            "float64": lambda v: v.astype(numpy.float64) * 1.25,
            "Fortran order": numpy.asfortranarray,
            "every other point": lambda v: numpy.repeat(v, 2, axis=1)[:, ::2, :],
        }
        calls = [{}, {"spacing": (0.5, 1.25, 2.0), "gradient_direction": "ascent"},
                 {"allow_degenerate": False, "spacing": (3.0, 0.7, 1.1)},
                 {"mask": rng.random(noise.shape) < 0.6}]
        for (name, volume), (layout, arrange), arguments in itertools.product(volumes.items(), layouts.items(),
                                                                             calls):
            if "mask" in arguments and volume.shape != noise.shape:
                continue
            with self.subTest(name, layout=layout, arguments=sorted(arguments)):
                array = arrange(volume)
                spacing = arguments.get("spacing", (1.0, 1.0, 1.0))
                positions = vexl.marching_cubes(array, 0.0, **{**arguments, "spacing": (1.0, 1.0, 1.0)})[0]
                verts, _, normals, values = vexl.marching_cubes(array, 0.0, **arguments)
                for got, want in zip((verts, normals, values), reference_outputs(array, positions, spacing)):
                    self.assertEqual(got.dtype, numpy.float32)
                    self.assertTrue(numpy.array_equal(got.view(numpy.uint32), want.view(numpy.uint32)))

    def test_calls_from_several_python_threads_at_once(self):
        # One call has the module's threads, the others make their own for the call.
        volume = VOLUMES["torus"]()
        expected = vexl.marching_cubes(volume, 0.0, threads=1)
        results = []

        def work():
            results.extend(vexl.marching_cubes(volume, 0.0, threads=3) for _ in range(5))

        workers = [threading.Thread(target=work) for _ in range(4)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        self.assertEqual(len(results), 20)
        for result in results:
            for got, want in zip(result, expected):
                numpy.testing.assert_array_equal(got, want)

    def test_normals_are_the_unit_gradient_toward_lower_values(self):
        # A sphere of radius 10 in space, sampled with a different step on each axis: the
        # normals are the outward radii in space, not in index space.
        spacing = (0.5, 1.0, 1.5)
        centre = (10.3, 11.1, 9.7)
        shape = tuple(int(24 / s) for s in spacing)
        grid = numpy.indices(shape, dtype=numpy.float64)
        volume = 100.0 - sum((grid[a] * spacing[a] - centre[a]) ** 2 for a in range(3))
        for direction in ["descent", "ascent"]:
            verts, faces, normals, values = vexl.marching_cubes(volume, 0.0, spacing=spacing,
                                                                 gradient_direction=direction)
            radial = verts - centre
            radial /= numpy.linalg.norm(radial, axis=1)[:, None]
            numpy.testing.assert_allclose(numpy.linalg.norm(normals, axis=1), 1.0, atol=1e-6)
            self.assertGreater(numpy.einsum("ij,ij->i", normals, radial).min(), numpy.cos(numpy.radians(2.0)))
            # The winding alone follows gradient_direction: "descent" faces point inward.
            corners = verts[faces]
            facing = numpy.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0])
            outward = numpy.einsum("ij,ij->i", facing, corners.mean(axis=1) - centre) > 0
            self.assertTrue((outward == (direction == "ascent")).all(), direction)
            self.assertTrue(((values > 0.0) & (values <= volume.max())).all())

    def test_no_copy_of_the_volume(self):
        # A volume of 256 MiB with a small surface: the peak memory grows by the outputs and the
        # plane buffers, far less than a copy, for the array read in place and for those read
        # plane by plane alike.
        script = textwrap.dedent("""
            import sys, numpy, vexl
            def peak():
                for line in open("/proc/self/status"):
                    if line.startswith("VmHWM:"):
                        return int(line.split()[1]) * 1024
            volume = numpy.full((256, 512, 512), -1.0, numpy.float32)
            volume[100:110, 100:110, 100:110] = 1.0
            if sys.argv[1] == "fortran":
                volume = numpy.asfortranarray(volume)
            before = peak()
            vexl.marching_cubes(volume, 0.0, threads=4)
            print(peak() - before)
        """)
        for layout in ["C", "fortran"]:
            with self.subTest(layout):
                growth = subprocess.run([sys.executable, "-c", script, layout], check=True, text=True,
                                        stdout=subprocess.PIPE, timeout=120).stdout
                self.assertLess(int(growth), 64 << 20)

    def test_the_gil_is_released_while_it_works(self):
        # The main thread counts while a second one extracts: with the GIL held, it would count
        # for a switch interval at most.
        volume = ball_field((300, 300, 300), (149.3, 150.6, 148.9), (120.0, 110.0, 100.0))
        count = [0]
        done = threading.Event()
        during = {}

        def work():
            start, before = time.perf_counter(), count[0]
            vexl.marching_cubes(volume, 0.0, threads=1)
            during["beats"], during["seconds"] = count[0] - before, time.perf_counter() - start
            done.set()

        interval = sys.getswitchinterval()
        sys.setswitchinterval(1e-4)
        try:
            start = time.perf_counter()
            while time.perf_counter() - start < 0.05:
                count[0] += 1
            rate = count[0] / (time.perf_counter() - start)
            worker = threading.Thread(target=work)
            worker.start()
            while not done.is_set():
                count[0] += 1
            worker.join()
        finally:
            sys.setswitchinterval(interval)
        self.assertGreater(during["beats"], 0.25 * rate * during["seconds"])

    def run_script(self, script):
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], text=True, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout)

    def test_threads_0_are_the_cpus_allowed_kept_from_call_to_call(self):
        # Allowed one CPU, a call starts no thread; allowed two, threads=0 is the caller's thread
        # and one more, which stays for the next call instead of a new one starting.
        self.run_script("""
            import os, numpy, vexl
            def threads():
                return set(os.listdir("/proc/self/task"))
            cpus = sorted(os.sched_getaffinity(0))
            volume = numpy.indices((64, 64, 64)).sum(0).astype(numpy.float32)
            alone = threads()
            os.sched_setaffinity(0, cpus[:1])
            assert vexl.cpus_allowed() == 1
            vexl.marching_cubes(volume)
            assert threads() == alone, (alone, threads())
            if len(cpus) > 1:
                os.sched_setaffinity(0, cpus[:2])
                assert vexl.cpus_allowed() == 2
                vexl.marching_cubes(volume)
                kept = threads()
                assert len(kept - alone) == 1 and alone < kept, (alone, kept)
                vexl.marching_cubes(volume, threads=0)
                vexl.marching_cubes(volume, threads=2)
                assert threads() == kept, (kept, threads())
        """)

    def test_a_forked_child_makes_threads_of_its_own(self):
        # The child of fork() has none of its parent's threads: a call in it that used the
        # parent's would wait for them for ever.
        self.run_script("""
            import os, sys, time, numpy, vexl
            volume = numpy.indices((64, 64, 64)).sum(0).astype(numpy.float32)
            expected = vexl.marching_cubes(volume, 90.5, threads=2)[1]
            child = os.fork()
            if child == 0:
                same = (vexl.marching_cubes(volume, 90.5, threads=2)[1] == expected).all()
                os._exit(0 if same else 3)
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                done, status = os.waitpid(child, os.WNOHANG)
                if done:
                    sys.exit(os.waitstatus_to_exitcode(status))
                time.sleep(0.01)
            os.kill(child, 9)
            os.waitpid(child, 0)
            sys.exit("the child's call did not return")
        """)

    def test_the_readme_example(self):
        example = os.path.join(SOURCE_DIR, "examples", "sphere.py")
        with open(os.path.join(SOURCE_DIR, "README.md")) as readme, open(example) as source:
            self.assertTrue(f"\n{source.read()}```\n" in readme.read(), "README's copy of examples/sphere.py")
        printed = subprocess.run([sys.executable, example], check=True, text=True, stdout=subprocess.PIPE,
                                 timeout=60).stdout
        self.assertRegex(printed, r"^\d+ vertices, \d+ triangles, area 8\.04\d \(exact 8\.042\)\n$")


if __name__ == "__main__":
    unittest.main()
