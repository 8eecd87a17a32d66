"""One writer per store, and what a writer killed anywhere leaves behind.

A store has one writing manager at a time: a second rank 0 is refused with
the holder's name, the other ranks are not, and the lock of a holder that
died is free. A writer killed in another pid namespace (a
container restarted, a host that went down) leaves temporary files whose
names prove nothing about their writer; its lock does, so the next start
removes them."""

import fcntl
import gc
import os
import shutil
import socket
import subprocess
import sys
import time

import pytest

import tarnwick

HOLDER = """
import sys, time, tarnwick
manager = tarnwick.TarnwickManager(sys.argv[1], world_size=2)
print("ready", flush=True)
time.sleep(600)
"""

SAVER = """
import os, sys, tarnwick
manager = tarnwick.TarnwickManager(sys.argv[1], async_save=False, compression_level=1)
print("ready", flush=True)
step = 0
while True:
    manager.save_tensors(step, {"w": ((4 << 20,), "float32", os.urandom(16 << 20))})
    step += 1
"""


def refused(pid):
    return f"is being written by another manager \\(process {pid} on host {socket.gethostname()}\\)"


def start(script, store, prefix=()):
    child = subprocess.Popen([*prefix, sys.executable, "-c", script, store], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    assert child.stdout.readline() == b"ready\n", child.stderr.read().decode()
    return child


@pytest.mark.parametrize("holder_is", ["another manager of this process", "another process"])
def test_a_second_writer_is_refused_until_the_holder_is_gone(store, holder_is):
    child = None
    if holder_is == "another process":
        child = start(HOLDER, store)
        holder_pid = child.pid
    else:
        holder = tarnwick.TarnwickManager(store, world_size=2)
        holder_pid = os.getpid()
    try:
        with pytest.raises(RuntimeError, match=refused(holder_pid)):
            tarnwick.TarnwickManager(store, world_size=2)
        # The other ranks do not write the manifest.
        tarnwick.TarnwickManager(store, world_size=2, rank=1)
    finally:
        if child:
            child.kill()
            child.wait()
        else:
            del holder
            gc.collect()
    tarnwick.TarnwickManager(store, world_size=2)


def temporary_files(store):
    return [os.path.join(top, name) for top, _, names in os.walk(store) for name in names
            if name.startswith(".tmp")]


def unshare_permitted():
    return shutil.which("unshare") and subprocess.run(
        ["unshare", "--pid", "--fork", "true"], capture_output=True).returncode == 0


def test_a_save_killed_in_another_pid_namespace_leaves_nothing_after_the_next_start(store, capfd):
    if not unshare_permitted():
        pytest.skip("unshare --pid is not permitted here (it needs root or user namespaces)")
    left = []
    for _ in range(20):
        # --kill-child: the save dies with unshare, kill -9 as a whole.
        child = start(SAVER, store, prefix=["unshare", "--pid", "--fork", "--kill-child"])
        try:
            deadline = time.monotonic() + 20
            while not (left := temporary_files(os.path.join(store, "snapshots"))):
                assert time.monotonic() < deadline and child.poll() is None, child.stderr.read().decode()
                time.sleep(0.001)
        finally:
            child.kill()
            child.wait()
        wait_until_unlocked(store)
        if temporary_files(store):
            break
    assert temporary_files(store), "no kill caught a save half written"

    manager = tarnwick.TarnwickManager(store)

    assert temporary_files(store) == []
    recorded = {s["id"] for s in manager.list_snapshots()}
    assert set(os.listdir(os.path.join(store, "snapshots"))) <= recorded


def wait_until_unlocked(store):
    """Waits for the killed namespace's process to be gone: unshare dies
    first, the process it forked a moment later."""
    deadline = time.monotonic() + 20
    while True:
        try:
            with open(os.path.join(store, "locks", "writer"), "r+b") as lock:
                fcntl.lockf(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return
        except OSError:
            assert time.monotonic() < deadline, "the killed writer still holds the store"
            time.sleep(0.01)
