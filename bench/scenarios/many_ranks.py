"""m. Many ranks, simulated in one process: one manager per rank on one store,
R ranks of 100 small tensors (1 KiB each), 10 full snapshots kept
(max_deltas_per_full=0, so no save reads a base's payloads). For each
snapshot rank 0 creates it, every rank saves its share, rank 0 finalizes it.
Measured once the store holds 10 snapshots: the bytes each save_rank reads
(/proc/self/io rchar around the call: the snapshot's record, where earlier
versions read the whole manifest.json), the time of finalize_snapshot, and
the size of manifest.json. fsync stays on, as users run it: with it off,
the 157 MiB manifest at R = 512 lands in the page cache, and the figure
measured how much slower this guest copies 157 MiB of memory than 20 MiB
more than it measured finalize_snapshot."""

import os
import shutil
import time

import torch
import tarnwick

from common import median

TENSORS = 100
KEPT = 10
MEASURED = 3


def bytes_read():
    with open("/proc/self/io") as f:
        for line in f:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    return 0


def simulate(root, world_size):
    shutil.rmtree(root, ignore_errors=True)
    managers = [tarnwick.TarnwickManager(root, world_size=world_size, rank=r, async_save=False,
                                         max_full_snapshots=KEPT, max_deltas_per_full=0)
                for r in range(world_size)]
    generator = torch.Generator().manual_seed(world_size)
    reads, finalizes = [], []
    for step in range(KEPT + MEASURED):
        measured = step >= KEPT
        snap = managers[0].create_snapshot(step)
        for rank, manager in enumerate(managers):
            share = {f"layer{i}/rank{rank}": torch.randn(256, generator=generator) for i in range(TENSORS)}
            before = bytes_read()
            manager.save_rank(snap, share)
            if measured:
                reads.append(bytes_read() - before)
        start = time.perf_counter()
        managers[0].finalize_snapshot(snap)
        if measured:
            finalizes.append(time.perf_counter() - start)
    manifest_bytes = len(open(os.path.join(root, "manifest.json"), "rb").read().rstrip(b"\0"))
    del managers
    shutil.rmtree(root)
    return {"save_rank_read_bytes_median": median(reads), "save_rank_read_bytes_max": max(reads),
            "finalize_s": finalizes, "finalize_median_s": median(finalizes),
            "manifest_bytes": manifest_bytes}


def run(scratch, ranks=(8, 64, 512)):
    root = os.path.join(scratch, "many-ranks")
    return {"tensors_per_rank": TENSORS, "snapshots_kept": KEPT,
            "by_ranks": {str(r): simulate(root, r) for r in ranks}}
