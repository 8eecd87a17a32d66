"""The multi-rank protocol, with both ranks' managers in one process: rank 0
creates and finalizes, each rank saves its own share into the shared store."""

import json
import os
import shutil
import uuid

import pytest
import torch

import tarnwick
from store_reader import read_manifest


def ranks(store, world_size=2, **options):
    """Managers of every rank on one store; synchronous unless async_save
    is given (a background save_rank returns before its pack is written)."""
    options.setdefault("async_save", False)
    return [tarnwick.TarnwickManager(store, world_size=world_size, rank=r, **options)
            for r in range(world_size)]


def share(rank, step):
    g = torch.Generator().manual_seed(rank * 1000 + step)
    return {"model/w": torch.randn(4096, generator=g), f"optim/shard{rank}": torch.randn(2048, generator=g)}


def test_ranks_save_their_own_shares_into_one_snapshot(store):
    rank0, rank1 = ranks(store)
    snap = rank0.create_snapshot(7, {"epoch": "1"})
    assert uuid.UUID(snap).version == 4
    assert rank0.list_snapshots() == [], "unfinalized snapshots are not listed"
    for rank, manager in enumerate((rank0, rank1)):
        manager.save_rank(snap, share(rank, 7))
    rank0.finalize_snapshot(snap)

    [row] = rank0.list_snapshots()
    assert (row["id"], row["step"], row["ranks"], row["metadata"]) == (snap, 7, 2, {"epoch": "1"})
    recorded = read_manifest(store)["snapshots"][0]["ranks"]
    assert row["total_raw"] == sum(r["total_raw"] for r in recorded.values())
    for rank, manager in enumerate((rank0, rank1)):
        loaded = (manager if rank == 0 else tarnwick.TarnwickManager(store, world_size=2, rank=1)).load(snap)
        assert loaded == {k: v.numpy().tobytes() for k, v in share(rank, 7).items()}


def test_a_missing_rank_leaves_the_snapshot_unfinalized_until_it_saves(store):
    rank0, rank1 = ranks(store)
    snap = rank0.create_snapshot(1)
    rank0.save_rank(snap, share(0, 1))
    with pytest.raises(RuntimeError) as raised:
        rank0.finalize_snapshot(snap)
    assert str(raised.value) == "Invalid configuration: Cannot finalize: only 1/2 ranks have saved"
    assert rank0.list_snapshots() == []
    assert read_manifest(store)["snapshots"][0]["finalized"] is False
    with pytest.raises(RuntimeError, match="^Checkpoint not found: Rank 0 not found in snapshot "):
        rank0.load(snap)

    rank1.save_rank(snap, share(1, 1))
    rank0.finalize_snapshot(snap)
    rank0.finalize_snapshot(snap)  # again: re-read from the packs
    assert [row["ranks"] for row in rank0.list_snapshots()] == [2]


def test_later_snapshots_store_each_rank_against_its_own_base(store):
    rank0, rank1 = ranks(store)
    snaps = []
    for step in (1, 2):
        snap = rank0.create_snapshot(step)
        for rank, manager in enumerate((rank0, rank1)):
            tensors = share(rank, 1)
            tensors["model/w"][step] += 1.0  # a slight change: a delta
            manager.save_rank(snap, tensors)
        rank0.finalize_snapshot(snap)
        snaps.append(snap)
    base, delta = read_manifest(store)["snapshots"]
    assert delta["base_snapshot_id"] == base["id"]
    for rank in ("0", "1"):
        kinds = {t["name"]: t["storage"] for t in delta["ranks"][rank]["tensors"]}
        assert kinds == {"model/w": "DeltaXor", f"optim/shard{rank}": "Skipped"}
    expected = share(1, 1)
    expected["model/w"][2] += 1.0
    reader = tarnwick.TarnwickManager(store, world_size=2, rank=1)
    assert reader.load(snaps[1]) == {k: v.numpy().tobytes() for k, v in expected.items()}


def test_a_base_missing_from_the_manifest_makes_the_rank_save_in_full(store):
    rank0, rank1 = ranks(store)
    first = rank0.create_snapshot(1)
    for rank, manager in enumerate((rank0, rank1)):
        manager.save_rank(first, share(rank, 1))
    rank0.finalize_snapshot(first)
    second = rank0.create_snapshot(2)
    manifest = read_manifest(store)
    assert manifest["snapshots"][1]["base_snapshot_id"] == first
    manifest["snapshots"] = manifest["snapshots"][1:]
    with open(os.path.join(store, "manifest.json"), "w") as f:
        json.dump(manifest, f)
    for rank, manager in enumerate((rank0, rank1)):
        manager.save_rank(second, share(rank, 2))
    rank0.finalize_snapshot(second)
    record = read_manifest(store)["snapshots"][0]
    assert {t["storage"] for r in record["ranks"].values() for t in r["tensors"]} == {"Full"}
    assert rank0.load(second) == {k: v.numpy().tobytes() for k, v in share(0, 2).items()}


