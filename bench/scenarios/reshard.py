"""r. The 1 GiB state saved by 4 ranks as pieces split along dimension 0
(each 16 MiB tensor viewed as 4096 x 1024 float32, rank r holding rows
[1024 r, 1024 r + 1024)), then loaded back: by the same 4 ranks (each its
own pieces, the baseline), by 3 ranks (each its share of rows, assembled
from the pieces that overlap it) and by 1 (every tensor whole). All ranks'
managers run one after another in this process, so the times are sums over
ranks, each rank loading into tensors it has already written (as a model's
parameters are). Timed: each load's wall time, median of 3 with the world
sizes taking turns; counted: the payload bytes
each load read from the packs (what load_into(..., regions=) returns)
against the bytes of the regions asked for. The save of the pieces is timed
too, with the raw bytes against the bytes stored. Then the export of the
snapshot to one safetensors file in a child process: its rate and its peak
resident memory against the largest tensor."""

import os
import shutil
import subprocess
import sys
import time

import torch

from common import big_state, drop_page_cache, median

SAVED_BY = 4
REPEATS = 3
ROWS, COLS = 4096, 1024


def bounds(size, parts):
    q, r = divmod(size, parts)
    edges = [0]
    for i in range(parts):
        edges.append(edges[-1] + q + (1 if i < r else 0))
    return edges


def load_at(tarnwick, root, snap, world, names, regions):
    """Every rank of world loads its share of every tensor; returns seconds,
    bytes read and bytes asked for."""
    seconds, read, asked = 0.0, 0, 0
    e = bounds(ROWS, world)
    for rank in range(world):
        manager = tarnwick.TarnwickManager(root, world_size=world, rank=rank, read_only=True)
        # Written before the clock starts: the first touch of fresh memory
        # is slow on this kind of machine, and in this one process cheaper
        # for a rank whose tensors reuse the memory of the rank before.
        out = {name: torch.zeros(e[rank + 1] - e[rank], COLS) for name in names}
        start = time.perf_counter()
        if regions:
            read += manager.load_into(snap, out, regions={name: [e[rank], 0] for name in names})
        else:
            manager.load_into(snap, out)
        seconds += time.perf_counter() - start
        asked += sum(t.numel() * 4 for t in out.values())
        del manager, out
    return seconds, read, asked


def run(state_path, scratch):
    import tarnwick

    root = os.path.join(scratch, "reshard")
    state = {name: t.view(ROWS, COLS) for name, t in big_state(state_path).items()}
    names = list(state)
    managers = [tarnwick.TarnwickManager(root, world_size=SAVED_BY, rank=r, async_save=False)
                for r in range(SAVED_BY)]
    snap = managers[0].create_snapshot(1)
    e = bounds(ROWS, SAVED_BY)
    save_s = 0.0
    for rank, manager in enumerate(managers):
        pieces = {name: t[e[rank]:e[rank + 1]].contiguous() for name, t in state.items()}
        start = time.perf_counter()
        manager.save_rank(snap, pieces, placement={name: ([ROWS, COLS], [e[rank], 0]) for name in names})
        save_s += time.perf_counter() - start
        del pieces
    managers[0].finalize_snapshot(snap)
    raw = sum(t.numel() * 4 for t in state.values())
    del managers, state
    stored = sum(entry["compressed_size"] for rank in range(SAVED_BY)
                 for entry in tarnwick.TarnwickManager(root, world_size=SAVED_BY, rank=rank, read_only=True)
                 .describe(snap, rank=rank)["tensors"])

    result = {"cold": drop_page_cache(), "save_s": save_s, "raw_bytes": raw, "stored_bytes": stored}
    load_at(tarnwick, root, snap, SAVED_BY, names, regions=False)  # warms up the module, not timed
    # Every load REPEATS times, the world sizes taking turns, medians kept:
    # one cold load of 1 GiB is short enough for a neighbour's burst of
    # work to move it by a third.
    runs = {"same": [], 4: [], 3: [], 1: []}
    for _ in range(REPEATS):
        for key in runs:
            drop_page_cache()
            if key == "same":
                runs[key].append(load_at(tarnwick, root, snap, SAVED_BY, names, regions=False)[0])
                continue
            seconds, read, asked = load_at(tarnwick, root, snap, key, names, regions=True)
            runs[key].append(seconds)
            result[f"read_bytes_{key}"] = read
            result[f"asked_bytes_{key}"] = asked
    for world in (4, 3, 1):
        result[f"load_{world}_s"] = median(runs[world])
    result["load_same_world_s"] = median(runs["same"])
    result["load_runs_s"] = {str(key): times for key, times in runs.items()}

    out = os.path.join(scratch, "reshard.safetensors")
    drop_page_cache()
    # The child reports its own peak (VmHWM, which exec resets): ru_maxrss
    # would keep the figure of the fork of this process, state and all.
    code = ("import runpy, sys\n"
            "sys.argv = ['tarnwick_tools', 'export'] + sys.argv[1:]\n"
            "try:\n    runpy.run_module('tarnwick_tools', run_name='__main__')\n"
            "except SystemExit as done:\n    assert not done.code, done.code\n"
            "print('PEAK', [l.split()[1] for l in open('/proc/self/status') if l.startswith('VmHWM')][0])\n")
    start = time.perf_counter()
    tools = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path + [tools]))
    done = subprocess.run([sys.executable, "-c", code, root, snap, out], check=True, capture_output=True,
                          text=True, env=env)
    result["export_s"] = time.perf_counter() - start
    peak = [line for line in done.stdout.splitlines() if line.startswith("PEAK ")][-1]
    result["export_peak_rss_bytes"] = int(peak.split()[1]) * 1024
    result["export_bytes"] = os.path.getsize(out)
    result["largest_tensor_bytes"] = ROWS * COLS * 4
    os.remove(out)
    shutil.rmtree(root)
    return result
