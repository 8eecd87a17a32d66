"""A read-only view of a tarnwick store: the catalogue in manifest.json and
the tensors in the packs.

Nothing here writes, creates or repairs anything. A `TarnwickManager` would
repair the store on construction (rank 0 removes incomplete snapshots and
temporary files), which is right for a training run resuming and wrong for a
tool asked to look at a store, possibly one that a run is writing to.
"""

import json
import mmap
import os
import struct

from . import codec

PACK_MAGIC = b"TARNPACK"
HEADER_SIZE = 32
# A base's alias chain is followed this many records deep, as a load does.
MAX_BASE_LOOKUPS = 8


class StoreError(RuntimeError):
    """The store cannot be read at all, or a snapshot asked for is not in it."""


class DamageError(RuntimeError):
    """One tensor record cannot be turned back into its bytes."""


def caller_dtype(record):
    return record.get("original_dtype") or record["dtype"]


def element_count(shape):
    count = 1
    for dim in shape:
        count *= dim
    return count


def loaded_size(record):
    """The length of a record's bytes in the caller's dtype, from its shape;
    None for dtype texts without a known width."""
    width = codec.ELEMENT_SIZES.get(caller_dtype(record))
    return None if width is None else width * element_count(record["shape"])


def storage_counts(snapshot):
    """Full, delta, skipped and alias records over all of a snapshot's ranks."""
    counts = {"Full": 0, "DeltaXor": 0, "Skipped": 0, "Alias": 0}
    for entry in snapshot["ranks"].values():
        for record in entry["tensors"]:
            counts[record["storage"]] = counts.get(record["storage"], 0) + 1
    return counts


