"""Multi-rank training that checkpoints with tarnwick, is killed and resumes.

Two processes train an MLP with DistributedDataParallel on the gloo backend
over 127.0.0.1. The optimizer is sharded (ZeroRedundancyOptimizer: each rank
keeps the AdamW state of its own part of the parameters) and each rank draws
its own data stream, so every rank's share of a checkpoint is its own. Every
CHECKPOINT_EVERY steps each rank calls

    tarnwick_tools.torch.save_state(manager, step, model, optimizer, extra=...)

which runs the multi-rank protocol on a gloo group of its own: rank 0
creates the snapshot, every rank saves its share in the background (the
call returns once the share is copied: the rank's stall, printed for every
checkpoint), and a thread on rank 0 finalizes the snapshot once every
rank's pack has landed. At start, `load_state` resumes every rank from its
own share of the latest finalized snapshot.

The demo runs the training once without interruption for reference, then
again into a second store, kills every process with SIGKILL partway, starts
again and resumes; at the end every rank's state must equal the reference
bit for bit.

    PYTHONPATH=build:python /usr/bin/python3 examples/train_ddp.py [work-dir]

One training run alone (WORLD_SIZE processes started with
torch.multiprocessing, each with LOCAL_WORLD_SIZE set, so that each takes
its share of the CPUs for tarnwick's pool):
    PYTHONPATH=build:python /usr/bin/python3 examples/train_ddp.py --run STORE STEPS [--die-at STEP]
        [--checkpoints=tarnwick|torch_save|none]
With --die-at, the last rank kills itself right after its save_state of
that step returns, while its share is still being written. --checkpoints
picks how each rank checkpoints (torch_save: torch.save of its share into
a file of its own, for comparison) or that it does not.
"""

import hashlib
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))

WORLD_SIZE = 2
CHECKPOINT_EVERY = 10
STEPS = 200


def build_model():
    import torch
    from torch import nn

    torch.manual_seed(0)
    return nn.Sequential(nn.Linear(128, 512), nn.ReLU(), nn.Linear(512, 512), nn.ReLU(), nn.Linear(512, 10))


def batch(data):
    import torch

    x = torch.randn(32, 128, generator=data)
    return x, (x[:, :10] * 3).argmax(dim=1)


def pool_workers():
    """How many worker threads tarnwick's pool runs in this process. Each
    has a name of its own; a thread a worker has just started carries its
    name until it takes one, so names are counted, not threads."""
    names = set()
    for task in os.listdir("/proc/self/task"):
        try:  # a thread may exit between the listing and the read
            with open(f"/proc/self/task/{task}/comm") as comm:
                names.add(comm.read().strip())
        except FileNotFoundError:
            pass
    return sum(name.startswith("tarnwick-tbb-") for name in names)


def digest(model, optimizer, data):
    h = hashlib.sha256()
    for value in list(model.state_dict().values()) + [data.get_state()]:
        h.update(value.contiguous().numpy().tobytes())
    for values in optimizer.optim.state_dict()["state"].values():
        for value in values.values():
            h.update(value.contiguous().numpy().tobytes())
    return h.hexdigest()


def torch_save_share(store, step, model, optimizer, data, rank):
    """What torch.save costs for the same share: rank 0's model, this rank's
    optimizer shard and data stream, into a file of this rank's."""
    import torch

    share = {"optimizer": optimizer.optim.state_dict(), "data/generator": data.get_state()}
    if rank == 0:
        share["model"] = model.state_dict()
    os.makedirs(store, exist_ok=True)
    torch.save(share, os.path.join(store, f"step{step}-rank{rank}.pt"))


