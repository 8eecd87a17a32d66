"""python3 -m tarnwick_tools: list, verify, diff and export a store's
snapshots without changing the store; change its retention settings or
delete a snapshot; rebuild the catalogue of a store whose manifest.json
cannot be read. The extension reads and writes the store
(tarnwick_tools.store); this module only chooses, compares and prints."""

import argparse
import json
import math
import os
import sys

import numpy as np

import tarnwick

from . import safetensors
from .store import DamageError, Store, StoreError, storage_counts, without_kind
from .units import human_size

# Exit statuses: 1 for damage (verify) or a tensor that will not decode, 2
# for a store that cannot be read or a request that cannot be met.
DAMAGED, FAILED = 1, 2

# How often a command starts again on a fresh catalogue when a run writing
# the store merged or dropped the snapshot it was reading.
ATTEMPTS = 5

# Metadata the torch helpers keep for themselves; shown only in --json.
INTERNAL_METADATA = "tarnwick_tools."


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m tarnwick_tools",
                                     description="Look at a tarnwick store without changing it.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    p = commands.add_parser("list", help="one row per snapshot")
    p.add_argument("store")
    p.add_argument("--json", action="store_true", help="print JSON for scripts")
    p.set_defaults(run=run_list)

    p = commands.add_parser("plot", help="draw the store's snapshots and bytes against the step as a PNG")
    p.add_argument("store")
    p.add_argument("out", help="the PNG file to write")
    p.set_defaults(run=run_plot)

    p = commands.add_parser("verify", help="read every payload and check its hash")
    p.add_argument("store")
    p.add_argument("snap_id", nargs="?", help="only this snapshot (an id, a prefix or 'latest')")
    p.set_defaults(run=run_verify)

    p = commands.add_parser("diff", help="compare the tensors of two snapshots")
    p.add_argument("store")
    p.add_argument("snap_a")
    p.add_argument("snap_b")
    p.add_argument("--rank", type=int, default=0)
    p.add_argument("--json", action="store_true", help="print JSON for scripts")
    p.set_defaults(run=run_diff)

    p = commands.add_parser("export", help="write a snapshot's tensors to a file")
    p.add_argument("store")
    p.add_argument("snap_id")
    p.add_argument("out")
    p.add_argument("--format", choices=("pt", "safetensors"), default=None,
                   help="default: safetensors for an OUT ending in .safetensors, else pt")
    p.add_argument("--rank", type=int, default=None,
                   help="only this rank's own tensors; default: the whole model (global tensors assembled "
                        "from their pieces, each rank's own tensors named rank{r}/{name})")
    p.set_defaults(run=run_export)

    p = commands.add_parser("rebuild-catalogue",
                            help="rebuild a manifest.json that cannot be read from the packs")
    p.add_argument("store")
    p.set_defaults(run=run_rebuild_catalogue)

    p = commands.add_parser("retention", help="show the store's retention settings, or change them "
                                              "and drop what they no longer keep")
    p.add_argument("store")
    for name in RETENTION_SETTINGS:
        p.add_argument("--" + name.replace("_", "-"), dest=name, metavar="N", default=argparse.SUPPRESS,
                       type=optional_count if name in LIFTABLE else count,
                       help="'none' lifts it" if name in LIFTABLE else None)
    p.set_defaults(run=run_retention)

    p = commands.add_parser("delete", help="delete a snapshot (an id, a prefix or 'latest')")
    p.add_argument("store")
    p.add_argument("snap_id")
    p.add_argument("--force", action="store_true",
                   help="also the newest snapshot, or a base with the deltas that need it")
    p.set_defaults(run=run_delete)

    args = parser.parse_args(argv)
    if args.run is run_rebuild_catalogue:
        return run_rebuild_catalogue(args)
    try:
        with Store(args.store) as store:
            return args.run(store, args)
    except StoreError as error:
        print(f"tarnwick_tools {args.command}: {error}", file=sys.stderr)
        return FAILED
    except DamageError as error:
        print(f"tarnwick_tools {args.command}: {error}", file=sys.stderr)
        return DAMAGED


