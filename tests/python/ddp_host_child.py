"""One host's part of a multi-host training job: the DDP demo's training
(examples/train_ddp.py: an MLP, a sharded AdamW, each rank its own data
stream), checkpointed every CHECKPOINT_EVERY steps through the
tarnwick_tools helpers, gloo over the host's own network.

    ddp_host_child.py STORE STEPS HOST HOSTS MASTER_ADDR MASTER_PORT BALLAST

starts RANKS_PER_HOST ranks (host HOST of HOSTS holds ranks HOST *
RANKS_PER_HOST on). Each rank resumes from the latest finalized snapshot,
trains to STEPS and prints its final state. Every checkpoint carries BALLAST
random float32 elements per rank besides the training state, so that a
save is long enough for a test to kill the host in the middle of it."""

import datetime
import importlib.util
import os
import sys

import torch
import torch.multiprocessing as mp

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.append(os.path.join(HERE, "..", "..", "python"))
spec = importlib.util.spec_from_file_location("train_ddp", os.path.join(HERE, "..", "..", "examples", "train_ddp.py"))
train_ddp = importlib.util.module_from_spec(spec)
spec.loader.exec_module(train_ddp)

RANKS_PER_HOST = 2
CHECKPOINT_EVERY = 10
# No collective of a healthy job takes this long; a rank whose peers died
# fails instead of waiting for ever.
COLLECTIVE_TIMEOUT = datetime.timedelta(seconds=60)


def say(line):
    """One line in one write: the host's ranks share its stdout."""
    os.write(1, (line + "\n").encode())


def worker(store, steps, ballast):
    import torch.distributed as dist
    from torch.distributed.optim import ZeroRedundancyOptimizer
    from torch.nn.parallel import DistributedDataParallel

    from tarnwick_tools import TarnwickManager, distributed
    from tarnwick_tools.torch import load_state, save_state

    torch.set_num_threads(1)
    dist.init_process_group("gloo", timeout=COLLECTIVE_TIMEOUT)
    rank, world = dist.get_rank(), dist.get_world_size()
    manager = TarnwickManager(store, world_size=world, rank=rank, full_every_steps=50)
    model = train_ddp.build_model()
    data = torch.Generator().manual_seed(1000 + rank)
    ddp = DistributedDataParallel(model)
    optimizer = ZeroRedundancyOptimizer(ddp.parameters(), optimizer_class=torch.optim.AdamW, lr=1e-3)

    start = 0
    try:
        loaded = load_state(manager, model=model, optimizer=optimizer)
        data.set_state(loaded["extra"]["data/generator"])
        start = loaded["step"]
        say(f"rank {rank}: resumed at step {start} state {train_ddp.digest(model, optimizer, data)}")
    except RuntimeError as error:
        if "No finalized snapshots" not in str(error):
            raise

    for step in range(start + 1, steps + 1):
        x, y = train_ddp.batch(data)
        loss = torch.nn.functional.cross_entropy(ddp(x), y)
        optimizer.zero_grad()
        loss.backward()
        optimizer.step()
        if step % CHECKPOINT_EVERY == 0:
            noise = torch.randn(ballast, generator=torch.Generator().manual_seed(step * 1000 + rank))
            snap = save_state(manager, step, model, optimizer,
                              extra={"data/generator": data.get_state(), "ballast": noise})
            say(f"rank {rank}: step {step} state {train_ddp.digest(model, optimizer, data)}")
    distributed.finish(manager)
    say(f"rank {rank}: final state {train_ddp.digest(model, optimizer, data)}")
    dist.destroy_process_group()


def started(local_rank, store, steps, host, hosts, master_addr, master_port, ballast):
    os.environ.update(MASTER_ADDR=master_addr, MASTER_PORT=master_port,
                      RANK=str(host * RANKS_PER_HOST + local_rank), LOCAL_RANK=str(local_rank),
                      WORLD_SIZE=str(hosts * RANKS_PER_HOST), LOCAL_WORLD_SIZE=str(RANKS_PER_HOST),
                      OMP_NUM_THREADS="1", GLOO_SOCKET_IFNAME="eth0")
    worker(store, steps, ballast)


def main():
    store, steps, host, hosts, master_addr, master_port, ballast = sys.argv[1:8]
    mp.start_processes(started, args=(store, int(steps), int(host), int(hosts), master_addr, master_port,
                                      int(ballast)),
                       nprocs=RANKS_PER_HOST, start_method="fork")


if __name__ == "__main__":
    main()
