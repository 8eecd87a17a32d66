"""A training process saving with the background saver is killed with
SIGKILL at random moments; after every kill the store must open, every
snapshot the manifest names must load with the bytes that were saved, no
unrecorded snapshot directory may remain, and the newest recorded step may
never go backwards nor fall behind a step a flush confirmed.

fsync stays off (conftest): a killed process loses nothing the kernel has
already accepted, so syncing only matters when the machine itself goes
down, which this test does not simulate."""

import os
import random
import subprocess
import sys
import time

import tarnwick
from kill_child import MANAGER_OPTIONS, MERGING_OPTIONS, state
from store_reader import read_manifest

KILLS = 24
KILLS_INSIDE_MERGES = 20
CHILD = os.path.join(os.path.dirname(__file__), "kill_child.py")


def snapshot_directories_with_files(store):
    """Names of the directories under snapshots/ that hold any file. The
    store only ever sees files; a directory left empty by a kill between a
    delete and its rmdir holds nothing a reader could mistake for data."""
    root = os.path.join(store, "snapshots")
    if not os.path.isdir(root):
        return set()
    return {
        name for name in os.listdir(root)
        if any(files for _, _, files in os.walk(os.path.join(root, name)))
    }


def temporary_files(store):
    return [os.path.join(top, name) for top, _, names in os.walk(store, followlinks=True)
            for name in names if name.startswith(".tmp")]


def run_and_kill(store, rng):
    """Starts the child, kills it at a random moment of its save loop and
    returns the steps it saw flushed."""
    child = subprocess.Popen([sys.executable, CHILD, store], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    try:
        assert child.stdout.readline() == b"ready\n", child.stderr.read().decode()
        time.sleep(rng.uniform(0.0, 0.4))
        assert child.poll() is None, child.stderr.read().decode()
    finally:
        child.kill()
        out, _ = child.communicate()
    return flushed_steps(out)


def run_and_kill_in_a_merge(store, rng):
    """Starts the merging child and kills it shortly after it starts a
    forced merge (background merges run too) and returns the steps it saw
    flushed."""
    child = subprocess.Popen([sys.executable, CHILD, store, "merging"], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    seen = b""
    try:
        assert child.stdout.readline() == b"ready\n", child.stderr.read().decode()
        for _ in range(rng.randrange(1, 4)):
            while (line := child.stdout.readline()) not in (b"merging\n", b""):
                seen += line
            seen += line
        time.sleep(rng.uniform(0.0, 0.004))
    finally:
        child.kill()
        out, err = child.communicate()
    assert b"Traceback" not in err, err.decode()
    return flushed_steps(seen + out)


def merge_was_cut_short(store):
    """Whether the killed process left a merge half done: the packs of an
    unrecorded snapshot (the child flushes its saves before it merges), or
    folded snapshots the manifest dropped but whose files were not yet
    unlinked."""
    if not os.path.exists(os.path.join(store, "manifest.json")):
        return False
    manifest = read_manifest(store)
    recorded = {s["id"] for s in manifest["snapshots"]}
    on_disk = set(os.listdir(os.path.join(store, "snapshots")))
    return bool(on_disk - recorded) or bool(set(manifest.get("dropped_snapshots", [])) & on_disk)


def flushed_steps(out):
    return [int(line.split()[1]) for line in out.splitlines() if line.startswith(b"flushed ")]


def check_store(store, options, newest, flushed, context):
    """Opens the store as a restarted process would and checks it; returns
    the newest recorded step."""
    return check_opened_store(tarnwick.TarnwickManager(store, **options), store, newest, flushed,
                              context)


def check_opened_store(manager, store, newest, flushed, context):
    """Checks a store a restarted process has just opened: no recorded step
    goes back or is lost, every recorded snapshot loads as saved, nothing
    unrecorded or temporary is left. Returns the newest recorded step."""
    recorded = read_manifest(store)["snapshots"] if os.path.exists(
        os.path.join(store, "manifest.json")) else []
    steps = [s["step"] for s in recorded]
    assert steps == sorted(steps), context
    now = max(steps, default=-1)
    assert now >= newest, f"{context}: newest step went from {newest} back to {now}"
    assert now >= max(flushed, default=-1), f"{context}: a flushed step is lost"

    for snapshot in recorded:
        expected = {name: value[2] for name, value in state(snapshot["step"]).items()}
        loaded = manager.load(snapshot["id"])
        assert {k: bytes(v) for k, v in loaded.items()} == expected, \
            f"{context}: step {snapshot['step']} does not load as saved"
    unrecorded = snapshot_directories_with_files(store) - {s["id"] for s in recorded}
    assert not unrecorded, f"{context}: unrecorded {unrecorded}"
    assert temporary_files(store) == [], context
    return now


def test_killed_saver_leaves_a_store_that_opens_and_verifies(store, capfd):
    seed = random.randrange(1 << 32)
    rng = random.Random(seed)
    newest = -1
    repairs = 0
    for kill in range(KILLS):
        flushed = run_and_kill(store, rng)
        newest = check_store(store, MANAGER_OPTIONS, newest, flushed, f"seed {seed}, kill {kill}")
        repairs += "[Tarnwick] " in capfd.readouterr().err

    assert newest > 0, "the child never got a save recorded"
    print(f"{KILLS} kills, newest step {newest}, {repairs} start-ups repaired something")


def test_kills_inside_merges_lose_nothing(store, capfd):
    seed = random.randrange(1 << 32)
    rng = random.Random(seed)
    newest = -1
    inside = kills = 0
    while inside < KILLS_INSIDE_MERGES:
        assert kills < 4 * KILLS_INSIDE_MERGES, f"seed {seed}: only {inside} of {kills} kills hit a merge"
        flushed = run_and_kill_in_a_merge(store, rng)
        kills += 1
        inside += merge_was_cut_short(store)
        newest = check_store(store, MERGING_OPTIONS, newest, flushed, f"seed {seed}, kill {kills}")
        capfd.readouterr()
    merged = [s for s in read_manifest(store)["snapshots"] if s["metadata"].get("full_merge")]
    assert merged, "no merge was ever recorded"
    print(f"{kills} kills, {inside} cut a merge short, newest step {newest}")
