"""Multi-rank training that checkpoints with tarnwick, is killed and resumes.

Two processes train an MLP with DistributedDataParallel on the gloo backend
over 127.0.0.1. The optimizer is sharded (ZeroRedundancyOptimizer: each rank
keeps the AdamW state of its own part of the parameters) and each rank draws
its own data stream, so every rank's share of a checkpoint is its own. Every
CHECKPOINT_EVERY steps:

    rank 0: snap = manager.create_snapshot(step)
    all:    broadcast snap from rank 0, manager.save_rank(snap, this rank's share), barrier
    rank 0: manager.finalize_snapshot(snap)

The demo runs the training once without interruption for reference, then
again into a second store, kills every process with SIGKILL partway, starts
again and resumes each rank from its own share; at the end every rank's
state must equal the reference bit for bit.

    PYTHONPATH=build /usr/bin/python3 examples/train_ddp.py [work-dir]

One training run alone (WORLD_SIZE processes started with
torch.multiprocessing, each with LOCAL_WORLD_SIZE set, so that each takes
its share of the CPUs for tarnwick's pool):
    PYTHONPATH=build /usr/bin/python3 examples/train_ddp.py --run STORE STEPS [--die-at STEP]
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


def share(step, model, optimizer, data, rank):
    """This rank's part of the checkpoint as name -> CPU tensor: the model
    (rank 0 only: DistributedDataParallel hands it to the others at start),
    the rank's optimizer shard and its data stream's position."""
    import torch

    state = {"step": torch.tensor([step]), "data/generator": data.get_state()}
    if rank == 0:
        state.update({f"model/{k}": v for k, v in model.state_dict().items()})
    for index, values in optimizer.optim.state_dict()["state"].items():
        for key, value in values.items():
            state[f"optimizer/{index}/{key}"] = value
    return state


def tensor(tensors, name, like):
    """A loaded tensor's bytes as a tensor shaped and typed like `like`."""
    import torch

    return torch.frombuffer(tensors[name], dtype=like.dtype).reshape(like.shape).clone()


def restore_model(tensors, model):
    model.load_state_dict({k: tensor(tensors, f"model/{k}", v) for k, v in model.state_dict().items()})


def restore(tensors, optimizer, data):
    """Fills this rank's optimizer shard and data stream back in from load()
    bytes; returns the step."""
    import torch

    local = optimizer.optim
    state = {}
    for index, param in enumerate(p for group in local.param_groups for p in group["params"]):
        likes = {"step": torch.zeros(()), "exp_avg": param, "exp_avg_sq": param}
        state[index] = {key: tensor(tensors, f"optimizer/{index}/{key}", like) for key, like in likes.items()}
    local.load_state_dict({"state": state, "param_groups": local.state_dict()["param_groups"]})
    data.set_state(tensor(tensors, "data/generator", data.get_state()))
    return int(tensor(tensors, "step", torch.zeros(1, dtype=torch.int64))[0])


def pool_workers():
    """How many worker threads tarnwick's pool runs in this process."""
    names = [open(f"/proc/self/task/{task}/comm").read().strip() for task in os.listdir("/proc/self/task")]
    return sum(name.startswith("tarnwick-tbb-") for name in names)


def digest(model, optimizer, data):
    h = hashlib.sha256()
    for value in list(model.state_dict().values()) + [data.get_state()]:
        h.update(value.contiguous().numpy().tobytes())
    for values in optimizer.optim.state_dict()["state"].values():
        for value in values.values():
            h.update(value.contiguous().numpy().tobytes())
    return h.hexdigest()


def worker(store, steps, die_at):
    import torch
    import torch.distributed as dist
    from torch.distributed.optim import ZeroRedundancyOptimizer
    from torch.nn.parallel import DistributedDataParallel

    import tarnwick

    torch.set_num_threads(1)
    dist.init_process_group("gloo")
    rank, world = dist.get_rank(), dist.get_world_size()
    manager = tarnwick.TarnwickManager(store, world_size=world, rank=rank, full_every_steps=50)
    model = build_model()
    data = torch.Generator().manual_seed(1000 + rank)

    # Rank 0 picks the snapshot to resume from, so every rank reads the same.
    latest = [manager.list_snapshots()[-1]["id"] if rank == 0 and manager.list_snapshots() else None]
    dist.broadcast_object_list(latest, src=0)
    tensors = manager.load(latest[0]) if latest[0] else None
    if tensors and rank == 0:
        restore_model(tensors, model)
    ddp = DistributedDataParallel(model)  # hands rank 0's parameters to every rank
    optimizer = ZeroRedundancyOptimizer(ddp.parameters(), optimizer_class=torch.optim.AdamW, lr=1e-3)
    start = 0
    if tensors:
        start = restore(tensors, optimizer, data)
        print(f"rank {rank}: resumed at step {start} from {latest[0]}", flush=True)

    for step in range(start + 1, steps + 1):
        x, y = batch(data)
        loss = torch.nn.functional.cross_entropy(ddp(x), y)
        optimizer.zero_grad()
        loss.backward()
        optimizer.step()
        if step % CHECKPOINT_EVERY:
            continue
        snap = [manager.create_snapshot(step, {"loss": f"{loss.item():.4f}"}) if rank == 0 else None]
        dist.broadcast_object_list(snap, src=0)
        if step == die_at and rank == WORLD_SIZE - 1:
            os.kill(os.getpid(), signal.SIGKILL)  # before its share is written
        manager.save_rank(snap[0], share(step, model, optimizer, data, rank))
        dist.barrier()
        if rank == 0:
            manager.finalize_snapshot(snap[0])
            print(f"step {step:4d}  loss {loss.item():.4f}  checkpoint {snap[0]}", flush=True)
    print(f"rank {rank}: final state {digest(model, optimizer, data)}", flush=True)
    print(f"rank {rank}: {pool_workers()} pool worker(s)", flush=True)
    dist.destroy_process_group()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def spawned(local_rank, port, store, steps, die_at):
    """One process of the run, as a launcher such as torch.distributed.run
    would start it."""
    os.environ.update(MASTER_ADDR="127.0.0.1", MASTER_PORT=str(port), RANK=str(local_rank),
                      LOCAL_RANK=str(local_rank), WORLD_SIZE=str(WORLD_SIZE),
                      LOCAL_WORLD_SIZE=str(WORLD_SIZE), OMP_NUM_THREADS="1")
    worker(store, steps, die_at)


def run_processes(store, steps, die_at):
    import torch.multiprocessing as mp

    mp.spawn(spawned, args=(free_port(), store, steps, die_at), nprocs=WORLD_SIZE)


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
        if line.startswith(f"step {step:4d}"):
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
    reference = final_states(finish(launch(reference_store, steps)))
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
        run_processes(sys.argv[2], int(sys.argv[3]), die_at)
        return
    work = sys.argv[1] if len(sys.argv) > 1 else os.path.join(tempfile.gettempdir(), "tarnwick-ddp-demo")
    os.makedirs(work, exist_ok=True)
    if not run(work):
        raise SystemExit(1)


if __name__ == "__main__":
    main()
