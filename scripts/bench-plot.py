#!/usr/bin/env python3
"""Runs the frame benchmark and draws its stage times, literal and fast, as a PNG bar chart.

Usage:
  scripts/bench-plot.py BUILD_DIR [OUTPUT]    run BUILD_DIR's riv_bench on a private Xvfb
  scripts/bench-plot.py --json FILE [OUTPUT]  draw from a saved run (--benchmark_out=FILE
                                              --benchmark_out_format=json)

The run happens in a scratch folder that links the repository's demoscript and sdr/ (the
bench writes riv.ppm where it runs, as the demo does); the console report, with the speed-up
table, is printed as it comes, and the JSON is kept as BUILD_DIR/bench/bench-results.json.
OUTPUT defaults to docs/bench-stages.png. When the run holds the extraction's scale stages,
their time per cell against the grid size (one thread and all cores, beside VTK's flying edges)
goes to the same name with -scale (docs/bench-stages-scale.png). Needs python3-matplotlib and
xvfb.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(root, "tests", "support"))
from xserver import XServer  # noqa: E402


def require_matplotlib():
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        # A python3 of its own earlier on PATH may lack Debian's python3-matplotlib: Debian's
        # python3 is tried once, and only when it is another program; the mark in the
        # environment stops a second try whatever the paths say.
        debian = "/usr/bin/python3"
        if (os.path.exists(debian) and "RIV_BENCH_PLOT_RETRIED" not in os.environ and
                os.path.realpath(sys.executable) != os.path.realpath(debian)):
            os.environ["RIV_BENCH_PLOT_RETRIED"] = "1"
            os.execv(debian, [debian] + sys.argv)
        sys.exit("bench-plot.py needs matplotlib: install the Debian package python3-matplotlib "
                 "(apt-get install python3-matplotlib)")


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     usage="%(prog)s BUILD_DIR [OUTPUT] | --json FILE [OUTPUT]")
    parser.add_argument("--json", metavar="FILE")
    parser.add_argument("paths", nargs="*", metavar="BUILD_DIR|OUTPUT")
    args = parser.parse_args()
    if len(args.paths) > (1 if args.json else 2) or not (args.json or args.paths):
        parser.error("give BUILD_DIR [OUTPUT], or --json FILE [OUTPUT]")
    return args


def run_bench(build_dir, json_path):
    binary = os.path.join(os.path.abspath(build_dir), "bench", "riv_bench")
    if not os.path.exists(binary):
        sys.exit(f"{binary} is missing: build the bench target first")
    if not shutil.which("Xvfb"):
        sys.exit("bench-plot.py needs Xvfb to run the bench: install the Debian package xvfb")
    try:
        server = XServer()
    except RuntimeError as error:
        sys.exit(f"bench-plot.py: {error}")
    scratch = tempfile.mkdtemp(prefix="riv-bench-")
    try:
        os.symlink(os.path.join(root, "demoscript"), os.path.join(scratch, "demoscript"))
        os.symlink(os.path.join(root, "sdr"), os.path.join(scratch, "sdr"))
        env = server.env()
        subprocess.run([binary, "--benchmark_out=" + json_path, "--benchmark_out_format=json"],
                       cwd=scratch, env=env, check=True)
    finally:
        server.stop()
        shutil.rmtree(scratch, ignore_errors=True)


def medians(json_path):
    """{benchmark name without its run options: median time in ms}: CPU time for the CPU
    stages, which run on one thread, real time for the GL ones (llvmpipe has threads); and
    the paired stages' median speed-ups under "paired/STAGE/TIME"."""
    with open(json_path) as f:
        report = json.load(f)
    times = {}
    for b in report["benchmarks"]:
        if b.get("aggregate_name") == "median" and "speedup" in b:
            times[b["run_name"].split("/min_time")[0]] = b["speedup"]
        elif b.get("aggregate_name") == "median":
            assert b["time_unit"] == "ms"
            name = b["run_name"].split("/min_time")[0]
            times[name] = b["real_time"] if name.startswith("gl_") else b["cpu_time"]
    return report.get("context", {}), times


