"""i. The background merger on the 1 GiB state. A store holds one full
snapshot and 10 deltas (every tensor changes slightly before each save);
merge_now folds them into a new full snapshot, timed end to end against a
full save of the same state (save_tensors + flush, as in b, in the same
process). The merger's own triggers are kept out of the way (merge_stride
and merge_max_chain above the chain), so only merge_now merges.

Then the stall of save_tensors while a merge runs, in rounds: a few saves
are timed as in a (a few elements change, the previous save drained with
flush first) with no merge running, the reference; then merge_now starts
on another thread (it releases the GIL) and saves are timed the same way
for as long as that thread has not returned. Only saves that began and
ended while it was running count. Taking both in every round keeps slow
spells of a shared machine from landing on one side only. The rounds
repeat until enough saves overlapped a merge.

Last, a save and a load of another store while a merge runs, in rounds as
well: a 64 MiB state (four of the tensors) has a store of its own; each
round changes the 1 GiB state and saves it as a delta, times a few saves of
the small state (save_tensors of a few changed elements and flush: end to
end) and loads of its newest snapshot with no merge running, then runs
merge_now on another thread and times them the same way, alternately, a training step
(0.3 s) apart, for as long as it runs."""

import os
import shutil

import torch
import tarnwick

import threading
import time

from common import (big_state, median, nudge, raw_bytes, stalls_during, timed, timed_stall,
                    touch_few)

DELTAS = 10
FULL_SAVES = 3  # the first pays for fresh memory and is not counted
OVERLAPPED_WANTED = 6
MIN_ROUNDS, MAX_ROUNDS = 2, 4
ALONE_PER_ROUND = 3
NEVER = 1000  # a stride and chain the store never reaches
SIDE_TENSORS = 4  # the small state: 64 MiB
SIDE_WANTED = 6  # saves and loads each that overlap a merge
STEP_S = 0.3  # a training step between two of them: a merge yields to every save and load


def manager_for(root):
    return tarnwick.TarnwickManager(root, async_save=True, max_deltas_per_full=NEVER,
                                    full_every_steps=1 << 40, merge_stride=NEVER,
                                    merge_max_chain=NEVER)


def run(state_path, scratch):
    state = big_state(state_path)
    generator = torch.Generator().manual_seed(6)

    full_root = os.path.join(scratch, "merge-full")
    full_manager = tarnwick.TarnwickManager(full_root, async_save=True, max_deltas_per_full=0)
    full_seconds = []
    for step in range(FULL_SAVES):
        elapsed, _ = timed(lambda: (full_manager.save_tensors(step, state), full_manager.flush()))
        full_seconds.append(elapsed)
    del full_manager
    shutil.rmtree(full_root)

    root = os.path.join(scratch, "merge")
    manager = manager_for(root)
    step = 0
    manager.save_tensors(step, state)
    for _ in range(DELTAS):
        nudge(state.values(), generator)
        step += 1
        manager.save_tensors(step, state)
    manager.flush()
    before = manager.list_snapshots()
    merge_seconds, _ = timed(manager.merge_now)
    after = manager.list_snapshots()

    alone, overlapped, merges, outside = [], [], [], 0
    for round_ in range(MAX_ROUNDS):
        for _ in range(ALONE_PER_ROUND):
            step += 1
            alone.append(timed_stall(manager, state, generator, step))
        took, during, not_during, step = stalls_during(manager.merge_now, manager, state, generator, step)
        merges.append(took)
        overlapped += during
        outside += not_during
        manager.flush()
        if round_ + 1 >= MIN_ROUNDS and len(overlapped) >= OVERLAPPED_WANTED:
            break
    side = side_figures(manager, state, generator, step, scratch)
    snapshots = manager.list_snapshots()
    del manager
    shutil.rmtree(root)
    return {
        **side,
        "raw_bytes": raw_bytes(state),
        "full_save_s": full_seconds,
        "full_save_median_s": median(full_seconds[1:]),
        "deltas": DELTAS,
        "chain_before": [(s["step"], s["is_delta"]) for s in before],
        "merged": [(s["step"], s["is_delta"], s["metadata"].get("merged_deltas")) for s in after],
        "merge_s": merge_seconds,
        "stall_alone_s": alone,
        "stall_alone_median_s": median(alone),
        "stall_during_merge_s": overlapped,
        "stall_during_merge_median_s": median(overlapped) if overlapped else None,
        "overlapped_saves": len(overlapped),
        "saves_not_overlapping": outside,
        "concurrent_merge_s": merges,
        "merged_snapshots_at_end": sum(1 for s in snapshots if s["metadata"].get("full_merge")),
    }


def during(background, measures):
    """Runs background() on another thread and calls each of measures in
    turn, timed, for as long as it runs. Returns, per measure, the seconds
    of the calls that began and ended while it ran."""
    failure = []

    def call():
        try:
            background()
        except Exception as error:  # reported after the join
            failure.append(error)

    thread = threading.Thread(target=call)
    thread.start()
    time.sleep(0.2)  # past the call's wait for the saver, into its own work
    overlapped = [[] for _ in measures]
    while thread.is_alive():
        for i, measure in enumerate(measures):
            running = thread.is_alive()
            seconds, _ = timed(measure)
            if running and thread.is_alive():
                overlapped[i].append(seconds)
            time.sleep(STEP_S)
    thread.join()
    if failure:
        raise failure[0]
    return overlapped


def side_figures(manager, state, generator, step, scratch):
    """A save (end to end) and a load of a store of their own, each while a
    merge runs against without one."""
    root = os.path.join(scratch, "merge-side")
    side = tarnwick.TarnwickManager(root, async_save=True)
    side_state = {name: t.clone() for name, t in list(state.items())[:SIDE_TENSORS]}
    side_step = [0]
    side.save_tensors(0, side_state)
    side.flush()

    def save():
        touch_few(side_state, generator)
        side_step[0] += 1
        side.save_tensors(side_step[0], side_state)
        side.flush()

    def load():
        side.load_latest()

    alone = [[], []]
    overlapped = [[], []]
    for round_ in range(MAX_ROUNDS):
        for _ in range(ALONE_PER_ROUND):
            for i, measure in enumerate((save, load)):
                alone[i].append(timed(measure)[0])
        nudge(state.values(), generator)
        step += 1
        manager.save_tensors(step, state)
        manager.flush()
        for i, seconds in enumerate(during(manager.merge_now, (save, load))):
            overlapped[i] += seconds
        if round_ + 1 >= MIN_ROUNDS and min(len(o) for o in overlapped) >= SIDE_WANTED:
            break
    del side
    shutil.rmtree(root)
    figures = {}
    for i, name in enumerate(("save", "load")):
        figures[f"{name}_alone_s"] = alone[i]
        figures[f"{name}_alone_median_s"] = median(alone[i])
        figures[f"{name}_during_merge_s"] = overlapped[i]
        figures[f"{name}_during_merge_median_s"] = median(overlapped[i]) if overlapped[i] else None
    return figures
