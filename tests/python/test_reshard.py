"""Snapshots read back at another world size: pieces of global tensors saved
by some ranks, regions of them loaded by others, each compared bit for bit
with the global tensor assembled here independently."""

import json
import os

import pytest
import torch

import tarnwick

FRAME = 1 << 22  # bytes before compression per stored frame


def managers(store, world_size, **options):
    options.setdefault("async_save", False)
    return [tarnwick.TarnwickManager(store, world_size=world_size, rank=r, **options) for r in range(world_size)]


def bounds(size, parts):
    """Uneven split points of size into parts, as torch.tensor_split makes them."""
    q, r = divmod(size, parts)
    edges = [0]
    for i in range(parts):
        edges.append(edges[-1] + q + (1 if i < r else 0))
    return edges


def grid_pieces(shape, splits):
    """Boxes (offsets, sizes) of a grid split of shape: splits[d] parts along d."""
    boxes = [((), ())]
    for d, parts in enumerate(splits):
        e = bounds(shape[d], parts)
        boxes = [(o + (e[i],), s + (e[i + 1] - e[i],)) for o, s in boxes for i in range(parts)]
    return boxes


def cut(tensor, offsets, sizes):
    return tensor[tuple(slice(o, o + s) for o, s in zip(offsets, sizes))].contiguous()


def save_pieces(store, world, globals_, splits, step=1, extra=None, **options):
    """Every global tensor split by splits[name] into world pieces, piece r
    saved by rank r; extra(rank) adds per-rank tensors. Returns the snapshot."""
    ms = managers(store, world, **options)
    snap = ms[0].create_snapshot(step)
    for r, m in enumerate(ms):
        tensors, placement = {}, {}
        for name, tensor in globals_.items():
            offsets, sizes = grid_pieces(tensor.shape, splits[name])[r]
            tensors[name] = cut(tensor, offsets, sizes)
            placement[name] = (list(tensor.shape), list(offsets))
        if extra:
            tensors.update(extra(r))
        m.save_rank(snap, tensors, placement=placement)
    ms[0].finalize_snapshot(snap)
    for m in ms:
        m.close()  # a store has one writing rank 0 at a time
    return snap


def load_share(store, snap, world, rank, globals_, **options):
    """Rank's share (split along dimension 0 over world) of every global tensor."""
    m = tarnwick.TarnwickManager(store, world_size=world, rank=rank, read_only=True, **options)
    out, regions = {}, {}
    for name, tensor in globals_.items():
        e = bounds(tensor.shape[0], world)
        out[name] = torch.empty((e[rank + 1] - e[rank],) + tuple(tensor.shape[1:]), dtype=tensor.dtype)
        regions[name] = [e[rank]] + [0] * (tensor.dim() - 1)
    m.load_into(snap, out, regions=regions)
    return out


def model(seed=0, rows=64, cols=24, dtype=torch.float32):
    g = torch.Generator().manual_seed(seed)
    return {"fc.weight": torch.randn(rows, cols, generator=g).to(dtype),
            "fc.bias": torch.randn(rows, generator=g).to(dtype)}


@pytest.mark.parametrize("saved_by, loaded_by, rows", [
    (4, 1, 64), (4, 2, 64), (4, 3, 64), (4, 8, 64),
    (4, 3, 67),  # uneven on both sides
    (3, 4, 10),
])
def test_dim0_pieces_load_at_any_world_size(store, saved_by, loaded_by, rows):
    globals_ = model(rows=rows)
    snap = save_pieces(store, saved_by, globals_, {"fc.weight": (saved_by, 1), "fc.bias": (saved_by,)})
    for rank in range(loaded_by):
        got = load_share(store, snap, loaded_by, rank, globals_)
        e = bounds(rows, loaded_by)
        for name, tensor in globals_.items():
            assert torch.equal(got[name], tensor[e[rank]:e[rank + 1]]), (name, rank)


def test_pieces_split_along_two_dimensions_and_a_region_spanning_many(store):
    g = torch.Generator().manual_seed(3)
    globals_ = {"w": torch.randn(30, 20, generator=g)}
    snap = save_pieces(store, 6, globals_, {"w": (3, 2)})  # 3 x 2 grid of pieces
    reader = tarnwick.TarnwickManager(store, world_size=1, read_only=True)
    for offsets, sizes in [((0, 0), (30, 20)), ((5, 3), (20, 15)), ((9, 9), (1, 2)), ((29, 19), (1, 1))]:
        dest = torch.empty(sizes)
        reader.load_into(snap, {"w": dest}, regions={"w": list(offsets)})
        assert torch.equal(dest, cut(globals_["w"], offsets, sizes)), offsets


