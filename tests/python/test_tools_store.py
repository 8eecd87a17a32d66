"""The extension's read-only manager: describe, verify and load a store
another manager wrote, without writing to it."""

import collections
import os

import numpy as np
import pytest
import torch

import tarnwick

# Float32 bit patterns where rounding and special cases differ between
# plausible implementations: ties, overflow to infinity, subnormal results,
# signed zeros, NaN payloads and values fp8 saturates.
SPECIAL_BITS = [
    0x00000000, 0x80000000, 0x3F800000, 0xBF800000, 0x3F808000, 0x3F818000, 0x3F801000,
    0x477FE000, 0x477FF000, 0x477FF001, 0x33000000, 0x33C00000, 0x38800000, 0x387FC000,
    0x7F7FFFFF, 0xFF7FFFFF, 0x7F800000, 0xFF800000, 0x7FC00000, 0x7F800001, 0xFFC12345,
    0x43E00000, 0x43F00000, 0x447A0000, 0xC4600000, 0x00000001, 0x80400000, 0x3A800000,
]


def special_floats(count=512, seed=0):
    g = torch.Generator().manual_seed(seed)
    bits = torch.tensor(SPECIAL_BITS, dtype=torch.int64).to(torch.int32).view(torch.float32)
    body = torch.randn(count, generator=g) * torch.logspace(-6, 6, count)
    return torch.cat([bits, body])


def casts(manager):
    x = special_floats()
    manager.save_tensors(1, {
        "bf16/f32": x, "fp16/f32": x, "fp8/f32": x, "e5m2/f32": x, "fp64/f32": x,
        "bf16/f64": x.double() * 1e30, "fp8/f16": x.clamp(-6e4, 6e4).half(),
        "fp16/bf16": x.bfloat16(), "e5m2/f64": x.double(), "e5m2/moderate": x.clamp(-1e4, 1e4),
        "fp8/zeros": torch.zeros(64), "bf16/ints": torch.arange(100),
    })


def deltas(manager):
    g = torch.Generator().manual_seed(1)
    w = torch.randn(4096, generator=g)
    state = {"w": w, "same": torch.randn(2048, generator=g), "twin_a": w.clone() * 2,
             "twin_b": w.clone() * 2, "bf": torch.randn(4096, generator=g),
             "q": torch.randn(8192, generator=g), "ids": torch.arange(2048),
             "small": torch.randn(1500, generator=g)}  # a delta even uncompressed
    manager.save_tensors(1, state)
    for step in (2, 3):
        state = dict(state, w=state["w"] + 1e-4 * torch.randn(4096, generator=g),
                     bf=state["bf"] + 1e-3, q=state["q"] * 1.001, ids=state["ids"] + 1,
                     small=state["small"] + 1e-3)
        manager.save_tensors(step, state)


def large(manager):
    g = torch.Generator().manual_seed(2)
    big = torch.randn(5 << 18, generator=g)  # 5 MiB: more than one zstd frame
    manager.save_tensors(1, {"big": big})
    manager.save_tensors(2, {"big": big + 1e-6 * torch.randn(5 << 18, generator=g)})


def widths(manager):
    g = torch.Generator().manual_seed(3)
    state = {str(dtype): torch.randint(0, 100, (6000,), generator=g).to(dtype)
             for dtype in (torch.float64, torch.float32, torch.bfloat16, torch.int16, torch.uint8,
                           torch.complex64)}
    state["odd"] = ((6001,), "custom", bytes(np.random.default_rng(3).integers(0, 4, 6001, dtype=np.uint8)))
    manager.save_tensors(1, state)
    changed = {k: v + 1 for k, v in state.items() if k != "odd"}
    odd = bytearray(state["odd"][2])
    odd[::7] = b"\x09" * len(odd[::7])
    changed["odd"] = ((6001,), "custom", bytes(odd))
    manager.save_tensors(2, changed)


