"""A forced merge over a damaged frame, as soak.py runs it between kills.

A store holds a full snapshot and one delta of two tensors: one whose delta
payload is larger than the merge reads ahead of its tasks, and a small
one. One compressed frame of either snapshot's pack, chosen at random, gets
a damaged magic number; merge_now must fail within its bound with an error
naming the damaged snapshot, the next save and flush must succeed, the
manager must go away, and the store opened again must hold no temporary
file and no snapshot directory it does not list.

Run as: python damaged_merge.py STORE SEED. Prints one line on success;
soak.py bounds the whole run, so a hang anywhere fails it."""

import os
import random
import sys
import threading

import torch

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "python"))

import tarnwick  # noqa: E402
from test_kill import snapshot_directories_with_files, temporary_files  # noqa: E402

LARGE = 44 << 20  # float32 elements: a delta payload of about 70 MB, above the 64 MiB read ahead
SMALL = 1 << 20
MERGE_BOUND_S = 60
ZSTD_MAGIC = b"\x28\xb5\x2f\xfd"
NEVER = 1 << 30


def manager_for(store):
    return tarnwick.TarnwickManager(store, async_save=True, merge_stride=1000, merge_max_chain=1000,
                                    full_every_steps=NEVER, max_deltas_per_full=1000)


def damage_a_frame(pack, rng):
    """Flips the magic number of a frame in the middle half of the pack."""
    with open(pack, "r+b") as f:
        data = f.read()
        starts = []
        at = data.find(ZSTD_MAGIC, len(data) // 4)
        while 0 <= at < 3 * len(data) // 4:
            starts.append(at)
            at = data.find(ZSTD_MAGIC, at + 1)
        assert starts, f"no compressed frame in the middle of {pack}"
        f.seek(rng.choice(starts))
        f.write(b"\x00\x00\x00\x00")


def main(store, seed):
    rng = random.Random(seed)
    generator = torch.Generator().manual_seed(seed)
    state = {"large": torch.randn(LARGE, generator=generator), "small": torch.randn(SMALL, generator=generator)}
    manager = manager_for(store)
    ids = [manager.save_tensors(1, state)]
    for t in state.values():
        t.mul_(1.0001)
    ids.append(manager.save_tensors(2, state))
    manager.flush()
    damaged = rng.choice(ids)
    damage_a_frame(os.path.join(store, "snapshots", damaged, "rank_0.pack"), rng)

    outcome = []
    merging = threading.Thread(target=lambda: outcome.append(_merge(manager)), daemon=True)
    merging.start()
    merging.join(MERGE_BOUND_S)
    if merging.is_alive():
        print(f"merge_now over a damaged frame of {damaged} did not return within {MERGE_BOUND_S} s",
              flush=True)
        os._exit(1)
    error = outcome[0]
    assert error is not None, f"merge_now over a damaged frame of {damaged} succeeded"
    assert damaged in error and "Integrity check failed" in error, error

    for t in state.values():
        t.mul_(1.0001)
    manager.save_tensors(3, state)
    manager.flush()
    del manager

    reopened = manager_for(store)
    listed = {s["id"] for s in reopened.list_snapshots()}
    del reopened
    unlisted = snapshot_directories_with_files(store) - listed
    assert not unlisted, f"snapshot directories nobody lists: {sorted(unlisted)}"
    assert temporary_files(store) == [], temporary_files(store)
    print(f"damaged {'full' if damaged == ids[0] else 'delta'} snapshot: {error}", flush=True)


def _merge(manager):
    try:
        manager.merge_now()
        return None
    except RuntimeError as error:
        return str(error)


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]))
