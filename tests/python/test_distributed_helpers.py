"""tarnwick_tools.torch.save_state and load_state in a real gloo job of two
processes on 127.0.0.1: each rank's share, the model sent from rank 0, and
rank 0's failures raised on every rank."""

import json
import os
import socket

import torch.multiprocessing as mp

RESULTS = "results-{rank}.json"


def job(rank, port, store, out):
    os.environ.update(MASTER_ADDR="127.0.0.1", MASTER_PORT=str(port), RANK=str(rank), WORLD_SIZE="2",
                      TARNWICK_FSYNC="0")
    import torch
    import torch.distributed as dist

    from tarnwick_tools import TarnwickManager, distributed
    from tarnwick_tools.torch import load_state, save_state

    dist.init_process_group("gloo")
    found = {}
    manager = TarnwickManager(store, world_size=2, rank=rank)
    torch.manual_seed(rank)  # the ranks' models differ until a load
    model = torch.nn.Linear(4, 3)
    optimizer = torch.optim.SGD(model.parameters(), lr=0.5, momentum=0.9)
    model(torch.ones(2, 4)).sum().backward()
    optimizer.step()
    saved = {k: v.clone() for k, v in model.state_dict().items()}
    momentum = [optimizer.state[p]["momentum_buffer"].clone() for p in model.parameters()]

    snap = save_state(manager, 7, model, optimizer, extra={"mine": torch.full((2,), float(rank))})
    distributed.finish(manager)
    with torch.no_grad():
        for p in model.parameters():
            p.zero_()
    for state in optimizer.state.values():
        state["momentum_buffer"].zero_()
    loaded = load_state(manager, model=model, optimizer=optimizer)
    found["snap"] = snap == loaded["snap_id"] and loaded["step"] == 7
    found["extra"] = loaded["extra"]["mine"].tolist()
    # Rank 0's model everywhere; each rank's own momentum.
    rank0_model = torch.cat([v.flatten() for v in saved.values()])
    dist.broadcast(rank0_model, src=0)
    found["model_from_rank0"] = torch.equal(torch.cat([v.flatten() for v in model.state_dict().values()]),
                                            rank0_model)
    found["own_momentum"] = all(torch.equal(optimizer.state[p]["momentum_buffer"], m)
                                for p, m in zip(model.parameters(), momentum))

    try:
        save_state(manager, 8, model, optimizer, metadata={"tarnwick_tools.optimizer/0": "x"})
        found["refused"] = None
    except RuntimeError as error:
        found["refused"] = str(error)
    try:
        save_state(TarnwickManager(store + "-other", world_size=2, rank=1 - rank), 9, model)
        found["mismatch"] = None
    except ValueError as error:
        found["mismatch"] = str(error)
    with open(os.path.join(out, RESULTS.format(rank=rank)), "w") as f:
        json.dump(found, f)
    dist.destroy_process_group()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_save_and_load_state_across_two_ranks(tmp_path):
    store = str(tmp_path / "store")
    mp.spawn(job, args=(free_port(), store, str(tmp_path)), nprocs=2)
    results = [json.load(open(tmp_path / RESULTS.format(rank=r))) for r in (0, 1)]
    for rank, found in enumerate(results):
        assert found["snap"] and found["model_from_rank0"] and found["own_momentum"], (rank, found)
        assert found["extra"] == [float(rank)] * 2
        assert found["refused"] == ("no checkpoint at step 8: rank 0 failed: ValueError: metadata key "
                                    "'tarnwick_tools.optimizer/0' is kept for the helpers' own records")
        assert found["mismatch"] == (f"this process is rank {rank} of 2, and its manager says rank {1 - rank} "
                                     f"of 2: create it with tarnwick_tools.TarnwickManager(store, "
                                     f"world_size=2, rank={rank})")
