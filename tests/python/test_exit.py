"""The interpreter exits while a daemon thread is inside a tarnwick call:
the process must end normally, and every save that returned an id must be
on disk."""

import os
import select
import signal
import subprocess
import sys
import time

import pytest

import tarnwick
from exit_child import slow_state, state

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


@pytest.mark.parametrize("mode,when", [("end_at_exit", "exit"), ("end", "closing the manager")])
def test_an_end_that_waits_for_a_save_says_so(store, mode, when):
    child = subprocess.run([sys.executable, CHILD, mode, store, "-"], capture_output=True, text=True,
                           timeout=600)
    assert child.returncode == 0, child.stderr
    lines = [line for line in child.stderr.splitlines() if line.startswith("[Tarnwick]")]
    assert len(lines) == 1, child.stderr
    assert lines[0].startswith(f"[Tarnwick] {when}: waiting for the background save of step 2 (8.0 MiB, about "), \
        lines
    assert lines[0].endswith(" s left, judging by the previous save); Ctrl-C gives it up"), lines
    assert [s["step"] for s in tarnwick.TarnwickManager(store).list_snapshots()] == [1, 2]


def read_until(stream, text, deadline):
    seen = ""
    while text not in seen:
        ready, _, _ = select.select([stream], [], [], max(0.0, deadline - time.monotonic()))
        assert ready, f"no {text!r} within the time; got {seen!r}"
        line = stream.readline()
        assert line, f"the child ended before {text!r}; got {seen!r}"
        seen += line
    return seen


def test_a_second_ctrl_c_gives_up_the_save_the_exit_waits_for(store):
    child = subprocess.Popen([sys.executable, CHILD, "interrupted", store, "-"], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        read_until(child.stdout, "training", time.monotonic() + 300)
        child.send_signal(signal.SIGINT)   # ends the training loop
        read_until(child.stderr, "[Tarnwick] exit: waiting for the background save of step 2", time.monotonic() + 60)
        child.send_signal(signal.SIGINT)   # gives up the save
        err = child.stderr.read()
        # At once: a fraction of what the save of 64 MiB at level 22 takes.
        assert child.wait(timeout=20) == 130, err
    finally:
        child.kill()
        child.wait()
    assert ("[Tarnwick] exit: gave up the background save of step 2 at Ctrl-C: it was not saved; the store "
            "keeps what was saved before it") in err
    manager = tarnwick.TarnwickManager(store, async_save=False)
    assert [s["step"] for s in manager.list_snapshots()] == [1]
    loaded = manager.load_latest()[1]
    assert {name: bytes(data) for name, data in loaded.items()} == \
        {name: value[2] for name, value in slow_state(1, 1).items()}
    manager.save_tensors(3, {"w": ((1,), "int64", bytes(8))})
    assert [s["step"] for s in manager.list_snapshots()] == [1, 3]
