"""python3 -m tarnwick_tools: list, verify, diff and export, on stores the
extension wrote, and never a change to the store."""

import hashlib
import json
import os
import pty
import struct
import subprocess
import sys

import pytest
import torch

import tarnwick
from conftest import PYTHON_SOURCES
from store_reader import read_manifest, records_by_name
from tarnwick_tools.cli import main


def run(capsys, *argv):
    status = main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return status, out, err


@pytest.fixture
def history(store):
    """Three snapshots: full, then two deltas in which "w" changes a little,
    "b" not at all (skipped), "twin" equals "w2" (alias) and "ids" counts
    up; the last one adds "new" and drops "gone"."""
    g = torch.Generator().manual_seed(0)
    manager = tarnwick.TarnwickManager(store, async_save=False, save_dtype={"half": "bf16"})
    w, w2 = torch.randn(4096, generator=g), torch.randn(2048, generator=g)
    state = {"w": w, "b": torch.randn(1024, generator=g), "w2": w2, "twin": w2.clone(),
             "ids": torch.arange(3000), "half": torch.randn(64, 64, generator=g),
             "gone": torch.zeros(4)}
    ids = [manager.save_tensors(100, state, {"loss": "2.5"})]
    for step in (200, 300):
        state = dict(state, w=state["w"] + 1e-3 * torch.randn(4096, generator=g), ids=state["ids"] + 1)
        if step == 300:
            del state["gone"]
            state["new"] = torch.ones(3, dtype=torch.bool)
        ids.append(manager.save_tensors(step, state, {"loss": str(2.5 - step / 1000)}))
    return manager, ids, state


def test_list_has_one_row_per_snapshot_agreeing_with_the_manager(capsys, store, history):
    manager, ids, _ = history
    status, out, _ = run(capsys, "list", store, "--json")
    assert status == 0
    rows = json.loads(out)
    listed = manager.list_snapshots()
    assert [r["id"] for r in rows] == [s["id"] for s in listed] == ids
    for row, snap in zip(rows, listed):
        assert row["step"] == snap["step"]
        assert row["kind"] == ("delta" if snap["is_delta"] else "full")
        assert (row["raw"], row["stored"]) == (snap["total_raw"], snap["total_compressed"])
        assert (row["full"], row["delta"]) == (snap["full_tensors"], snap["delta_tensors"])
        assert row["skipped"] + row["alias"] == snap["skipped_tensors"]
        assert row["ratio"] == pytest.approx(snap["total_raw"] / snap["total_compressed"])
        assert row["metadata"] == snap["metadata"]
    assert [r["base"] for r in rows] == [None, ids[0], ids[0]]
    assert rows[1]["alias"] == 1 and rows[1]["skipped"] >= 2

    status, out, _ = run(capsys, "list", store)
    lines = out.splitlines()
    # The header, one row per snapshot, the summary line.
    assert status == 0 and len(lines) == 2 + len(ids)
    assert lines[0].split()[:4] == ["id", "step", "kind", "base"]
    assert lines[2].split()[:4] == [ids[1][:8], "200", "delta", ids[0][:8]]
    assert lines[2].endswith("loss=2.3")


def test_verify_passes_a_sound_store(capsys, store, history):
    assert run(capsys, "verify", store) == (0, "sound: 3 snapshots, 21 tensors\n", "")


