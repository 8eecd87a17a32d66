"""python3 -m tarnwick_tools plot and the summary line of list: a picture of
a store's snapshots and bytes, drawn without changing the store."""

import hashlib
import os
import struct
import subprocess
import sys

import torch

import tarnwick
from conftest import PYTHON_SOURCES
from tarnwick_tools.cli import main

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples")
PNG_MAGIC = b"\x89PNG\r\n\x1a\n"


def fingerprint(root):
    files = {}
    for directory, _, names in os.walk(root):
        for name in names:
            path = os.path.join(directory, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, root)] = hashlib.sha256(f.read()).hexdigest()
    return files


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == PNG_MAGIC
    return struct.unpack(">II", head[16:24])


def budget_store(store, budget):
    manager = tarnwick.TarnwickManager(store, async_save=False, full_every_steps=300,
                                       rollback_interval_steps=500, max_store_bytes=budget)
    g = torch.Generator().manual_seed(1)
    w = torch.randn(64 * 1024, generator=g)
    for step in range(0, 2000, 100):
        w += 1e-3 * torch.randn(w.shape, generator=g)
        manager.save_tensors(step, {"w": w})
    return manager


def test_list_ends_with_a_summary_line(capsys, store):
    budget_store(store, 2 << 20)
    assert main(["list", store]) == 0
    last = capsys.readouterr().out.splitlines()[-1]
    assert last.startswith(f"{len(tarnwick.TarnwickManager(store).list_snapshots())} snapshots (")
    assert " in packs, " in last and last.endswith("% of max_store_bytes 2.0 MiB")


def test_plot_and_list_leave_the_store_as_it_was(capsys, tmp_path, store):
    budget_store(store, 2 << 20)
    before = fingerprint(store)
    out = tmp_path / "store.png"
    assert main(["plot", store, str(out)]) == 0
    assert main(["list", store]) == 0
    assert fingerprint(store) == before
    assert png_size(out) == (640, 480)


def test_the_plot_of_the_demo_store_is_a_png_of_sensible_size(tmp_path):
    root = tmp_path / "demo"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [os.environ.get("PYTHONPATH"),
                                                                   PYTHON_SOURCES])))
    subprocess.run([sys.executable, os.path.join(EXAMPLES, "train_demo.py"), str(root)], env=env,
                   check=True, capture_output=True, timeout=900)
    out = tmp_path / "demo.png"
    shown = subprocess.run([sys.executable, "-m", "tarnwick_tools", "plot", str(root), str(out)], env=env,
                           check=True, capture_output=True, text=True)
    assert shown.stdout == f"wrote {out}\n"
    assert png_size(out) == (640, 480)
    assert 10_000 < os.path.getsize(out) < 200_000


def test_the_listing_gives_what_the_picture_needs(store):
    manager = budget_store(store, 2 << 20)
    rows = manager.list_snapshots()
    assert manager.max_store_bytes == 2 << 20
    ids = {row["id"] for row in rows}
    stored = manager.stored_bytes()
    assert set(stored) == ids
    for row in rows:
        directory = os.path.join(store, "snapshots", row["id"])
        assert stored[row["id"]] == sum(os.path.getsize(os.path.join(directory, name))
                                          for name in os.listdir(directory))
        assert (row["base_snapshot_id"] in ids) if row["is_delta"] else row["base_snapshot_id"] is None
        assert row["rollback_lineage"] == (not row["is_delta"] and row["step"] % 500 == 0)
    assert any(row["rollback_lineage"] for row in rows)
    assert tarnwick.TarnwickManager(store + "-other").max_store_bytes is None
