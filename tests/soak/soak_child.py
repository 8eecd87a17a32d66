"""The training process soak.py kills: it resumes after the newest recorded
step and saves in a loop with the background saver, the merger and a bucket
on the loopback S3 server, until it is killed. The tensors of every step
follow from the step alone (kill_child.state).

Run as: python soak_child.py STORE ENDPOINT MODE. Prints "ready" once the
store is open, "flushed STEP" each time a flush confirms that STEP is
recorded, and brackets every forced merge with "merging" / "merged" and
every sync_now with "syncing" / "synced STEP", STEP being the newest step
recorded before that sync_now began (-1 for none).

MODE "concurrent": besides the main loop's syncs, the syncer mirrors every
third save and a thread calls sync_now at random moments. MODE "verify":
only the main loop syncs, and after each sync_now it restores the bucket
into a fresh store and checks it (check_bucket), printing "verified N".
Merges, retention and the background saver run in both. MODE "multi": the
same as "verify" for a two-rank store (its own directory and prefix, see
MULTI): this process is rank 0 and mirrors; rank 1 is a process of its own
(MODE "rank1", printed as "rank1 PID"), told each snapshot on its standard
input, saving its share in the background while rank 0 saves and
finalizes. soak.py kills both, in either order."""

import json
import os
import random
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "python"))

import tarnwick  # noqa: E402
from kill_child import MANAGER_OPTIONS, MERGING_OPTIONS, save_forever, state  # noqa: E402

# Besides the forced merges and syncs below, the merger folds chains after
# saves (stride 2, chain 4) and, in "concurrent" mode, the syncer mirrors
# every third save.
OPTIONS = dict(MERGING_OPTIONS, sync_every_n_saves=3)
FLUSH_EVERY = 5
MERGE_EVERY = 4
SYNC_EVERY = 6


# The two-rank store: beside the single-rank one, and under its own prefix.
MULTI = "-multi"


def bucket_settings(endpoint, prefix="soak"):
    return dict(s3_bucket="bkt", s3_prefix=prefix, s3_endpoint=endpoint,
                s3_access_key="S3RVER", s3_secret_key="S3RVER")


def check_bucket(endpoint, promised, context, prefix="soak"):
    """A fresh store restored from the bucket holds every snapshot the
    bucket's manifest names, each loading bit-exact, and a step at least as
    new as promised. Returns how many snapshots came."""
    with tempfile.TemporaryDirectory() as scratch:
        fresh = tarnwick.TarnwickManager(os.path.join(scratch, "store"), async_save=False,
                                         **bucket_settings(endpoint, prefix))
        try:
            named = json.loads(bytes(fresh._remote_get("manifest.json")).rstrip(b"\0"))["snapshots"]
        except RuntimeError:
            named = []
        restored = fresh.restore_from_remote()
        # A multi-rank snapshot created and not finalized yet is named, not listed.
        named = [s for s in named if s["finalized"]]
        assert restored is bool(named) or not named, context
        rows = fresh.list_snapshots()
        assert sorted(r["id"] for r in rows) == sorted(s["id"] for s in named), \
            f"{context}: the restore left out snapshots the bucket's manifest names"
        for row in rows:
            loaded = fresh.load(row["id"])
            want = {name: value[2] for name, value in state(row["step"]).items()}
            assert {k: bytes(v) for k, v in loaded.items()} == want, \
                f"{context}: restored step {row['step']} does not load as saved"
        newest = max((r["step"] for r in rows), default=-1)
        assert newest >= promised, f"{context}: the bucket's newest step {newest} is older than {promised}"
        return len(rows)


def newest_recorded(manager):
    return max((s["step"] for s in manager.list_snapshots()), default=-1)


def multi_rank(store, endpoint):
    """Rank 0 of a two-rank job whose rank 1 is another process; both
    save state(step). Retention but no merges: a forced merge waits for
    every rank's share (see the README's many-ranks section)."""
    options = dict(MANAGER_OPTIONS, sync_every_n_saves=0, world_size=2)
    rank0 = tarnwick.TarnwickManager(store + MULTI, rank=0, **options, **bucket_settings(endpoint, "soak" + MULTI))
    peer = subprocess.Popen([sys.executable, os.path.abspath(__file__), store, endpoint, "rank1"],
                            stdin=subprocess.PIPE)
    print(f"rank1 {peer.pid}", flush=True)
    step = newest_recorded(rank0) + 1
    print("ready", flush=True)
    while True:
        snap = rank0.create_snapshot(step)
        try:
            peer.stdin.write(f"{snap} {step}\n".encode())
            peer.stdin.flush()
        except BrokenPipeError:
            pass
        rank0.save_rank(snap, state(step))
        try:
            rank0.finalize_snapshot(snap, timeout=20)
        except RuntimeError:
            if peer.poll() is None:
                raise
            # Rank 1 was killed first: the snapshot stays unfinalized, as
            # the job would leave it, until this process is killed too.
            print("rank 1 is gone", flush=True)
            time.sleep(3600)
        print(f"flushed {step}", flush=True)
        if step % 3 == 0:
            print("syncing", flush=True)
            promised = newest_recorded(rank0)
            rank0.sync_now()
            print(f"synced {promised}", flush=True)
            print(f"verified {check_bucket(endpoint, promised, 'in the child', 'soak' + MULTI)}", flush=True)
        step += 1


def rank_one(store):
    """Rank 1: saves its share of each snapshot rank 0 names, until its
    input ends."""
    rank1 = tarnwick.TarnwickManager(store + MULTI, rank=1, world_size=2, **MANAGER_OPTIONS,
                                     sync_every_n_saves=0)
    for line in sys.stdin:
        snap, step = line.split()
        rank1.save_rank(snap, state(int(step)))


def main(store, endpoint, mode):
    if mode == "multi":
        multi_rank(store, endpoint)
        return
    if mode == "rank1":
        rank_one(store)
        return
    options = dict(OPTIONS, sync_every_n_saves=3 if mode == "concurrent" else 0)
    manager = tarnwick.TarnwickManager(store, **options, **bucket_settings(endpoint))
    lock = threading.Lock()  # one line at a time on stdout

    def say(line):
        with lock:
            print(line, flush=True)

    def flush(step):
        manager.flush()
        say(f"flushed {step}")

    def merge(_):
        say("merging")
        manager.merge_now()
        say("merged")

    def sync(_):
        say("syncing")
        promised = newest_recorded(manager)
        manager.sync_now()
        say(f"synced {promised}")
        if mode == "verify":
            say(f"verified {check_bucket(endpoint, promised, 'in the child')}")

    if mode == "concurrent":
        def sync_at_random():
            rng = random.Random()
            while True:
                time.sleep(rng.uniform(0.05, 0.4))
                sync(None)
        threading.Thread(target=sync_at_random, daemon=True).start()

    save_forever(manager, [(FLUSH_EVERY, flush), (MERGE_EVERY, merge), (SYNC_EVERY, sync)])

if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3])
