"""A store damaged under a user: a flipped byte in the newest pack, a deleted
snapshot directory, a manifest.json cut off or emptied. The error says
where, a resume may fall back to the newest snapshot that loads, and a
catalogue that cannot be read is rebuilt from the packs on request."""

import os
import re
import shutil
import subprocess
import sys

import pytest
import torch

import tarnwick
from conftest import PYTHON_SOURCES
from tarnwick_tools.torch import load_state, save_state

STEPS = (10, 20, 30)


def weights(step):
    generator = torch.Generator().manual_seed(step)
    return {"weight": torch.randn(64, 64, generator=generator), "bias": torch.randn(64, generator=generator)}


@pytest.fixture
def saved(store):
    """A store with one model state per step; (store, ids by step)."""
    manager = tarnwick.TarnwickManager(store, async_save=False)
    model = torch.nn.Linear(64, 64)
    ids = {}
    for step in STEPS:
        model.load_state_dict(weights(step))
        ids[step] = save_state(manager, step, model)
    del manager
    return store, ids


def pack_of(store, snap_id):
    return f"snapshots/{snap_id}/rank_0.pack"


def flip_a_payload_byte(store, snap_id):
    # Payloads follow the 32-byte pack header; the first is 16 KiB long.
    with open(os.path.join(store, pack_of(store, snap_id)), "r+b") as f:
        f.seek(100)
        byte = f.read(1)
        f.seek(100)
        f.write(bytes([byte[0] ^ 0x40]))


def delete_the_directory(store, snap_id):
    shutil.rmtree(os.path.join(store, "snapshots", snap_id))


# damage, and what the load of the damaged snapshot says
DAMAGE = {
    "flipped byte in the newest pack": (
        flip_a_payload_byte,
        lambda store, snap: (r"Integrity check failed: expected [0-9a-f]{32}, got [0-9a-f]{32} "
                             rf"\(snapshot {snap}, rank 0, tensor 'model/weight', pack "
                             rf"{re.escape(pack_of(store, snap))}\)")),
    "deleted snapshot directory": (
        delete_the_directory,
        lambda store, snap: rf"Checkpoint not found: {re.escape(pack_of(store, snap))}"),
}


def load_latest(store):
    return tarnwick.TarnwickManager(store, read_only=True).load_latest


def resume(store):
    model = torch.nn.Linear(64, 64)
    manager = tarnwick.TarnwickManager(store, async_save=False)

    def call(**options):
        loaded = load_state(manager, model=model, **options)
        return loaded["snap_id"], {k: v.clone() for k, v in model.state_dict().items()}
    return call


def loaded_weights(result):
    snap, tensors = result
    if "weight" in tensors:
        return snap, tensors
    return snap, {name: torch.frombuffer(tensors["model/" + name], dtype=torch.float32).reshape(shape)
                  for name, shape in (("weight", (64, 64)), ("bias", (64,)))}


@pytest.mark.parametrize("damage", DAMAGE)
@pytest.mark.parametrize("entry", [load_latest, resume], ids=["load_latest", "load_state"])
def test_a_damaged_newest_snapshot_names_itself_and_a_fallback_resumes_before_it(
        saved, capfd, damage, entry):
    store, ids = saved
    spoil, message = DAMAGE[damage]
    spoil(store, ids[30])
    load = entry(store)
    with pytest.raises(RuntimeError) as raised:
        load()
    assert re.fullmatch(message(store, ids[30]), str(raised.value)), str(raised.value)
    capfd.readouterr()

    snap, tensors = loaded_weights(load(fallback=True))
    assert snap == ids[20]
    for name, value in weights(20).items():
        assert torch.equal(tensors[name], value), name
    err = capfd.readouterr().err
    assert err == f"[Tarnwick] Skipped snapshot {ids[30]} (step 30) because it does not load: {raised.value}\n"


def test_the_fallback_raises_the_newest_error_when_nothing_loads(saved, capfd):
    store, ids = saved
    for step in STEPS:
        delete_the_directory(store, ids[step])
    with pytest.raises(RuntimeError, match=f"^Checkpoint not found: {pack_of(store, ids[30])}$"):
        load_latest(store)(fallback=True)
    skipped = capfd.readouterr().err.splitlines()
    assert [line.split()[3] for line in skipped] == [ids[30], ids[20], ids[10]]


CUTS = {"cut off": lambda text: text[: len(text) // 2], "emptied": lambda text: b""}


def inspector(*argv):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        p for p in (os.path.abspath(PYTHON_SOURCES), os.environ.get("PYTHONPATH")) if p))
    return subprocess.run([sys.executable, "-m", "tarnwick_tools", *argv], env=env,
                          capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("cut", CUTS)
def test_an_unreadable_catalogue_says_how_to_rebuild_it_from_the_packs(saved, cut):
    store, ids = saved
    path = os.path.join(store, "manifest.json")
    with open(path, "rb") as f:
        text = f.read().rstrip(b"\0")
    damaged = CUTS[cut](text)
    with open(path, "wb") as f:
        f.write(damaged)

    for opening in (lambda: tarnwick.TarnwickManager(store), lambda: load_latest(store)):
        with pytest.raises(RuntimeError) as raised:
            opening()
        assert re.fullmatch(
            r"Serialization error: .+ at line \d+ column \d+; manifest.json cannot be read, and 3 of 3 packs "
            r"in 3 snapshot directories are intact: `python3 -m tarnwick_tools rebuild-catalogue "
            + re.escape(store) + r"` rebuilds the catalogue from them as start-up does for a missing "
            r"manifest.json, keeping the damaged file beside it \(retention and lineage settings start "
            r"again from the defaults\)", str(raised.value)), str(raised.value)

    rebuilt = inspector("rebuild-catalogue", store)
    assert rebuilt.returncode == 0, rebuilt.stderr
    kept = [name for name in os.listdir(store) if name.startswith("manifest.json.damaged-")]
    assert len(kept) == 1
    with open(os.path.join(store, kept[0]), "rb") as f:
        assert f.read().rstrip(b"\0") == damaged
    assert rebuilt.stdout.splitlines() == [
        *(f"adopted snapshot {ids[step]} (step {step})" for step in STEPS),
        f"the damaged manifest.json is kept as {os.path.join(store, kept[0])}",
        f"rebuilt the catalogue of {store}: 3 snapshots"]
    assert "[Tarnwick] Rebuilt the catalogue from the packs: adopted 3 snapshots (steps 10 to 30); " \
           f"the damaged manifest.json is kept as {kept[0]}" in rebuilt.stderr

    manager = tarnwick.TarnwickManager(store, async_save=False)
    assert [s["id"] for s in manager.list_snapshots()] == [ids[step] for step in STEPS]
    snap, tensors = loaded_weights(manager.load_latest())
    assert snap == ids[30] and torch.equal(tensors["weight"], weights(30)["weight"])


def test_a_readable_catalogue_is_not_rebuilt(saved):
    store, _ = saved
    refused = inspector("rebuild-catalogue", store)
    assert (refused.returncode, refused.stdout) == (2, "")
    assert refused.stderr == ("tarnwick_tools rebuild-catalogue: Invalid configuration: manifest.json reads as a "
                              "catalogue of 3 snapshots; there is nothing to rebuild\n")