def draw(context, times, output):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    unit = context.get("vector_unit", "avx512")  # the demo's form of refill and normals
    stages = ["refill", "extract", "normals", "cpu_frame"]
    labels = ["grid refill", "extraction", "normals", "CPU frame"]
    script_times = ["0s", "2.5s", "7.25s"]
    fig, (cpu, gl) = plt.subplots(1, 2, figsize=(10, 4), gridspec_kw={"width_ratios": [3, 2]})

    width = 0.13
    for n, t in enumerate(script_times):
        literal = [times.get(f"{s}/literal/{t}", 0) for s in stages]
        fast = [next((times[f"{s}/{form}/{t}"] for form in ("fast", "sampled", unit)
                      if f"{s}/{form}/{t}" in times), 0) for s in stages]
        x = [i + (n - 1) * 2.2 * width for i in range(len(stages))]
        cpu.bar([v - width / 2 for v in x], literal, width, color="#b0b0b0",
                label="literal" if n == 0 else None)
        cpu.bar([v + width / 2 for v in x], fast, width, color="#3050c0",
                label="fast" if n == 0 else None)
        for v, stage, lit, fa in zip(x, stages, literal, fast):
            ratio = times.get(f"paired/{stage}/{t}", lit / fa if lit and fa else 0)
            if ratio:
                cpu.text(v, lit, f"{ratio:.1f}x", ha="center", va="bottom", fontsize=6)
    cpu.set_xticks(range(len(stages)))
    cpu.set_xticklabels(labels)
    cpu.set_ylabel("median CPU ms (t = 0, 2.5, 7.25 s)")
    cpu.set_title("CPU stages of a frame, one thread", fontsize=10)
    cpu.text(0.99, 0.80, "labels: speed-up with plain and fast run in turn", fontsize=6,
             ha="right", transform=cpu.transAxes)
    cpu.legend()

    # Each frame as a stack of what its steps add, the frame's calls run through each step and
    # waited for (gl_through/SIZE/K): the stack's top is the frame up to its swap.
    steps = sorted({name.split("/")[2] for name in times if name.startswith("gl_through/")},
                   key=lambda step: int(step.split("_")[0]))
    colours = ["#d8d8d8", "#b8b8b8", "#3050c0", "#6080e0", "#90a8f0", "#c05030", "#e0a070"]
    bars = [("empty\nframe", None), ("blocky\nframe", "blocky"), ("full-size\nframe", "full")]
    for i, (label, size) in enumerate(bars):
        if size is None:
            value = times.get("gl_empty", 0)
            gl.bar(i, value, 0.6, color="#808080")
            gl.text(i, value, f"{value:.1f}", ha="center", va="bottom", fontsize=7)
            continue
        below = 0.0
        for n, step in enumerate(steps):
            through = times.get(f"gl_through/{size}/{step}", below)
            part = max(through - below, 0.0)
            gl.bar(i, part, 0.6, bottom=below, color=colours[n % len(colours)],
                   label=step.split("_", 1)[1].replace("_", " ") if i == 1 else None)
            below += part
        whole = times.get(f"gl_frame/{size}/2.5s", below)
        gl.text(i, below, f"{whole:.1f}", ha="center", va="bottom", fontsize=7)
    gl.set_xticks(range(len(bars)))
    gl.set_xticklabels([label for label, _ in bars], fontsize=7)
    gl.set_ylabel("median real ms (t = 2.5 s)")
    gl.set_title("With OpenGL (llvmpipe, Xvfb): what each step adds", fontsize=10)
    if steps:
        gl.legend(fontsize=6, loc="upper left")

    cpus = context.get("num_cpus", "?")
    fig.suptitle(f"riv frame benchmark: {cpus} cores, vector unit {unit}, one thread",
                 fontsize=9)
    fig.tight_layout()
    fig.savefig(output, dpi=100)


def scale_points(json_path):
    """{form: {grid size: median ns per cell}} of the scale/FORM/N stages."""
    with open(json_path) as f:
        report = json.load(f)
    points = {}
    for b in report["benchmarks"]:
        if b.get("aggregate_name") == "median" and b["run_name"].startswith("scale/"):
            _, form, size = b["run_name"].split("/")[:3]
            points.setdefault(form, {})[int(size)] = b["ns_per_cell"]
    return points


def draw_scale(context, points, output):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    styles = {"mesh_1": ("vexl, one thread", "#3050c0", "-"),
              "mesh_all": ("vexl, all cores", "#3050c0", "--"),
              "vtk_flying_edges_1": ("vtkFlyingEdges3D, one thread", "#c05030", "-"),
              "vtk_flying_edges_all": ("vtkFlyingEdges3D, all cores", "#c05030", "--")}
    fig, ax = plt.subplots(figsize=(6, 4))
    for form, (label, color, line) in styles.items():
        if form in points:
            sizes = sorted(points[form])
            ax.plot(sizes, [points[form][n] for n in sizes], line, color=color, marker="o", label=label)
    ax.set_xscale("log")
    ax.set_yscale("log")
    sizes = sorted({n for form in points.values() for n in form})
    ax.set_xticks(sizes)
    ax.set_xticklabels([f"{n}^3" for n in sizes])
    ax.xaxis.set_minor_locator(matplotlib.ticker.NullLocator())
    ax.set_xlabel("grid (the demo's exact field at 2.5 s, samples in memory, a new mesh each call)")
    ax.set_ylabel("median ns per cell (CPU time; real time for all cores)")
    ax.set_title(f"Indexed-mesh extraction: {context.get('num_cpus', '?')} cores", fontsize=10)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(output, dpi=100)


def main():
    args = parse_args()
    require_matplotlib()
    default_output = os.path.join(root, "docs", "bench-stages.png")
    if args.json:
        json_path = args.json
        output = args.paths[0] if args.paths else default_output
    else:
        output = args.paths[1] if len(args.paths) > 1 else default_output
        json_path = os.path.join(os.path.abspath(args.paths[0]), "bench", "bench-results.json")
        run_bench(args.paths[0], json_path)
    context, times = medians(json_path)
    draw(context, times, output)
    print(output)
    points = scale_points(json_path)
    if points:
        scale_output = os.path.splitext(output)[0] + "-scale.png"
        draw_scale(context, points, scale_output)
        print(scale_output)


if __name__ == "__main__":
    main()