class Store:
    """Opens `root`/manifest.json; packs are mapped read-only on first use.
    Use as a context manager, or call close(). With `empty_if_missing`, a
    folder without a manifest is a store without snapshots (a manager
    writes its manifest with its first save)."""

    def __init__(self, root, empty_if_missing=False):
        self.root = os.fspath(root)
        path = os.path.join(self.root, "manifest.json")
        try:
            with open(path, "rb") as f:
                text = f.read().rstrip(b"\0")
        except FileNotFoundError:
            if not empty_if_missing:
                raise StoreError(f"{self.root} is not a tarnwick store: it has no manifest.json") from None
            text = b'{"snapshots": []}'
        except OSError as error:
            raise StoreError(f"cannot read {path}: {error.strerror}") from None
        try:
            self.manifest = json.loads(text)
            self._by_id = {s["id"]: s for s in self.manifest["snapshots"]}
        except (ValueError, KeyError, TypeError) as error:
            raise StoreError(f"{path} is not a readable manifest: {error}") from None
        self._packs = {}
        self._verdicts = {}

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        for mapped in self._packs.values():
            if mapped is not None:
                mapped.close()
        self._packs.clear()

    @property
    def snapshots(self):
        """The finalized snapshots, in manifest order (oldest first)."""
        return [s for s in self.manifest["snapshots"] if s.get("finalized")]

    def snapshot(self, text):
        """A finalized snapshot by id, by a unique prefix of its id, or
        "latest" (the last finalized one, as load_latest chooses)."""
        snapshots = self.snapshots
        if text == "latest":
            if not snapshots:
                raise StoreError(f"{self.root} has no finalized snapshots")
            return snapshots[-1]
        found = [s for s in snapshots if s["id"].startswith(text.lower())] if text else []
        if len(found) == 1:
            return found[0]
        if not found:
            raise StoreError(f"no snapshot {text!r} in {self.root}")
        raise StoreError(f"{text!r} is the start of {len(found)} snapshot ids; give more of it")

    def rank_entry(self, snapshot, rank):
        entry = snapshot["ranks"].get(str(rank))
        if entry is None:
            raise StoreError(f"rank {rank} not in snapshot {snapshot['id']} "
                             f"(its ranks: {', '.join(sorted(snapshot['ranks'], key=int))})")
        return entry

    def records(self, snapshot, rank=0):
        return self.rank_entry(snapshot, rank)["tensors"]

    def tensor(self, snapshot, rank, record):
        """The record's bytes in the dtype the caller saved; DamageError when
        anything on the way does not match its record."""
        try:
            if record["storage"] == "Alias":
                target = self._alias_target(snapshot, rank, record)
                raw = self.raw(snapshot, rank, target)
            else:
                raw = self.raw(snapshot, rank, record)
            data = codec.cast_back(raw, record)
        except codec.CodecError as error:
            raise DamageError(str(error)) from None
        expected = loaded_size(record)
        if expected is not None and len(data) != expected:
            raise DamageError(f"{len(data)} bytes, but shape {record['shape']} of "
                              f"{caller_dtype(record)} needs {expected}")
        return data

    def check(self, snapshot, rank, record):
        """Raises DamageError unless the record would load with the bytes it
        was saved with. Records a skip or an alias leads to are checked once
        and their verdict reused."""
        key = (snapshot["id"], rank, record["name"])
        if key not in self._verdicts:
            try:
                self._check(snapshot, rank, record)
                self._verdicts[key] = None
            except (DamageError, codec.CodecError) as error:
                self._verdicts[key] = str(error)
        if self._verdicts[key] is not None:
            raise DamageError(self._verdicts[key])

    def _check(self, snapshot, rank, record):
        storage = record["storage"]
        if storage == "Alias":
            target = self._alias_target(snapshot, rank, record)
            self._checked_through(snapshot, rank, target, f"its alias target '{target['name']}'")
        elif storage == "Skipped":
            base, base_entry, base_record = self._base_record(snapshot, rank, record)
            where = f"its base record '{base_record['name']}' in {base['id']}"
            if base_record["storage"] != "Full":
                raise DamageError(f"{where} is {base_record['storage']}, not Full")
            if base_record["hash_raw"] != record["hash_raw"]:
                raise DamageError(f"hash_raw {record['hash_raw']} is not that of {where} "
                                  f"({base_record['hash_raw']})")
            self._checked_through(base, int(base_entry["rank"]), base_record, where)
        else:
            self.raw(snapshot, rank, record)
        expected = loaded_size(record)
        if expected is not None and _cast_back_size(record) != expected:
            raise DamageError(f"{record['raw_size']} stored bytes of {record['dtype']} do not "
                              f"make shape {record['shape']} of {caller_dtype(record)}")

    def _checked_through(self, snapshot, rank, record, what):
        try:
            self.check(snapshot, rank, record)
        except DamageError as error:
            raise DamageError(f"{what}: {error}") from None

    def _alias_target(self, snapshot, rank, record):
        by_name = {r["name"]: r for r in self.records(snapshot, rank)}
        target = by_name.get(record.get("alias_of"))
        if target is None or target["storage"] == "Alias":
            raise DamageError(f"alias of {record.get('alias_of')!r}, which is not a stored "
                              "tensor of this snapshot")
        if target["hash_raw"] != record["hash_raw"]:
            raise DamageError(f"hash_raw {record['hash_raw']} is not its alias target's "
                              f"({target['hash_raw']})")
        return target

    def _base_record(self, snapshot, rank, record):
        base_id = snapshot.get("base_snapshot_id")
        if base_id is None:
            raise DamageError(f"{record['storage']} record in a snapshot without a base")
        base = self._by_id.get(base_id)
        if base is None:
            raise DamageError(f"its base snapshot {base_id} is not in the manifest")
        entry = base["ranks"].get(str(rank))
        if entry is None:
            raise DamageError(f"rank {rank} not in its base snapshot {base_id}")
        by_name = {r["name"]: r for r in entry["tensors"]}
        name = record["name"]
        for _ in range(MAX_BASE_LOOKUPS):
            found = by_name.get(name)
            if found is None:
                raise DamageError(f"tensor '{name}' not in its base snapshot {base_id}")
            if found["storage"] != "Alias":
                return base, entry, found
            name = found.get("alias_of")
        raise DamageError(f"alias chain in its base snapshot {base_id} does not end")

    def raw(self, snapshot, rank, record):
        """A Full, DeltaXor or Skipped record's bytes as stored, before any
        cast back."""
        storage = record["storage"]
        if storage == "Skipped":
            raw = self._base_bytes(snapshot, rank, record)
        elif storage in ("Full", "DeltaXor"):
            payload = self._payload(snapshot, rank, record)
            expected = record.get("hash_compressed")
            if expected is not None and codec.hash_hex(payload) != expected:
                raise DamageError(f"payload hash {codec.hash_hex(payload)}, "
                                  f"recorded {expected}")
            raw = codec.decompress(payload, snapshot["compression"], record["raw_size"])
            if storage == "DeltaXor":
                if record.get("shuffled"):
                    raw = codec.unshuffle(raw, codec.shuffle_width(record["dtype"]))
                raw = codec.xor(self._base_bytes(snapshot, rank, record), raw)
        else:
            raise DamageError(f"unknown storage {storage!r}")
        if len(raw) != record["raw_size"]:
            raise DamageError(f"{len(raw)} bytes, recorded raw_size {record['raw_size']}")
        if codec.hash_hex(raw) != record["hash_raw"]:
            raise DamageError(f"bytes hash {codec.hash_hex(raw)}, recorded {record['hash_raw']}")
        return raw

    def _base_bytes(self, snapshot, rank, record):
        """The stored bytes of a Skipped or DeltaXor record's counterpart in
        the base, which must be Full: deltas are one level deep."""
        base, entry, base_record = self._base_record(snapshot, rank, record)
        where = f"its base record '{base_record['name']}' in {base['id']}"
        if base_record["storage"] != "Full":
            raise DamageError(f"{where} is {base_record['storage']}, not Full")
        try:
            return self.raw(base, int(entry["rank"]), base_record)
        except (DamageError, codec.CodecError) as error:
            raise DamageError(f"{where}: {error}") from None

    def _payload(self, snapshot, rank, record):
        offset, size = record.get("offset", 0), record["compressed_size"]
        key = self.rank_entry(snapshot, rank).get("pack_file")
        if key is not None:
            pack = self._pack(key)
            if offset + size <= len(pack):
                return pack[offset:offset + size]
        if record.get("filename"):
            data = self._read_object(record["filename"])
            return data[:size] if 0 < size <= len(data) else data
        if key is None:
            raise DamageError("no pack file and no filename")
        raise DamageError(f"payload [{offset}, {offset + size}) lies past the end of {key} "
                          f"({len(self._pack(key))} bytes)")

    def _pack(self, key):
        if key not in self._packs:
            path = self._path(key)
            try:
                with open(path, "rb") as f:
                    size = os.fstat(f.fileno()).st_size
                    self._packs[key] = (mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
                                        if size else None)
            except OSError as error:
                raise DamageError(f"cannot read {key}: {error.strerror}") from None
        pack = self._packs[key]
        if pack is None or len(pack) < HEADER_SIZE or pack[:8] != PACK_MAGIC or \
                struct.unpack_from("<I", pack, 8)[0] != 1:
            raise DamageError(f"{key} has no pack header")
        return pack

    def _read_object(self, key):
        try:
            with open(self._path(key), "rb") as f:
                return f.read()
        except OSError as error:
            raise DamageError(f"cannot read {key}: {error.strerror}") from None

    def _path(self, key):
        parts = key.split("/")
        if key.startswith("/") or "\0" in key or any(p in ("", ".", "..") for p in parts):
            raise DamageError(f"key {key!r} would leave the store")
        return os.path.join(self.root, *parts)


def _cast_back_size(record):
    raw, dtype, original = record["raw_size"], record["dtype"], record.get("original_dtype")
    if original is None or original == dtype:
        return raw
    widths = {"float64": 8, "float32": 4, "bfloat16": 2, "float16": 2}
    if dtype in ("float8_e4m3fn", "float8_e5m2") and original in widths:
        return raw * widths[original]
    if dtype in widths and original in widths:
        return raw // widths[dtype] * widths[original]
    return raw