# retention and delete: the only commands that write

RETENTION_SETTINGS = ("max_full_snapshots", "max_deltas_per_full", "full_every_steps", "max_total_snapshots",
                      "max_store_bytes", "rollback_interval_steps", "max_rollback_snapshots")
LIFTABLE = {"max_total_snapshots", "max_store_bytes"}


def count(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more: {text!r}")
    return value


def optional_count(text):
    return None if text.lower() == "none" else count(text)


def writer(store):
    """A manager that may write the store: rank 0 of as many ranks as its
    snapshots have, synchronous."""
    world_size = len(store.ranks(store.snapshots[-1])) if store.snapshots else 1
    try:
        return tarnwick.TarnwickManager(store.root, async_save=False, world_size=world_size)
    except RuntimeError as error:
        raise StoreError(str(error)) from None


def run_retention(store, args):
    changes = {name: getattr(args, name) for name in RETENTION_SETTINGS if hasattr(args, name)}
    try:
        settings = writer(store).set_retention(**changes)
    except (RuntimeError, OverflowError) as error:
        raise StoreError(str(error)) from None
    width = max(map(len, settings))
    for name, value in settings.items():
        print(f"{name.ljust(width)}  {value}")
    return 0


def run_delete(store, args):
    snapshot = store.snapshot(args.snap_id)
    steps = {s["id"]: s["step"] for s in store.snapshots}
    try:
        deleted = writer(store).delete_snapshot(snapshot["id"], force=args.force)
    except RuntimeError as error:
        raise StoreError(str(error)) from None
    for snapshot_id in deleted:
        print(f"deleted snapshot {snapshot_id} (step {steps.get(snapshot_id, '?')})")
    return 0


# list

def snapshot_row(store, snapshot):
    counts = storage_counts(store, snapshot)
    raw, stored = snapshot["total_raw"], snapshot["total_compressed"]
    return {
        "id": snapshot["id"],
        "step": snapshot["step"],
        "kind": "delta" if snapshot["is_delta"] else "full",
        "base": snapshot["base_snapshot_id"],
        "full": counts["Full"], "delta": counts["DeltaXor"],
        "skipped": counts["Skipped"], "alias": counts["Alias"],
        "raw": raw, "stored": stored,
        "ratio": raw / stored if stored else None,
        "created": snapshot["created_at"],
        "ranks": snapshot["ranks"],
        "metadata": snapshot["metadata"],
    }


def run_list(store, args):
    rows = [snapshot_row(store, s) for s in store.snapshots]
    if args.json:
        print(json.dumps(rows, indent=2))
        return 0
    table = [("id", "step", "kind", "base", "full", "delta", "skipped", "alias", "raw", "stored",
              "ratio", "created", "metadata")]
    for row in rows:
        metadata = " ".join(f"{k}={v}" for k, v in sorted(row["metadata"].items())
                            if not k.startswith(INTERNAL_METADATA))
        table.append((row["id"][:8], str(row["step"]), row["kind"],
                      row["base"][:8] if row["base"] else "-",
                      str(row["full"]), str(row["delta"]), str(row["skipped"]), str(row["alias"]),
                      human_size(row["raw"]), human_size(row["stored"]),
                      f"{row['ratio']:.2f}" if row["ratio"] is not None else "-",
                      row["created"][:19].replace("T", " "), metadata))
    print_table(table, right={1, 4, 5, 6, 7, 8, 9, 10})
    from . import plot
    print(plot.summary(plot.store_rows(store), store.budget))
    return 0


def run_plot(store, args):
    from . import plot
    rows, budget = plot.store_rows(store), store.budget
    name = os.path.basename(os.path.normpath(os.path.abspath(store.root)))
    plot.draw(rows, budget, args.out, f"{name}: {plot.summary(rows, budget)}")
    print(f"wrote {args.out}")
    return 0


def print_table(rows, right=()):
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    for row in rows:
        cells = [cell.rjust(w) if i in right else cell.ljust(w)
                 for i, (cell, w) in enumerate(zip(row, widths))]
        print("  ".join(cells).rstrip())


# verify

class Progress:
    """A bar on standard error while it is a terminal; nothing otherwise."""

    def __init__(self, total, stream=None):
        self.total, self.done = max(total, 1), 0
        self.stream = stream or sys.stderr
        self.shown = self.stream.isatty()
        self.last = -1

    def advance(self, amount, label):
        self.done += amount
        if not self.shown:
            return
        percent = min(100, self.done * 100 // self.total)
        if percent != self.last:
            self.last = percent
            filled = percent * 30 // 100
            self.stream.write(f"\rverifying [{'#' * filled}{'.' * (30 - filled)}] {percent:3d}%  {label}")
            self.stream.flush()

    def close(self):
        if self.shown:
            self.stream.write("\r\033[K")
            self.stream.flush()


def run_verify(store, args):
    snapshots = store.snapshots if args.snap_id is None else [store.snapshot(args.snap_id)]
    work = [(s, rank) for s in snapshots for rank in store.ranks(s)]
    progress = Progress(sum(max(s["total_raw"], 1) for s in snapshots))
    damaged, tensors = [], 0
    for number, (snapshot, rank) in enumerate(work):
        records = {r["name"]: r for r in store.records(snapshot, rank)}
        tensors += len(store.records(snapshot, rank))
        try:
            faults = store.damaged(snapshot, rank)
        except DamageError as error:
            faults = [(name, str(error)) for name in records]
        damaged += [(snapshot, rank, records[name], reason) for name, reason in faults]
        progress.advance(max(snapshot["total_raw"], 1) // max(snapshot["ranks"], 1),
                         f"{number + 1}/{len(work)} snapshot ranks")
    progress.close()

    if damaged:
        # A run writing to the store may drop snapshots while they are read.
        with store.reopened() as now:
            present = {s["id"] for s in now.snapshots}
        gone = {s["id"] for s, _, _, _ in damaged if s["id"] not in present}
        for snapshot_id in sorted(gone):
            print(f"snapshot {snapshot_id} was dropped from the store while it was verified")
        damaged = [d for d in damaged if d[0]["id"] not in gone]
    for snapshot, rank, record, reason in damaged:
        print(f"DAMAGED snapshot {snapshot['id']} (step {snapshot['step']}) rank {rank} "
              f"tensor '{record['name']}' ({record['storage']}): {reason}")
    checked = f"{len(snapshots)} snapshot{'s' if len(snapshots) != 1 else ''}, {tensors} tensors"
    if damaged:
        bad = len({d[0]["id"] for d in damaged})
        print(f"{len(damaged)} damaged tensor records in {bad} of {checked}")
        return DAMAGED
    print(f"sound: {checked}")
    return 0


# rebuild-catalogue

def run_rebuild_catalogue(args):
    import tarnwick
    try:
        rebuilt = tarnwick.TarnwickManager.rebuild_catalogue(args.store)
    except RuntimeError as error:
        print(f"tarnwick_tools {args.command}: {error}", file=sys.stderr)
        return FAILED
    adopted = rebuilt["adopted"]
    for snapshot in adopted:
        print(f"adopted snapshot {snapshot['id']} (step {snapshot['step']})")
    if rebuilt["damaged_copy"]:
        print(f"the damaged manifest.json is kept as {os.path.join(args.store, rebuilt['damaged_copy'])}")
    print(f"rebuilt the catalogue of {args.store}: {len(adopted)} snapshot{'s' if len(adopted) != 1 else ''}")
    return 0


# diff

# Dtype texts that name the same dtype in NumPy.
NUMERIC = {"float64", "float32", "float16", "int64", "int32", "int16", "int8", "uint8", "uint16",
           "uint32", "uint64", "bool", "complex64", "complex128"}


def as_numbers(data, dtype):
    """float64 (or complex128) values of a tensor's bytes; None when the
    dtype is not one to do arithmetic on."""
    if dtype == "bfloat16":
        bits = np.frombuffer(data, dtype=np.uint16).astype(np.uint32) << 16
        return bits.view(np.float32).astype(np.float64)
    if dtype not in NUMERIC:
        return None
    values = np.frombuffer(data, dtype=dtype)
    return values.astype(np.complex128 if values.dtype.kind == "c" else np.float64)


def compare(a, b, data_a, data_b):
    entry = {"name": (a or b)["name"], "status": None, "max_abs_diff": None, "rel_l2": None,
             "shape_a": a and a["shape"], "shape_b": b and b["shape"],
             "dtype_a": a and a["dtype"], "dtype_b": b and b["dtype"]}
    if a is None or b is None:
        entry["status"] = "added" if a is None else "removed"
        return entry
    if a["shape"] != b["shape"] or a["dtype"] != b["dtype"]:
        entry["status"] = "changed"
        return entry
    same_stored = all(a[k] == b[k] for k in ("hash_raw", "stored_dtype", "quant_scale"))
    if same_stored or data_a() == data_b():
        entry["status"] = "unchanged"
        return entry
    entry["status"] = "changed"
    x, y = as_numbers(data_a(), a["dtype"]), as_numbers(data_b(), b["dtype"])
    if x is not None and x.size:
        with np.errstate(invalid="ignore", over="ignore"):
            difference = np.abs(y - x)
            entry["max_abs_diff"] = float(difference.max())
            norm = float(np.linalg.norm(x))
            change = float(np.linalg.norm(difference))
            entry["rel_l2"] = change / norm if norm else (math.inf if change else 0.0)
    return entry


def run_diff(store, args):
    snap_a, snap_b = store.snapshot(args.snap_a), store.snapshot(args.snap_b)
    records_a = {r["name"]: r for r in store.records(snap_a, args.rank)}
    records_b = {r["name"]: r for r in store.records(snap_b, args.rank)}
    loaded = {}

    def data(snapshot, name):
        def read():
            if snapshot["id"] not in loaded:
                loaded[snapshot["id"]] = read_tensors(store, snapshot, args.rank)
            return loaded[snapshot["id"]][name]
        return read

    names = list(records_a) + [n for n in records_b if n not in records_a]
    entries = [compare(records_a.get(n), records_b.get(n), data(snap_a, n), data(snap_b, n))
               for n in names]
    if args.json:
        print(json.dumps({"a": snap_a["id"], "b": snap_b["id"], "rank": args.rank,
                          "tensors": [finite_or_none(e) for e in entries]}, indent=2))
        return 0
    table = [("status", "tensor", "max abs diff", "rel L2", "note")]
    for e in entries:
        note = ""
        if e["status"] == "changed" and (e["shape_a"] != e["shape_b"] or e["dtype_a"] != e["dtype_b"]):
            note = f"{e['dtype_a']}{e['shape_a']} -> {e['dtype_b']}{e['shape_b']}"
        table.append((e["status"], e["name"], number(e["max_abs_diff"]), number(e["rel_l2"]), note))
    print_table(table, right={2, 3})
    totals = {s: sum(e["status"] == s for e in entries)
              for s in ("changed", "unchanged", "added", "removed")}
    print(", ".join(f"{n} {s}" for s, n in totals.items()))
    return 0


def number(value):
    return "" if value is None else f"{value:.3e}"


def finite_or_none(entry):
    """JSON has no NaN or infinity."""
    return {k: (None if isinstance(v, float) and not math.isfinite(v) else v)
            for k, v in entry.items()}


# export

def read_tensors(store, snapshot, rank):
    """Every tensor of `rank` in the snapshot, by name. A snapshot that a run
    writing the store dropped while it was read is a StoreError; one that
    does not load names the tensors that fail."""
    try:
        return store.tensors(snapshot, rank)
    except DamageError as error:
        with store.reopened() as now:
            if snapshot["id"] not in {s["id"] for s in now.snapshots}:
                raise StoreError(f"snapshot {snapshot['id']} was dropped from the store while it "
                                 "was read (a merge or retention of the run writing it)") from None
        faults = store.damaged(snapshot, rank) or [(None, str(error))]
        reasons = "; ".join(f"tensor '{name}': {reason}" if name else reason for name, reason in faults)
        raise DamageError(f"snapshot {snapshot['id']}: {reasons}") from None


def run_export(store, args):
    folder = os.path.dirname(os.path.abspath(args.out))
    if not os.path.isdir(folder):
        raise StoreError(f"cannot write {args.out}: the folder {folder} does not exist")
    if args.format is None:
        args.format = "safetensors" if args.out.endswith(".safetensors") else "pt"
    if args.rank is None:
        snapshot = store.snapshot(args.snap_id)
        if snapshot.get("world_size", 1) > 1 or any(r.get("global_shape") for r in store.records(snapshot, 0)):
            return export_model(store, snapshot, args)
        args.rank = 0
    for attempt in range(ATTEMPTS):
        snapshot = store.snapshot(args.snap_id)
        records = store.records(snapshot, args.rank)
        unfit = [r for r in records if not exportable(r, args.format)]
        if unfit:
            names = ", ".join(f"'{r['name']}' ({r['dtype']})" for r in unfit[:5])
            more = f" and {len(unfit) - 5} more" if len(unfit) > 5 else ""
            raise StoreError(f"{args.format} cannot hold the dtype of {names}{more}")
        if args.format == "safetensors" and any(r["name"] == safetensors.METADATA for r in records):
            raise StoreError(f"safetensors keeps its metadata under the name {safetensors.METADATA!r}, "
                             "so a tensor of that name cannot be exported to it; use --format pt")
        try:
            tensors = read_tensors(store, snapshot, args.rank)
            break
        except StoreError:
            # The run merged the snapshot away: "latest" is chosen again on
            # the catalogue as it is now; an id asked for is gone.
            if args.snap_id != "latest" or attempt == ATTEMPTS - 1:
                raise
            store = store.reopened()
    if args.format == "pt":
        write_into(args.out, lambda partial: write_pt(records, tensors, partial))
    else:
        write_into(args.out, lambda partial: write_safetensors(snapshot, records, tensors, partial))
    print(f"wrote {len(records)} tensors of snapshot {snapshot['id']} (step {snapshot['step']}) "
          f"to {args.out}")
    return 0


def write_into(path, write):
    """write(partial) into a file beside path, renamed to path once whole;
    nothing is left behind on failure."""
    partial = f"{path}.partial-{os.getpid()}"
    try:
        write(partial)
        os.replace(partial, path)
    except OSError as error:
        raise StoreError(f"cannot write {path}: {error.strerror}") from None
    finally:
        if os.path.exists(partial):
            os.unlink(partial)


def model_entries(store, snapshot):
    """(file name, tensor name, loading rank, dtype, shape) of every tensor of
    the whole model: a global tensor once, in its global shape; a tensor
    saved by one rank under its name; one saved by several ranks without a
    placement (each rank's own) once per rank, named rank{r}/{name}."""
    holders = {}
    for rank in store.ranks(snapshot):
        for record in store.records(snapshot, rank):
            holders.setdefault(record["name"], []).append((rank, record))
    entries = []
    for name, held in holders.items():
        rank, record = held[0]
        if record.get("global_shape"):
            entries.append((name, name, rank, record["dtype"], record["global_shape"]))
        elif len(held) == 1:
            entries.append((name, name, rank, record["dtype"], record["shape"]))
        else:
            entries.extend((f"rank{r}/{name}", name, r, rec["dtype"], rec["shape"]) for r, rec in held)
    return entries


def export_model(store, snapshot, args):
    """The whole model of a multi-rank snapshot, one tensor at a time: the
    safetensors header first (every size is known from the records), then
    each tensor assembled from its pieces into one buffer and written."""
    entries = model_entries(store, snapshot)
    unfit = [e for e in entries if not exportable({"dtype": e[3]}, args.format)]
    if unfit:
        names = ", ".join(f"'{e[0]}' ({e[3]})" for e in unfit[:5])
        raise StoreError(f"{args.format} cannot hold the dtype of {names}")

    def assembled(entry):
        _, name, rank, dtype, shape = entry
        size = safetensors.DTYPES[dtype][1] if dtype in safetensors.DTYPES else None
        if size is None:
            import torch
            size = torch.empty((), dtype=getattr(torch, dtype)).element_size()
        buffer = bytearray(size * math.prod(shape))
        try:
            store.manager(rank).load_into(snapshot["id"], {name: buffer}, regions={})
        except RuntimeError as error:
            raise StoreError(f"cannot assemble tensor '{name}' of snapshot {snapshot['id']}: "
                             f"{without_kind(error)}") from None
        return buffer

    def write_pt_file(partial):
        import torch
        out = {e[0]: torch.frombuffer(assembled(e), dtype=getattr(torch, e[3])).reshape(e[4])
               if math.prod(e[4]) else torch.empty(e[4], dtype=getattr(torch, e[3])) for e in entries}
        torch.save(out, partial)

    def write_safetensors_file(partial):
        sizes = {e[0]: safetensors.DTYPES[e[3]][1] * math.prod(e[4]) for e in entries}
        layout = safetensors.layout_order([(e[0], e[3], e[4], sizes[e[0]]) for e in entries])
        by_name = {e[0]: e for e in entries}
        metadata = {"tarnwick.snapshot_id": snapshot["id"], "tarnwick.step": str(snapshot["step"]),
                    **{k: v for k, v in snapshot["metadata"].items() if not k.startswith(INTERNAL_METADATA)}}
        with open(partial, "wb") as f:
            f.write(safetensors.header(layout, metadata))
            for name, _, _, _ in layout:
                f.write(assembled(by_name[name]))

    write_into(args.out, write_pt_file if args.format == "pt" else write_safetensors_file)
    print(f"wrote {len(entries)} tensors of snapshot {snapshot['id']} (step {snapshot['step']}, "
          f"world_size {snapshot.get('world_size', 1)}) to {args.out}")
    return 0


def exportable(record, fmt):
    if fmt == "safetensors":
        return record["dtype"] in safetensors.DTYPES
    import torch
    return isinstance(getattr(torch, record["dtype"], None), torch.dtype)


def write_pt(records, tensors, path):
    import torch
    out = {}
    for record in records:
        dtype = getattr(torch, record["dtype"])
        data = tensors[record["name"]]
        out[record["name"]] = (torch.frombuffer(data, dtype=dtype).reshape(record["shape"])
                               if data else torch.empty(record["shape"], dtype=dtype))
    torch.save(out, path)


def write_safetensors(snapshot, records, tensors, path):
    entries = safetensors.layout_order(
        [(r["name"], r["dtype"], r["shape"], len(tensors[r["name"]])) for r in records])
    metadata = {"tarnwick.snapshot_id": snapshot["id"], "tarnwick.step": str(snapshot["step"]),
                **snapshot["metadata"]}
    with open(path, "wb") as f:
        f.write(safetensors.header(entries, metadata))
        for name, _, _, _ in entries:
            f.write(tensors[name])