def flip_payload_byte(store, step, name):
    snapshot = next(s for s in read_manifest(store)["snapshots"] if s["step"] == step)
    record = records_by_name(snapshot)[name]
    with open(os.path.join(store, snapshot["ranks"]["0"]["pack_file"]), "r+b") as f:
        f.seek(record["offset"] + record["compressed_size"] // 2)
        byte = f.read(1)
        f.seek(-1, os.SEEK_CUR)
        f.write(bytes([byte[0] ^ 0x40]))


def edit_record(store, step, name, **changes):
    manifest = read_manifest(store)
    snapshot = next(s for s in manifest["snapshots"] if s["step"] == step)
    records_by_name(snapshot)[name].update(changes)
    with open(os.path.join(store, "manifest.json"), "w") as f:
        json.dump(manifest, f)


def remove_pack(store, step):
    snapshot = next(s for s in read_manifest(store)["snapshots"] if s["step"] == step)
    os.unlink(os.path.join(store, snapshot["ranks"]["0"]["pack_file"]))


# damage, then (step, tensor, words of the reason) of every record named
HASH = "Integrity check failed: expected "
DAMAGE = {
    "payload of a base tensor": (
        lambda s: flip_payload_byte(s, 100, "w"),
        {(100, "w", HASH), (200, "w", HASH), (300, "w", HASH)}),
    "payload of a delta": (
        lambda s: flip_payload_byte(s, 200, "w"),
        {(200, "w", HASH)}),
    "hash of a delta's result": (
        lambda s: edit_record(s, 300, "ids", hash_raw="0" * 32),
        {(300, "ids", HASH + "0" * 32)}),
    "skipped tensor's base": (
        lambda s: flip_payload_byte(s, 100, "b"),
        {(100, "b", HASH), (200, "b", HASH), (300, "b", HASH)}),
    "alias pointed elsewhere": (
        lambda s: edit_record(s, 300, "twin", alias_of="b"),
        {(300, "twin", "to alias the bytes of 'b'")}),
    "shape edited": (
        lambda s: edit_record(s, 300, "half", shape=[64, 65]),
        {(300, "half", "shape [64, 65]")}),
    "pack removed": (
        lambda s: remove_pack(s, 300),
        {(300, n, "rank_0.pack") for n in ("w", "ids", "new")}),
}


@pytest.mark.parametrize("damage", DAMAGE)
def test_verify_fails_and_names_each_damaged_record(capsys, store, history, damage):
    spoil, expected = DAMAGE[damage]
    spoil(store)
    status, out, _ = run(capsys, "verify", store)
    assert status == 1
    damaged = [line for line in out.splitlines() if line.startswith("DAMAGED")]
    found = {(int(line.split("(step ")[1].split(")")[0]), line.split("tensor '")[1].split("'")[0])
             for line in damaged}
    assert found == {(step, name) for step, name, _ in expected}, out
    for step, name, words in expected:
        assert any(f"(step {step})" in line and f"'{name}'" in line and words in line
                   for line in damaged), (step, name, words, out)
    assert out.splitlines()[-1].startswith(f"{len(expected)} damaged tensor records")


def test_verify_of_one_snapshot_ignores_damage_elsewhere(capsys, store, history):
    _, ids, _ = history
    flip_payload_byte(store, 300, "ids")
    assert run(capsys, "verify", store, ids[1][:8])[0] == 0
    assert run(capsys, "verify", store, "latest")[0] == 1


def inspector(*argv, **kwargs):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        p for p in (os.path.abspath(PYTHON_SOURCES), os.environ.get("PYTHONPATH")) if p))
    return subprocess.run([sys.executable, "-m", "tarnwick_tools", *map(str, argv)], env=env,
                          **kwargs)


def test_verify_shows_a_progress_bar_only_on_a_terminal(store, history):
    piped = inspector("verify", store, capture_output=True, text=True)
    assert piped.returncode == 0 and piped.stderr == ""

    controller, terminal = pty.openpty()
    try:
        shown = inspector("verify", store, stdout=subprocess.PIPE, stderr=terminal)
        os.close(terminal)
        bar = b""
        while True:
            try:
                chunk = os.read(controller, 4096)
            except OSError:  # the terminal is gone once everything is read
                break
            if not chunk:
                break
            bar += chunk
    finally:
        os.close(controller)
    assert shown.returncode == 0
    assert b"verifying [" in bar and b"100%" in bar
    assert bar.endswith(b"\r\x1b[K"), "the bar is cleared when done"


def test_diff_reports_each_tensor(capsys, store, history):
    manager, ids, _ = history
    status, out, _ = run(capsys, "diff", store, ids[0][:8], ids[2], "--json")
    assert status == 0
    report = json.loads(out)
    assert (report["a"], report["b"]) == (ids[0], ids[2])
    entries = {e["name"]: e for e in report["tensors"]}
    assert {n: e["status"] for n, e in entries.items()} == {
        "w": "changed", "b": "unchanged", "w2": "unchanged", "twin": "unchanged",
        "ids": "changed", "half": "unchanged", "gone": "removed", "new": "added"}
    first, last = manager.load(ids[0]), manager.load(ids[2])
    a, b = (torch.frombuffer(t["w"], dtype=torch.float32).double() for t in (first, last))
    assert entries["w"]["max_abs_diff"] == pytest.approx((b - a).abs().max().item(), rel=1e-12)
    assert entries["w"]["rel_l2"] == pytest.approx(((b - a).norm() / a.norm()).item(), rel=1e-12)
    assert entries["ids"]["max_abs_diff"] == 2 and entries["ids"]["shape_a"] == [3000]
    assert entries["new"]["dtype_b"] == "bool" and entries["new"]["shape_a"] is None

    status, out, _ = run(capsys, "diff", store, ids[0][:8], ids[2])
    assert status == 0
    assert out.splitlines()[-1] == "2 changed, 4 unchanged, 1 added, 1 removed"
    assert any(line.split()[:2] == ["changed", "w"] for line in out.splitlines())


