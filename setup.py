"""Packaging: the project's CMake build writes the native modules straight
into the package folder being built, so pip installs and wheels carry
whatever that build produces there. Metadata lives in pyproject.toml."""

import glob
import os
import shutil
import subprocess
import sys

from setuptools import Distribution, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))
# What CMake may write into the module folder: extension modules and the
# shared libraries they load through an $ORIGIN run path.
NATIVE_PATTERNS = ("*.so", "*.so.*")


class BinaryDistribution(Distribution):
    # The package has native code even though no extension is declared here:
    # this keeps build_ext in the build and makes the wheel platform-specific.
    def has_ext_modules(self):
        return True


class CMakeBuild(build_ext):
    """Configures and builds the CMake project with only the module targets,
    writing its artefacts into the package folder of the build tree."""

    def module_dir(self):
        return os.path.join(os.path.abspath(self.build_lib), "kavo")

    def run(self):
        cmake = shutil.which("cmake")
        if cmake is None:
            raise RuntimeError("building kavo needs cmake (scripts/setup.sh installs it)")
        build_dir = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        os.makedirs(build_dir, exist_ok=True)
        os.makedirs(self.module_dir(), exist_ok=True)
        cfg = [
            cmake, "-S", ROOT, "-B", build_dir,
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DPython3_EXECUTABLE={sys.executable}",
            f"-DKAVO_MODULE_DIR={self.module_dir()}",
            "-DKAVO_BUILD_MODULE=ON",
            "-DKAVO_BUILD_TESTS=OFF",
            "-DKAVO_BUILD_BENCH=OFF",
        ]
        if shutil.which("ninja") and not os.path.exists(
                os.path.join(build_dir, "CMakeCache.txt")):
            cfg += ["-G", "Ninja"]
        subprocess.run(cfg, check=True)
        build = [cmake, "--build", build_dir]
        if self.parallel:
            build += ["-j", str(self.parallel)]
        subprocess.run(build, check=True)
        if not self.get_outputs():
            raise RuntimeError(f"the CMake build wrote no native module to {self.module_dir()}")

    def get_outputs(self):
        found = []
        for pattern in NATIVE_PATTERNS:
            found += glob.glob(os.path.join(self.module_dir(), pattern))
        return sorted(set(found))


setup(distclass=BinaryDistribution, cmdclass={"build_ext": CMakeBuild},
      options={"build": {"build_base": "build-py"}})
