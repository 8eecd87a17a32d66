"""The byte budget (max_store_bytes), retention's small caps, and the room a
save makes on the store's disk before it writes."""

import os
import shutil

import pytest
import torch

import tarnwick
from small_disk import mounted_tmpfs
from store_reader import read_manifest


def random_state(step, numel=64 * 1024):
    # Random every step: every snapshot is about numel * 4 bytes, full or not.
    g = torch.Generator().manual_seed(step)
    return {"w": torch.randn(numel, generator=g), "step": torch.tensor([step])}


def expected(step, **kw):
    return {k: v.numpy().tobytes() for k, v in random_state(step, **kw).items()}


def store_bytes(store):
    manifest = read_manifest(store)
    return sum(os.path.getsize(os.path.join(store, entry["pack_file"]))
               for snapshot in manifest["snapshots"] for entry in snapshot["ranks"].values())


def steps(manager):
    return [row["step"] for row in manager.list_snapshots()]


def one_full_snapshot(tmp_path):
    probe = str(tmp_path / "probe")
    tarnwick.TarnwickManager(probe, async_save=False).save_tensors(0, random_state(0))
    return store_bytes(probe)


@pytest.mark.parametrize("settings, kept", [
    # (constructor settings, steps kept after saves at 1..5 with a new full at 4)
    ({"max_total_snapshots": 1}, [4, 5]),
    ({"max_total_snapshots": 2}, [4, 5]),
    ({"max_total_snapshots": 3}, [1, 4, 5]),
    ({"max_total_snapshots": 0}, []),
    ({"max_full_snapshots": 1}, [4, 5]),
    ({"max_full_snapshots": 0}, []),
    ({"max_full_snapshots": 0, "rollback_interval_steps": 4}, [4]),
], ids=["total=1", "total=2", "total=3", "total=0", "full=1", "full=0", "full=0 with lineage"])
def test_small_caps_never_discard_the_newest_save(store, settings, kept):
    # Steps 1-3 share the full snapshot of step 1; step 4 starts a new one.
    config = dict(async_save=False, full_every_steps=3, rollback_interval_steps=0)
    config.update(settings)
    manager = tarnwick.TarnwickManager(store, **config)
    for step in range(1, 6):
        manager.save_tensors(step, {"w": torch.full((256,), float(step))})
    assert steps(manager) == kept
    if kept:
        snap, tensors = manager.load_latest()
        assert tensors["w"] == torch.full((256,), float(kept[-1])).numpy().tobytes()


def test_the_budget_drops_old_snapshots_and_keeps_the_newest_loadable(tmp_path):
    full = one_full_snapshot(tmp_path)
    store = str(tmp_path / "store")
    budget = int(2.5 * full)
    manager = tarnwick.TarnwickManager(store, async_save=False, max_store_bytes=budget,
                                       full_every_steps=2, rollback_interval_steps=0)
    for step in range(8):
        manager.save_tensors(step, random_state(step))
        assert store_bytes(store) <= budget, step
        snap, tensors = manager.load_latest()
        assert tensors == expected(step)
    assert steps(manager)[-1] == 7 and len(steps(manager)) == 2


def test_a_budget_below_one_snapshot_keeps_the_newest_and_says_so(store, capfd):
    manager = tarnwick.TarnwickManager(store, async_save=False, max_store_bytes=4096,
                                       full_every_steps=0)
    for step in range(3):
        manager.save_tensors(step, random_state(step + 10))
    assert steps(manager) == [2]
    assert manager.load_latest()[1] == expected(12)
    lines = [line for line in capfd.readouterr().err.splitlines() if "max_store_bytes" in line]
    assert len(lines) == 3
    assert lines[-1].startswith("[Tarnwick] max_store_bytes is 4096 but the newest snapshot and the "
                                "base it needs take ")


def test_the_budget_is_stored_in_the_manifest_and_governs_on_reopen(tmp_path):
    full = one_full_snapshot(tmp_path)
    store = str(tmp_path / "store")
    budget = int(1.5 * full)
    first = tarnwick.TarnwickManager(store, async_save=False, max_store_bytes=budget,
                                     full_every_steps=0)
    first.save_tensors(0, random_state(0))
    del first
    assert read_manifest(store)["retention"]["max_store_bytes"] == budget

    again = tarnwick.TarnwickManager(store, async_save=False, full_every_steps=0)
    for step in range(1, 4):
        again.save_tensors(step, random_state(step))
    assert steps(again) == [3]
    assert read_manifest(store)["retention"]["max_store_bytes"] == budget


def test_without_a_budget_the_manifest_has_no_budget_member(manager, store):
    manager.save_tensors(0, {"w": torch.ones(4)})
    assert "max_store_bytes" not in read_manifest(store)["retention"]


@pytest.mark.parametrize("value, error", [(-1, OverflowError), ("1G", TypeError)])
def test_a_budget_of_the_wrong_kind_is_refused(store, value, error):
    with pytest.raises(error):
        tarnwick.TarnwickManager(store, max_store_bytes=value)


# ---- room before writing, on a disk that really fills: a small tmpfs (root only) ----

DISK_MIB = 4


@pytest.fixture
def disk(tmp_path):
    with mounted_tmpfs(tmp_path / "disk", DISK_MIB) as mount_point:
        yield mount_point


def listing(store):
    return sorted(os.path.relpath(os.path.join(d, n), store) for d, _, names in os.walk(store) for n in names)


def test_a_save_without_room_fails_early_and_cleanly_and_the_next_succeeds_once_space_is_freed(disk):
    store = str(disk / "store")
    # Full snapshots of about 1 MiB each, all kept.
    manager = tarnwick.TarnwickManager(store, async_save=False, full_every_steps=0,
                                       rollback_interval_steps=0, max_full_snapshots=100)
    numel = 256 * 1024
    manager.save_tensors(0, random_state(0, numel))
    manager.save_tensors(1, random_state(1, numel))
    filler = disk / "filler"
    free = shutil.disk_usage(disk).free
    filler.write_bytes(b"\1" * (free - (512 << 10)))

    before = listing(store), read_manifest(store)
    with pytest.raises(RuntimeError) as raised:
        manager.save_tensors(2, random_state(2, numel))
    message = str(raised.value)
    assert message.startswith("IO error: Not enough free space to save step 2: a full snapshot needs about ")
    assert "are free on the store's disk; nothing was written" in message
    assert (listing(store), read_manifest(store)) == before
    assert steps(manager) == [0, 1]

    filler.unlink()
    manager.save_tensors(2, random_state(2, numel))
    assert steps(manager) == [0, 1, 2]
    assert manager.load_latest()[1] == expected(2, numel=numel)


def test_a_save_without_room_first_drops_what_retention_would_drop_after_it(disk):
    store = str(disk / "store")
    manager = tarnwick.TarnwickManager(store, async_save=False, full_every_steps=0,
                                       rollback_interval_steps=0, max_full_snapshots=2)
    numel = 256 * 1024
    manager.save_tensors(0, random_state(0, numel))
    manager.save_tensors(1, random_state(1, numel))
    filler = disk / "filler"
    filler.write_bytes(b"\1" * (shutil.disk_usage(disk).free - (512 << 10)))

    # The save would leave three full snapshots, so retention drops step 0
    # anyway: done first, it makes the room the save needs.
    manager.save_tensors(2, random_state(2, numel))
    assert steps(manager) == [1, 2]
    assert manager.load(manager.list_snapshots()[0]["id"]) == expected(1, numel=numel)
    assert manager.load_latest()[1] == expected(2, numel=numel)
