"""TARNWICK_PROFILE as a user sees it: the flag is read once per process, so
every case runs its saves in a child interpreter and reads its stderr."""

import os
import re
import subprocess
import sys

import pytest

SAVES = """
import os, sys, tarnwick
manager = tarnwick.TarnwickManager(sys.argv[1], async_save={async_save})
tensors = {{"w": {tensor}, "b": ([4], "uint8", bytes(4))}}
for step in (1, 2):
    manager.save_tensors(step, tensors)
manager.flush()
"""
SMALL = '([256], "float32", bytes(1024))'


def run_saves(store, profile, async_save=False, tensor=SMALL, idle_buffer_mib=None):
    env = dict(os.environ, TARNWICK_FSYNC="0")
    env.pop("TARNWICK_PROFILE", None)
    env.pop("TARNWICK_IDLE_BUFFER_MIB", None)
    if idle_buffer_mib is not None:
        env["TARNWICK_IDLE_BUFFER_MIB"] = idle_buffer_mib
    if profile is not None:
        env["TARNWICK_PROFILE"] = profile
    script = SAVES.format(async_save=async_save, tensor=tensor)
    return subprocess.run([sys.executable, "-c", script, store], env=env, capture_output=True,
                          text=True, check=True).stderr


@pytest.mark.parametrize("value", [None, "0", "yes", "TRUE"])
def test_prints_nothing_unless_switched_on(store, value):
    assert run_saves(store, value, async_save=True) == ""


@pytest.mark.parametrize("value", ["1", "true"])
def test_header_once_then_one_report_per_save(store, value):
    err = run_saves(store, value)
    assert err.count("phase totals are CPU time across the tbb pool") == 1
    reports = re.findall(r"^\[tarnwick profile\] step (\d+): \d+ ms wall, 0\.00 GiB raw "
                         r"\((?:\d+\.\d\d|inf) GB/s\)$", err, re.M)
    assert reports == ["1", "2"]
    # Each save hashes its tensors in one pass: the second report holds its
    # own call only, not the first save's as well.
    second = err.split("step 2:")[1]
    assert re.search(r"^  dedup hash {8}[ \d]{9} ms  [ \d.]{5}%      1 calls$", second, re.M)
    assert re.search(r"^  total CPU {9}[ \d]{9} ms$", second, re.M)
    assert "save waited" not in err  # no background saver, nothing to wait for


def test_wait_line_when_the_previous_save_is_still_running(store):
    # 64 MiB of random bytes keep the saver busy well past 1 ms after the
    # first call returns, so the second call has to wait.
    err = run_saves(store, "1", async_save=True,
                    tensor='([1 << 24], "float32", os.urandom(64 << 20))')
    waits = re.findall(r"^\[tarnwick profile\] save waited (\d+) ms for the previous one to "
                       r"drain \(caller blocked, before any work started\)$", err, re.M)
    assert len(waits) == 1 and int(waits[0]) >= 1
    assert err.index("save waited") < err.index("step 2:")


@pytest.mark.parametrize("mib, line", [
    ("64", "freed buffers of 2 MiB and more are kept for reuse up to 64 MiB in all"),
    (" 0 ", "freed buffers of 2 MiB and more are not kept for reuse"),
])
def test_header_shows_the_bound_on_idle_buffers(store, mib, line):
    err = run_saves(store, "1", idle_buffer_mib=mib)
    assert err.count(line) == 1


def test_an_unusable_idle_buffer_bound_is_ignored_with_a_warning(store):
    err = run_saves(store, "1", idle_buffer_mib="-1")
    assert err.count('[Tarnwick] Ignoring TARNWICK_IDLE_BUFFER_MIB="-1": expected 0 or a positive '
                     'integer') == 1
    assert "kept for reuse up to what the process had in use at its busiest" in err
