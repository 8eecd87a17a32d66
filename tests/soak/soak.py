"""Soak: kill -9 a training process at random moments, many times over.

The child (soak_child.py) saves with the background saver, merges (forced
and after saves) and mirrors to a bucket on the loopback S3 server. Each
round starts it, kills it with SIGKILL, either at a random moment of its
loop or just after it announced a forced merge or a sync_now, and then, as a
restarted process would:
- opens the store (start-up repairs it);
- checks that the newest recorded step never goes back nor falls behind a
  step a flush confirmed, that every recorded snapshot loads bit-exact, and
  that no temporary file and no unrecorded snapshot directory remain;
- calls sync_now and checks that the bucket holds every object of the store
  and the store's manifest. Objects the bucket holds beyond the store's are
  counted: sync_now makes up the deletions a killed process still had
  queued, except when every snapshot the bucket's manifest names has turned
  over since (the bucket might then mirror another store, and what its
  manifest names is kept).
Every RESTORE_EVERY rounds, and after the last, a fresh store is restored
from the bucket and every snapshot in it must load bit-exact.

Run: make soak (KILLS=100 by default; SOAK_SEED to replay a run).
Needs the npm S3 server (scripts/install-deps)."""

import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))

import boto3  # noqa: E402
from botocore.config import Config  # noqa: E402

import tarnwick  # noqa: E402
from kill_child import state  # noqa: E402
from loopback_s3 import BUCKET, LoopbackS3, available  # noqa: E402
from soak_child import OPTIONS, bucket_settings  # noqa: E402
from test_kill import check_opened_store  # noqa: E402

CHILD = os.path.join(HERE, "soak_child.py")
PREFIX = "soak"
RESTORE_EVERY = 10


def bucket_objects(client):
    """{key relative to the prefix: object bytes} of the bucket."""
    out = {}
    for page in client.get_paginator("list_objects_v2").paginate(Bucket=BUCKET, Prefix=PREFIX + "/"):
        for item in page.get("Contents", []):
            out[item["Key"][len(PREFIX) + 1:]] = item["Key"]
    return out


def store_files(store):
    return {os.path.relpath(os.path.join(top, name), store)
            for top, _, names in os.walk(store) for name in names}


def expected(step):
    return {name: value[2] for name, value in state(step).items()}


def run_and_kill(store, endpoint, rng):
    """Starts the child, kills it, returns (where it was killed, flushed steps)."""
    mode = rng.choice(["anywhere", "anywhere", "merge", "sync"])
    child = subprocess.Popen([sys.executable, CHILD, store, endpoint], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    seen = []
    try:
        line = child.stdout.readline()
        assert line == b"ready\n", line + child.stderr.read()
        if mode == "anywhere":
            time.sleep(rng.uniform(0.0, 1.5))
        else:
            marker = b"merging\n" if mode == "merge" else b"syncing\n"
            for _ in range(rng.randrange(1, 3)):
                while (line := child.stdout.readline()) not in (marker, b""):
                    seen.append(line)
                seen.append(line)
            time.sleep(rng.uniform(0.0, 0.004 if mode == "merge" else 0.03))
        assert child.poll() is None, child.stderr.read().decode()
    finally:
        child.kill()
        out, err = child.communicate()
    assert b"Traceback" not in err, err.decode()
    seen += out.splitlines(keepends=True)
    markers = [l for l in seen if l in (b"merging\n", b"merged\n", b"syncing\n", b"synced\n")]
    where = {b"merging\n": "merge", b"syncing\n": "sync"}.get(markers[-1] if markers else b"", "elsewhere")
    flushed = [int(l.split()[1]) for l in seen if l.startswith(b"flushed ")]
    return where, flushed


def check_round(store, endpoint, client, newest, flushed, context):
    """Opens the store, checks it, syncs it; returns (newest step, leftovers in the bucket)."""
    manager = tarnwick.TarnwickManager(store, **OPTIONS, **bucket_settings(endpoint))
    now = check_opened_store(manager, store, newest, flushed, context)

    manager.sync_now()
    del manager
    local = store_files(store)
    remote = bucket_objects(client)
    missing = local - set(remote)
    assert not missing, f"{context}: the bucket lacks {sorted(missing)}"
    if "manifest.json" in local:
        with open(os.path.join(store, "manifest.json"), "rb") as f:
            ours = f.read()
        theirs = client.get_object(Bucket=BUCKET, Key=remote["manifest.json"])["Body"].read()
        assert theirs == ours, f"{context}: the bucket's manifest differs from the store's"
    return now, len(set(remote) - local)


def check_restore(endpoint, context):
    """A fresh store restored from the bucket loads every snapshot bit-exact."""
    with tempfile.TemporaryDirectory() as scratch:
        fresh = tarnwick.TarnwickManager(os.path.join(scratch, "store"), async_save=False,
                                         **bucket_settings(endpoint))
        assert fresh.restore_from_remote() is True, context
        rows = fresh.list_snapshots()
        for row in rows:
            loaded = fresh.load(row["id"])
            assert {k: bytes(v) for k, v in loaded.items()} == expected(row["step"]), \
                f"{context}: restored step {row['step']} does not load as saved"
        return len(rows)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kills", type=int, default=int(os.environ.get("KILLS", 100)))
    parser.add_argument("--seed", type=int, default=int(os.environ.get("SOAK_SEED", random.randrange(1 << 32))))
    args = parser.parse_args()
    if not available():
        sys.exit("soak: the npm S3 server is not installed (scripts/install-deps)")
    os.environ["TARNWICK_FSYNC"] = "0"  # a killed process loses nothing the kernel accepted

    rng = random.Random(args.seed)
    work = tempfile.mkdtemp(prefix="tarnwick-soak-")
    server = LoopbackS3(os.path.join(work, "bucket-data"))
    client = boto3.client("s3", endpoint_url=server.endpoint, aws_access_key_id="S3RVER",
                          aws_secret_access_key="S3RVER", region_name="us-east-1",
                          config=Config(s3={"addressing_style": "path"}))
    store = os.path.join(work, "store")
    started = time.monotonic()
    where = {"merge": 0, "sync": 0, "elsewhere": 0}
    newest = -1
    leftovers = restored = 0
    try:
        for kill in range(1, args.kills + 1):
            context = f"seed {args.seed}, kill {kill}"
            place, flushed = run_and_kill(store, server.endpoint, rng)
            where[place] += 1
            newest, leftovers = check_round(store, server.endpoint, client, newest, flushed, context)
            if kill % RESTORE_EVERY == 0 or kill == args.kills:
                restored = check_restore(server.endpoint, context)
            print(f"kill {kill}: in {place}, newest step {newest}, {leftovers} unreferenced objects "
                  f"in the bucket", flush=True)
    finally:
        server.stop()
    shutil.rmtree(work)
    assert newest > 0, "the child never got a save recorded"
    print(f"soak passed: {args.kills} kills (seed {args.seed}) in {time.monotonic() - started:.0f} s: "
          f"{where['merge']} inside a forced merge, {where['sync']} inside a sync_now, "
          f"{where['elsewhere']} elsewhere; newest step {newest}; the last restore gave back "
          f"{restored} snapshots; {leftovers} unreferenced objects left in the bucket")


if __name__ == "__main__":
    main()