def test_pieces_stored_as_deltas_of_the_base_pieces(store):
    globals_ = model(rows=8192, cols=1024)  # 32 MiB: pieces of two frames
    splits = {"fc.weight": (4, 1), "fc.bias": (4,)}
    base = save_pieces(store, 4, globals_, splits, step=1)
    changed = {k: v.clone() for k, v in globals_.items()}
    changed["fc.weight"][100:140] += 1e-3
    snap = save_pieces(store, 4, changed, splits, step=2)
    reader = tarnwick.TarnwickManager(store, world_size=3, read_only=True)
    rows = {r["id"]: r for r in reader.list_snapshots()}
    assert rows[snap]["is_delta"] and rows[snap]["delta_tensors"] >= 1 and rows[base]["world_size"] == 4
    for rank in range(3):
        got = load_share(store, snap, 3, rank, changed)
        e = bounds(8192, 3)
        for name, tensor in changed.items():
            assert torch.equal(got[name], tensor[e[rank]:e[rank + 1]]), (name, rank)


@pytest.mark.parametrize("save_dtype, dtype", [
    ({"*": "bfloat16"}, torch.float32),
    ({"*": "float8_e4m3fn"}, torch.float32),
    ({"*": "float8_e5m2"}, torch.float16),
])
def test_cast_pieces_come_back_as_a_whole_load_gives_them(store, save_dtype, dtype):
    globals_ = model(rows=40, dtype=dtype)
    snap = save_pieces(store, 4, globals_, {"fc.weight": (4, 1), "fc.bias": (4,)}, save_dtype=save_dtype)
    # What each rank's own load gives is the reference: casts and fp8 scales
    # are per piece.
    expected = {name: [] for name in globals_}
    for r in range(4):
        own = tarnwick.TarnwickManager(store, world_size=4, rank=r, async_save=False)
        out = {name: torch.empty(cut(t, *grid_pieces(t.shape, (4,) + (1,) * (t.dim() - 1))[r]).shape, dtype=dtype)
               for name, t in globals_.items()}
        own.load_into(snap, out)
        for name in globals_:
            expected[name].append(out[name])
    whole = {name: torch.cat(parts) for name, parts in expected.items()}
    for rank in range(3):
        got = load_share(store, snap, 3, rank, globals_)
        e = bounds(40, 3)
        for name in globals_:
            assert torch.equal(got[name], whole[name][e[rank]:e[rank + 1]]), (name, rank)


def nudge_rows(tensors):
    changed = {k: v.clone() for k, v in tensors.items()}
    changed["fc.weight"][100:140] += 1e-3
    return changed


@pytest.mark.parametrize("change", [
    lambda tensors: {k: v + 0.5 for k, v in tensors.items()},  # stored whole again
    nudge_rows,  # a delta on rank 0, the rest skipped
])
def test_a_full_merge_keeps_the_pieces(store, change):
    globals_ = model(rows=2048, cols=256)  # pieces of 512 KiB: two frames each
    splits = {"fc.weight": (4, 1), "fc.bias": (4,)}
    save_pieces(store, 4, globals_, splits, step=1, merge_stride=0)
    changed = change(globals_)
    save_pieces(store, 4, changed, splits, step=2, merge_stride=0)
    rank0 = tarnwick.TarnwickManager(store, world_size=4, async_save=False, merge_stride=1)
    rank0.merge_now()
    merged = [r for r in rank0.list_snapshots() if r["metadata"].get("full_merge") == "true"]
    assert merged and merged[-1]["world_size"] == 4
    snap = merged[-1]["id"]
    got = load_share(store, snap, 1, 0, changed)
    for name, tensor in changed.items():
        assert torch.equal(got[name], tensor)
    for rank in range(3):
        got = load_share(store, snap, 3, rank, changed)
        e = bounds(2048, 3)
        assert torch.equal(got["fc.weight"], changed["fc.weight"][e[rank]:e[rank + 1]]), rank
    # The merged pieces keep a frame index: a row reads one frame of its piece.
    reader = tarnwick.TarnwickManager(store, world_size=1, read_only=True)
    for rank, row in [(0, 120), (2, 1030)]:
        piece = next(t for t in reader.describe(snap, rank=rank)["tensors"] if t["name"] == "fc.weight")
        dest = torch.empty(1, 256)
        read = reader.load_into(snap, {"fc.weight": dest}, regions={"fc.weight": [row, 0]})
        assert torch.equal(dest[0], changed["fc.weight"][row])
        assert 0 < read < piece["compressed_size"] * 0.6, (rank, read, piece["compressed_size"])


