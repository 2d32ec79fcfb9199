"""riv-mesh's files read back by the tests' own readers (tests/support/readers.py) and by
numpy, and checked for what other programs rely on: the counts riv-mesh reports, indices in
range, unit normals, and for --closed a watertight mesh whose every edge two triangles use in
opposite directions, enclosing a positive volume, with no two vertices at one place and no
triangle without area. STL files are read by numpy and by admesh, a slicer's mesh checker. The
demo's own grid gives today's files byte for byte, and the thread count changes no byte."""

import hashlib
import os
import re
import shutil
import subprocess
import unittest

import numpy

from harness import make_workdir
import readers

MESH = os.environ.get("RIV_MESH", "")

# riv-mesh's files of the demo's own grid as they were before it took the polygonizer's
# indexed mesh: (arguments, SHA-256 of the file).
TODAYS_FILES = [
    (["--time", "6.5", "m.ply"], "47de7e298210b48ea1ae39f9f6a7d08df7ab1940be7c191e5c468b4428719072"),
    (["--time", "6.5", "--rise", "0.37", "m.obj"],
     "8a05d01eba06e5bfb28d98f4f1699d59ebcae43c9f8d46c783ed5545d9d82482"),
]


def read_ply(path):
    """(vertices as an n x 6 array of x y z nx ny nz, faces as an n x 3 array) of a binary PLY
    of triangles."""
    _, vertices, faces = readers.read_ply(path)
    assert all(len(face) == 3 for face in faces), path
    return (numpy.array(vertices, numpy.float32).reshape(-1, 6),
            numpy.array(faces, numpy.int64).reshape(-1, 3))


def read_obj(path):
    positions, normals, faces = readers.read_obj(path)
    return (numpy.array(positions, numpy.float32), numpy.array(normals, numpy.float32),
            numpy.array(faces, numpy.int64))


def read_stl(path):
    """(header, facet normals, corners as an n x 3 x 3 array) of a binary STL, read with numpy
    alone."""
    with open(path, "rb") as f:
        data = f.read()
    count = int.from_bytes(data[80:84], "little")
    assert len(data) == 84 + 50 * count, path
    facets = numpy.frombuffer(data, numpy.dtype([("normal", "<f4", 3), ("corners", "<f4", (3, 3)),
                                                 ("attributes", "<u2")]), count, 84)
    assert (facets["attributes"] == 0).all(), path
    return data[:80], facets["normal"], facets["corners"]


def welded(corners):
    """An STL's corners as a reader welds them: (positions, faces), one vertex per position."""
    positions, faces = numpy.unique(corners.reshape(-1, 3), axis=0, return_inverse=True)
    return positions.astype(numpy.float64), faces.reshape(-1, 3)


def solid_faults(test, positions, faces):
    """Asserts what a printer's slicer asks of a solid: every edge used once each way (watertight,
    wound alike), no two vertices at one place, no triangle without area, a positive volume,
    which it returns."""
    vertex_count = len(positions)
    directed = numpy.concatenate([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]])
    key = directed[:, 0] * vertex_count + directed[:, 1]
    _, uses = numpy.unique(key, return_counts=True)
    test.assertTrue((uses == 1).all(), "an edge used twice in one direction")
    test.assertTrue(numpy.isin(directed[:, 1] * vertex_count + directed[:, 0], key).all(),
                    "an edge without its reverse")
    test.assertEqual(len(numpy.unique(positions, axis=0)), vertex_count, "two vertices at one place")
    a, b, c = (positions[faces[:, i]] for i in range(3))
    cross = numpy.cross(b - a, c - a)
    test.assertEqual(numpy.count_nonzero(~cross.any(axis=1)), 0, "triangles without area")
    volume = numpy.einsum("ij,ij->i", a, numpy.cross(b, c)).sum() / 6.0
    test.assertGreater(volume, 0.0)
    return volume


def shells(faces, vertex_count):
    """The shell of every vertex, numbered in the order of their lowest vertices, and the count:
    vertices the sides of triangles join, by repeated relabelling to the lowest neighbour."""
    label = numpy.arange(vertex_count)
    edges = numpy.concatenate([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]])
    while True:
        lowest = numpy.minimum(label[edges[:, 0]], label[edges[:, 1]])
        changed = label.copy()
        numpy.minimum.at(changed, edges[:, 0], lowest)
        numpy.minimum.at(changed, edges[:, 1], lowest)
        changed = changed[changed]
        if (changed == label).all():
            break
        label = changed
    roots, number = numpy.unique(label, return_inverse=True)
    return number, len(roots)


