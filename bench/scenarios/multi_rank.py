"""g. The 1 GiB state split over 2 ranks (32 tensors each, one process per
rank, LOCAL_WORLD_SIZE=2 so each rank's pool takes half the CPUs), saved as
one multi-rank snapshot with the background saver: create_snapshot on rank
0, save_rank on both (it returns once the rank's share is copied: the
rank's stall), finalize_snapshot on rank 0, which waits for both packs.
Timed per rank: the stall of save_rank, after a flush that drains the
previous save as training between checkpoints would; and on rank 0 from the
barrier before create_snapshot to the end of finalize_snapshot (the whole
save). Every save is full, as in the single-rank throughput scenario it is
compared with."""

import multiprocessing
import os
import shutil
import time

from common import big_state, median, raw_bytes

SAVES = 6
WORLD_SIZE = 2
FINALIZE_TIMEOUT = 600


def rank_process(rank, state_path, root, barrier, ids, results):
    os.environ["LOCAL_WORLD_SIZE"] = str(WORLD_SIZE)
    import tarnwick

    state = big_state(state_path)
    mine = {name: t for i, (name, t) in enumerate(state.items()) if i % WORLD_SIZE == rank}
    del state
    results.put(("raw", raw_bytes(mine)))
    manager = tarnwick.TarnwickManager(root, world_size=WORLD_SIZE, rank=rank, max_deltas_per_full=0)
    seconds, stalls = [], []
    for step in range(SAVES):
        manager.flush()
        barrier.wait()
        start = time.perf_counter()
        if rank == 0:
            snap = manager.create_snapshot(step)
            for _ in range(WORLD_SIZE - 1):
                ids.put(snap)
        else:
            snap = ids.get()
        copied = time.perf_counter()
        manager.save_rank(snap, mine)
        stalls.append(time.perf_counter() - copied)
        if rank == 0:
            manager.finalize_snapshot(snap, timeout=FINALIZE_TIMEOUT)
            seconds.append(time.perf_counter() - start)
    manager.flush()
    results.put(("stalls", (rank, stalls)))
    if rank == 0:
        results.put(("seconds", seconds))


def run(state_path, scratch):
    root = os.path.join(scratch, "multi-rank")
    context = multiprocessing.get_context("spawn")
    barrier, ids, results = context.Barrier(WORLD_SIZE), context.Queue(), context.Queue()
    processes = [context.Process(target=rank_process, args=(rank, state_path, root, barrier, ids, results))
                 for rank in range(WORLD_SIZE)]
    for process in processes:
        process.start()
    seconds, raw, stalls = None, 0, {}
    while seconds is None or len(stalls) < WORLD_SIZE:
        kind, value = results.get()
        if kind == "seconds":
            seconds = value
        elif kind == "stalls":
            stalls[str(value[0])] = value[1]
        else:
            raw += value
    for process in processes:
        process.join()
        if process.exitcode != 0:
            raise RuntimeError(f"a rank exited with {process.exitcode}")
    shutil.rmtree(root)
    return {"raw_bytes": raw, "save_s": seconds, "save_median_s": median(seconds[1:]),
            "stall_s": stalls, "stall_median_s": {rank: median(s[1:]) for rank, s in stalls.items()}}