def test_diff_json_has_no_infinities(capsys, tmp_path):
    store = str(tmp_path / "zeros")
    manager = tarnwick.TarnwickManager(store, async_save=False)
    a = manager.save_tensors(1, {"z": torch.zeros(8)})
    b = manager.save_tensors(2, {"z": torch.ones(8)})
    status, out, _ = run(capsys, "diff", store, a, b, "--json")
    entry = json.loads(out)["tensors"][0]
    assert (status, entry["max_abs_diff"], entry["rel_l2"]) == (0, 1.0, None)


def read_safetensors(path):
    """An independent reader: the length, the header, the bytes."""
    with open(path, "rb") as f:
        data = f.read()
    (length,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8:8 + length])
    return length, header, data[8 + length:]


EXPORTED = {  # name: (tensor, safetensors dtype)
    "f32": (torch.randn(3, 5), "F32"),
    "bf16": (torch.randn(7).bfloat16(), "BF16"),
    "f16": (torch.randn(2, 2).half(), "F16"),
    "f64": (torch.randn(3).double(), "F64"),
    "i64": (torch.arange(5), "I64"),
    "i32": (torch.arange(6, dtype=torch.int32).reshape(2, 3), "I32"),
    "u8": (torch.arange(9, dtype=torch.uint8), "U8"),
    "mask": (torch.tensor([True, False, True]), "BOOL"),
    "scalar": (torch.tensor(2.5), "F32"),
    "empty": (torch.empty(0, 4), "F32"),
    "cast": (torch.randn(33), "F32"),  # kept as bf16, exported as given
}


def test_export_safetensors_reads_back_byte_for_byte(capsys, tmp_path, store):
    manager = tarnwick.TarnwickManager(store, async_save=False, save_dtype={"cast": "bf16"})
    snap = manager.save_tensors(7, {n: t for n, (t, _) in EXPORTED.items()}, {"note": "x"})
    out = tmp_path / "out.safetensors"
    status, printed, _ = run(capsys, "export", store, "latest", out, "--format", "safetensors")
    assert status == 0 and f"wrote {len(EXPORTED)} tensors of snapshot {snap}" in printed
    length, header, body = read_safetensors(out)
    assert length % 8 == 0
    assert header.pop("__metadata__") == {"tarnwick.snapshot_id": snap, "tarnwick.step": "7",
                                          "note": "x"}
    loaded = manager.load(snap)
    assert set(header) == set(EXPORTED)
    spans = sorted(tuple(h["data_offsets"]) for h in header.values())
    assert spans[0][0] == 0 and spans[-1][1] == len(body)
    assert all(end == start for (_, end), (start, _) in zip(spans, spans[1:])), "back to back"
    for name, (tensor, dtype) in EXPORTED.items():
        start, end = header[name]["data_offsets"]
        assert header[name]["dtype"] == dtype and header[name]["shape"] == list(tensor.shape)
        assert body[start:end] == loaded[name], name
        assert start % tensor.element_size() == 0, "aligned to its element size"


def test_export_pt_restores_shapes_and_dtypes(capsys, tmp_path, store):
    manager = tarnwick.TarnwickManager(store, async_save=False, save_dtype={"cast": "bf16"})
    snap = manager.save_tensors(7, {n: t for n, (t, _) in EXPORTED.items()})
    out = tmp_path / "out.pt"
    assert run(capsys, "export", store, snap[:6], out)[0] == 0
    exported = torch.load(out)
    assert set(exported) == set(EXPORTED)
    for name, (tensor, _) in EXPORTED.items():
        expected = tensor.bfloat16().float() if name == "cast" else tensor
        assert exported[name].dtype == tensor.dtype and exported[name].shape == tensor.shape
        assert torch.equal(exported[name], expected), name


def test_export_refuses_what_it_cannot_write_and_leaves_no_file(capsys, tmp_path, store):
    manager = tarnwick.TarnwickManager(store, async_save=False)
    manager.save_tensors(1, {"w": torch.randn(4096), "blob": ((3,), "opaque", b"abc")})
    out = tmp_path / "out.safetensors"
    status, _, err = run(capsys, "export", store, "latest", out, "--format", "safetensors")
    assert status == 2 and "'blob' (opaque)" in err
    manager.save_tensors(2, {"w": torch.randn(4096)})
    flip_payload_byte(store, 2, "w")
    status, _, err = run(capsys, "export", store, "latest", out, "--format", "safetensors")
    assert status == 1 and "tensor 'w'" in err and "Integrity check failed" in err
    assert os.listdir(tmp_path) == ["store"]


EXPORT_REFUSALS = {  # (what is saved, where it is exported, words of the error)
    "a folder that does not exist": ({"w": torch.ones(2)}, "missing/out.pt", "does not exist"),
    "the safetensors metadata name": ({"__metadata__": torch.ones(2), "w": torch.ones(2)},
                                      "out.safetensors", "'__metadata__'"),
}


