"""The worker pool's threads as a user sees them in ps or a debugger: the
pool is built once per process, so every case runs in a child interpreter."""

import collections
import json
import os
import subprocess
import sys

import pytest

SAVES = """
import json, os, sys, tarnwick
manager = tarnwick.TarnwickManager(sys.argv[1], async_save={async_save})
# Several tensors of a few MiB, so that hashing, compression and the copy
# all run on the pool.
tensors = {{f"w{{i}}": ([1 << 20], "float32", os.urandom(4 << 20)) for i in range(6)}}
for step in (1, 2, 3):
    manager.save_tensors(step, tensors)
    manager.flush()
threads = []
for task in os.listdir("/proc/self/task"):
    try:  # a thread may exit between the listing and the reads
        with open(f"/proc/self/task/{{task}}/comm") as comm:
            name = comm.read().strip()
        with open(f"/proc/self/task/{{task}}/stat") as stat:
            nice = int(stat.read().rsplit(")", 1)[1].split()[16])
    except FileNotFoundError:
        continue
    threads.append((name, nice))
print(json.dumps(threads))
"""


def thread_list(store, threads, async_save, **environment):
    env = dict(os.environ, TARNWICK_FSYNC="0", TARNWICK_THREADS=str(threads), **environment)
    script = SAVES.format(async_save=async_save)
    run = subprocess.run([sys.executable, "-c", script, store], env=env, capture_output=True,
                         text=True, check=True)
    return json.loads(run.stdout)


def thread_names(store, threads, async_save):
    return collections.Counter(name for name, _ in thread_list(store, threads, async_save))


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("async_save", [False, True])
def test_pool_threads_are_named_zero_to_size(store, threads, async_save):
    names = thread_names(store, threads, async_save)
    # Thread names are cut to 15 bytes: "tarnwick-async-saver" shows as this.
    assert names["tarnwick-async-"] == (1 if async_save else 0), names
    assert names[os.path.basename(sys.executable)[:15]] == 1, names
    pool = sorted(name for name in names.elements() if name.startswith("tarnwick-tbb-"))
    assert pool == sorted(f"tarnwick-tbb-{i}" for i in range(threads)), names


# Background work yields a contended CPU to the training thread; the
# caller's own thread keeps its priority.
@pytest.mark.parametrize("setting, expected", [(None, 10), ("0", 0), ("15", 15), ("40", 19)])
def test_background_threads_run_at_a_lower_priority(store, setting, expected):
    environment = {} if setting is None else {"TARNWICK_BACKGROUND_NICE": setting}
    threads = thread_list(store, 2, True, **environment)
    ours = {name: nice for name, nice in threads if name.startswith("tarnwick-")}
    # "tarnwick-idle" gives idle buffers back; it starts once one is kept.
    assert set(ours) - {"tarnwick-idle"} == {"tarnwick-async-", "tarnwick-tbb-0", "tarnwick-tbb-1"}, threads
    assert set(ours.values()) == {expected}, threads
    assert dict(threads)[os.path.basename(sys.executable)[:15]] == 0, threads
