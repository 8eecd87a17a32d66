"""A store at a glance: what each snapshot is, what it stands on and what it
takes on disk, and how the store's bytes add up against its budget.

Reads the catalogue (manifest.json, with the retention settings the store
governs itself by) and the sizes of the pack files; opens no pack and
changes nothing."""

import json
import os

from .cli import human_size

MIB = 1 << 20

KINDS = (  # kind, marker, colour, label
    ("full", "o", "tab:blue", "full"),
    ("delta", "^", "tab:orange", "delta"),
    ("merged", "s", "tab:green", "merged (full)"),
    ("lineage", "*", "tab:purple", "rollback lineage (full)"),
)


def read_catalogue(root):
    """The store's manifest.json as a dict (the store pads it with zeros)."""
    with open(os.path.join(root, "manifest.json"), "rb") as f:
        return json.loads(f.read().rstrip(b"\0"))


def rollback_lineage(manifest):
    """The ids retention keeps as rollback points: the newest finalized full
    snapshots whose step is a multiple of the interval."""
    lineage = manifest.get("lineage") or {}
    interval = lineage.get("rollback_interval_steps", 0)
    most = lineage.get("max_rollback_snapshots", 0)
    ids = []
    if not interval or not most:
        return set()
    for snapshot in reversed(manifest["snapshots"]):
        if len(ids) >= most:
            break
        if (snapshot.get("finalized") and not snapshot.get("base_snapshot_id")
                and snapshot["step"] % interval == 0):
            ids.append(snapshot["id"])
    return set(ids)


def stored_bytes(root, snapshot):
    """What a snapshot's packs take on disk; the recorded compressed size
    for a pack that is not there."""
    total = 0
    for entry in snapshot["ranks"].values():
        try:
            total += os.path.getsize(os.path.join(root, entry["pack_file"]))
        except (OSError, TypeError):
            total += entry["total_compressed"]
    return total


def store_rows(root, manifest):
    """One row per snapshot the manifest lists, in its order: id, step,
    kind (full, delta, merged or lineage), base id, bytes, finalized."""
    lineage = rollback_lineage(manifest)
    rows = []
    for snapshot in manifest["snapshots"]:
        if snapshot.get("base_snapshot_id"):
            kind = "delta"
        elif snapshot["id"] in lineage:
            kind = "lineage"
        elif snapshot.get("metadata", {}).get("full_merge") == "true":
            kind = "merged"
        else:
            kind = "full"
        rows.append({"id": snapshot["id"], "step": snapshot["step"], "kind": kind,
                     "base": snapshot.get("base_snapshot_id"), "bytes": stored_bytes(root, snapshot),
                     "finalized": bool(snapshot.get("finalized"))})
    return rows


def budget_of(manifest):
    return (manifest.get("retention") or {}).get("max_store_bytes")


def summary(rows, budget):
    """One line: snapshots by kind, bytes in packs, budget used."""
    finalized = [r for r in rows if r["finalized"]]
    deltas = sum(1 for r in finalized if r["kind"] == "delta")
    total = sum(r["bytes"] for r in rows)
    line = (f"{len(finalized)} snapshot{'' if len(finalized) == 1 else 's'} "
            f"({len(finalized) - deltas} full, {deltas} delta), {human_size(total)} in packs")
    if budget:
        return line + f", {100 * total / budget:.0f}% of max_store_bytes {human_size(budget)}"
    return line + ", no max_store_bytes"


def draw(rows, budget, out, title):
    """Writes the picture as a PNG to out."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, (marks, totals) = plt.subplots(2, 1, figsize=(8, 6), sharex=True,
                                           gridspec_kw={"height_ratios": (3, 2)})
    at = {r["id"]: r for r in rows}
    for row in rows:
        base = at.get(row["base"])
        if base is not None:
            marks.plot([base["step"], row["step"]], [base["bytes"] / MIB, row["bytes"] / MIB],
                       color="0.75", linewidth=0.8, zorder=1)
    for kind, marker, colour, label in KINDS:
        chosen = [r for r in rows if r["kind"] == kind]
        if chosen:
            marks.scatter([r["step"] for r in chosen], [r["bytes"] / MIB for r in chosen],
                          marker=marker, color=colour, s=90 if kind == "lineage" else 40,
                          label=label, zorder=2)
    marks.set_ylim(bottom=0)
    marks.set_ylabel("stored MiB")
    marks.set_title(title, fontsize=10)
    marks.legend(fontsize=8, loc="lower right")
    marks.grid(alpha=0.3)

    # The store keeps no history of what it dropped: the curve adds up the
    # snapshots it holds now, by step.
    ordered = sorted(rows, key=lambda r: r["step"])
    running, steps, held = 0, [], []
    for row in ordered:
        running += row["bytes"]
        steps.append(row["step"])
        held.append(running / MIB)
    if steps:
        totals.step(steps, held, where="post", color="tab:blue", label="bytes of the snapshots held, up to the step")
    if budget:
        totals.axhline(budget / MIB, color="tab:red", linestyle="--", label=f"max_store_bytes {human_size(budget)}")
    totals.set_ylim(bottom=0)
    totals.set_xlabel("step")
    totals.set_ylabel("store MiB")
    totals.legend(fontsize=8, loc="best")
    totals.grid(alpha=0.3)
    figure.tight_layout()
    figure.savefig(out, dpi=80)
    plt.close(figure)
