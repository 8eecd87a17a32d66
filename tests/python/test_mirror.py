"""Mirroring a store to a bucket on the loopback S3 server and getting it
back on a machine that lost it."""

import os
import shutil
import subprocess
import sys

import pytest
import torch

import tarnwick
from loopback_s3 import available

pytestmark = pytest.mark.skipif(not available() and not os.environ.get("CI"),
                                reason="the npm S3 server is not installed (scripts/install-deps)")


def model_state(step):
    g = torch.Generator().manual_seed(step)
    return {"model/w": torch.randn(64, 64, generator=g), "optimizer/m": torch.randn(64, 64, generator=g),
            "step": torch.tensor([step])}


def test_a_lost_machine_resumes_from_the_bucket(tmp_path, s3):
    store = str(tmp_path / "store")
    manager = tarnwick.TarnwickManager(store, sync_every_n_saves=2, **s3.settings())
    for step in range(1, 6):
        manager.save_tensors(step, model_state(step))
    manager.flush()
    manager.sync_now()
    mirrored = [row["id"] for row in manager.list_snapshots()]
    del manager
    shutil.rmtree(store)  # the machine is gone

    fresh = tarnwick.TarnwickManager(store, **s3.settings())
    assert fresh.list_snapshots() == []
    assert fresh.restore_from_remote() is True
    assert [row["id"] for row in fresh.list_snapshots()] == mirrored
    snap, tensors = fresh.load_latest()
    assert tensors == {k: v.numpy().tobytes() for k, v in model_state(5).items()}
    fresh.save_tensors(6, model_state(6))  # training goes on from there
    fresh.flush()
    assert len(fresh.list_snapshots()) == 6


def test_deletes_follow_and_sync_now_reports_failures(tmp_path, s3):
    store = str(tmp_path / "store")
    manager = tarnwick.TarnwickManager(store, async_save=False, max_full_snapshots=1, full_every_steps=0,
                                       rollback_interval_steps=0, **s3.settings())
    first = manager.save_tensors(1, model_state(1))
    manager.sync_now()
    manager.save_tensors(2, model_state(2))  # retention drops the first
    manager.sync_now()
    remote = {os.path.relpath(os.path.join(top, name), tmp_path / "bucket-data")
              for top, _, names in os.walk(tmp_path / "bucket-data") for name in names}
    assert not any(first in path for path in remote)

    s3.stop()
    with pytest.raises(RuntimeError, match="^Storage backend error: Remote sync failed: "):
        manager.sync_now()


def test_without_a_bucket_nothing_syncs_or_restores(store):
    manager = tarnwick.TarnwickManager(store)
    assert manager.sync_now() is None
    assert manager.restore_from_remote() is False


def test_the_example_story_runs(s3):
    example = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "mirror_restore.py")
    env = dict(os.environ, TARNWICK_S3_ACCESS_KEY="S3RVER", TARNWICK_S3_SECRET_KEY="S3RVER")
    done = subprocess.run([sys.executable, example, "--endpoint", s3.endpoint, "--bucket", "bkt"],
                          env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "every tensor bit-exact" in done.stdout