CASES = {
    "casts": ({"save_dtype": {"bf16/*": "bf16", "fp16/*": "fp16", "fp8/*": "fp8",
                              "e5m2/*": "fp8_e5m2", "fp64/*": "fp64"}}, casts, {"Full"}),
    "deltas": ({"save_dtype": {"bf": "bf16", "q": "fp8"}}, deltas,
               {"Full", "DeltaXor", "Skipped", "Alias"}),
    "uncompressed": ({"compression_level": 0}, deltas, {"Full", "DeltaXor", "Skipped", "Alias"}),
    "large": ({}, large, {"Full", "DeltaXor"}),
    "shuffled deltas of every width": ({}, widths, {"Full", "DeltaXor"}),
}


@pytest.mark.parametrize("case", CASES)
def test_a_read_only_manager_describes_and_loads_what_the_writer_saved(store, case):
    settings, fill, storages = CASES[case]
    manager = tarnwick.TarnwickManager(store, async_save=False, **settings)
    fill(manager)
    seen = collections.Counter()
    reader = tarnwick.TarnwickManager(store, read_only=True)
    assert reader.list_snapshots() == manager.list_snapshots()
    for snapshot in reader.list_snapshots():
        loaded = manager.load(snapshot["id"])
        records = reader.describe(snapshot["id"])["tensors"]
        assert sorted(r["name"] for r in records) == sorted(loaded)
        seen.update(r["storage"] for r in records)
        assert reader.verify(snapshot["id"]) == []
        assert reader.load(snapshot["id"]) == loaded
    assert set(seen) == storages, seen


def test_describe_gives_each_tensor_as_saved_and_as_stored(store):
    manager = tarnwick.TarnwickManager(store, async_save=False, save_dtype={"q": "fp8"})
    w = torch.randn(64, 4)
    first = manager.save_tensors(1, {"w": w, "q": torch.randn(100), "ids": torch.arange(1024)})
    ids = torch.arange(1024) + 1  # aliases are made of 4096 bytes and more
    second = manager.save_tensors(2, {"w": w, "q": torch.randn(100), "ids": ids, "tied": ids})
    described = tarnwick.TarnwickManager(store, read_only=True).describe(second)
    assert (described["step"], described["base_snapshot_id"], described["ranks"]) == (2, first, [0])
    rows = {r["name"]: r for r in described["tensors"]}
    assert rows["w"] == {**rows["w"], "shape": [64, 4], "dtype": "float32", "stored_dtype": "float32",
                         "storage": "Skipped", "compressed_size": 0, "raw_size": 1024,
                         "base_snapshot": first, "alias_of": None, "quant_scale": None}
    assert (rows["q"]["dtype"], rows["q"]["stored_dtype"], rows["q"]["raw_size"]) == \
        ("float32", "float8_e4m3fn", 100)
    assert rows["q"]["quant_scale"] > 0 and rows["q"]["base_snapshot"] is None
    assert (rows["tied"]["storage"], rows["tied"]["alias_of"]) == ("Alias", "ids")
    assert rows["ids"]["storage"] == "DeltaXor" and rows["ids"]["base_snapshot"] == first


def test_a_read_only_manager_never_writes(store, tmp_path):
    manager = tarnwick.TarnwickManager(store, async_save=False)
    snap = manager.save_tensors(1, {"w": torch.randn(8)})
    os.chmod(store, 0o555)
    try:
        reader = tarnwick.TarnwickManager(store, read_only=True, merge_stride=2)
        assert reader.read_only and reader.load(snap)["w"] == manager.load(snap)["w"]
        calls = [lambda: reader.save_tensors(2, {"w": torch.randn(8)}),
                 lambda: reader.create_snapshot(2), lambda: reader.save_rank(snap, {}),
                 lambda: reader.finalize_snapshot(snap), reader.merge_now, reader.sync_now,
                 reader.restore_from_remote]
        for call in calls:
            with pytest.raises(RuntimeError, match="opened read-only; .* would write to it"):
                call()
    finally:
        os.chmod(store, 0o755)
    with pytest.raises(RuntimeError, match="nowhere does not exist"):
        tarnwick.TarnwickManager(str(tmp_path / "nowhere"), read_only=True)
    assert not (tmp_path / "nowhere").exists()
