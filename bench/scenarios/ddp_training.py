"""g (training loop). examples/train_ddp.py, two ranks with
DistributedDataParallel and a sharded optimizer on gloo, timed from the
first training step to the last (the final finalization excluded) in three
modes taking turns: no checkpoints, tarnwick_tools.torch.save_state every
10 steps, and torch.save of each rank's share every 10 steps. The slowdown
per checkpoint is the loop's extra time over the run without checkpoints,
divided by the checkpoints taken; the stall is what each call blocked its
rank."""

import os
import re
import shutil
import subprocess
import sys

from common import median

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLE = os.path.join(HERE, "..", "..", "examples", "train_ddp.py")
MODES = ("none", "tarnwick", "torch_save")
STEPS = 200
RUNS = 3


def one_run(store, mode):
    shutil.rmtree(store, ignore_errors=True)
    out = subprocess.run([sys.executable, EXAMPLE, "--run", store, str(STEPS), f"--checkpoints={mode}"],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, check=True).stdout
    loop = max(float(s) for s in re.findall(r"rank \d+: trained in ([0-9.]+) s", out))
    stalls = [float(s) / 1000 for s in re.findall(r"stall ([0-9.]+) ms", out)]
    shutil.rmtree(store, ignore_errors=True)
    return loop, stalls


def run(scratch):
    store = os.path.join(scratch, "ddp")
    loops = {mode: [] for mode in MODES}
    stalls = {mode: [] for mode in MODES}
    for _ in range(RUNS):
        for mode in MODES:
            loop, stall = one_run(store, mode)
            loops[mode].append(loop)
            stalls[mode].extend(stall)
    checkpoints = STEPS // 10
    base = median(loops["none"])
    return {
        "steps": STEPS, "checkpoints": checkpoints, "loop_s": loops,
        "loop_median_s": {mode: median(v) for mode, v in loops.items()},
        "slowdown_per_checkpoint_s": {mode: (median(loops[mode]) - base) / checkpoints
                                      for mode in ("tarnwick", "torch_save")},
        "stall_median_s": {mode: median(stalls[mode]) for mode in ("tarnwick", "torch_save")},
    }
