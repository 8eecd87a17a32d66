"""A store on a disk that really fills up: a small tmpfs mounted for the
test (so it needs root; skipped otherwise). Saves that run out of space fail
with the IO error, leave no temporary file, and leave every snapshot
recorded before loadable; once space is freed, saving works again."""

import os
import shutil

import pytest
import torch

import tarnwick
from small_disk import mounted_tmpfs

pytestmark = pytest.mark.skipif(os.geteuid() != 0 or shutil.which("mount") is None,
                                reason="mounting a tmpfs needs root")

DISK_MIB = 8
FILLER_MIB = 3
NO_SPACE = "IO error: No space left on device (os error 28)"
NO_ROOM = "IO error: Not enough free space to save step "


@pytest.fixture
def disk(tmp_path):
    with mounted_tmpfs(tmp_path / "disk", DISK_MIB) as mount_point:
        yield mount_point


def model_state(step):
    # Random every step, so each snapshot is a full one of about 512 KiB.
    g = torch.Generator().manual_seed(step)
    return {"w": torch.randn(128 * 1024, generator=g), "step": torch.tensor([step])}


def expected(step):
    return {k: v.numpy().tobytes() for k, v in model_state(step).items()}


def temporary_files(root):
    return [name for _, _, names in os.walk(root) for name in names if name.startswith(".tmp")]


@pytest.mark.parametrize("async_save", [False, True], ids=["sync", "async"])
def test_a_full_disk_fails_saves_cleanly_and_saving_resumes_once_space_is_freed(disk, async_save):
    filler = disk / "filler"
    filler.write_bytes(b"\1" * (FILLER_MIB << 20))
    store = str(disk / "store")
    manager = tarnwick.TarnwickManager(store, async_save=async_save, max_full_snapshots=1000,
                                       full_every_steps=1, rollback_interval_steps=0)

    saved = {}
    failure = None
    for step in range(64):
        try:
            snapshot = manager.save_tensors(step, model_state(step))
            manager.flush()
        except RuntimeError as error:
            failure = str(error)
            break
        saved[snapshot] = step
    assert failure is not None, "the disk never filled up"
    # Either the write itself ran out, or the save saw beforehand that the
    # disk had less room than the previous one wrote.
    assert NO_SPACE in failure or NO_ROOM in failure
    assert saved, "the disk filled up before the first save"
    assert temporary_files(store) == []
    assert {row["id"] for row in manager.list_snapshots()} == set(saved)

    for snapshot, step in saved.items():
        assert manager.load(snapshot) == expected(step)

    filler.unlink()
    step = max(saved.values()) + 1
    snapshot = manager.save_tensors(step, model_state(step))
    manager.flush()
    saved[snapshot] = step
    assert temporary_files(store) == []
    del manager

    # A restarted process finds everything that was reported saved.
    reopened = tarnwick.TarnwickManager(store, async_save=False)
    assert set(saved) <= {row["id"] for row in reopened.list_snapshots()}
    for snapshot, step in saved.items():
        assert reopened.load(snapshot) == expected(step)
