"""The training process soak.py kills: it resumes after the newest recorded
step and saves in a loop with the background saver, the merger and a bucket
on the loopback S3 server, until it is killed. The tensors of every step
follow from the step alone (kill_child.state).

Run as: python soak_child.py STORE ENDPOINT. Prints "ready" once the store
is open, "flushed STEP" each time a flush confirms that STEP is recorded,
and brackets every forced merge with "merging" / "merged" and every
sync_now with "syncing" / "synced"."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "python"))

import tarnwick  # noqa: E402
from kill_child import MERGING_OPTIONS, save_forever  # noqa: E402

# Besides the forced merges and syncs below, the merger folds chains after
# saves (stride 2, chain 4) and the syncer mirrors every third save.
OPTIONS = dict(MERGING_OPTIONS, sync_every_n_saves=3)
FLUSH_EVERY = 5
MERGE_EVERY = 4
SYNC_EVERY = 6


def bucket_settings(endpoint):
    return dict(s3_bucket="bkt", s3_prefix="soak", s3_endpoint=endpoint,
                s3_access_key="S3RVER", s3_secret_key="S3RVER")


def main(store, endpoint):
    manager = tarnwick.TarnwickManager(store, **OPTIONS, **bucket_settings(endpoint))

    def flush(step):
        manager.flush()
        print(f"flushed {step}", flush=True)

    def merge(_):
        print("merging", flush=True)
        manager.merge_now()
        print("merged", flush=True)

    def sync(_):
        print("syncing", flush=True)
        manager.sync_now()
        print("synced", flush=True)

    save_forever(manager, [(FLUSH_EVERY, flush), (MERGE_EVERY, merge), (SYNC_EVERY, sync)])

if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