def test_pack_problems_fail_finalization(store):
    rank0, rank1 = ranks(store)
    snap = rank0.create_snapshot(1)
    rank0.save_rank(snap, share(0, 1))
    rank1.save_rank(snap, share(1, 1))
    directory = os.path.join(store, "snapshots", snap)
    with open(os.path.join(directory, "notes.txt"), "w") as f:
        f.write("not a pack")
    rank0.finalize_snapshot(snap)  # stray files are ignored

    other = rank0.create_snapshot(2)
    rank0.save_rank(other, share(0, 2))
    shutil.copy(os.path.join(directory, "rank_1.pack"), os.path.join(store, "snapshots", other, "rank_1.pack"))
    with pytest.raises(RuntimeError) as raised:
        rank0.finalize_snapshot(other)
    assert str(raised.value) == (f"Storage backend error: snapshots/{other}/rank_1.pack belongs to "
                                 f"snapshot {snap}, not {other}")


@pytest.mark.parametrize("call,error,message", [
    (lambda m: m.save_rank(str(uuid.uuid4()), {}), RuntimeError, "Checkpoint not found: Snapshot "),
    (lambda m: m.finalize_snapshot(str(uuid.uuid4())), RuntimeError, "Checkpoint not found: Snapshot "),
    (lambda m: m.save_rank(5, {}), TypeError, None),
    (lambda m: m.save_rank("not-a-uuid", {}), ValueError, None),
    (lambda m: m.save_rank(str(uuid.uuid4()), [1]), TypeError, "argument 'tensors': expected dict, not list"),
    (lambda m: m.finalize_snapshot(None), TypeError, None),
    (lambda m: m.create_snapshot(-1), ValueError,
     "step must be a whole number from 0 to 18446744073709551615, got -1"),
    (lambda m: m.create_snapshot(1, ["a"]), TypeError, "argument 'metadata': expected dict, not list"),
    (lambda m: m.create_snapshot(1, {"a": 1}), TypeError, None),
    (lambda m: m.save_tensors(1, {}), RuntimeError,
     "Invalid configuration: Multi-rank save requires explicit create_snapshot/save_rank/finalize "
     "flow. Use save_rank() instead."),
])
def test_argument_errors(store, call, error, message):
    manager, _ = ranks(store)
    with pytest.raises(error) as raised:
        call(manager)
    if message is not None:
        assert str(raised.value).startswith(message)
    assert manager.list_snapshots() == []


def test_finalization_notifies_the_merger_and_merges_keep_every_rank(store):
    rank0, rank1 = ranks(store, merge_stride=100, merge_max_chain=2)
    expected = {}
    for step in (1, 2, 3):
        snap = rank0.create_snapshot(step)
        for rank, manager in enumerate((rank0, rank1)):
            tensors = share(rank, 1)
            tensors["model/w"][step] += 1.0
            manager.save_rank(snap, tensors)
            expected[rank] = {k: v.numpy().tobytes() for k, v in tensors.items()}
        rank0.finalize_snapshot(snap)
    del rank0, rank1  # the merger finishes what the last finalization asked for

    [merged] = read_manifest(store)["snapshots"]
    assert (merged["step"], merged["base_snapshot_id"], sorted(merged["ranks"])) == (3, None, ["0", "1"])
    assert merged["metadata"] == {"full_merge": "true", "merged_deltas": "2"}
    for rank in (0, 1):
        manager = tarnwick.TarnwickManager(store, world_size=2, rank=rank)
        assert manager.load(merged["id"]) == expected[rank]


def test_finalizing_again_records_what_the_packs_hold(store):
    rank0, rank1 = ranks(store)
    snap = rank0.create_snapshot(1)
    rank0.save_rank(snap, share(0, 1))
    rank1.save_rank(snap, share(1, 1))
    rank0.finalize_snapshot(snap)
    rank0.finalize_snapshot(snap)
    assert [row["ranks"] for row in rank0.list_snapshots()] == [2]
    reader = tarnwick.TarnwickManager(store, world_size=2, rank=1)
    assert reader.load(snap) == {k: v.numpy().tobytes() for k, v in share(1, 1).items()}


def test_a_rank_describes_a_snapshot_recorded_after_it_opened(store):
    """describe reads the catalogue as load does: rank 1 opened before rank 0
    created and finalized the snapshot, and sees it without reopening."""
    rank0, rank1 = ranks(store)
    snap = rank0.create_snapshot(3)
    for rank, manager in enumerate((rank0, rank1)):
        manager.save_rank(snap, share(rank, 3))
    rank0.finalize_snapshot(snap)
    described = rank1.describe(snap)
    assert sorted(row["name"] for row in described["tensors"]) == ["model/w", "optim/shard1"]
    assert rank1.load(snap) == {k: v.numpy().tobytes() for k, v in share(1, 3).items()}
