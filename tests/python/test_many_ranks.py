"""The multi-rank protocol across processes: what one rank's process does
while another writes, what a long-lived rank sees, and the calls that would
lose data."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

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


def share(rank, step, elements=4096):
    g = torch.Generator().manual_seed(rank * 1000 + step)
    return {"model/w": torch.randn(elements, generator=g), f"optim/shard{rank}": torch.randn(2048, generator=g)}


def as_bytes(tensors):
    return {k: v.numpy().tobytes() for k, v in tensors.items()}


def rank_process(store, body, **env):
    """A Python process that opens the store as rank 1 of 2 (`manager`),
    runs body (text) and prints "done"."""
    code = textwrap.dedent("""
        import os, signal, sys, torch, tarnwick
        manager = tarnwick.TarnwickManager(sys.argv[1], world_size=2, rank=1,
                                           async_save=os.environ.get("ASYNC") == "1")
        def share(step, elements):
            g = torch.Generator().manual_seed(1000 + step)
            return {"model/w": torch.randn(elements, generator=g),
                    "optim/shard1": torch.randn(2048, generator=g)}
    """) + textwrap.dedent(body) + "\nprint('done', flush=True)\n"
    return subprocess.Popen([sys.executable, "-c", code, store], env=dict(os.environ, **env),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def test_rank_zero_opening_the_store_leaves_a_writing_ranks_files_alone(store):
    # Rank 1 saves its share over and over while rank 0's process is
    # started again and again beside it (start-up repair runs each time).
    rank0 = tarnwick.TarnwickManager(store, world_size=2, rank=0, async_save=False)
    snap = rank0.create_snapshot(1)
    rank0.close()  # a store has one writing rank 0 at a time
    writer = rank_process(store, f"""
        for _ in range(40):
            manager.save_rank("{snap}", share(1, 1 << 21))
    """, TARNWICK_FSYNC="1")
    opened = 0
    while writer.poll() is None:
        tarnwick.TarnwickManager(store, world_size=2, rank=0).close()
        opened += 1
    out, err = writer.communicate()
    assert writer.returncode == 0 and out == "done\n", err
    assert opened >= 20, "rank 0 opened the store while rank 1 wrote"
    rank0 = tarnwick.TarnwickManager(store, world_size=2, rank=0, async_save=False)
    rank0.save_rank(snap, share(0, 1))
    rank0.finalize_snapshot(snap)
    assert tarnwick.TarnwickManager(store, world_size=2, rank=1).load(snap) == as_bytes(share(1, 1, 1 << 21))


def test_a_long_lived_rank_sees_what_rank_zero_finalized(store):
    rank0, rank1 = ranks(store)
    assert rank1.list_snapshots() == []
    for step in (1, 2):
        snap = rank0.create_snapshot(step)
        for rank, manager in enumerate((rank0, rank1)):
            manager.save_rank(snap, share(rank, step))
        rank0.finalize_snapshot(snap)
        assert rank1.load(snap) == as_bytes(share(1, step))
        assert rank1.load_latest() == (snap, as_bytes(share(1, step)))
        assert [row["id"] for row in rank1.list_snapshots()][-1] == snap


@pytest.mark.parametrize("background", [False, True])
def test_a_late_save_rank_into_a_finalized_snapshot_writes_nothing(store, background):
    rank0, rank1 = ranks(store, async_save=background)
    snap = rank0.create_snapshot(1)
    for rank, manager in enumerate((rank0, rank1)):
        manager.save_rank(snap, share(rank, 1))
    rank0.finalize_snapshot(snap, timeout=60)
    pack = os.path.join(store, "snapshots", snap, "rank_1.pack")
    before = os.stat(pack)

    with pytest.raises(RuntimeError) as raised:
        rank1.save_rank(snap, share(1, 2))
        rank1.flush()  # a background save reports here
    refusal = (f"Invalid configuration: Snapshot {snap} is already finalized: save_rank would replace a "
               "pack it records, so nothing was written")
    assert str(raised.value) == ("Storage backend error: Background save failed: " if background else "") + refusal
    assert os.stat(pack).st_mtime_ns == before.st_mtime_ns
    assert rank1.load(snap) == as_bytes(share(1, 1))


@pytest.mark.parametrize("call", ["create_snapshot", "finalize_snapshot"])
def test_only_rank_zero_records_snapshots(store, call):
    rank0, rank1 = ranks(store)
    snap = rank0.create_snapshot(1)
    for rank, manager in enumerate((rank0, rank1)):
        manager.save_rank(snap, share(rank, 1))
    rank0.finalize_snapshot(snap)
    before = read_manifest(store)
    with pytest.raises(RuntimeError) as raised:
        rank1.create_snapshot(2) if call == "create_snapshot" else rank1.finalize_snapshot(snap)
    assert str(raised.value) == (
        f"Invalid configuration: {call} runs on rank 0 only, and this manager is rank 1: rank 0 alone "
        "writes manifest.json, and a second writer would drop the snapshots it records")
    assert read_manifest(store) == before


@pytest.mark.parametrize("options,message", [
    (dict(world_size=0, rank=0), "world_size must be at least 1"),
    (dict(world_size=2, rank=2), "rank 2 is outside world_size 2 (ranks run from 0 to 1)"),
])
def test_ranks_that_do_not_fit_the_store_are_refused(store, options, message):
    rank0, _ = ranks(store)
    rank0.create_snapshot(1)  # the manifest now records world_size 2
    rank0.close()
    with pytest.raises(RuntimeError) as raised:
        tarnwick.TarnwickManager(store, **options)
    assert str(raised.value) == "Invalid configuration: " + message


def test_only_rank_zero_runs_merges(store, capfd):
    rank0, rank1 = ranks(store, merge_stride=2)
    assert capfd.readouterr().err == ("[Tarnwick] merge_stride is ignored on rank 1: only rank 0, which "
                                      "finalizes snapshots, runs merges\n")
    assert rank1.merge_now() is False  # no merger on rank 1


def test_background_save_rank_returns_before_its_pack_and_flush_reports_it(store):
    rank0, rank1 = ranks(store, async_save=True)
    snap = rank0.create_snapshot(1)
    rank1.save_rank(snap, share(1, 1))
    rank1.flush()
    assert os.path.exists(os.path.join(store, "snapshots", snap, "rank_1.pack"))

    rank1.save_rank("00000000-0000-4000-8000-000000000001", share(1, 2))  # returns: the save is queued
    with pytest.raises(RuntimeError, match="^Storage backend error: Background save failed: Checkpoint not "
                                           "found: Snapshot 00000000-0000-4000-8000-000000000001$"):
        rank1.flush()
    rank1.flush()


def test_finalize_waits_for_a_slow_rank(store):
    rank0, rank1 = ranks(store, async_save=True)
    snap = rank0.create_snapshot(1)
    rank0.save_rank(snap, share(0, 1))

    def slow():
        time.sleep(0.5)
        rank1.save_rank(snap, share(1, 1))

    late = threading.Thread(target=slow)
    late.start()
    rank0.finalize_snapshot(snap, timeout=60)
    late.join()
    assert [row["ranks"] for row in rank0.list_snapshots()] == [2]

    with pytest.raises(ValueError):
        rank0.finalize_snapshot(snap, timeout=-1)


def test_the_protocol_without_a_timeout_still_finalizes_behind_background_saves(store):
    # save_rank, barrier, finalize_snapshot as scripts wrote it before saves
    # went to the background: finalize waits for the packs by default.
    rank0, rank1 = ranks(store, async_save=True)
    snap = rank0.create_snapshot(1)
    rank1.save_rank(snap, share(1, 1, 1 << 24))
    rank0.save_rank(snap, share(0, 1))
    rank0.finalize_snapshot(snap)
    assert [row["ranks"] for row in rank0.list_snapshots()] == [2]
    assert rank1.load(snap) == as_bytes(share(1, 1, 1 << 24))


def test_a_rank_killed_during_its_background_save_leaves_a_snapshot_rank_zero_removes(store):
    rank0 = tarnwick.TarnwickManager(store, world_size=2, rank=0)
    first = rank0.create_snapshot(1)
    rank0.save_rank(first, share(0, 1))
    # Rank 1 dies while its saver writes its pack: the temporary file stays.
    victim = rank_process(store, f"""
        manager.save_rank("{first}", share(1, 1 << 24))
        import time
        folder, deadline = os.path.join(sys.argv[1], "snapshots", "{first}"), time.monotonic() + 60
        while not any(name.startswith(".tmp") or name == "rank_1.pack" for name in os.listdir(folder)):
            assert time.monotonic() < deadline, "the saver never started the pack"
        os.kill(os.getpid(), signal.SIGKILL)
    """, ASYNC="1")
    victim.communicate(timeout=120)
    assert victim.returncode == -signal.SIGKILL

    with pytest.raises(RuntimeError) as raised:
        rank0.finalize_snapshot(first, timeout=0.3)
    assert str(raised.value).startswith("Invalid configuration: Cannot finalize: only 1/2 ranks have saved "
                                        "after waiting ")
    assert str(raised.value).endswith("s; missing rank(s): 1")
    assert rank0.list_snapshots() == []
    # Finalization gave up on it: its record and the packs that did land go.
    assert not os.path.exists(os.path.join(store, "snapshots", first))
    assert read_manifest(store)["snapshots"] == []

    del rank0
    rank0, rank1 = ranks(store, async_save=True)
    second = rank0.create_snapshot(2)
    for rank, manager in enumerate((rank0, rank1)):
        manager.save_rank(second, share(rank, 2))
    rank1.flush()
    rank0.finalize_snapshot(second, timeout=60)
    assert [row["id"] for row in rank1.list_snapshots()] == [second]
    assert [s["finalized"] for s in read_manifest(store)["snapshots"]] == [True]
    assert rank1.load_latest() == (second, as_bytes(share(1, 2)))
