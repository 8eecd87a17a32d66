"""Processes mirroring a store to a bucket on the loopback S3 server, and
restoring it from there, are killed with SIGKILL at random moments.

After a killed save-and-sync loop, the store opened again and pushed with
sync_now must be mirrored exactly: the bucket holds every file of the store
byte for byte (manifest and packs) and nothing else, no temporary object
among them; every snapshot the manifest names loads with the bytes saved,
and the newest step never goes back nor behind a step a sync confirmed.

After a killed restore, restoring again must give a store whose every
snapshot loads bit-exact; nothing outside the store directory is touched
and the bucket is only read."""

import os
import random
import subprocess
import sys
import time

import pytest

import tarnwick
from kill_child import MANAGER_OPTIONS, state
from loopback_s3 import BUCKET, available
from mirror_child import bucket as bucket_settings
from store_reader import read_manifest

pytestmark = pytest.mark.skipif(not available() and not os.environ.get("CI"),
                                reason="the npm S3 server is not installed (scripts/install-deps)")

CHILD = os.path.join(os.path.dirname(__file__), "mirror_child.py")
SYNC_KILLS = 16
RESTORE_KILLS = 12


def bucket_objects(s3, prefix):
    """{store key: bytes} of every object under prefix, read with boto3."""
    import boto3
    client = boto3.client("s3", endpoint_url=s3.endpoint, aws_access_key_id="S3RVER",
                          aws_secret_access_key="S3RVER", region_name="us-east-1")
    objects = {}
    for page in client.get_paginator("list_objects_v2").paginate(Bucket=BUCKET, Prefix=prefix + "/"):
        for item in page.get("Contents", []):
            key = item["Key"]
            objects[key[len(prefix) + 1:]] = client.get_object(Bucket=BUCKET, Key=key)["Body"].read()
    return objects


def store_files(store):
    files = {}
    for top, _, names in os.walk(store):
        for name in names:
            path = os.path.join(top, name)
            if os.path.relpath(path, store).startswith("locks" + os.sep):
                continue  # who holds the store, never mirrored
            with open(path, "rb") as f:
                files[os.path.relpath(path, store)] = f.read()
    return files


def expect_loads_bit_exact(manager, store, context):
    if not os.path.exists(os.path.join(store, "manifest.json")):
        return []  # killed before its first save was recorded
    recorded = read_manifest(store)["snapshots"]
    for snapshot in recorded:
        expected = {name: value[2] for name, value in state(snapshot["step"]).items()}
        loaded = manager.load(snapshot["id"])
        assert {k: bytes(v) for k, v in loaded.items()} == expected, f"{context}: step {snapshot['step']}"
    return recorded


def run_and_kill(args, rng, wait):
    """Starts the child, kills it wait(rng) seconds after it is ready and
    returns what it printed."""
    child = subprocess.Popen([sys.executable, CHILD, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert child.stdout.readline() == b"ready\n", child.stderr.read().decode()
        time.sleep(wait(rng))
    finally:
        child.kill()
        out, err = child.communicate()
    assert b"Traceback" not in err, err.decode()
    return out


def test_killed_syncs_leave_the_bucket_a_mirror_of_the_store(tmp_path, s3, capfd):
    seed = random.randrange(1 << 32)
    rng = random.Random(seed)
    store, prefix = str(tmp_path / "store"), "mirrored"
    newest = synced = -1
    for kill in range(SYNC_KILLS):
        context = f"seed {seed}, kill {kill}"
        out = run_and_kill(["save", store, s3.endpoint, prefix], rng, lambda r: r.uniform(0.0, 0.5))
        synced = max([synced] + [int(line.split()[1]) for line in out.splitlines() if line.startswith(b"synced ")])

        # Requests the killed process had sent may still be served; the
        # store is checked against what the bucket holds once they are not.
        s3.restart()
        manager = tarnwick.TarnwickManager(store, **MANAGER_OPTIONS, **bucket_settings(s3.endpoint, prefix))
        manager.sync_now()
        recorded = expect_loads_bit_exact(manager, store, context)
        del manager
        now = max((s["step"] for s in recorded), default=-1)
        assert now >= newest, f"{context}: newest step went from {newest} back to {now}"
        assert now >= synced, f"{context}: step {synced} was synced and is lost"
        newest = now

        local, remote = store_files(store), bucket_objects(s3, prefix)
        assert not [k for k in remote if os.path.basename(k).startswith(".tmp")], context
        assert sorted(remote) == sorted(local), context
        assert all(remote[k] == local[k] for k in local), f"{context}: an object differs from its file"
        capfd.readouterr()
    assert newest > 0, f"seed {seed}: the child never got a save recorded"
    print(f"{SYNC_KILLS} kills, newest step {newest}")


def test_a_killed_restore_run_again_restores_bit_exact(tmp_path, s3, capfd):
    seed = random.randrange(1 << 32)
    rng = random.Random(seed)
    prefix = "restored"
    # A bucket with a few dozen objects: long enough a restore to kill.
    source = str(tmp_path / "source")
    manager = tarnwick.TarnwickManager(source, async_save=False, max_full_snapshots=4, max_deltas_per_full=6,
                                       max_total_snapshots=28, **bucket_settings(s3.endpoint, prefix))
    for step in range(28):
        manager.save_tensors(step, state(step))
    manager.sync_now()
    del manager
    mirrored = bucket_objects(s3, prefix)

    started = time.monotonic()
    whole = subprocess.run([sys.executable, CHILD, "restore", str(tmp_path / "timed" / "store"), s3.endpoint,
                            prefix], capture_output=True, timeout=120)
    assert whole.stdout.endswith(b"restored True\n"), whole.stderr.decode()
    duration = time.monotonic() - started

    cut_short = 0
    for kill in range(RESTORE_KILLS):
        context = f"seed {seed}, kill {kill}"
        parent = tmp_path / f"machine-{kill}"
        parent.mkdir()
        store = str(parent / "store")
        for _ in range(rng.randrange(1, 3)):
            out = run_and_kill(["restore", store, s3.endpoint, prefix], rng, lambda r: r.uniform(0.0, duration))
            cut_short += b"restored" not in out
        assert os.listdir(parent) == ["store"], f"{context}: {os.listdir(parent)}"

        manager = tarnwick.TarnwickManager(store, **bucket_settings(s3.endpoint, prefix))
        assert manager.restore_from_remote() is True, context
        recorded = expect_loads_bit_exact(manager, store, context)
        assert len(recorded) == len(read_manifest(source)["snapshots"]), context
        del manager
        assert os.listdir(parent) == ["store"], context
        assert store_files(store)["manifest.json"] == mirrored["manifest.json"], context
        capfd.readouterr()
    assert bucket_objects(s3, prefix) == mirrored, "the bucket is only read"
    assert cut_short > 0, f"seed {seed}: no kill cut a restore short"
    print(f"{RESTORE_KILLS} machines, {cut_short} restores cut short, a whole one takes {duration:.2f} s")
