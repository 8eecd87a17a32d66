"""A process whose main thread returns while a daemon thread is inside a
tarnwick call; test_exit.py runs it. The daemon thread appends "STEP ID" to
IDS for every id a save returned, before its next call.

Run as: python exit_child.py MODE STORE IDS, where MODE is
  save:  saves in a loop with the background saver;
  flush: makes one slow background save, then waits in flush();
  drop:  opens a manager, saves and drops the manager, in a loop;
  load:  saves once, then loads that snapshot in a loop;
  late:  makes one slow background save while an exit handler that runs
         after tarnwick's own waits for it to be accepted;
  end:   on the main thread, saves step 1, then starts a slow save of
         step 2 and returns from the function that holds the manager, whose
         end waits for it;
  end_at_exit: the same with the manager kept alive, so the exit waits;
  interrupted: the same, but trains on after the slow save until a Ctrl-C
         ends the script (it prints "training" first)."""

import atexit
import random
import sys
import threading

exiting = threading.Event()
saved_while_exiting = threading.Event()


def wait_for_a_save_while_exiting():
    exiting.set()
    saved_while_exiting.wait()


# Registered before tarnwick is imported, so it runs after tarnwick's own
# exit handler (atexit runs the newest first).
if __name__ == "__main__" and sys.argv[1] == "late":
    atexit.register(wait_for_a_save_while_exiting)

import tarnwick  # noqa: E402
# As in training. Its teardown also makes finalization last long enough
# that a call running when finalization begins ends within it.
import torch  # noqa: E402,F401

ELEMENTS = 1 << 19
# Four random bits a byte: quick to compress at a low level, about a second
# at the highest.
_BASE = random.Random(0).randbytes(ELEMENTS * 4).translate(bytes(b & 15 for b in range(256)))


def state(step):
    """The tensors of a step: they follow from the step alone, and are cheap
    to make, so the daemon thread spends its time inside tarnwick calls."""
    turn = step * 4099 % len(_BASE)
    return {
        "w": ((ELEMENTS,), "float32", _BASE[turn:] + _BASE[:turn]),
        "step": ((1,), "int64", step.to_bytes(8, "little")),
    }


def slow_state(step, copies):
    """copies times the tensors of a step: a save of several seconds at
    level 22."""
    return {f"w{i}": state(step * copies + i)["w"] for i in range(copies)}


kept = []


def end_with_a_save_in_flight(mode, store):
    manager = tarnwick.TarnwickManager(store, compression_level=22, adaptive_compression=False)
    if mode == "end_at_exit":
        kept.append(manager)
    manager.save_tensors(1, slow_state(1, 1))
    manager.flush()
    manager.save_tensors(2, slow_state(2, 32 if mode == "interrupted" else 4))
    if mode == "interrupted":
        print("training", flush=True)
        threading.Event().wait()


def main(mode, store, ids_path):
    if mode in ("end", "end_at_exit", "interrupted"):
        return end_with_a_save_in_flight(mode, store)
    ids = open(ids_path, "w")
    busy = threading.Event()

    def record(step, snap):
        ids.write(f"{step} {snap}\n")
        ids.flush()

    def save_loop():
        manager = tarnwick.TarnwickManager(store)
        for step in range(1 << 30):
            record(step, manager.save_tensors(step, state(step)))
            if step == 2:
                busy.set()

    def flush_slow_save():
        manager = tarnwick.TarnwickManager(store, compression_level=22)
        record(0, manager.save_tensors(0, state(0)))
        busy.set()
        manager.flush()

    def drop_loop():
        for step in range(1 << 30):
            manager = tarnwick.TarnwickManager(store)
            record(step, manager.save_tensors(step, state(step)))
            del manager
            if step == 2:
                busy.set()

    def load_loop():
        manager = tarnwick.TarnwickManager(store, async_save=False)
        record(0, manager.save_tensors(0, state(0)))
        for loads in range(1 << 30):
            manager.load_latest()
            if loads == 2:
                busy.set()

    def late_save():
        manager = tarnwick.TarnwickManager(store, compression_level=22)
        busy.set()
        exiting.wait()
        record(0, manager.save_tensors(0, state(0)))
        saved_while_exiting.set()
        threading.Event().wait()  # goes on training, with the manager alive

    target = {"save": save_loop, "flush": flush_slow_save, "drop": drop_loop,
              "load": load_loop, "late": late_save}[mode]
    threading.Thread(target=target, daemon=True).start()
    busy.wait()


if __name__ == "__main__":
    main(*sys.argv[1:])