def test_replicated_and_per_rank_tensors(store):
    globals_ = model(rows=16)

    def extra(rank):
        tensors = {f"rng": torch.full((4,), float(rank))}
        if rank == 0:
            tensors["step"] = torch.tensor([7.0])  # replicated, saved once
        return tensors

    snap = save_pieces(store, 4, globals_, {"fc.weight": (4, 1), "fc.bias": (4,)}, extra=extra)
    for world, rank in [(3, 2), (1, 0)]:
        m = tarnwick.TarnwickManager(store, world_size=world, rank=rank, async_save=False)
        out = {"rng": torch.empty(4), "step": torch.empty(1)}
        m.load_into(snap, out, regions={})
        assert torch.equal(out["rng"], torch.full((4,), float(rank))) and out["step"].item() == 7.0
    # A rank the snapshot did not have has no per-rank state there.
    m = tarnwick.TarnwickManager(store, world_size=8, rank=5, async_save=False)
    with pytest.raises(RuntimeError, match=r"tensor 'rng' was saved by ranks 0, 1, 2, 3 of snapshot .* "
                                           r"without a placement, each its own; rank 5 did not save it"):
        m.load_into(snap, {"rng": torch.empty(4)}, regions={})


def test_finalization_refuses_pieces_that_overlap_or_leave_gaps(store):
    ms = managers(store, 2)
    cases = [
        ([(6, 0), (4, 4)], r"the pieces of tensor 'w' on ranks 0 and 1 overlap at \[4:6\]"),
        ([(4, 0), (3, 4)], r"the pieces of tensor 'w' \(global shape \[8\]\) on ranks 0, 1 cover 7 of its 8 elements"),
    ]
    for pieces, message in cases:
        snap = ms[0].create_snapshot(1)
        for r, (n, offset) in enumerate(pieces):
            ms[r].save_rank(snap, {"w": torch.zeros(n)}, placement={"w": ([8], [offset])})
        with pytest.raises(RuntimeError, match="Cannot finalize: " + message):
            ms[0].finalize_snapshot(snap)


@pytest.mark.parametrize("placement, error, message", [
    ({"w": ([8], [6])}, ValueError, r"placement of tensor 'w': a piece of shape \[4\] at offsets \[6\] does not fit"),
    ({"v": ([8], [0])}, ValueError, "placement names 'v', which is not among the tensors"),
    ({"w": [8]}, TypeError, r"placement of 'w': expected a tuple \(global_shape, offsets\)"),
])
def test_placement_argument_errors(store, placement, error, message):
    m = tarnwick.TarnwickManager(store, async_save=False)
    with pytest.raises(error, match=message):
        m.save_tensors(1, {"w": torch.zeros(4)}, placement=placement)


def test_load_errors_name_the_tensor_region_and_what_is_missing(store):
    globals_ = model(rows=8192, cols=1024)
    snap = save_pieces(store, 4, globals_, {"fc.weight": (4, 1), "fc.bias": (4,)})
    reader = tarnwick.TarnwickManager(store, world_size=1, read_only=True)
    with pytest.raises(RuntimeError, match=r"region \[8100:8200, 0:1024\] of tensor 'fc.weight': it lies outside "
                                           r"the global shape \[8192, 1024\]"):
        reader.load_into(snap, {"fc.weight": torch.empty(100, 1024)}, regions={"fc.weight": [8100, 0]})
    with pytest.raises(RuntimeError, match=r"tensor 'nope' is not in snapshot"):
        reader.load_into(snap, {"nope": torch.empty(1)}, regions={})
    # A damaged frame of one piece: only that piece's pack is named.
    pack = os.path.join(store, "snapshots", snap, "rank_2.pack")
    record = next(t for t in reader.describe(snap, rank=2)["tensors"] if t["name"] == "fc.weight")
    with open(pack, "r+b") as f:
        header = f.read(32)
        f.seek(int.from_bytes(header[16:24], "little"))
        descriptor = json.loads(f.read(int.from_bytes(header[24:32], "little")))
        entry = next(t for t in descriptor["rank"]["tensors"] if t["name"] == "fc.weight")
        # A piece of 8 MiB is cut in 8 frames of 1 MiB.
        assert len(entry["frame_sizes"]) == 8 and entry["frame_bytes"] == 1 << 20
        f.seek(entry["offset"] + 100)  # in frame 0: rows 4096 to 4351
        byte = f.read(1)
        f.seek(-1, os.SEEK_CUR)
        f.write(bytes([byte[0] ^ 0xFF]))
    assert record["global_offsets"] == [4096, 0]
    with pytest.raises(RuntimeError, match=r"Integrity check failed.*tensor 'fc.weight', region .*rank 2 in pack "
                                           r"snapshots/.*/rank_2.pack"):
        reader.load_into(snap, {"fc.weight": torch.empty(8192, 1024)}, regions={})
    # A region that needs none of the damaged frame still loads.
    dest = torch.empty(16, 1024)
    reader.load_into(snap, {"fc.weight": dest}, regions={"fc.weight": [5200, 0]})
    assert torch.equal(dest, globals_["fc.weight"][5200:5216])
    os.remove(pack)
    with pytest.raises(RuntimeError, match=r"rank 2 in pack snapshots/.*/rank_2.pack"):
        reader.load_into(snap, {"fc.bias": torch.empty(8192)}, regions={})


