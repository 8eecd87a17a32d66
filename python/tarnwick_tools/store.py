"""A read-only view of a tarnwick store, through the extension.

The extension reads the store: `tarnwick.TarnwickManager(root, read_only=True)`
reads one consistent manifest.json, repairs nothing, starts no thread and
writes nothing, so it may look at a store that a run is writing to. What
it lists is the catalogue as it was when the view was opened; a merge or
retention of that run may drop a snapshot's files while they are read,
which `reopened` lets a caller tell from damage.
"""

import os

import tarnwick


class StoreError(RuntimeError):
    """The store cannot be read at all, or a snapshot asked for is not in it."""


class DamageError(RuntimeError):
    """One tensor cannot be turned back into its bytes."""


class Store:
    """Opens `root` read-only. Use as a context manager, or call close()."""

    def __init__(self, root):
        self.root = os.fspath(root)
        self._managers = {}
        self._descriptions = {}
        self.snapshots = self.manager(0).list_snapshots()
        self.budget = self.manager(0).max_store_bytes

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self._managers.clear()

    def reopened(self):
        """A fresh view of the store as it is now."""
        return Store(self.root)

    def manager(self, rank):
        """The read-only manager that loads `rank`'s tensors."""
        if rank not in self._managers:
            try:
                self._managers[rank] = tarnwick.TarnwickManager(self.root, read_only=True, rank=rank)
            except RuntimeError as error:
                raise StoreError(without_kind(error)) from None
        return self._managers[rank]

    def snapshot(self, text):
        """A finalized snapshot by id, by a unique prefix of its id, or
        "latest" (the last finalized one, as load_latest chooses)."""
        if text == "latest":
            if not self.snapshots:
                raise StoreError(f"{self.root} has no finalized snapshots")
            return self.snapshots[-1]
        found = [s for s in self.snapshots if s["id"].startswith(text.lower())] if text else []
        if len(found) == 1:
            return found[0]
        if not found:
            raise StoreError(f"no snapshot {text!r} in {self.root}")
        raise StoreError(f"{text!r} is the start of {len(found)} snapshot ids; give more of it")

    def describe(self, snapshot, rank=0):
        """The snapshot with the tensors of `rank`, as `describe` gives it."""
        key = (snapshot["id"], rank)
        if key not in self._descriptions:
            try:
                self._descriptions[key] = self.manager(0).describe(snapshot["id"], rank)
            except RuntimeError as error:
                raise StoreError(without_kind(error)) from None
        return self._descriptions[key]

    def records(self, snapshot, rank=0):
        return self.describe(snapshot, rank)["tensors"]

    def ranks(self, snapshot):
        return self.describe(snapshot)["ranks"]

    def tensors(self, snapshot, rank=0):
        """Every tensor of `rank` in the snapshot: name to its bytes in the
        dtype the caller saved."""
        try:
            return self.manager(rank).load(snapshot["id"])
        except RuntimeError as error:
            raise DamageError(str(error)) from None

    def damaged(self, snapshot, rank=0):
        """(name, reason) of every tensor of `rank` that does not load."""
        try:
            return self.manager(rank).verify(snapshot["id"])
        except RuntimeError as error:
            raise DamageError(str(error)) from None


def without_kind(error):
    text = str(error)
    return text.split(": ", 1)[1] if text.startswith("Checkpoint not found: ") else text


def storage_counts(store, snapshot):
    """Full, delta, skipped and alias records over all of a snapshot's ranks."""
    counts = {"Full": 0, "DeltaXor": 0, "Skipped": 0, "Alias": 0}
    for rank in store.ranks(snapshot):
        for record in store.records(snapshot, rank):
            counts[record["storage"]] += 1
    return counts
