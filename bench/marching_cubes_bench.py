#!/usr/bin/env python3
"""vexl.marching_cubes() against its peers in Python on the same float32 volumes, 64^3 to 512^3:
scikit-image's measure.marching_cubes (both its methods) and VTK's vtkFlyingEdges3D where
python3-vtk9 is installed, taken in turn. Prints the best of a few runs of each and the ratios.

    python3 bench/marching_cubes_bench.py BUILD_DIR [SIZE ...]

BUILD_DIR is the project's build folder, whose python/ holds the module. Runs on Debian's
/usr/bin/python3, whose numpy, scikit-image and VTK these are.
"""

import os
import sys
import time

DEBIAN = "/usr/bin/python3"
if os.path.exists(DEBIAN) and os.path.realpath(sys.executable) != os.path.realpath(DEBIAN):
    os.execv(DEBIAN, [DEBIAN] + sys.argv)

try:
    import numpy
    from skimage import measure
except ImportError as missing:
    raise SystemExit(f"marching_cubes_bench: {missing.name} is missing: install the Debian packages "
                     "python3-numpy and python3-skimage")

if len(sys.argv) < 2 or not os.path.isdir(os.path.join(sys.argv[1], "python")):
    raise SystemExit(__doc__)
sys.path.insert(0, os.path.join(sys.argv[1], "python"))
try:
    import vexl
except ImportError:
    raise SystemExit(f"marching_cubes_bench: no vexl module in {sys.argv[1]}/python: build the target "
                     "vexl_python")

try:
    from vtkmodules.util.numpy_support import numpy_to_vtk
    from vtkmodules.vtkCommonCore import vtkSMPTools
    from vtkmodules.vtkCommonDataModel import vtkImageData
    from vtkmodules.vtkFiltersCore import vtkFlyingEdges3D
except ImportError:
    vtkFlyingEdges3D = None

SETTLE = 0.02  # seconds between runs, untimed

SIZES = [int(s) for s in sys.argv[2:]] or [64, 128, 256, 384, 512]


def volume(n):
    """A torus around a sphere, the shapes of the tests, on n^3 points: positive inside."""
    axis = numpy.linspace(-1.0, 1.0, n, dtype=numpy.float32)
    x, y, z = axis[:, None, None], axis[None, :, None], axis[None, None, :]
    sphere = 0.35 ** 2 - (x * x + y * y + z * z)
    ring = numpy.sqrt(x * x + y * y) - 0.7
    torus = 0.18 ** 2 - (ring * ring + (z - 0.05) ** 2)
    return numpy.maximum(sphere, torus).astype(numpy.float32)


def race(runs, budget):
    """The shortest time of each of `runs`, run in turn up to seven times (fewer where a round
    takes most of `budget` seconds), so that a change in the machine's load, which it shares,
    falls on all of them alike; and the result of each one's last run. A pause follows each run:
    VTK's TBB threads spin a while after its call and would slow the run after it."""
    times = [float("inf")] * len(runs)
    results = [None] * len(runs)
    spent = 0.0
    for rounds in range(1, 8):
        for i, run in enumerate(runs):
            start = time.perf_counter()
            results[i] = run()
            took = time.perf_counter() - start
            times[i] = min(times[i], took)
            spent += took
            time.sleep(SETTLE)
        if spent + spent / rounds > budget:
            break
    return times, results


def flying_edges(vol):
    image = vtkImageData()
    image.SetDimensions(*vol.shape[::-1])  # VTK's x runs fastest: the array's last axis
    image.GetPointData().SetScalars(numpy_to_vtk(vol.ravel(), deep=False))
    edges = vtkFlyingEdges3D()
    edges.SetInputData(image)
    edges.SetValue(0, 0.0)
    edges.ComputeNormalsOn()
    edges.ComputeScalarsOff()

    def run():
        edges.Modified()
        edges.Update()
        return edges.GetOutput().GetNumberOfPolys()
    return run


def main():
    cpus = vexl.cpus_allowed()
    peers = ["skimage lorensen", "skimage lewiner"] + (["VTK flying edges"] if vtkFlyingEdges3D else [])
    print(f"vexl {vexl.__version__}, {cpus} CPUs allowed; numpy {numpy.__version__}; "
          + (f"VTK flying edges on {vtkSMPTools().GetBackend()}" if vtkFlyingEdges3D else "no VTK"))
    print("times in ms, best of up to 7 runs taken in turn; ratios are the peer's time over vexl's; "
          "load average %.1f %.1f %.1f" % os.getloadavg())
    header = f"{'size':>5} {'triangles':>10} {'vexl 1':>8} {'vexl all':>8}" + "".join(f" {p:>16}" for p in peers)
    print(header + "   " + "  ".join(f"{p} / 1, / all" for p in peers))
    for n in SIZES:
        vol = volume(n)
        runs = [lambda: vexl.marching_cubes(vol, 0.0, threads=1), lambda: vexl.marching_cubes(vol, 0.0),
                lambda: measure.marching_cubes(vol, 0.0, method="lorensen"),
                lambda: measure.marching_cubes(vol, 0.0, method="lewiner")]
        if vtkFlyingEdges3D:
            runs.append(flying_edges(vol))
        (one, every, *times), results = race(runs, 15.0)
        faces = results[0][1]
        line = f"{n:>5} {len(faces):>10} {one * 1e3:>8.1f} {every * 1e3:>8.1f}"
        line += "".join(f" {t * 1e3:>16.1f}" for t in times)
        line += "   " + "  ".join(f"{t / one:>6.1f}x {t / every:>6.1f}x" for t in times)
        if vtkFlyingEdges3D and results[-1] != len(faces):
            line += f"   (VTK: {results[-1]} triangles)"
        print(line, flush=True)
    print("load average %.1f %.1f %.1f at the end" % os.getloadavg())


main()