def worker(store, steps, die_at, checkpoints="tarnwick"):
    import torch
    import torch.distributed as dist
    from torch.distributed.optim import ZeroRedundancyOptimizer
    from torch.nn.parallel import DistributedDataParallel

    from tarnwick_tools import TarnwickManager, distributed
    from tarnwick_tools.torch import load_state, save_state

    torch.set_num_threads(1)
    dist.init_process_group("gloo")
    rank, world = dist.get_rank(), dist.get_world_size()
    manager = TarnwickManager(store, world_size=world, rank=rank, full_every_steps=50)
    model = build_model()
    data = torch.Generator().manual_seed(1000 + rank)
    ddp = DistributedDataParallel(model)
    optimizer = ZeroRedundancyOptimizer(ddp.parameters(), optimizer_class=torch.optim.AdamW, lr=1e-3)

    start = 0
    if checkpoints == "tarnwick":
        try:
            # Rank 0's model goes to every rank; each rank's optimizer
            # shard and data stream come from its own share.
            loaded = load_state(manager, model=model, optimizer=optimizer)
            data.set_state(loaded["extra"]["data/generator"])
            start = loaded["step"]
            print(f"rank {rank}: resumed at step {start} from {loaded['snap_id']}", flush=True)
        except RuntimeError as error:
            if "No finalized snapshots" not in str(error):
                raise

    begun = time.perf_counter()
    for step in range(start + 1, steps + 1):
        x, y = batch(data)
        loss = torch.nn.functional.cross_entropy(ddp(x), y)
        optimizer.zero_grad()
        loss.backward()
        optimizer.step()
        if step % CHECKPOINT_EVERY or checkpoints == "none":
            continue
        stalled = time.perf_counter()
        if checkpoints == "torch_save":
            torch_save_share(store, step, model, optimizer, data, rank)
            snap = "torch.save"
        else:
            snap = save_state(manager, step, model, optimizer, extra={"data/generator": data.get_state()},
                              metadata={"loss": f"{loss.item():.4f}"})
        stalled = time.perf_counter() - stalled
        print(f"rank {rank}: step {step:4d}  loss {loss.item():.4f}  checkpoint {snap}  "
              f"stall {stalled * 1000:.1f} ms", flush=True)
        if step == die_at and rank == WORLD_SIZE - 1:
            os.kill(os.getpid(), signal.SIGKILL)  # while its share is being written
    if checkpoints == "tarnwick":
        distributed.finish(manager)  # rank 0: the last snapshot is finalized
        if rank == 0:
            print(f"step {steps:4d}  finalized", flush=True)
    print(f"rank {rank}: trained in {time.perf_counter() - begun:.3f} s", flush=True)
    print(f"rank {rank}: final state {digest(model, optimizer, data)}", flush=True)
    print(f"rank {rank}: {pool_workers()} pool worker(s)", flush=True)
    dist.destroy_process_group()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def spawned(local_rank, port, store, steps, die_at, checkpoints):
    """One process of the run, as a launcher such as torch.distributed.run
    would start it."""
    os.environ.update(MASTER_ADDR="127.0.0.1", MASTER_PORT=str(port), RANK=str(local_rank),
                      LOCAL_RANK=str(local_rank), WORLD_SIZE=str(WORLD_SIZE),
                      LOCAL_WORLD_SIZE=str(WORLD_SIZE), OMP_NUM_THREADS="1")
    worker(store, steps, die_at, checkpoints)


def run_processes(store, steps, die_at, checkpoints="tarnwick"):
    import torch.multiprocessing as mp

    mp.spawn(spawned, args=(free_port(), store, steps, die_at, checkpoints), nprocs=WORLD_SIZE)


def launch(store, steps, *extra):
    """One training run in a session of its own, so that the whole run can
    be killed at once."""
    command = [sys.executable, __file__, "--run", store, str(steps), *extra]
    env = dict(os.environ, PYTHONUNBUFFERED="1")
    return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                            start_new_session=True, text=True)


def final_states(output):
    """Every rank's final digest; the ranks share one stdout, so their
    lines may interleave."""
    return sorted(re.findall(r"rank \d+: final state [0-9a-f]{64}", output))


def finish(process):
    out, _ = process.communicate()
    if process.returncode != 0:
        raise SystemExit(out)
    return out


def kill_after_checkpoint(process, step, rng):
    """Kills the whole run at a random moment after the checkpoint of step."""
    for line in process.stdout:
        if line.startswith(f"rank 0: step {step:4d}"):
            time.sleep(rng.uniform(0.0, 0.3))
            break
    os.killpg(process.pid, signal.SIGKILL)
    process.communicate()


def run(work, steps=STEPS, kill_after=None, seed=None):
    """The reference run, the killed run and its resumption; returns True
    when every rank resumed bit-exact."""
    rng = random.Random(seed)
    reference_store, store = os.path.join(work, "reference"), os.path.join(work, "store")
    for path in (reference_store, store):
        shutil.rmtree(path, ignore_errors=True)

    print(f"== reference run, {steps} steps, checkpointing every {CHECKPOINT_EVERY} into {reference_store}")
    out = finish(launch(reference_store, steps))
    print("\n".join(line for line in out.splitlines() if "stall" in line or "trained in" in line))
    reference = final_states(out)
    print("\n".join(reference))

    kill_after = kill_after if kill_after is not None else steps // 2
    print(f"\n== the same run into {store}, killed with SIGKILL after the checkpoint of step {kill_after}")
    kill_after_checkpoint(launch(store, steps), kill_after, rng)

    print("== started again")
    out = finish(launch(store, steps))
    print("\n".join(line for line in out.splitlines() if "resumed" in line or "pool worker" in line))
    same = final_states(out) == reference
    print("every rank's final state equals the uninterrupted run's" if same else
          "MISMATCH between the resumed run and the reference:\n" + "\n".join(final_states(out)))
    return same


def main():
    if sys.argv[1:2] == ["--run"]:
        die_at = int(sys.argv[5]) if sys.argv[4:5] == ["--die-at"] else None
        mode = next((a[len("--checkpoints="):] for a in sys.argv if a.startswith("--checkpoints=")), "tarnwick")
        run_processes(sys.argv[2], int(sys.argv[3]), die_at, mode)
        return
    work = sys.argv[1] if len(sys.argv) > 1 else os.path.join(tempfile.gettempdir(), "tarnwick-ddp-demo")
    os.makedirs(work, exist_ok=True)
    if not run(work):
        raise SystemExit(1)


if __name__ == "__main__":
    main()
