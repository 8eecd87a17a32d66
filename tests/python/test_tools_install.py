"""pip install of the repository into a fresh virtual environment.

setup.py uses the checkout's build/ when it is a Release build for the same
interpreter (as after `make test`), and otherwise builds into
build/python/cmake and keeps it, so only the first run in a checkout
compiles the module (a few minutes on two cores).
"""

import json
import os
import subprocess
import sys

import pytest

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

CHECK = r"""
import json, os, sys
import torch
import tarnwick, tarnwick_tools
from tarnwick_tools.torch import load_state, save_state

package = os.path.dirname(tarnwick.__file__)
tools = os.path.dirname(tarnwick_tools.__file__)
manager = tarnwick_tools.TarnwickManager("store", async_save=False)
save_state(manager, 5, torch.nn.Linear(2, 3))
state = load_state(manager)
print(json.dumps({
    "prefix": sys.prefix,
    "files": [tarnwick.__file__, tarnwick_tools.__file__],
    "stub": open(os.path.join(package, "__init__.pyi")).read(),
    "typed": [os.path.exists(os.path.join(d, "py.typed")) for d in (package, tools)],
    "version": tarnwick.__version__,
    "weight": list(state["model"]["weight"].shape),
}))
"""


def test_pip_install_into_a_fresh_venv(tmp_path):
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    python = str(venv / "bin" / "python")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    pip = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                          "--no-cache-dir", REPO], env=env, cwd=tmp_path, capture_output=True,
                         text=True)
    assert pip.returncode == 0, pip.stdout[-3000:] + pip.stderr[-3000:]

    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    checked = subprocess.run([python, "-c", CHECK], env=env, cwd=elsewhere, capture_output=True,
                             text=True)
    assert checked.returncode == 0, checked.stderr
    found = json.loads(checked.stdout)
    site = os.path.join(found["prefix"], "lib")
    assert all(path.startswith(site) for path in found["files"]), found["files"]
    with open(os.path.join(REPO, "python", "tarnwick.pyi")) as f:
        assert found["stub"] == f.read()
    assert found["typed"] == [True, True]
    assert found["version"] == "0.0.9" and found["weight"] == [3, 2]

    listed = subprocess.run([python, "-m", "tarnwick_tools", "list", "store", "--json"], env=env,
                            cwd=elsewhere, capture_output=True, text=True)
    assert listed.returncode == 0, listed.stderr
    assert [row["step"] for row in json.loads(listed.stdout)] == [5]


def test_pip_without_the_wheel_package_says_what_to_install(tmp_path):
    try:
        import setuptools.command.bdist_wheel  # noqa: F401
        pytest.skip("this setuptools builds wheels without the wheel package")
    except ImportError:
        pass
    hidden = tmp_path / "wheel"
    hidden.mkdir()
    (hidden / "__init__.py").write_text("raise ImportError('hidden by the test')\n")
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    for command in ("dist_info", "bdist_wheel"):  # pip's metadata step asks for bdist_wheel too
        done = subprocess.run([sys.executable, "setup.py", command], cwd=REPO, env=env,
                              capture_output=True, text=True, timeout=120)
        assert done.returncode != 0
        assert f"needs the 'wheel' package for {sys.executable}" in done.stderr, done.stderr
        assert f"{sys.executable} -m pip install wheel" in done.stderr
