import json
import os
import random
import subprocess
import sys
import threading
import uuid

import numpy as np
import pytest
import torch

import tarnwick
from cast_reference import round_trip
from store_reader import read_manifest, records_by_name


def raw(tensor):
    if tensor.dtype == torch.bfloat16:
        return tensor.view(torch.int16).numpy().tobytes()
    return tensor.contiguous().numpy().tobytes()


DTYPES = [torch.float32, torch.float64, torch.float16, torch.bfloat16, torch.int8, torch.int16,
          torch.int32, torch.int64, torch.uint8, torch.bool, torch.complex64, torch.complex128]


def sample(dtype, shape, seed):
    g = torch.Generator().manual_seed(seed)
    if dtype == torch.bool:
        return torch.rand(shape, generator=g) > 0.5
    if dtype.is_floating_point or dtype.is_complex:
        return torch.randn(shape, generator=g, dtype=dtype if dtype != torch.bfloat16 else torch.float32).to(dtype)
    return torch.randint(0, 100, shape, generator=g, dtype=dtype)


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
def test_every_dtype_round_trips(manager, dtype):
    tensors = {"big": sample(dtype, (64, 300), 1), "scalar": sample(dtype, (), 2),
               "empty": sample(dtype, (0, 3), 3)}
    snap = manager.save_tensors(0, tensors)
    loaded = manager.load(snap)
    assert set(loaded) == set(tensors)
    for name, tensor in tensors.items():
        assert loaded[name] == raw(tensor), name


