"""A multi-rank snapshot that a rank never completes is removed by rank 0
(its record, its directory, every rank's pack) once rank 0 knows it is
abandoned, and no longer blocks a full merge."""

import json
import os
import shutil

import pytest
import torch

import tarnwick
from store_reader import read_manifest


def share(rank, step):
    g = torch.Generator().manual_seed(rank * 1000 + step)
    return {"model/w": torch.randn(4096, generator=g), f"optim/shard{rank}": torch.randn(1024, generator=g)}


def managers(store):
    options = dict(world_size=2, async_save=False, merge_stride=100, merge_max_chain=100)
    return [tarnwick.TarnwickManager(store, rank=r, **options) for r in (0, 1)]


def snapshot(rank0, rank1, step, ranks=(0, 1)):
    snap = rank0.create_snapshot(step)
    for rank in ranks:
        (rank0, rank1)[rank].save_rank(snap, share(rank, step))
    return snap


def finalized_later(store, rank0, rank1, abandoned):
    newer = snapshot(rank0, rank1, 2)
    rank0.finalize_snapshot(newer)
    return newer, rank0


def finalize_gave_up(store, rank0, rank1, abandoned):
    with pytest.raises(RuntimeError, match="Cannot finalize: only 1/2 ranks have saved after waiting"):
        rank0.finalize_snapshot(abandoned, timeout=0.2)
    return None, rank0


def started_after_a_crash(store, rank0, rank1, abandoned):
    # Killed after a newer snapshot's finalization was written and before
    # its drops: the abandoned record and its files are still there.
    directory = os.path.join(store, "snapshots", abandoned)
    kept = os.path.join(store, "kept")
    shutil.copytree(directory, kept)
    before = read_manifest(store)
    newer = snapshot(rank0, rank1, 2)
    rank0.finalize_snapshot(newer)
    rank0.close()
    after = read_manifest(store)
    after["snapshots"].insert(1, next(s for s in before["snapshots"] if s["id"] == abandoned))
    with open(os.path.join(store, "manifest.json"), "w") as f:
        json.dump(after, f)
    shutil.copytree(kept, directory)
    shutil.rmtree(kept)
    return newer, managers(store)[0]


@pytest.mark.parametrize("trigger", [finalized_later, finalize_gave_up, started_after_a_crash])
def test_rank_zero_removes_an_abandoned_snapshot(store, trigger):
    rank0, rank1 = managers(store)
    full = snapshot(rank0, rank1, 0)
    rank0.finalize_snapshot(full)
    abandoned = snapshot(rank0, rank1, 1, ranks=(1,))  # rank 0's process died before its share
    directory = os.path.join(store, "snapshots", abandoned)
    assert os.listdir(directory)

    newer, rank0 = trigger(store, rank0, rank1, abandoned)

    assert abandoned not in [s["id"] for s in read_manifest(store)["snapshots"]]
    assert not os.path.exists(directory)
    if newer is not None:
        # The abandoned delta of the same base no longer holds a full merge back.
        assert rank0.merge_now() is True
        assert [row["step"] for row in rank0.list_snapshots()] == [2]


def test_a_snapshot_still_being_written_stays_when_rank_zero_starts(store):
    rank0, rank1 = managers(store)
    snap = snapshot(rank0, rank1, 1, ranks=(1,))
    del rank0
    rank0 = managers(store)[0]
    rank0.save_rank(snap, share(0, 1))
    rank0.finalize_snapshot(snap)
    assert [row["ranks"] for row in rank0.list_snapshots()] == [2]
