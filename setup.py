"""Builds varlo's Python module with the project's CMake and puts the
compiled _varlo into the package (python/varlo).  Run by pip through
pyproject.toml; see the README's "Python" section."""
import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        target = Path(self.get_ext_fullpath(ext.name)).resolve()
        build = Path(self.build_temp).resolve() / "cmake"
        configure = ["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                     "-DVARLO_TESTS=OFF", "-DVARLO_PYTHON=ON", "-DPython_EXECUTABLE=" + sys.executable]
        try:
            import pybind11
            configure.append("-Dpybind11_DIR=" + pybind11.get_cmake_dir())
        except ImportError:
            pass  # CMake looks for pybind11-dev's package, and says so when it is missing
        subprocess.check_call(configure)
        subprocess.check_call(["cmake", "--build", str(build), "--target", "varlo_python", "-j",
                               str(os.cpu_count() or 2)])
        built = list((build / "python" / "varlo").glob("_varlo*.so"))
        if len(built) != 1:
            raise RuntimeError("the CMake build made %d modules: %s" % (len(built), built))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)


setup(
    packages=["varlo"],
    package_dir={"": "python"},
    # The type stubs and the marker that says the package has them.
    package_data={"varlo": ["__init__.pyi", "py.typed"]},
    ext_modules=[Extension("varlo._varlo", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    # Not build/: that is CMake's own tree.
    options={"build": {"build_base": "build-python"}},
    zip_safe=False,
)
