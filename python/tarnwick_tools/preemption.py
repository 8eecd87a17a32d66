"""Ending cleanly when the job is preempted.

Cluster schedulers send SIGTERM some seconds before they kill a job that is
preempted or out of time. `exit_on_sigterm(manager)` makes that signal finish
the background save in flight, so its snapshot is on disk, and then end the
process, instead of ending it mid-save:

    manager = tarnwick_tools.TarnwickManager("./checkpoints")
    tarnwick_tools.preemption.exit_on_sigterm(manager)

It is opt-in: without it SIGTERM ends the process at once, and the save in
flight is lost (the store stays consistent).
"""

import signal
import sys
from typing import Any


def exit_on_sigterm(manager: Any, exit_code: int = 143) -> Any:
    """Installs a SIGTERM handler that waits for `manager`'s background save
    (and, on rank 0 of a job using `tarnwick_tools.distributed`, for the
    finalization of its last snapshot), says on standard error which step
    is the newest on disk, and raises SystemExit(exit_code), so `finally`
    blocks and exit handlers run. Python runs the handler on the main
    thread between two instructions: a `save_tensors` call in progress
    returns first, and its save is waited for too. Call it from the main
    thread; returns the handler it replaced."""

    def handler(signum, frame):
        print("[Tarnwick] SIGTERM: finishing the background save before exiting", file=sys.stderr, flush=True)
        try:
            manager.flush()
            distributed = sys.modules.get("tarnwick_tools.distributed")
            if distributed is not None:
                distributed.finish(manager)
            snapshots = manager.list_snapshots()
            newest = f"step {snapshots[-1]['step']}" if snapshots else "none"
            print(f"[Tarnwick] SIGTERM: saved; the newest snapshot is {newest}; exiting with status {exit_code}",
                  file=sys.stderr, flush=True)
        except Exception as error:
            print(f"[Tarnwick] SIGTERM: the last save failed ({error}); exiting with status {exit_code}",
                  file=sys.stderr, flush=True)
        raise SystemExit(exit_code)

    return signal.signal(signal.SIGTERM, handler)