@pytest.mark.parametrize("case", EXPORT_REFUSALS)
def test_export_refusals_are_clear_errors(capsys, tmp_path, store, case):
    tensors, out, words = EXPORT_REFUSALS[case]
    tarnwick.TarnwickManager(store, async_save=False).save_tensors(1, tensors)
    fmt = "safetensors" if out.endswith(".safetensors") else "pt"
    status, printed, err = run(capsys, "export", store, "latest", tmp_path / out, "--format", fmt)
    assert (status, printed) == (2, "") and words in err and "Traceback" not in err
    assert sorted(os.listdir(tmp_path)) == ["store"]


def test_snapshot_ids_are_matched_by_prefix(capsys, store, history):
    _, ids, _ = history
    for text, words in (("", "no snapshot ''"), ("zz", "no snapshot 'zz'")):
        status, _, err = run(capsys, "verify", store, text)
        assert status == 2 and words in err
    # A record's files lie under its own id's folder: the folder moves with it.
    twin = ids[0][:4] + ids[2][4:]
    text = json.dumps(read_manifest(store)).replace(ids[2], twin)
    os.rename(os.path.join(store, "snapshots", ids[2]), os.path.join(store, "snapshots", twin))
    with open(os.path.join(store, "manifest.json"), "w") as f:
        f.write(text)
    status, _, err = run(capsys, "verify", store, ids[0][:4])
    assert status == 2 and "is the start of 2 snapshot ids" in err
    assert run(capsys, "verify", store, ids[0].upper())[0] == 0


def fingerprint(root):
    """Every path under root with its kind, size, mtime and content hash."""
    seen = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            info = os.lstat(path)
            digest = None
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
            seen[os.path.relpath(path, root)] = (info.st_mode, info.st_size, info.st_mtime_ns, digest)
    return seen


def test_the_store_is_never_changed(capsys, tmp_path, store, history):
    _, ids, _ = history
    # What start-up recovery would clean up: an interrupted write's temporary
    # file and a snapshot folder that no manifest names.
    with open(os.path.join(store, ".tmpAb12Cd"), "wb") as f:
        f.write(b"half a manifest")
    orphan = os.path.join(store, "snapshots", "0b7f2a43-3cf5-4c7f-9a4e-2f0c2d6d1e55")
    os.makedirs(orphan)
    with open(os.path.join(orphan, "rank_0.pack"), "wb") as f:
        f.write(b"TARNPACK")
    before = fingerprint(store)
    commands = [("list", store), ("list", store, "--json"), ("verify", store),
                ("diff", store, ids[0], ids[2]), ("diff", store, ids[0], ids[2], "--json"),
                ("export", store, "latest", tmp_path / "a.pt"),
                ("export", store, "latest", tmp_path / "a.st", "--format", "safetensors")]
    for command in commands:
        assert run(capsys, *command)[0] == 0, command
    assert fingerprint(store) == before

    history[0].close()
    tarnwick.TarnwickManager(store)
    assert fingerprint(store) != before, "a manager would have changed it"


def test_a_missing_store_is_an_error_and_is_not_created(capsys, tmp_path):
    missing = tmp_path / "nowhere"
    status, _, err = run(capsys, "list", missing)
    assert status == 2 and "nowhere does not exist" in err
    assert not missing.exists()


def test_every_rank_is_listed_and_verified_and_one_is_exported(capsys, tmp_path, store):
    managers = [tarnwick.TarnwickManager(store, world_size=2, rank=r) for r in range(2)]
    snap = managers[0].create_snapshot(4)
    shares = [{"w": torch.full((3,), float(r)), f"shard{r}": torch.arange(r + 2)} for r in range(2)]
    for manager, tensors in zip(managers, shares):
        manager.save_rank(snap, tensors)
    managers[0].finalize_snapshot(snap)

    status, out, _ = run(capsys, "list", store, "--json")
    [row] = json.loads(out)
    assert (status, row["ranks"], row["full"]) == (0, 2, 4)
    assert run(capsys, "verify", store)[:2] == (0, "sound: 1 snapshot, 4 tensors\n")
    out_file = tmp_path / "rank1.pt"
    assert run(capsys, "export", store, snap, out_file, "--rank", "1")[0] == 0
    exported = torch.load(out_file)
    assert exported.keys() == shares[1].keys()
    assert all(torch.equal(exported[k], v) for k, v in shares[1].items())
    status, _, err = run(capsys, "diff", store, snap, snap, "--rank", "2")
    assert status == 2 and "Rank 2 not found in snapshot" in err and "its ranks: 0, 1" in err
