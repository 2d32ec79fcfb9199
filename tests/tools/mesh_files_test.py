"""riv-mesh's files read back by the tests' own readers (tests/support/readers.py), and checked
with numpy for what other programs rely on: the counts riv-mesh reports, indices in
range, unit normals, and for --closed a watertight mesh whose every edge two triangles use in
opposite directions, enclosing a positive volume. The demo's own grid gives today's files byte
for byte, and the thread count changes no byte."""

import hashlib
import os
import subprocess
import sys
import unittest

try:
    import numpy
except ImportError:
    # A python3 of its own earlier on PATH may lack Debian's python3-numpy.
    if os.path.exists("/usr/bin/python3") and os.path.realpath(sys.executable) != "/usr/bin/python3":
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.orig_argv[1:])
    raise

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


def counts(report):
    """vertices, triangles, boundary edges of riv-mesh's summary line."""
    fields = report.split(": ", 1)[1].replace(",", "").split()
    return int(fields[1]), int(fields[3]), int(fields[6])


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
            self.assertAlmostEqual(volume, float(report.rsplit("signed volume ", 1)[1]), places=4)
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