def counts(report):
    """vertices, triangles, boundary edges of riv-mesh's summary line."""
    fields = report.split(": ", 1)[1].replace(",", "").split()
    return int(fields[1]), int(fields[3]), int(fields[6])


def reported_volume(report):
    return float(re.search(r"signed volume ([^,]+)", report).group(1))


def reported_shells(report):
    return int(re.search(r", shells (\d+)", report).group(1))


class MeshFilesTest(unittest.TestCase):
    def setUp(self):
        self.cwd = make_workdir(test=self)

    def mesh(self, *args):
        done = subprocess.run([MESH] + list(args), cwd=self.cwd, capture_output=True, text=True,
                              timeout=300)
        self.assertEqual((done.returncode, done.stderr), (0, ""), args)
        return done.stdout.splitlines()

    def path(self, name):
        return os.path.join(self.cwd, name)

    def digest(self, name):
        with open(self.path(name), "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()

    def check_mesh(self, name, report, closed):
        vertices, faces = read_ply(self.path(name))
        vertex_count, triangle_count, boundary = counts(report)
        self.assertEqual((len(vertices), len(faces)), (vertex_count, triangle_count))
        self.assertTrue(((faces >= 0) & (faces < vertex_count)).all())
        self.assertEqual(len(numpy.unique(faces)), vertex_count, "every vertex used")
        position = vertices[:, :3].astype(numpy.float64)
        normal = vertices[:, 3:].astype(numpy.float64)
        self.assertTrue((numpy.abs(position) <= 1.0).all())
        self.assertLess(numpy.abs(numpy.linalg.norm(normal, axis=1) - 1.0).max(), 1e-5)
        # Directed edges: in a watertight, consistently wound mesh each appears once and its
        # reverse once; an open mesh has as many edges without a partner as riv-mesh reports.
        directed = numpy.concatenate([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]])
        key = directed[:, 0] * vertex_count + directed[:, 1]
        reverse = directed[:, 1] * vertex_count + directed[:, 0]
        unique, uses = numpy.unique(key, return_counts=True)
        partnered = numpy.isin(reverse, key)
        if closed:
            self.assertEqual(boundary, 0)
            self.assertTrue((uses == 1).all(), "an edge used twice in one direction")
            self.assertTrue(partnered.all(), "an edge without its reverse")
            a, b, c = (position[faces[:, i]] for i in range(3))
            volume = numpy.einsum("ij,ij->i", a, numpy.cross(b, c)).sum() / 6.0
            self.assertGreater(volume, 0.0)
            self.assertAlmostEqual(volume, reported_volume(report), places=4)
        else:
            self.assertGreater(numpy.count_nonzero(~partnered), 0)
        return vertices, faces

    def test_the_demos_grid_gives_todays_files(self):
        for args, digest in TODAYS_FILES:
            with self.subTest(args=args):
                self.mesh(*args)
                self.assertEqual(self.digest(args[-1]), digest)
                self.mesh("--threads", "1", *args)
                self.assertEqual(self.digest(args[-1]), digest)

    def test_meshes_read_back_with_their_counts_and_unit_normals(self):
        for extra, closed in [([], False), (["--closed"], True), (["--resolution", "64"], False),
                              (["--resolution", "61", "--closed"], True)]:
            for time, rise in [("0", "0"), ("6.5", "0.75"), ("37.7", "1")]:
                with self.subTest(extra=extra, time=time):
                    report = self.mesh("--time", time, "--rise", rise, *extra, "m.ply")
                    self.check_mesh("m.ply", report[0], closed)

    def test_obj_holds_the_plys_mesh(self):
        self.mesh("--time", "6.5", "--resolution", "40", "--closed", "m.ply")
        self.mesh("--time", "6.5", "--resolution", "40", "--closed", "m.obj")
        vertices, faces = read_ply(self.path("m.ply"))
        positions, normals, obj_faces = read_obj(self.path("m.obj"))
        self.assertTrue((positions == vertices[:, :3]).all())
        self.assertTrue((normals == vertices[:, 3:]).all())
        self.assertTrue((obj_faces == faces).all())

    def test_closed_meshes_are_welded_solids(self):
        # Where the caps meet along the box's edges, each lattice point is one vertex, and no
        # triangle is left there without area; the floor slab reaches four of those edges.
        for extra in [[], ["--resolution", "61"], ["--resolution", "96", "--scale", "150"],
                      ["--resolution", "50", "--up", "z"]]:
            for time in ("0", "6.5", "20", "37.7"):
                with self.subTest(extra=extra, time=time):
                    report = self.mesh("--time", time, "--closed", *extra, "m.ply")[0]
                    vertices, faces = read_ply(self.path("m.ply"))
                    volume = solid_faults(self, vertices[:, :3].astype(numpy.float64), faces)
                    self.assertLess(abs(volume / reported_volume(report) - 1.0), 1e-5)

    def test_stl_holds_the_plys_mesh_placed_for_printing(self):
        # The box 120 mm wide, y up turned to z: (x, y, z) -> 60 (x, -z, y), rounded once.
        self.mesh("--time", "6.5", "--resolution", "40", "--closed", "m.ply")
        vertices, faces = read_ply(self.path("m.ply"))
        self.mesh("--time", "6.5", "--resolution", "40", "--closed", "--up", "y", "y.ply")
        self.assertEqual(self.digest("y.ply"), self.digest("m.ply"), "y up is as the demo has it")
        report = self.mesh("--time", "6.5", "--resolution", "40", "--closed", "--scale", "120",
                           "--up", "z", "m.stl")[0]
        self.assertIn(", closed, the box 120 mm, z up: vertices ", report)
        header, normals, corners = read_stl(self.path("m.stl"))
        self.assertEqual(header.rstrip(b" "), b"riv metaball surface, millimetres, the box 120 mm, z up")
        x, y, z = (vertices[:, i] for i in range(3))
        placed = numpy.stack([x * numpy.float32(60), -(z * numpy.float32(60)), y * numpy.float32(60)], 1)
        self.assertTrue((corners == placed[faces]).all())
        self.assertEqual(len(corners), counts(report)[1])
        # Each facet's normal is the unit normal of its plane, pointing out.
        corners = corners.astype(numpy.float64)
        cross = numpy.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0])
        self.assertLess(numpy.abs(numpy.linalg.norm(normals, axis=1) - 1.0).max(), 1e-6)
        self.assertGreater(numpy.einsum("ij,ij->i", normals, cross).min(), 0.0)
        positions, welded_faces = welded(corners)
        self.assertEqual(len(positions), counts(report)[0])
        volume = solid_faults(self, positions, welded_faces)
        self.assertLess(abs(volume / reported_volume(report) - 1.0), 1e-5)
        # The PLY and OBJ headers say so too.
        for name in ("m.ply", "m.obj"):
            self.mesh("--time", "6.5", "--resolution", "40", "--scale", "120", "--up", "z", name)
            with open(self.path(name), "rb") as f:
                self.assertIn(b" riv metaball surface, millimetres, the box 120 mm, z up", f.read(200))

    def test_admesh_reads_a_solid(self):
        admesh = shutil.which("admesh")
        self.assertIsNotNone(admesh, "admesh is needed to check riv-mesh's STL files")
        for time, resolution in [("6.5", "64"), ("20", "100")]:
            with self.subTest(time=time):
                report = self.mesh("--time", time, "--resolution", resolution, "--closed",
                                   "--scale", "100", "--up", "z", "--stats", "m.stl")[0]
                done = subprocess.run([admesh, self.path("m.stl")], capture_output=True, text=True,
                                      timeout=120)
                self.assertEqual(done.returncode, 0, done.stderr)
                found = dict(re.findall(r"^([A-Za-z][A-Za-z0-9 ]*?)\s*:\s*(-?[0-9.]+)", done.stdout,
                                        re.MULTILINE))
                for name in ("Facets with 1 disconnected edge", "Facets with 2 disconnected edges",
                             "Facets with 3 disconnected edges", "Degenerate facets",
                             "Edges fixed", "Facets removed", "Facets added", "Facets reversed",
                             "Backwards edges", "Normals fixed"):
                    self.assertEqual(found.get(name), "0", (name, done.stdout))
                self.assertEqual(int(found["Number of facets"]), counts(report)[1])
                self.assertEqual(int(found["Number of parts"]), reported_shells(report))
                # admesh sums the volume in single precision.
                volume = float(re.search(r"Volume\s*:\s*([0-9.]+)", done.stdout).group(1))
                self.assertLess(abs(volume / reported_volume(report) - 1.0), 1e-4)

    def test_largest_shell_keeps_the_largest(self):
        # At 20 s blobs float free of the slab; each is a shell of its own, open or closed.
        for extra in [["--closed"], []]:
            with self.subTest(extra=extra):
                report = self.mesh("--time", "20", "--resolution", "70", "--stats", *extra, "all.ply")[0]
                vertices, faces = read_ply(self.path("all.ply"))
                shell, count = shells(faces, len(vertices))
                self.assertEqual(reported_shells(report), count)
                self.assertGreater(count, 1)
                position = vertices[:, :3].astype(numpy.float64)
                a, b, c = (position[faces[:, i]] for i in range(3))
                area = numpy.bincount(shell[faces[:, 0]], numpy.linalg.norm(numpy.cross(b - a, c - a), axis=1))
                largest = faces[shell[faces[:, 0]] == numpy.argmax(area)]
                report = self.mesh("--time", "20", "--resolution", "70", "--largest-shell", *extra,
                                   "one.ply")[0]
                self.assertTrue(report.endswith(f", shells {count}, the largest kept"), report)
                kept, kept_faces = read_ply(self.path("one.ply"))
                self.assertEqual(counts(report)[:2], (len(kept), len(kept_faces)))
                # The same triangles, their vertices renumbered in their order.
                used = numpy.unique(largest)
                self.assertTrue((kept == vertices[used]).all())
                self.assertTrue((used[kept_faces] == largest).all())
                if extra:
                    self.assertEqual(shells(kept_faces, len(kept))[1], 1)
                    solid_faults(self, kept[:, :3].astype(numpy.float64), kept_faces)

    def test_placed_open_meshes_end_in_the_sides_of_the_box(self):
        for extra in [["--up", "z"], ["--scale", "80"], ["--scale", "80", "--up", "z"]]:
            with self.subTest(extra=extra):
                report = self.mesh("--time", "6.5", "--resolution", "33", *extra, "m.obj")[0]
                self.assertTrue(report.endswith(" (all in the sides of the sampled box)"), report)

    def test_threads_change_no_byte(self):
        files = {}
        for threads in ("1", "2", "5", "64"):
            self.mesh("--time", "2.5", "--resolution", "57", "--closed", "--threads", threads, "m.ply")
            files[threads] = self.digest("m.ply")
        self.assertEqual(len(set(files.values())), 1, files)

    def test_threads_are_the_cpus_allowed(self):
        # Half the CPUs this test may use, and one: taskset leaves riv-mesh those alone.
        allowed = sorted(os.sched_getaffinity(0))
        for cpus in (allowed[:max(1, len(allowed) // 2)], allowed[:1]):
            with self.subTest(cpus=len(cpus)):
                done = subprocess.run(
                    ["taskset", "-c", ",".join(map(str, cpus)), MESH, "--time", "1", "--rise", "1",
                     "--resolution", "30", "--stats", "m.ply"],
                    cwd=self.cwd, capture_output=True, text=True, timeout=300)
                self.assertEqual((done.returncode, done.stderr), (0, ""))
                count = len(cpus)
                self.assertTrue(done.stdout.splitlines()[2].startswith(
                    f"stats: {count} thread{'' if count == 1 else 's'}; "), done.stdout)

    def test_stats_give_the_phases_and_the_peak_memory(self):
        lines = self.mesh("--time", "1", "--rise", "1", "--resolution", "30", "--threads", "2",
                          "--stats", "m.ply")
        self.assertEqual(len(lines), 3)
        self.assertTrue(lines[0].startswith("time 1, rise 1, resolution 30: vertices "), lines[0])
        self.assertRegex(lines[2], r"^stats: 2 threads; sampling and extracting [0-9.]+ s, "
                                   r"normals [0-9.]+ s, writing [0-9.]+ s, boundary [0-9.]+ s; "
                                   r"in all [0-9.]+ s; peak resident set [0-9.]+ MiB$")


if __name__ == "__main__":
    unittest.main()
