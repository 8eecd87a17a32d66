"""A store at a glance: what each snapshot is, what it stands on and what it
takes on disk, and how the store's bytes add up against its budget.

Reads the store's listing, the bytes its snapshots take and its budget
through a read-only view; opens no pack and changes nothing."""

import itertools

from .units import human_size

MIB = 1 << 20

KINDS = (  # kind, marker, colour, label
    ("full", "o", "tab:blue", "full"),
    ("delta", "^", "tab:orange", "delta"),
    ("merged", "s", "tab:green", "merged (full)"),
    ("lineage", "*", "tab:purple", "rollback lineage (full)"),
)


def store_rows(store):
    """One row per snapshot of the store, oldest first: id, step, kind
    (full, delta, merged or lineage), base id, bytes."""
    rows = []
    stored = store.manager(0).stored_bytes()
    for snapshot in store.snapshots:
        if snapshot["is_delta"]:
            kind = "delta"
        elif snapshot["rollback_lineage"]:
            kind = "lineage"
        elif snapshot["metadata"].get("full_merge") == "true":
            kind = "merged"
        else:
            kind = "full"
        rows.append({"id": snapshot["id"], "step": snapshot["step"], "kind": kind,
                     "base": snapshot["base_snapshot_id"], "bytes": stored.get(snapshot["id"], 0)})
    return rows


def summary(rows, budget):
    """One line: snapshots by kind, bytes in packs, budget used."""
    deltas = sum(1 for r in rows if r["kind"] == "delta")
    total = sum(r["bytes"] for r in rows)
    line = (f"{len(rows)} snapshot{'' if len(rows) == 1 else 's'} "
            f"({len(rows) - deltas} full, {deltas} delta), {human_size(total)} in packs")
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
    steps = [r["step"] for r in ordered]
    held = [total / MIB for total in itertools.accumulate(r["bytes"] for r in ordered)]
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
