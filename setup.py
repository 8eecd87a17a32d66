"""Builds the extension with the project's CMake build and installs it as
the package `tarnwick`: the module, its stub as __init__.pyi and py.typed.

    pip install --no-build-isolation .

CMake builds only the `tarnwick` target, for the interpreter running pip.
When the project's own build (build/, from `make demo` or `make build`) is
a Release build for the same interpreter (a virtual environment made from
it counts), that build is brought up to date and used: nothing compiles
again. Otherwise the build goes to build/python/cmake, which a second
install reuses. Set TARNWICK_CMAKE_BUILD_DIR to build elsewhere.
"""

import glob
import os
import re
import shutil
import subprocess
import sys

import setuptools
from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))
BUILD_BASE = os.path.join(ROOT, "build", "python")
# egg_info refuses a folder that does not exist yet.
os.makedirs(BUILD_BASE, exist_ok=True)

# The module re-exported from the package; the stub describes both.
PACKAGE_INIT = '''"""tarnwick: a checkpoint manager for PyTorch training (typed in __init__.pyi)."""

from .tarnwick import *  # noqa: F401,F403
from .tarnwick import __version__  # noqa: F401
'''


def require_bdist_wheel():
    """pip builds through the bdist_wheel command (dist_info, its metadata
    step, asks it too), which setuptools before 70.1 takes from the `wheel`
    package; without it pip would only say "invalid command 'bdist_wheel'"."""
    if not {"bdist_wheel", "dist_info"} & set(sys.argv):
        return
    for module in ("setuptools.command.bdist_wheel", "wheel.bdist_wheel"):
        try:
            __import__(module)
            return
        except ImportError:
            pass
    sys.exit(
        f"tarnwick: pip builds a wheel, which needs the 'wheel' package for {sys.executable} "
        f"(its setuptools, {setuptools.__version__}, has no bdist_wheel of its own). Install it "
        f"for this interpreter ({sys.executable} -m pip install wheel; on Debian, apt install "
        f"python3-wheel for /usr/bin/python3), then run pip again.")


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"project\(tarnwick VERSION ([0-9.]+)", f.read()).group(1)


def project_build():
    """build/ when it is a Release build of the module for this interpreter,
    else None."""
    build_dir = os.path.join(ROOT, "build")
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
            cache = dict(re.findall(r"^([A-Za-z_]+):[A-Z]+=(.*)$", f.read(), re.M))
    except OSError:
        return None
    fits = (cache.get("CMAKE_BUILD_TYPE") == "Release" and not cache.get("TARNWICK_SANITIZE")
            and cache.get("TARNWICK_BUILD_PYTHON", "ON") == "ON"
            and os.path.realpath(cache.get("TARNWICK_PYTHON", "")) == os.path.realpath(sys.executable))
    return build_dir if fits else None


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = os.environ.get("TARNWICK_CMAKE_BUILD_DIR")
        reused = None if build_dir else project_build()
        if reused:
            print(f"tarnwick: using the project's build in {reused} (a Release build for "
                  f"{os.path.realpath(sys.executable)})", flush=True)
            build_dir = reused
        else:
            build_dir = build_dir or os.path.join(BUILD_BASE, "cmake")
            # Configured on every build: the interpreter may differ from the
            # last one (a new virtual environment), and CMake then rebuilds
            # only what depends on it.
            subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                            f"-DTARNWICK_PYTHON={sys.executable}"], check=True)
        subprocess.run(["cmake", "--build", build_dir, "--target", "tarnwick",
                        "-j", str(os.cpu_count() or 1)], check=True)
        built = glob.glob(os.path.join(build_dir, "tarnwick.*.so"))
        if len(built) != 1:
            raise RuntimeError(f"expected one tarnwick.*.so in {build_dir}, found {built}")
        target = self.get_ext_fullpath(ext.name)
        package = os.path.dirname(target)
        os.makedirs(package, exist_ok=True)
        shutil.copyfile(built[0], target)
        with open(os.path.join(package, "__init__.py"), "w") as f:
            f.write(PACKAGE_INIT)
        shutil.copyfile(os.path.join(ROOT, "python", "tarnwick.pyi"),
                        os.path.join(package, "__init__.pyi"))
        open(os.path.join(package, "py.typed"), "w").close()


require_bdist_wheel()
setup(
    version=project_version(),
    ext_modules=[Extension("tarnwick.tarnwick", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": BUILD_BASE}, "egg_info": {"egg_base": BUILD_BASE}},
)
