"""e. Peak resident memory (VmHWM, reset once the state is built) above what
the process held with its state built, idle recycled buffers included:

- `loop`: 6 back-to-back asynchronous saves of the 1 GiB state (a few
  elements change between saves), keep_base_in_memory on or off;
- `keep_base_off`: 6 background saves of a 512 MiB state (the first 32
  tensors of the 1 GiB one) with `max_full_snapshots=1` and
  keep_base_in_memory off, every tensor changing slightly between saves;
  then what the process still holds once it has not saved for longer than
  the idle buffers linger;
- `defaults`: a model of 8 float32 weights of 8192 x 8192 (2 GiB) saved
  once with `save_state` and default settings, then `load_state` into a
  second model of the same size that the process already holds: the peak
  above the two models.
"""

import gc
import os
import time

import torch
import tarnwick
from tarnwick_tools.torch import load_state, save_state

from common import GIB, big_state, raw_bytes, reset_peak_rss, status_kib, timed, touch_few

SAVES = 6
KEEP_OFF_TENSORS = 32
# Longer than the idle buffers linger (30 s) and the check that gives them back (every 10 s).
IDLE_WAIT_S = 45
MODEL_LAYERS = 8
MODEL_WIDTH = 8192


def _rss_gib():
    return status_kib("VmRSS") * 1024 / GIB


def _peak_gib():
    return status_kib("VmHWM") * 1024 / GIB


def loop(state_path, scratch, keep_base_in_memory):
    state = big_state(state_path)
    generator = torch.Generator().manual_seed(4)
    root = os.path.join(scratch, f"memory-{int(keep_base_in_memory)}")
    manager = tarnwick.TarnwickManager(root, async_save=True,
                                       keep_base_in_memory=keep_base_in_memory)
    gc.collect()
    baseline = _rss_gib()
    reset_peak_rss()
    for step in range(SAVES):
        if step:
            touch_few(state, generator)
        manager.save_tensors(step, state)  # waits for the previous save
    manager.flush()
    peak, after = _peak_gib(), _rss_gib()
    del manager
    return {
        "raw_bytes": raw_bytes(state),
        "keep_base_in_memory": keep_base_in_memory,
        "baseline_gib": baseline,
        "peak_extra_gib": peak - baseline,
        "after_flush_extra_gib": after - baseline,
    }


def keep_base_off(state_path, scratch):
    state = dict(list(big_state(state_path).items())[:KEEP_OFF_TENSORS])
    # The change between saves is made through one buffer allocated here,
    # so that the figure holds no temporaries of the bench's own.
    noise = torch.empty_like(next(iter(state.values())))
    gc.collect()
    generator = torch.Generator().manual_seed(5)
    manager = tarnwick.TarnwickManager(os.path.join(scratch, "memory-a"), async_save=True,
                                       max_full_snapshots=1, keep_base_in_memory=False)
    baseline = _rss_gib()
    reset_peak_rss()
    start = time.perf_counter()
    for step in range(SAVES):
        if step:
            for tensor in state.values():
                torch.randn(tensor.shape, generator=generator, out=noise)
                tensor.sub_(noise, alpha=1e-3)  # w -= 1e-3 * randn
        manager.save_tensors(step, state)
    manager.flush()
    seconds = time.perf_counter() - start
    peak, after = _peak_gib(), _rss_gib()
    time.sleep(IDLE_WAIT_S)
    idle_after = _rss_gib()
    kinds = ["delta" if s.get("base_snapshot_id") else "full" for s in manager.list_snapshots()]
    del manager
    return {
        "raw_bytes": raw_bytes(state), "baseline_gib": baseline,
        "peak_extra_gib": peak - baseline, "after_flush_extra_gib": after - baseline,
        "after_idle_extra_gib": idle_after - baseline, "idle_wait_s": IDLE_WAIT_S,
        "seconds": seconds, "snapshots_kept": kinds,
    }


def _model(rows):
    layers = [torch.nn.Linear(MODEL_WIDTH, rows, bias=False) for _ in range(MODEL_LAYERS)]
    return torch.nn.Sequential(*layers)


def defaults(scratch, model_gib=2):
    rows = int(model_gib * GIB) // (MODEL_LAYERS * MODEL_WIDTH * 4)
    with torch.no_grad():
        model = _model(rows)
    state = raw_bytes(model.state_dict())
    gc.collect()
    baseline = _rss_gib()
    reset_peak_rss()
    manager = tarnwick.TarnwickManager(os.path.join(scratch, "memory-b"))
    seconds, _ = timed(lambda: (save_state(manager, 0, model), manager.flush()))
    save_peak, save_after = _peak_gib(), _rss_gib()
    with torch.no_grad():
        second = _model(rows)
    gc.collect()
    before_load = _rss_gib()
    reset_peak_rss()
    load_seconds, _ = timed(lambda: load_state(manager, None, second))
    load_peak = _peak_gib()
    same = all(torch.equal(a, b) for a, b in zip(model.parameters(), second.parameters()))
    del manager
    return {
        "raw_bytes": state, "baseline_gib": baseline, "first_save_s": seconds,
        "save_peak_gib": save_peak, "save_peak_extra_gib": save_peak - baseline,
        "save_after_extra_gib": save_after - baseline,
        "before_load_gib": before_load, "load_s": load_seconds,
        "load_peak_extra_gib": load_peak - before_load, "loaded_same": same,
    }


def run(sequence="loop", **arguments):
    return {"loop": loop, "keep_base_off": keep_base_off, "defaults": defaults}[sequence](**arguments)
