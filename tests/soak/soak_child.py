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
MULTI), both ranks in this process, each saving its share on its own
thread; rank 0 mirrors."""

import json
import os
import random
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
    """Two ranks saving their shares (both state(step)) on two threads.
    Retention but no merges: a forced merge of a store whose ranks live in
    one process waits for them (see the README's many-ranks section)."""
    options = dict(MANAGER_OPTIONS, sync_every_n_saves=0, world_size=2)
    rank0 = tarnwick.TarnwickManager(store + MULTI, rank=0, **options, **bucket_settings(endpoint, "soak" + MULTI))
    rank1 = tarnwick.TarnwickManager(store + MULTI, rank=1, **options)
    step = newest_recorded(rank0) + 1
    print("ready", flush=True)
    while True:
        snap = rank0.create_snapshot(step)
        other = threading.Thread(target=rank1.save_rank, args=(snap, state(step)))
        other.start()
        rank0.save_rank(snap, state(step))
        other.join()
        rank0.finalize_snapshot(snap)
        print(f"flushed {step}", flush=True)
        if step % 3 == 0:
            print("syncing", flush=True)
            promised = newest_recorded(rank0)
            rank0.sync_now()
            print(f"synced {promised}", flush=True)
            print(f"verified {check_bucket(endpoint, promised, 'in the child', 'soak' + MULTI)}", flush=True)
        step += 1


def main(store, endpoint, mode):
    if mode == "multi":
        multi_rank(store, endpoint)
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
