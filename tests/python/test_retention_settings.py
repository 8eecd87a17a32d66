"""The store's retention settings as a user meets them: what a reopened
store ignores is said, the settings can be changed and a snapshot deleted,
by a call or the CLI, and the README's settings do what it says after a run
of saves."""

import os
import subprocess
import sys
import threading

import pytest
import torch

import tarnwick
from conftest import PYTHON_SOURCES
from store_reader import read_manifest


def weights(step, n=2048):
    g = torch.Generator().manual_seed(7)
    w = torch.randn(n, generator=g)
    w[: step % n + 1] += step * 1e-3
    return {"w": w}


def save_steps(manager, steps):
    return [manager.save_tensors(step, weights(step)) for step in steps]


def rows(manager):
    return [(r["step"], r["is_delta"]) for r in manager.list_snapshots()]


def cli(*args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([PYTHON_SOURCES, os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run([sys.executable, "-m", "tarnwick_tools", *args], env=env, capture_output=True, text=True)
    return done.returncode, done.stdout, done.stderr


def test_a_reopened_store_names_each_setting_it_overrides(store, capfd):
    tarnwick.TarnwickManager(store, async_save=False, max_full_snapshots=7, max_store_bytes=1 << 30).save_tensors(
        1, weights(1))
    capfd.readouterr()
    tarnwick.TarnwickManager(store, async_save=False, max_full_snapshots=2, max_total_snapshots=9)
    tarnwick.TarnwickManager(store, async_save=False)  # the defaults override nothing
    err = capfd.readouterr().err
    assert err == ("[Tarnwick] this store keeps the retention settings it was created with: "
                   "max_full_snapshots=7 (given 2), max_total_snapshots=None (given 9); change them with "
                   "set_retention() or python3 -m tarnwick_tools retention\n")


def test_set_retention_changes_the_stored_settings_and_drops_what_they_no_longer_keep(store):
    manager = tarnwick.TarnwickManager(store, async_save=False, full_every_steps=0)
    save_steps(manager, range(1, 6))
    assert manager.set_retention()["max_full_snapshots"] == 5
    settings = manager.set_retention(max_full_snapshots=2, max_store_bytes=1 << 40)
    assert settings["max_full_snapshots"] == 2 and settings["max_store_bytes"] == 1 << 40
    assert rows(manager) == [(4, False), (5, False)]
    assert read_manifest(store)["retention"]["max_full_snapshots"] == 2
    assert manager.set_retention(max_store_bytes=None)["max_store_bytes"] is None
    with pytest.raises(TypeError, match="unexpected keyword argument 'max_fulls'"):
        manager.set_retention(max_fulls=1)
    with pytest.raises(OverflowError):
        manager.set_retention(max_full_snapshots=-1)
    manager.close()
    assert tarnwick.TarnwickManager(store, async_save=False).set_retention()["max_full_snapshots"] == 2


def test_delete_snapshot_refuses_what_a_load_still_needs_unless_forced(store):
    manager = tarnwick.TarnwickManager(store, async_save=False)
    full, delta, newest = save_steps(manager, (1, 2, 3))
    with pytest.raises(RuntimeError, match="2 kept delta\\(s\\) need it as their base"):
        manager.delete_snapshot(full)
    with pytest.raises(RuntimeError, match="it is the newest snapshot"):
        manager.delete_snapshot(newest)
    assert manager.delete_snapshot(delta) == [delta]
    assert rows(manager) == [(1, False), (3, True)]
    assert not os.path.exists(os.path.join(store, "snapshots", delta))
    assert manager.delete_snapshot(full, force=True) == [full, newest]
    assert rows(manager) == []


def test_a_snapshot_deleted_while_a_load_reads_it_goes_when_the_load_is_done(store):
    manager = tarnwick.TarnwickManager(store, async_save=False, full_every_steps=0)
    old, _ = [manager.save_tensors(step, {"w": torch.randn(1 << 22)}) for step in (1, 2)]
    failures = []

    def read():
        for _ in range(5):
            try:
                manager.load(old)
            except RuntimeError as error:  # deleted: nothing half there
                if not str(error).startswith("Checkpoint not found"):
                    failures.append(error)
                return

    reader = threading.Thread(target=read)
    reader.start()
    assert manager.delete_snapshot(old) == [old]
    reader.join()
    assert failures == []
    assert not os.path.exists(os.path.join(store, "snapshots", old))


def test_the_cli_changes_retention_and_deletes_a_snapshot(store):
    manager = tarnwick.TarnwickManager(store, async_save=False, full_every_steps=0)
    ids = save_steps(manager, range(1, 5))
    del manager
    code, out, err = cli("retention", store)
    assert code == 0 and "max_full_snapshots       5\n" in out, err
    code, out, err = cli("retention", store, "--max-full-snapshots", "3", "--max-store-bytes", "none")
    assert code == 0 and "max_full_snapshots       3\n" in out and "max_store_bytes          None\n" in out, err
    assert [s["step"] for s in read_manifest(store)["snapshots"]] == [2, 3, 4]
    code, out, err = cli("delete", store, ids[1][:8])
    assert (code, out) == (0, f"deleted snapshot {ids[1]} (step 2)\n"), err
    code, out, err = cli("delete", store, "latest")
    assert code == 2 and "it is the newest snapshot" in err
    assert [s["step"] for s in read_manifest(store)["snapshots"]] == [3, 4]


# The README's settings, after 60 saves of a slowly changing model.

def test_readme_merge_settings_keep_every_delta_within_ten_saves_of_its_full_snapshot(store):
    manager = tarnwick.TarnwickManager(store, async_save=False, merge_stride=3, merge_max_chain=10)
    save_steps(manager, range(1, 61))
    manager.merge_now()  # waits for the merger's queue
    snapshots = manager.list_snapshots()
    steps = {s["id"]: s["step"] for s in snapshots}
    deltas = [s for s in snapshots if s["is_delta"]]
    # No delta lies more than merge_max_chain saves from its full snapshot
    # (how many stride merges dropped depends on how far the merger is
    # behind a loop that only saves).
    assert all(s["step"] - steps[s["base_snapshot_id"]] <= 10 for s in deltas), rows(manager)
    assert [s["step"] for s in snapshots if not s["is_delta"]][-1] >= 50, rows(manager)


def test_tight_retention_starts_a_new_full_snapshot_every_few_deltas(store):
    manager = tarnwick.TarnwickManager(store, async_save=False, max_total_snapshots=3, max_deltas_per_full=3)
    save_steps(manager, range(1, 61))
    kept = rows(manager)
    assert len(kept) <= 3
    fulls = [step for step, delta in kept if not delta]
    assert fulls and fulls[-1] >= 57, kept
