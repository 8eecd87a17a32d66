"""Soak: kill -9 a training process at random moments, many times over.

The child (soak_child.py) saves with the background saver, merges (forced
and after saves) and mirrors to a bucket on the loopback S3 server: in
"concurrent" mode with periodic syncs and a thread calling sync_now at
random moments besides its own, in "verify" mode checking the bucket after
each of its sync_now calls (a fresh restore gives back every snapshot the
bucket's manifest names, bit-exact, and the newest step recorded before
that sync began). A third of the single-rank runs start in a new pid
namespace (where unshare is permitted), as a restarted container would:
what they leave carries a pid that means nothing outside it. Each kill
starts it, kills it with SIGKILL, either at a
random moment of its loop or just after it announced a forced merge or a
sync_now, and then, as a restarted process would:
- checks the bucket as it was left (the same check: whatever the kill
  interrupted, the bucket restores what its manifest names, and holds the
  step the child's last returned sync_now promised);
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
Every DAMAGED_MERGE_EVERY kills, starting with the first, a forced merge
runs over a damaged frame in a store of its own (damaged_merge.py): it
must fail, nothing may hang, and nothing may be left behind.
A round is one such check of the bucket (in the child after a sync_now, or
here after a kill). The soak runs until both KILLS kills and ROUNDS rounds
are done, or SOAK_MINUTES have passed, whichever comes first, and says
which.

Run: make soak (KILLS=50, ROUNDS=200, SOAK_MINUTES=30 by default; SOAK_SEED
to replay a run).
Needs the npm S3 server (scripts/install-deps)."""

import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))

import boto3  # noqa: E402
from botocore.config import Config  # noqa: E402

import tarnwick  # noqa: E402
from kill_child import MANAGER_OPTIONS, state  # noqa: E402
from loopback_s3 import BUCKET, LoopbackS3, available  # noqa: E402
from soak_child import MULTI, OPTIONS, bucket_settings, check_bucket  # noqa: E402
from test_kill import check_opened_store  # noqa: E402
from test_one_writer import unshare_permitted, wait_until_unlocked  # noqa: E402

CHILD = os.path.join(HERE, "soak_child.py")
DAMAGED_MERGE = os.path.join(HERE, "damaged_merge.py")
DAMAGED_MERGE_EVERY = 10  # kills
DAMAGED_MERGE_BOUND_S = 600
PREFIX = "soak"


def bucket_objects(client):
    """{key relative to the prefix: object bytes} of the bucket."""
    out = {}
    for page in client.get_paginator("list_objects_v2").paginate(Bucket=BUCKET, Prefix=PREFIX + "/"):
        for item in page.get("Contents", []):
            out[item["Key"][len(PREFIX) + 1:]] = item["Key"]
    return out


def store_files(store):
    """The store's objects: its locks ("locks/") are not mirrored."""
    return {os.path.relpath(os.path.join(top, name), store)
            for top, _, names in os.walk(store) for name in names
            if not os.path.relpath(top, store).split(os.sep)[0] == "locks"}


def expected(step):
    return {name: value[2] for name, value in state(step).items()}