def test_round_trips_through_every_record_kind(store):
    manager = tarnwick.TarnwickManager(store, async_save=False)
    big = sample(torch.float32, (5 * 1024 * 1024 // 4 + 123,), 7)  # spans several 4 MiB frames
    state = {
        "big": big,
        "twin": big.clone(),
        "small": sample(torch.float32, (10,), 8),
        "odd": ((3, 2), "my-dtype/v2", bytes(range(6))),
        "ints": sample(torch.int32, (4096,), 9),
    }
    snapshots = [manager.save_tensors(0, state)]
    snapshots.append(manager.save_tensors(1, state))  # all Skipped
    state["big"] = big.clone()
    state["big"][::1000] += 0.25
    state["ints"][::7] += 1
    snapshots.append(manager.save_tensors(2, state))  # DeltaXor
    manifest = read_manifest(store)
    kinds = {(s["id"], r["name"]): r["storage"] for s in manifest["snapshots"]
             for r in s["ranks"]["0"]["tensors"]}
    assert kinds[(snapshots[0], "twin")] == "Alias"
    assert kinds[(snapshots[1], "big")] == "Skipped"
    assert kinds[(snapshots[1], "twin")] == "Alias"
    assert kinds[(snapshots[2], "big")] == "DeltaXor"
    assert kinds[(snapshots[2], "twin")] == "Skipped", "the base record of 'twin' is an alias"
    assert kinds[(snapshots[2], "ints")] == "DeltaXor"

    expected = [dict(state, big=big, ints=sample(torch.int32, (4096,), 9)), None, state]
    expected[1] = expected[0]
    for snap, want in zip(snapshots, expected):
        loaded = manager.load(snap)
        for name, value in want.items():
            want_bytes = value[2] if isinstance(value, tuple) else raw(value)
            assert loaded[name] == want_bytes, (snap, name)
        assert loaded["twin"] == raw(big)
        assert type(loaded["twin"]) is bytearray and loaded["twin"] is not loaded["big"]


SPECIALS = np.array([0.0, -0.0, 1.0, -1.0, 1 + 2**-8, 1 + 3 * 2**-8, 1 + 2**-11, 2**-25, 65504.0,
                     65520.0, 1e-8, 3.4e38, np.inf, -np.inf, 448.0, -896.0, 0.5, 2**-10],
                    dtype=np.float32)


@pytest.mark.parametrize("rule", ["bf16", "fp16", "fp8", "fp8_e5m2"])
def test_casts_come_back_in_the_callers_dtype_with_the_documented_rounding(store, rule):
    manager = tarnwick.TarnwickManager(store, async_save=False, save_dtype=rule)
    rng = np.random.default_rng(5)
    values = np.concatenate([SPECIALS, rng.standard_normal(3000).astype(np.float32) * 3])
    snap = manager.save_tensors(0, {"w": torch.from_numpy(values.copy()),
                                    "h": torch.from_numpy(values.copy()).to(torch.float16),
                                    "ids": torch.arange(5)})
    loaded = manager.load(snap)
    got = np.frombuffer(bytes(loaded["w"]), dtype=np.float32)
    want = round_trip(values, rule)
    np.testing.assert_array_equal(got.view(np.uint32)[~np.isnan(want)], want.view(np.uint32)[~np.isnan(want)])
    assert np.isnan(got[np.isnan(want)]).all()
    half = np.frombuffer(bytes(loaded["h"]), dtype=np.float16)
    assert half.size == values.size, "a float16 tensor comes back as float16"
    assert loaded["ids"] == torch.arange(5).numpy().tobytes()


def test_fp8_vector(store):
    manager = tarnwick.TarnwickManager(store, async_save=False, save_dtype="fp8")
    snap = manager.save_tensors(0, {"t": torch.tensor([1.0, -896.0, float("nan"), float("inf")])})
    got = np.frombuffer(bytes(manager.load(snap)["t"]), dtype=np.float32)
    assert got[0] == 1.0 and got[1] == -896.0 and np.isnan(got[2]) and np.isnan(got[3])
    record = records_by_name(read_manifest(store)["snapshots"][0])["t"]
    assert record["quant_scale"] == 2.0


def test_flipped_byte_fails_the_integrity_check(manager, store):
    snap = manager.save_tensors(0, {"w": torch.randn(10000)})
    record = records_by_name(read_manifest(store)["snapshots"][0])["w"]
    path = os.path.join(store, read_manifest(store)["snapshots"][0]["ranks"]["0"]["pack_file"])
    with open(path, "r+b") as f:
        f.seek(record["offset"] + 100)
        byte = f.read(1)
        f.seek(record["offset"] + 100)
        f.write(bytes([byte[0] ^ 0xFF]))
    with pytest.raises(RuntimeError) as raised:
        manager.load(snap)
    assert str(raised.value).startswith(
        "Integrity check failed: expected " + record["hash_compressed"] + ", got ")


EDITS = [
    ("dtype", "w", {"dtype": "float16"},
     "expected 4096 bytes for tensor 'w' (shape [32, 64] of float16), got 8192 bytes"),
    ("original dtype", "m", {"original_dtype": "int32"},
     "expected 8192 bytes for tensor 'm' (shape [32, 64] of int32), got 4096 bytes"),
    ("shape", "w", {"shape": [64, 64]},
     "expected 16384 bytes for tensor 'w' (shape [64, 64] of float32), got 8192 bytes"),
]


@pytest.mark.parametrize("field,name,edit,message", EDITS, ids=[e[0] for e in EDITS])
def test_edited_records_fail_the_integrity_check(store, field, name, edit, message):
    # Hashes cover payloads only: what catches an edited record is that its
    # bytes no longer fit its shape and dtype.
    manager = tarnwick.TarnwickManager(store, async_save=False, save_dtype={"m": "bf16"})
    snap = manager.save_tensors(0, {"w": torch.randn(32, 64), "m": torch.randn(32, 64)})
    del manager
    manifest = read_manifest(store)
    records_by_name(manifest["snapshots"][0])[name].update(edit)
    with open(os.path.join(store, "manifest.json"), "w") as f:
        json.dump(manifest, f)
    with pytest.raises(RuntimeError) as raised:
        tarnwick.TarnwickManager(store, async_save=False).load(snap)
    assert str(raised.value) == (f"Integrity check failed: {message} (snapshot {snap}, rank 0, tensor '{name}', "
                                 f"pack snapshots/{snap}/rank_0.pack)")


def test_an_alias_pointed_elsewhere_fails_the_integrity_check(store):
    manager = tarnwick.TarnwickManager(store, async_save=False)
    w, other = torch.randn(2048), torch.randn(2048)
    snap = manager.save_tensors(0, {"w": w, "tied": w.clone(), "other": other})
    del manager
    manifest = read_manifest(store)
    records = records_by_name(manifest["snapshots"][0])
    records["tied"]["alias_of"] = "other"
    with open(os.path.join(store, "manifest.json"), "w") as f:
        json.dump(manifest, f)
    with pytest.raises(RuntimeError) as raised:
        tarnwick.TarnwickManager(store, async_save=False).load(snap)
    assert str(raised.value) == (
        f"Integrity check failed: expected 'tied' to alias the bytes of 'other' "
        f"(hash_raw {records['w']['hash_raw']}), got hash_raw {records['other']['hash_raw']} "
        f"(snapshot {snap}, rank 0, tensor 'tied', pack snapshots/{snap}/rank_0.pack)")


def test_snapshot_ids(manager):
    unknown = str(uuid.uuid4())
    with pytest.raises(RuntimeError) as raised:
        manager.load(unknown)
    assert str(raised.value) == f"Checkpoint not found: Snapshot {unknown}"
    with pytest.raises(ValueError):
        manager.load("not-a-uuid")
    with pytest.raises(TypeError):
        manager.load(5)
    snap = manager.save_tensors(0, {"a": torch.ones(3)})
    assert manager.load(snap.upper()) == manager.load("{" + snap + "}")
    assert manager.load(snap.replace("-", ""))["a"] == raw(torch.ones(3))


def test_load_latest(manager):
    with pytest.raises(RuntimeError) as raised:
        manager.load_latest()
    assert str(raised.value) == "Checkpoint not found: No finalized snapshots"
    manager.save_tensors(5, {"a": torch.zeros(2)})
    last = manager.save_tensors(3, {"a": torch.ones(2)})
    snap, tensors = manager.load_latest()
    assert snap == last and tensors["a"] == raw(torch.ones(2))


def test_list_snapshots(manager):
    first = manager.save_tensors(1, {"w": torch.randn(4096)}, {"k": "v"})
    manager.save_tensors(2, {"w": torch.randn(4096)})
    rows = manager.list_snapshots()
    assert [list(row) for row in rows] == [["step", "id", "is_delta", "total_compressed",
                                            "total_raw", "skipped_tensors", "delta_tensors",
                                            "full_tensors", "ranks", "metadata",
                                            "compression_level", "base_snapshot_id", "created_at",
                                            "rollback_lineage", "world_size"]] * 2
    assert rows[0]["id"] == first and rows[0]["metadata"] == {"k": "v"}
    assert rows[0]["is_delta"] is False and rows[1]["is_delta"] is True
    assert rows[0]["total_raw"] == 4096 * 4 and rows[0]["full_tensors"] == 1 and rows[0]["ranks"] == 1
    assert rows[0]["compression_level"] == 3


@pytest.mark.parametrize("level", [3, 1, -1, 0])
def test_list_snapshots_gives_the_level_each_snapshot_was_saved_at(store, level):
    manager = tarnwick.TarnwickManager(store, compression_level=level, async_save=False)
    state = {"w": torch.randn(4096)}
    snap = manager.save_tensors(1, state)
    assert manager.list_snapshots()[0]["compression_level"] == level
    assert manager.load(snap)["w"] == raw(state["w"])


def test_failed_background_save_is_raised_by_load_but_not_by_listing(store):
    manager = tarnwick.TarnwickManager(store)
    with open(os.path.join(store, "snapshots"), "w") as f:
        f.write("x")
    manager.save_tensors(0, {"a": torch.ones(2)})
    assert manager.list_snapshots() == []
    with pytest.raises(RuntimeError, match="^Storage backend error: Background save failed: "):
        manager.load_latest()


def test_loads_while_saving(store):
    manager = tarnwick.TarnwickManager(store, max_deltas_per_full=3, full_every_steps=10**9)
    expected = {}
    lock = threading.Lock()
    errors = []

    def saver():
        g = torch.Generator().manual_seed(1)
        w = torch.randn(50000, generator=g)
        for step in range(150):
            w[step * 31 % 50000] += 1.0
            snap = manager.save_tensors(step, {"w": w, "step": torch.tensor([step])})
            manager.flush()
            with lock:
                expected[snap] = (raw(w), step)

    def loader():
        rnd = random.Random(2)
        for _ in range(150):
            with lock:
                known = list(expected.items())
            if not known:
                continue
            snap, (w_bytes, step) = rnd.choice(known)
            try:
                loaded = manager.load(snap)
            except RuntimeError as e:
                if "Checkpoint not found" in str(e):  # dropped by retention meanwhile
                    continue
                errors.append(e)
                continue
            if loaded["w"] != w_bytes or loaded["step"] != torch.tensor([step]).numpy().tobytes():
                errors.append(f"wrong data for {snap}")

    threads = [threading.Thread(target=saver), threading.Thread(target=loader)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


ONE_WORKER_LOADER = r"""
import sys, threading
import torch, tarnwick

store = sys.argv[1]
manager = tarnwick.TarnwickManager(store, max_full_snapshots=1, full_every_steps=0,
                                   rollback_interval_steps=0)
stop = threading.Event()

def loader():
    while not stop.is_set():
        try:
            manager.load_latest()
        except RuntimeError as e:
            assert "Checkpoint not found" in str(e), e  # dropped between finding and reading

thread = threading.Thread(target=loader)
w = torch.randn(4 * 1024 * 1024)
manager.save_tensors(0, {"w": w})
manager.flush()
thread.start()
for step in range(1, 13):
    w[step] += 1.0
    manager.save_tensors(step, {"w": w})
manager.flush()
stop.set()
thread.join()
print(manager.list_snapshots()[-1]["id"])
"""


def test_a_single_worker_serves_saves_and_the_loads_they_drop(store):
    # With one worker, a save that waited for a load of a snapshot it had
    # just dropped held the worker that load needed: every such save stalled
    # for the whole unlink budget and left the files behind for start-up to
    # adopt again.
    env = dict(os.environ, TARNWICK_THREADS="1")
    done = subprocess.run([sys.executable, "-c", ONE_WORKER_LOADER, store], env=env,
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    assert "still being read" not in done.stderr
    last = done.stdout.strip()

    reopened = tarnwick.TarnwickManager(store, async_save=False, max_full_snapshots=1)
    assert [row["id"] for row in reopened.list_snapshots()] == [last]
    assert os.listdir(os.path.join(store, "snapshots")) == [last]


AS_TENSORS = {
    "torch tensors": lambda t: t,
    "numpy views": lambda t: (t.view(torch.int16) if t.dtype == torch.bfloat16 else t).numpy(),
    "a slice of a larger tensor": lambda t: t,
}


@pytest.mark.parametrize("given", AS_TENSORS, ids=str)
def test_load_into_fills_the_callers_tensors_in_place(store, given):
    manager = tarnwick.TarnwickManager(store, save_dtype={"m": "bf16"})
    w, m, half = torch.randn(64, 32), torch.randn(1000), torch.randn(50).to(torch.bfloat16)
    snap = manager.save_tensors(1, {"w": w, "tied": w.clone(), "m": m, "half": half, "skip": torch.ones(3)})
    into = {"w": torch.zeros(64, 32), "tied": torch.zeros(64, 32), "m": torch.zeros(1000),
            "half": torch.zeros(50, dtype=torch.bfloat16)}
    if given == "a slice of a larger tensor":  # written at data_ptr(), past the storage offset
        into["w"] = torch.zeros(65, 32)[1:]
    addresses = {name: t.data_ptr() for name, t in into.items()}
    buffers = {name: AS_TENSORS[given](t) for name, t in into.items()}

    assert manager.load_into(snap, buffers) is None

    assert torch.equal(into["w"], w) and torch.equal(into["tied"], w) and torch.equal(into["half"], half)
    assert torch.equal(into["m"], m.to(torch.bfloat16).to(torch.float32))
    assert {name: t.data_ptr() for name, t in into.items()} == addresses
    only_tied = bytearray(64 * 32 * 4)
    manager.load_into(snap, {"tied": only_tied})  # its target is decoded aside
    assert only_tied == w.numpy().tobytes()


@pytest.mark.parametrize("buffers,error,message", [
    ({"w": bytearray(15), "b": bytearray(8)}, ValueError,
     "the buffer for tensor 'w' holds 15 bytes, but the tensor has 16 (shape [4] of float32)"),
    ({"w": bytearray(16), "nope": bytearray(1)}, KeyError, "tensor 'nope' is not in snapshot "),
    ({"w": b"0123456789abcdef"}, TypeError,
     "the buffer for tensor 'w' must be a CPU torch.Tensor or a writable, contiguous buffer"),
    ({"w": memoryview(bytearray(32))[::2]}, TypeError, "the buffer for tensor 'w' must be a CPU torch"),
    ({"b": torch.zeros(2), "w": torch.zeros(4, dtype=torch.float16)}, ValueError,
     "the tensor for 'w' has shape [4] of float16, but the snapshot holds shape [4] of float32"),
    ({"b": torch.zeros(2), "w": torch.zeros(2, 2)}, ValueError,
     "the tensor for 'w' has shape [2, 2] of float32, but the snapshot holds shape [4] of float32"),
    ({"w": torch.zeros(4, 2)[:, 0]}, ValueError,
     "tensor 'w' is not contiguous; load into a contiguous tensor and copy that over"),
    ({"w": torch.zeros(4, device="meta")}, ValueError,
     "tensor 'w' is on device 'meta'; load into a CPU tensor and copy that over"),
    ({1: bytearray(16)}, TypeError, "tensor names must be str, not int"),
])
def test_load_into_checks_every_buffer_before_writing(store, buffers, error, message):
    manager = tarnwick.TarnwickManager(store, async_save=False)
    snap = manager.save_tensors(1, {"w": torch.ones(4), "b": torch.ones(2, dtype=torch.float32)})
    with pytest.raises(error) as raised:
        manager.load_into(snap, buffers)
    assert (raised.value.args[0] if error is KeyError else str(raised.value)).startswith(message)
    for value in buffers.values():
        if isinstance(value, bytearray):
            assert value == bytearray(len(value)), "nothing written"
        elif isinstance(value, torch.Tensor) and value.device.type == "cpu":
            assert not value.any(), "nothing written"


def test_load_into_reads_nothing_of_the_tensors_left_out(manager, store):
    w = torch.randn(1000)
    snap = manager.save_tensors(0, {"w": w, "damaged": torch.randn(10000)})
    record = records_by_name(read_manifest(store)["snapshots"][0])["damaged"]
    path = os.path.join(store, read_manifest(store)["snapshots"][0]["ranks"]["0"]["pack_file"])
    with open(path, "r+b") as f:
        f.seek(record["offset"] + 100)
        f.write(b"\xff\xfe")
    into = torch.zeros(1000)
    manager.load_into(snap, {"w": into.numpy()})
    assert torch.equal(into, w)
    with pytest.raises(RuntimeError, match="^Integrity check failed"):
        manager.load(snap)


def cut(path, size):
    os.truncate(path, size)


def half(path):
    os.truncate(path, os.path.getsize(path) // 2)


def swap(path, other):
    with open(path, "rb") as f, open(other, "rb") as g:
        mine, theirs = f.read(), g.read()
    with open(path, "wb") as f, open(other, "wb") as g:
        f.write(theirs)
        g.write(mine)


# (what happens to which pack, which snapshot is loaded, what the message says is wrong)
DAMAGED_PACKS = {
    "cut in half": (lambda p: half(p["full"]), "full", "full",
                    r"it is cut short: its descriptor, which its header puts at bytes \d+\.\.\d+, "
                    r"is missing"),
    "cut inside its header": (lambda p: cut(p["full"], 10), "full", "full",
                              r"it is cut short to 10 bytes, less than a pack header"),
    "swapped with another snapshot's": (lambda p: swap(p["full"], p["later"]), "full", "full",
                                        r"it holds the payloads of snapshot {later} \(step 3\), "
                                        r"put in its place"),
    "a delta's base cut in half": (lambda p: half(p["full"]), "delta", "full",
                                   r"it is cut short: its descriptor"),
    "a delta's own pack swapped": (lambda p: swap(p["delta"], p["later"]), "delta", "delta",
                                   r"it holds the payloads of snapshot {later} \(step 3\)"),
}


@pytest.mark.parametrize("case", DAMAGED_PACKS, ids=str)
def test_a_damaged_pack_is_named_as_the_failure(store, case):
    damage, loaded, named, what = DAMAGED_PACKS[case]
    manager = tarnwick.TarnwickManager(store, async_save=False, full_every_steps=2)
    w = torch.randn(20000)
    ids = {}
    for step, kind in ((1, "full"), (2, "delta"), (3, "later")):
        w[step] += 1.0
        ids[kind] = manager.save_tensors(step, {"model/const": torch.ones(4096), "model/w": w})
    assert [row["is_delta"] for row in manager.list_snapshots()] == [False, True, False]
    packs = {kind: os.path.join(store, "snapshots", snap, "rank_0.pack") for kind, snap in ids.items()}
    damage(packs)
    key = f"snapshots/{ids[named]}/rank_0.pack"
    expected = (rf"^Integrity check failed: expected {key} to be the pack of snapshot {ids[named]} "
                rf"rank 0, got a damaged pack: " + what.format(**ids))
    with pytest.raises(RuntimeError, match=expected):
        manager.load(ids[loaded])
    with pytest.raises(RuntimeError, match=expected):
        manager.load_into(ids[loaded], {"model/w": torch.zeros(20000)})
