"""The training process test_kill.py kills: it resumes after the newest
recorded step and saves in a loop with the background saver until it is
killed. The tensors of every step follow from the step alone, so whoever
reads the store afterwards can recompute what each snapshot must hold.

Run as: python kill_child.py STORE [merging]. Prints "ready" once the store
is open, then "flushed STEP" each time a flush confirms that STEP is
recorded. With "merging", the merger runs after every save and every
MERGE_EVERY steps the child forces a full merge between the lines "merging"
and "merged"."""

import random
import sys

import tarnwick

# Small caps, so that retention drops snapshots while the process is killed.
MANAGER_OPTIONS = dict(max_full_snapshots=2, max_deltas_per_full=4, max_total_snapshots=8)
MERGING_OPTIONS = dict(MANAGER_OPTIONS, merge_stride=2, merge_max_chain=4)
FLUSH_EVERY = 7
MERGE_EVERY = 3

_ELEMENTS = 64 * 1024
_BASE = random.Random(0).randbytes(_ELEMENTS * 4)


def state(step):
    """The tensors saved at step: a float32 weight that differs from a fixed
    base in a few bytes (stored as a delta), its tied twin (an alias), a
    tensor that never changes (skipped) and the step itself."""
    weight = bytearray(_BASE)
    rng = random.Random(step)
    for _ in range(256):
        weight[rng.randrange(len(weight))] = rng.randrange(256)
    weight = bytes(weight)
    return {
        "model/w": ((_ELEMENTS,), "float32", weight),
        "model/w_tied": ((_ELEMENTS,), "float32", weight),
        "model/frozen": ((4096,), "uint8", _BASE[:4096]),
        "step": ((1,), "int64", step.to_bytes(8, "little")),
    }


def save_forever(manager, chores):
    """Saves state(step) for every step after the newest recorded one,
    printing "ready" first, until the process is killed. After each save,
    every (period, chore) of chores whose period divides the step runs
    chore(step), in order."""
    step = max((s["step"] for s in manager.list_snapshots()), default=-1) + 1
    print("ready", flush=True)
    while True:
        manager.save_tensors(step, state(step))
        for period, chore in chores:
            if step % period == 0:
                chore(step)
        step += 1


def main(store, merging):
    manager = tarnwick.TarnwickManager(store, **(MERGING_OPTIONS if merging else MANAGER_OPTIONS))

    def flush(step):
        manager.flush()
        print(f"flushed {step}", flush=True)

    def merge(_):
        manager.flush()
        print("merging", flush=True)
        manager.merge_now()
        print("merged", flush=True)

    save_forever(manager, [(FLUSH_EVERY, flush)] + ([(MERGE_EVERY, merge)] if merging else []))

if __name__ == "__main__":
    main(sys.argv[1], merging=sys.argv[2:] == ["merging"])