def kill(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def run_and_kill(store, endpoint, rng, namespaces):
    """Starts the child, kills it; returns (where it was killed, flushed
    steps, the step its last returned sync_now promised, checks it made,
    whether rank 1 was killed first, whether it ran in a pid namespace)."""
    mode = rng.choice(["anywhere", "anywhere", "merge", "sync"])
    child_mode = rng.choice(["concurrent", "verify", "multi"])
    # Not "multi": the pid it prints of rank 1 would be the namespace's.
    namespaced = namespaces and child_mode != "multi" and rng.random() < 1 / 3
    # --kill-child: the child dies with unshare, as a whole.
    prefix = ["unshare", "--pid", "--fork", "--kill-child"] if namespaced else []
    child = subprocess.Popen([*prefix, sys.executable, CHILD, store, endpoint, child_mode], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    seen = []
    peer = None  # rank 1's process, in "multi" mode
    rank1_first = False
    try:
        line = child.stdout.readline()
        if child_mode == "multi" and line.startswith(b"rank1 "):
            peer = int(line.split()[1])
            line = child.stdout.readline()
        assert line == b"ready\n", line + child.stderr.read()
        if child_mode in ("verify", "multi"):
            # Let it check the bucket a few times, then kill it anywhere.
            for _ in range(rng.randrange(2, 9)):
                while not (line := child.stdout.readline()).startswith(b"verified ") and line:
                    seen.append(line)
                seen.append(line)
            time.sleep(rng.uniform(0.0, 0.5))
            if peer is not None and rng.random() < 0.5:
                # Rank 1 first: rank 0 goes on a moment without it.
                kill(peer)
                rank1_first = True
                time.sleep(rng.uniform(0.0, 0.3))
        elif mode == "anywhere":
            time.sleep(rng.uniform(0.0, 3.0))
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
        if peer is not None:
            kill(peer)
        out, err = child.communicate()
        if namespaced:
            wait_until_unlocked(store)
    assert b"Traceback" not in err, err.decode()
    seen += out.splitlines(keepends=True)
    markers = [l for l in seen if l in (b"merging\n", b"merged\n", b"syncing\n") or l.startswith(b"synced ")]
    where = {b"merging\n": "merge", b"syncing\n": "sync"}.get(markers[-1] if markers else b"", "elsewhere")
    flushed = [int(l.split()[1]) for l in seen if l.startswith(b"flushed ")]
    promised = max([int(l.split()[1]) for l in seen if l.startswith(b"synced ")], default=-1)
    checks = sum(1 for l in seen if l.startswith(b"verified "))
    return child_mode, where, flushed, promised, checks, rank1_first, namespaced


def damaged_merge(work, seed, context):
    """One run of damaged_merge.py in a store of its own; returns its line."""
    store = os.path.join(work, "damaged-merge")
    try:
        done = subprocess.run([sys.executable, DAMAGED_MERGE, store, str(seed)], capture_output=True,
                              timeout=DAMAGED_MERGE_BOUND_S)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"{context}: a forced merge over a damaged frame, the save after it and the "
                             f"store's reopening took more than {DAMAGED_MERGE_BOUND_S} s") from None
    finally:
        shutil.rmtree(store, ignore_errors=True)
    assert done.returncode == 0, f"{context}: {(done.stdout + done.stderr).decode()}"
    return done.stdout.decode().strip()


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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kills", type=int, default=int(os.environ.get("KILLS", 50)))
    parser.add_argument("--rounds", type=int, default=int(os.environ.get("ROUNDS", 200)))
    parser.add_argument("--minutes", type=float, default=float(os.environ.get("SOAK_MINUTES", 30)))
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
    deadline = started + args.minutes * 60
    where = {"merge": 0, "sync": 0, "elsewhere": 0}
    newest = -1
    leftovers = restored = rounds = kills = multi = multi_rank1_first = damaged = namespaced_kills = 0
    namespaces = bool(unshare_permitted())
    try:
        while (kills < args.kills or rounds < args.rounds) and time.monotonic() < deadline:
            kills += 1
            context = f"seed {args.seed}, kill {kills}"
            if kills % DAMAGED_MERGE_EVERY == 1:
                print(f"kill {kills}: first, {damaged_merge(work, rng.randrange(1 << 32), context)}", flush=True)
                damaged += 1
            child_mode, place, flushed, promised, checks, rank1_first, namespaced = run_and_kill(
                store, server.endpoint, rng, namespaces)
            namespaced_kills += namespaced
            where[place] += 1
            rounds += checks + 1
            if child_mode == "multi":
                multi += 1
                multi_rank1_first += rank1_first
                restored = check_bucket(server.endpoint, promised, context, "soak" + MULTI)
                rank0 = tarnwick.TarnwickManager(store + MULTI, world_size=2, **MANAGER_OPTIONS,
                                                 **bucket_settings(server.endpoint, "soak" + MULTI))
                rank0.sync_now()
                rank1 = tarnwick.TarnwickManager(store + MULTI, rank=1, read_only=True)
                for row in rank0.list_snapshots():
                    for manager in (rank0, rank1):
                        loaded = {k: bytes(v) for k, v in manager.load(row["id"]).items()}
                        assert loaded == expected(row["step"]), \
                            f"{context}: step {row['step']} of the two-rank store does not load as saved"
                del rank0, rank1
                restored = check_bucket(server.endpoint, promised, context + ", after the restarted rank 0 "
                                        "synced", "soak" + MULTI)
                print(f"kill {kills}: two ranks ({'rank 1' if rank1_first else 'rank 0'} killed first), "
                      f"in {place}, {checks} checks in the child, the bucket "
                      f"restored {restored} snapshots", flush=True)
                continue
            restored = check_bucket(server.endpoint, promised, context)
            newest, leftovers = check_round(store, server.endpoint, client, newest, flushed, context)
            print(f"kill {kills}: {'in a pid namespace, ' if namespaced else ''}in {place}, newest step {newest}, {checks} checks in the child, "
                  f"the bucket restored {restored} snapshots, {leftovers} unreferenced objects in it",
                  flush=True)
    finally:
        server.stop()
    shutil.rmtree(work)
    assert newest > 0, "the child never got a save recorded"
    complete = kills >= args.kills and rounds >= args.rounds
    print(f"soak passed: {kills} kills and {rounds} rounds (seed {args.seed}) in "
          f"{time.monotonic() - started:.0f} s ({multi} kills of a two-rank job, rank 1 killed first in {multi_rank1_first}; "
          f"{namespaced_kills} in a pid namespace"
          + ("" if namespaces else ", none: unshare is not permitted here") + f"): {where['merge']} inside a forced merge, {where['sync']} inside "
          f"a sync_now, {where['elsewhere']} elsewhere; {damaged} forced merges over a damaged frame failed cleanly; newest step {newest}; the last restore gave back "
          f"{restored} snapshots; {leftovers} unreferenced objects left in the bucket"
          + ("" if complete else f"; stopped by the {args.minutes:g}-minute limit before "
                                 f"{args.kills} kills and {args.rounds} rounds"))


if __name__ == "__main__":
    main()