def test_a_store_changes_world_size(store):
    globals_ = model(rows=32)
    four = save_pieces(store, 4, globals_, {"fc.weight": (4, 1), "fc.bias": (4,)}, step=1)
    three = save_pieces(store, 3, globals_, {"fc.weight": (3, 1), "fc.bias": (3,)}, step=2)
    rows = {r["id"]: r for r in tarnwick.TarnwickManager(store, world_size=2, async_save=False).list_snapshots()}
    assert (rows[four]["world_size"], rows[three]["world_size"]) == (4, 3)
    assert not rows[three]["is_delta"]  # never against a base of another world size
    ms = managers(store, 3)
    snap = ms[0].create_snapshot(3)
    late = tarnwick.TarnwickManager(store, world_size=4, rank=3, async_save=False)
    with pytest.raises(RuntimeError, match=r"rank 3 cannot save into snapshot .*: it was created at world_size 3"):
        late.save_rank(snap, {"x": torch.zeros(1)})


def read_safetensors(path):
    """An independent reader: the JSON header, then numpy over the bytes."""
    import numpy as np
    kinds = {"F32": np.float32, "F16": np.float16, "I64": np.int64}
    with open(path, "rb") as f:
        length = int.from_bytes(f.read(8), "little")
        header = json.loads(f.read(length))
        body = f.read()
    header.pop("__metadata__", None)
    return {name: np.frombuffer(body[e["data_offsets"][0]:e["data_offsets"][1]], dtype=kinds[e["dtype"]])
            .reshape(e["shape"]) for name, e in header.items()}


def test_export_writes_the_whole_model_of_a_multi_rank_snapshot(store, tmp_path):
    from tarnwick_tools.cli import main
    globals_ = model(rows=30, cols=20)
    globals_["grid"] = torch.randn(12, 10)
    snap = save_pieces(store, 4, globals_, {"fc.weight": (4, 1), "fc.bias": (4,), "grid": (2, 2)},
                       extra=lambda r: {"rng": torch.full((3,), float(r)), **({"step": torch.tensor([9])} if r == 0 else {})})
    out = str(tmp_path / "model.safetensors")
    assert main(["export", store, snap, out]) == 0
    got = read_safetensors(out)
    assert sorted(got) == sorted(list(globals_) + ["step"] + [f"rank{r}/rng" for r in range(4)])
    for name, tensor in globals_.items():
        assert (got[name] == tensor.numpy()).all(), name
    assert [got[f"rank{r}/rng"][0] for r in range(4)] == [0.0, 1.0, 2.0, 3.0] and got["step"][0] == 9
    pt = str(tmp_path / "model.pt")
    assert main(["export", store, snap, pt]) == 0
    assert torch.equal(torch.load(pt)["fc.weight"], globals_["fc.weight"])


def test_export_exits_2_for_a_snapshot_it_cannot_assemble(store, tmp_path, capsys):
    from tarnwick_tools.cli import main
    globals_ = model(rows=30)
    snap = save_pieces(store, 4, globals_, {"fc.weight": (4, 1), "fc.bias": (4,)})
    os.remove(os.path.join(store, "snapshots", snap, "rank_1.pack"))
    assert main(["export", store, snap, str(tmp_path / "out.safetensors")]) == 2
    assert "cannot assemble tensor" in capsys.readouterr().err
    assert not os.path.exists(tmp_path / "out.safetensors")
