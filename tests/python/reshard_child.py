"""One job of a training run that changes its number of ranks: WORLD
processes on gloo train a small model whose `fc.weight` is split between
the ranks along dimension 0 (rank 0's rows first) while a
ZeroRedundancyOptimizer (Adam) keeps the replicated parameters' state
sharded and a plain SGD, which every rank keeps whole, one more replicated
parameter's, checkpointed through the tarnwick_tools helpers.

    reshard_child.py STORE WORLD MASTER_ADDR MASTER_PORT train OUT
        trains LAST_STEP steps from scratch, checkpointing every step from
        FIRST_CHECKPOINT to the one before the last, writes every parameter
        after the last step to OUT (`fc.weight` whole, torch.save), prints
        "ready" once the last checkpoint is finalized and waits to be killed;
    reshard_child.py STORE WORLD MASTER_ADDR MASTER_PORT resume OUT
        resumes from the latest finalized snapshot, trains one step and
        writes every parameter to OUT likewise;
    reshard_child.py STORE WORLD MASTER_ADDR MASTER_PORT unnamed -
        loads without naming the split parameter and prints each rank's error.

The step is built so that a single process doing the same arithmetic on the
whole tensors gets the same bits (`reference_step`): every rank draws the
same sample, so the replicated parameters' gradients need no reduction; the
split layer's gradient is elementwise per row (the loss is linear in its
outputs), and its optimizer is SGD with momentum 0.5 and a power-of-two
learning rate, whose updates round alike for a piece and the whole tensor.
"""

import datetime
import os
import sys
import time

import torch
import torch.multiprocessing as mp

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.append(os.path.join(HERE, "..", "..", "python"))

ROWS, WIDTH = 10, 6  # fc.weight's global shape
FIRST_CHECKPOINT, LAST_STEP = 3, 6
SHARDED = {"fc.weight": 0}
COLLECTIVE_TIMEOUT = datetime.timedelta(seconds=60)


def rows_of(world, rank):
    """This rank's rows of fc.weight: [lo, hi), uneven where ROWS does not divide."""
    q, r = divmod(ROWS, world)
    lo = rank * q + min(rank, r)
    return lo, lo + q + (1 if rank < r else 0)


class Net(torch.nn.Module):
    def __init__(self, rows):
        super().__init__()
        torch.manual_seed(0)
        self.embed = torch.nn.Linear(WIDTH, WIDTH)
        self.mix = torch.nn.Linear(WIDTH, WIDTH)
        self.head = torch.nn.Linear(WIDTH, 1)
        self.scale = torch.nn.Parameter(torch.ones(1))
        self.fc = torch.nn.Module()
        self.fc.weight = torch.nn.Parameter(torch.randn(ROWS, WIDTH)[rows[0]:rows[1]].clone())


def optimizers(model, zero=None):
    """The replicated parameters' optimizer (sharded with `zero`, a
    ZeroRedundancyOptimizer class), the split layer's, and a plain one that
    every rank keeps whole for `scale`."""
    replicated = [p for n, p in model.named_parameters() if n not in SHARDED and n != "scale"]
    options = dict(lr=1e-2, foreach=False)
    first = zero(replicated, optimizer_class=torch.optim.Adam, **options) if zero else \
        torch.optim.Adam(replicated, **options)
    return (first, torch.optim.SGD([model.fc.weight], lr=2.0 ** -5, momentum=0.5),
            torch.optim.SGD([model.scale], lr=2.0 ** -6, momentum=0.5))


def loss_of(model, step, rows):
    g = torch.Generator().manual_seed(step)
    x, target, weights = torch.randn(WIDTH, generator=g), torch.randn(1, generator=g), torch.randn(ROWS, generator=g)
    y = model.head(torch.tanh(model.mix(torch.tanh(model.embed(x))))) * model.scale
    split = (model.fc.weight * x).sum(-1)  # this rank's rows of the layer's output
    return ((y - target) ** 2).sum() + (split * weights[rows[0]:rows[1]]).sum()


def train_step(model, opts, step, rows):
    for opt in opts:
        opt.zero_grad()
    loss_of(model, step, rows).backward()
    for opt in opts:
        opt.step()


def reference_step(model, opts, step):
    """The same step in one process, fc.weight whole."""
    train_step(model, opts, step, (0, ROWS))


def say(line):
    os.write(1, (line + "\n").encode())


def write_params(model, world, rank, out, step):
    """Every parameter, fc.weight gathered whole, into out (on rank 0)."""
    import torch.distributed as dist

    pieces = [None] * world
    dist.all_gather_object(pieces, model.fc.weight.detach().clone())
    if rank == 0:
        params = {n: p.detach().clone() for n, p in model.named_parameters()}
        params["fc.weight"] = torch.cat(pieces)
        torch.save({"step": step, "params": params}, out)


def worker(rank, store, world, mode, out):
    import torch.distributed as dist
    from torch.distributed.optim import ZeroRedundancyOptimizer

    from tarnwick_tools import TarnwickManager, distributed
    from tarnwick_tools.torch import load_state, save_state

    torch.set_num_threads(1)
    dist.init_process_group("gloo", rank=rank, world_size=world, timeout=COLLECTIVE_TIMEOUT)
    rows = rows_of(world, rank)
    model = Net(rows)
    opts = optimizers(model, ZeroRedundancyOptimizer)
    manager = TarnwickManager(store, world_size=world, rank=rank)
    if mode == "train":
        for step in range(1, LAST_STEP + 1):
            train_step(model, opts, step, rows)
            if FIRST_CHECKPOINT <= step < LAST_STEP:
                save_state(manager, step, model, list(opts), extra={"rank": torch.tensor([rank])},
                           sharded=SHARDED)
        write_params(model, world, rank, out, step)
        distributed.finish(manager)
        dist.barrier()
        if rank == 0:
            say("ready")
        while True:  # until killed
            time.sleep(1)
    if mode == "unnamed":
        try:
            load_state(manager, model=model, optimizer=list(opts))
        except (ValueError, RuntimeError) as error:
            say(f"rank {rank}: {type(error).__name__}: {error}")
        return
    loaded = load_state(manager, model=model, optimizer=list(opts), sharded=SHARDED)
    extra = loaded["extra"].get("rank")
    say(f"rank {rank}: resumed from {loaded['snap_id']} step {loaded['step']} extra "
        f"{None if extra is None else extra.tolist()} missing {loaded['missing_extra']}")
    train_step(model, opts, loaded["step"] + 1, rows)
    write_params(model, world, rank, out, loaded["step"] + 1)
    distributed.finish(manager)
    dist.destroy_process_group()


def main():
    store, world, address, port, mode = sys.argv[1:6]
    out = sys.argv[6]
    os.environ.update(MASTER_ADDR=address, MASTER_PORT=port, TARNWICK_FSYNC="0", OMP_NUM_THREADS="1")
    # Forked: the children need not import torch again.
    mp.start_processes(worker, args=(store, int(world), mode, out), nprocs=int(world), start_method="fork")


if __name__ == "__main__":
    main()
