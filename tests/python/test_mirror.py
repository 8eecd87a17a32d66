"""Mirroring a store to a bucket on the loopback S3 server and getting it
back on a machine that lost it."""

import filecmp
import json
import os
import shutil
import subprocess
import sys
import textwrap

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


def test_a_prefix_without_a_manifest_restores_nothing(tmp_path, s3):
    store = str(tmp_path / "store")
    manager = tarnwick.TarnwickManager(store, async_save=False, **s3.settings())
    for step in (1, 2):
        manager.save_tensors(step, model_state(step))
    manager.sync_now()
    del manager
    typo = tarnwick.TarnwickManager(store, **s3.settings(prefix="rnu"))
    assert typo.restore_from_remote() is False
    assert [row["step"] for row in typo.list_snapshots()] == [1, 2]


def test_a_restore_holds_a_bounded_part_of_a_pack_in_memory(tmp_path, s3):
    """A pack far larger than the bound restores with the process's peak
    memory growing by less than the bound."""
    bound = 64 << 20
    store = str(tmp_path / "store")
    manager = tarnwick.TarnwickManager(store, async_save=False, compression_level=0, **s3.settings())
    manager.save_tensors(1, {"w": torch.randint(0, 256, (256 << 20,), dtype=torch.uint8)})
    manager.sync_now()
    del manager
    script = textwrap.dedent("""
        import json, sys, tarnwick
        def peak():
            with open("/proc/self/status") as status:
                return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmHWM:"))
        manager = tarnwick.TarnwickManager(sys.argv[1], **json.loads(sys.argv[2]))
        before = peak()
        assert manager.restore_from_remote() is True
        print(peak() - before)
    """)
    restored = str(tmp_path / "restored")
    done = subprocess.run([sys.executable, "-c", script, restored, json.dumps(s3.settings())],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) < bound, f"the peak grew by {int(done.stdout) >> 20} MiB"
    packs = [os.path.relpath(os.path.join(top, name), store) for top, _, names in os.walk(store)
             for name in names if name.endswith(".pack")]
    assert len(packs) == 1 and os.path.getsize(os.path.join(store, packs[0])) > 4 * bound
    assert filecmp.cmp(os.path.join(store, packs[0]), os.path.join(restored, packs[0]), shallow=False)


@pytest.mark.parametrize("verbose", [False, True])
def test_one_line_per_sync_only_when_asked_and_failures_always(tmp_path, s3, verbose):
    script = textwrap.dedent("""
        import json, sys, torch, tarnwick
        settings = json.loads(sys.argv[2])
        manager = tarnwick.TarnwickManager(sys.argv[1] + "/a", async_save=False, sync_every_n_saves=1, **settings)
        for step in (1, 2):
            manager.save_tensors(step, {"w": torch.full((64,), float(step))})
        manager.sync_now()
        fresh = tarnwick.TarnwickManager(sys.argv[1] + "/b", **settings)
        assert fresh.restore_from_remote() is True
        unreachable = dict(settings, s3_endpoint="http://127.0.0.1:1", s3_prefix="elsewhere")
        failing = tarnwick.TarnwickManager(sys.argv[1] + "/c", async_save=False, sync_every_n_saves=1,
                                           **unreachable)
        failing.save_tensors(1, {"w": torch.zeros(4)})
    """)
    env = dict(os.environ)
    env.pop("TARNWICK_VERBOSE", None)
    if verbose:
        env["TARNWICK_VERBOSE"] = "1"
    done = subprocess.run([sys.executable, "-c", script, str(tmp_path), json.dumps(s3.settings())],
                          capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    lines = done.stderr.splitlines()
    copied = [line for line in lines if line.startswith("[Tarnwick sync] Copied ")]
    if verbose:
        assert "[Tarnwick sync] Copied 2 files, skipped 0 (prefix: '')" in copied  # the restore
        assert any(line.endswith("(prefix: 'snapshots')") for line in copied)  # the syncs
    else:
        assert copied == []
    assert any(line.startswith("[Tarnwick sync] Periodic sync failed: ") for line in lines), done.stderr
