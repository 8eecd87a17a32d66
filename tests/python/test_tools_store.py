"""tarnwick_tools.store decodes every record of a store to the bytes the
extension's load returns, reading the files alone."""

import collections

import numpy as np
import pytest
import torch

import tarnwick
from tarnwick_tools import codec
from tarnwick_tools.store import Store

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


CASES = {
    "casts": ({"save_dtype": {"bf16/*": "bf16", "fp16/*": "fp16", "fp8/*": "fp8",
                              "e5m2/*": "fp8_e5m2", "fp64/*": "fp64"}}, casts, {"Full"}),
    "deltas": ({"save_dtype": {"bf": "bf16", "q": "fp8"}}, deltas,
               {"Full", "DeltaXor", "Skipped", "Alias"}),
    "uncompressed": ({"compression_level": 0}, deltas, {"Full", "DeltaXor", "Skipped", "Alias"}),
    "large": ({}, large, {"Full", "DeltaXor"}),
}


@pytest.mark.parametrize("case", CASES)
def test_every_record_decodes_to_what_load_returns(store, case):
    settings, fill, storages = CASES[case]
    manager = tarnwick.TarnwickManager(store, async_save=False, **settings)
    fill(manager)
    seen = collections.Counter()
    with Store(store) as view:
        for snapshot in view.snapshots:
            loaded = manager.load(snapshot["id"])
            records = view.records(snapshot)
            assert sorted(r["name"] for r in records) == sorted(loaded)
            for record in records:
                seen[record["storage"]] += 1
                view.check(snapshot, 0, record)
                assert view.tensor(snapshot, 0, record) == loaded[record["name"]], record["name"]
    assert set(seen) == storages, seen


def test_shuffled_deltas_of_every_width_decode(store):
    manager = tarnwick.TarnwickManager(store, async_save=False)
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
    with Store(store) as view:
        snapshot = view.snapshots[-1]
        loaded = manager.load(snapshot["id"])
        records = view.records(snapshot)
        assert {r["storage"] for r in records} == {"DeltaXor"}
        assert any(r["shuffled"] for r in records)
        for record in records:
            assert view.tensor(snapshot, 0, record) == loaded[record["name"]], record["name"]


def test_narrowing_rounds_as_the_extension_rounds_on_save(store):
    # Loads narrow only float16 or bfloat16 tensors kept in fp8, where ties
    # are rare; a save narrows every float32 tensor under a rule.
    x = special_floats(count=4096)
    manager = tarnwick.TarnwickManager(store, async_save=False,
                                       save_dtype={"bf16": "bf16", "fp16": "fp16", "fp64": "fp64"})
    manager.save_tensors(1, {"bf16": x, "fp16": x, "fp64": x})
    with Store(store) as view:
        snapshot = view.snapshots[0]
        for record in view.records(snapshot):
            narrowed = codec.narrow_from_fp32(x.numpy().tobytes(), record["dtype"])
            assert narrowed == view.raw(snapshot, 0, record), record["dtype"]
