"""The interpreter exits while a daemon thread is inside a tarnwick call:
the process must end normally, and every save that returned an id must be
on disk."""

import os
import subprocess
import sys

import pytest

import tarnwick
from exit_child import state

CHILD = os.path.join(os.path.dirname(__file__), "exit_child.py")


@pytest.mark.parametrize("mode", ["save", "flush", "drop", "load", "late"])
def test_exit_with_a_daemon_thread_inside_a_call(store, tmp_path, mode):
    ids = tmp_path / "ids"
    child = subprocess.run([sys.executable, CHILD, mode, store, str(ids)], capture_output=True,
                           text=True, timeout=600)
    assert child.returncode == 0, child.stderr
    assert "terminate" not in child.stderr, child.stderr

    recorded = [line.split() for line in ids.read_text().splitlines()]
    assert recorded, "the daemon thread returned no id"
    manager = tarnwick.TarnwickManager(store, async_save=False)
    for step, snap in recorded:
        expected = {name: value[2] for name, value in state(int(step)).items()}
        loaded = manager.load(snap)
        assert {name: bytes(data) for name, data in loaded.items()} == expected, f"step {step}"
