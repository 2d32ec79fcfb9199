"""vexl's Python module, `import vexl`, built by the project's CMake: only the polygonizer and
the module (RIV_PROGRAMS=OFF), for the interpreter that runs the build."""

import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


def version():
    with open(os.path.join(ROOT, "src", "polygonizer", "vexl.h")) as header:
        return re.search(r'#define VEXL_VERSION_STRING "([^"]+)"', header.read()).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        if not shutil.which("cmake"):
            raise SystemExit("building vexl needs cmake: install the Debian package cmake")
        build = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        subprocess.run(["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                        "-DRIV_PROGRAMS=OFF", "-DRIV_TESTS=OFF", "-DRIV_PYTHON=ON",
                        f"-DPython_EXECUTABLE={sys.executable}"], check=True)
        subprocess.run(["cmake", "--build", build, "--target", "vexl_python", "-j",
                        str(os.cpu_count() or 1)], check=True)
        built = os.path.join(build, "python", os.path.basename(self.get_ext_filename(ext.name)))
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(built, target)


setup(
    name="vexl",
    version=version(),
    description="Marching-cubes isosurfaces of NumPy volumes, scikit-image's conventions, every CPU",
    python_requires=">=3.9",
    install_requires=["numpy"],
    packages=[],
    py_modules=[],
    ext_modules=[Extension("vexl", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    # Beside the project's own build folders, not in build/.
    options={"build": {"build_base": "build-python"}},
)
