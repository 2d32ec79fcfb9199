"""vexl as another program gets it: `cmake --install` of this build into a folder of the test's
own, then the examples of README's "vexl in your program" (the files in examples/, which the
README shows word for word) built out of the tree against that copy, once through
find_package(vexl) and once through pkg-config, and run. The shared library is checked for
its name and for exporting nothing but vexl's functions."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

BUILD_DIR = os.environ.get("RIV_BUILD_DIR", "")
SOURCE_DIR = os.environ.get("RIV_SOURCE_DIR", "")
EXAMPLES = os.path.join(SOURCE_DIR, "examples")


def header_version(header):
    """VEXL_VERSION_MAJOR, _MINOR and _PATCH of a vexl.h's text."""
    return [int(re.search(rf"#define VEXL_VERSION_{part} (\d+)", header).group(1))
            for part in ("MAJOR", "MINOR", "PATCH")]


# What each example prints: the C program's library version and count of its callbacks'
# triangles, the C++ program's closed sphere (Euler characteristic 2).
with open(os.path.join(SOURCE_DIR, "src", "polygonizer", "vexl.h")) as tree_header:
    MAJOR, MINOR, PATCH = header_version(tree_header.read())
EXPECTED = {
    "sphere": f"vexl {MAJOR * 10000 + MINOR * 100 + PATCH}: 7508 triangles\n",
    "sphere_grid": "16968 vertices, 33932 triangles\n",
}


def run(command, **kwargs):
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=240, **kwargs)
    if done.returncode != 0:
        raise AssertionError(f"{' '.join(command)} failed ({done.returncode}):\n{done.stdout}")
    return done.stdout


class InstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for program, package in (("cmake", "cmake"), ("pkg-config", "pkg-config"), ("cc", "gcc"),
                                 ("c++", "g++"), ("nm", "binutils"), ("readelf", "binutils")):
            if not shutil.which(program):
                raise RuntimeError(f"{program} is missing: install the Debian package {package}")
        cls.scratch = tempfile.mkdtemp(prefix="vexl-install-")
        cls.prefix = os.path.join(cls.scratch, "prefix")
        run(["cmake", "--install", BUILD_DIR, "--prefix", cls.prefix])
        cls.libdir = os.path.dirname(next(
            os.path.join(d, f) for d, _, files in os.walk(cls.prefix) for f in files
            if f == "libvexl.a"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def test_installs_the_header_both_libraries_and_both_package_files(self):
        names = sorted(os.path.relpath(os.path.join(d, f), self.prefix)
                       for d, _, files in os.walk(self.prefix) for f in files)
        lib = os.path.relpath(self.libdir, self.prefix)
        for name in ["include/vexl.h", f"{lib}/libvexl.a", f"{lib}/libvexl.so.1",
                     f"{lib}/libvexl.so", f"{lib}/pkgconfig/vexl.pc",
                     f"{lib}/cmake/vexl/vexl-config.cmake",
                     f"{lib}/cmake/vexl/vexl-config-version.cmake"]:
            self.assertIn(name, names)

    def test_shared_library_is_versioned_and_exports_only_vexl(self):
        library = os.path.join(self.libdir, "libvexl.so.1")
        self.assertIn("Library soname: [libvexl.so.1]", run(["readelf", "-d", library]))
        symbols = [line.split()[-1] for line in run(["nm", "-D", "--defined-only", library]).splitlines()]
        self.assertIn("vexl_extract_mesh@@VEXL_1", symbols)
        self.assertIn("vexl_extract_mesh_with@@VEXL_1.1", symbols)
        self.assertEqual([s for s in symbols
                          if not re.fullmatch(r"vexl_\w+@@VEXL_1(\.\d+)?|VEXL_1(\.\d+)?", s)], [])

    def test_header_and_library_versions_agree_with_the_package_files(self):
        with open(os.path.join(self.prefix, "include", "vexl.h")) as f:
            header = f.read()
        version = ".".join(str(number) for number in header_version(header))
        self.assertIn(f'#define VEXL_VERSION_STRING "{version}"', header)
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(self.libdir, "pkgconfig"))
        self.assertEqual(run(["pkg-config", "--modversion", "vexl"], env=env).strip(), version)
        self.assertTrue(os.path.exists(os.path.join(self.libdir, f"libvexl.so.{version}")))

    def test_readme_shows_the_examples_as_they_are(self):
        with open(os.path.join(SOURCE_DIR, "README.md")) as f:
            readme = f.read()
        for name in ("sphere.c", "sphere_grid.cpp", "CMakeLists.txt"):
            with self.subTest(name), open(os.path.join(EXAMPLES, name)) as f:
                self.assertTrue(f"\n{f.read()}```\n" in readme, f"README's copy of examples/{name}")

    def test_examples_through_find_package(self):
        build = os.path.join(self.scratch, "cmake-build")
        run(["cmake", "-S", EXAMPLES, "-B", build, f"-DCMAKE_PREFIX_PATH={self.prefix}",
             "-DCMAKE_C_FLAGS=-Wall -Wextra -Wpedantic -Werror",
             "-DCMAKE_CXX_FLAGS=-Wall -Wextra -Wpedantic -Werror"])
        run(["cmake", "--build", build])
        for program, output in EXPECTED.items():
            with self.subTest(program):
                self.assertEqual(run([os.path.join(build, program)]), output)

    def test_examples_through_pkg_config(self):
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(self.libdir, "pkgconfig"))
        flags = run(["pkg-config", "--cflags", "--libs", "vexl"], env=env).split()
        static_flags = run(["pkg-config", "--static", "--cflags", "--libs", "vexl"], env=env).split()
        warnings = ["-Wall", "-Wextra", "-Wpedantic", "-Werror"]
        builds = [("sphere", "shared", ["cc", "sphere.c"] + flags),
                  ("sphere_grid", "shared", ["c++", "sphere_grid.cpp"] + flags),
                  # Libs.private: the C program linked wholly static needs the C++ runtime.
                  ("sphere", "static", ["cc", "-static", "sphere.c"] + static_flags)]
        for program, linkage, command in builds:
            with self.subTest(f"{program}, {linkage}"):
                binary = os.path.join(self.scratch, f"pc-{program}-{linkage}")
                run(command[:1] + warnings + command[1:] + ["-o", binary], cwd=EXAMPLES)
                env = dict(os.environ, LD_LIBRARY_PATH=self.libdir)
                self.assertEqual(run([binary], env=env), EXPECTED[program])


if __name__ == "__main__":
    unittest.main()
