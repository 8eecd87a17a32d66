"""The processes test_mirror_kill.py kills.

    python mirror_child.py save STORE ENDPOINT PREFIX
        resumes after the newest recorded step and saves in a loop with the
        background saver, pushing the store with sync_now every SYNC_EVERY
        steps (printing "synced STEP" once it returned), until it is killed.
    python mirror_child.py restore STORE ENDPOINT PREFIX
        restores the store from the bucket and prints "restored" and the
        result.

Both print "ready" once the manager is open. The tensors of every step
follow from the step alone (kill_child.state)."""

import sys

import tarnwick
from kill_child import MANAGER_OPTIONS, save_forever

SYNC_EVERY = 3


def bucket(endpoint, prefix):
    return dict(s3_bucket="bkt", s3_prefix=prefix, s3_endpoint=endpoint, s3_access_key="S3RVER",
                s3_secret_key="S3RVER")


def save(store, endpoint, prefix):
    # Explicit syncs only: with periodic ones as well, every snapshot the
    # bucket's manifest names can turn over between two syncs, and sync_now
    # then keeps what that manifest names (it might be another store's), so
    # the bucket would not always end equal to the store.
    manager = tarnwick.TarnwickManager(store, sync_every_n_saves=0, **MANAGER_OPTIONS,
                                       **bucket(endpoint, prefix))

    def sync(step):
        manager.sync_now()
        print(f"synced {step}", flush=True)

    save_forever(manager, [(SYNC_EVERY, sync)])


def restore(store, endpoint, prefix):
    manager = tarnwick.TarnwickManager(store, **bucket(endpoint, prefix))
    print("ready", flush=True)
    print("restored", manager.restore_from_remote(), flush=True)


if __name__ == "__main__":
    {"save": save, "restore": restore}[sys.argv[1]](*sys.argv[2:5])
