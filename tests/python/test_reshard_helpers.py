"""The torch helpers at a new world size: a gloo job with a split parameter
and a ZeroRedundancyOptimizer is killed and resumes on another number of
processes (on separate hosts of the host rig where it can be made), and
its next step equals a single process's from the same snapshot."""

import json
import os
import queue
import re
import signal
import subprocess
import sys
import threading

import pytest
import torch

import tarnwick
from tarnwick_tools import TarnwickManager, reshard
from tarnwick_tools.torch import load_state, save_state

sys.path.append(os.path.dirname(__file__))
import reshard_child as child  # noqa: E402

CHILD = os.path.join(os.path.dirname(__file__), "reshard_child.py")
# Bounds on a run before the test fails instead of hanging.
RUN_SECONDS = 120


class Hosts:
    """Where the two jobs run: hosts 0 and 1 of the host rig, or this
    machine over 127.0.0.1 where the rig cannot be made."""

    def __init__(self):
        from host_rig import HostRig
        try:
            self.rig = HostRig.create(2)
        except pytest.skip.Exception:
            self.rig = None
        self.port = 29700

    def start(self, host, argv_tail):
        self.port += 1  # a fresh port: the last job's may linger
        address = self.rig.address(host) if self.rig else "127.0.0.1"
        argv = [sys.executable, CHILD, argv_tail[0], argv_tail[1], address, str(self.port), *argv_tail[2:]]
        options = dict(env=dict(os.environ, PYTHONUNBUFFERED="1"), stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True)
        if self.rig:
            return self.rig.run(host, argv, **options)
        return subprocess.Popen(argv, start_new_session=True, **options)

    def kill(self, host, process):
        if self.rig:
            self.rig.kill(host)
        else:
            os.killpg(process.pid, signal.SIGKILL)
        process.wait(timeout=RUN_SECONDS)

    def close(self):
        if self.rig:
            self.rig.close()


@pytest.fixture
def hosts():
    made = Hosts()
    yield made
    made.close()


def lines_of(process):
    """A queue of the process's output lines, None at its end."""
    lines = queue.Queue()

    def read():
        for line in process.stdout:
            lines.put(line)
        lines.put(None)

    threading.Thread(target=read, daemon=True).start()
    return lines


def wait_for_line(lines, wanted):
    seen = []
    while True:
        try:
            line = lines.get(timeout=RUN_SECONDS)
        except queue.Empty:
            pytest.fail(f"no {wanted!r} within {RUN_SECONDS} s:\n" + "".join(seen))
        if line is None:
            pytest.fail(f"the job ended before {wanted!r}:\n" + "".join(seen))
        seen.append(line)
        if line.strip() == wanted:
            return


@pytest.mark.parametrize("before,after", [(4, 3), (2, 3)], ids=["4-to-3", "2-to-3"])
def test_a_killed_job_resumes_on_another_number_of_ranks_as_one_process_would(hosts, tmp_path, before, after):
    store = str(tmp_path / "store")
    uninterrupted = str(tmp_path / "uninterrupted.pt")
    training = hosts.start(0, [store, str(before), "train", uninterrupted])
    wait_for_line(lines_of(training), "ready")
    hosts.kill(0, training)

    out_path = str(tmp_path / "after.pt")
    resuming = hosts.start(1, [store, str(after), "resume", out_path])
    out, _ = resuming.communicate(timeout=RUN_SECONDS)
    assert resuming.returncode == 0, out
    resumed = sorted(re.findall(r"rank (\d+): resumed from (\S+) step (\d+) extra (\S+) missing (\S+)", out))
    assert len(resumed) == after and len({(snap, step) for _, snap, step, _, _ in resumed}) == 1, out
    snap, step = resumed[0][1], int(resumed[0][2])
    assert step == child.LAST_STEP - 1
    # Per-rank extra: each rank its own where it existed; a new rank goes without.
    for rank, _, _, extra, missing in resumed:
        existed = int(rank) < before
        assert (extra, missing) == ((f"[{rank}]", "[]") if existed else ("None", "['rank']")), out

    reader = TarnwickManager(store, read_only=True)
    assert [s["world_size"] for s in reader.list_snapshots() if s["id"] == snap] == [before]
    torch.set_num_threads(1)
    model = child.Net((0, child.ROWS))
    opts = child.optimizers(model)
    loaded = load_state(reader, snap, model=model, optimizer=list(opts))
    assert loaded["step"] == step
    child.reference_step(model, opts, step + 1)
    got = torch.load(out_path)["params"]
    different = [n for n, p in model.named_parameters() if not torch.equal(p, got[n])]
    assert different == [], f"after the step from {snap} (step {step})"
    if before == 2:
        # Without sharded=, rank 0's model (rows of its share) cannot take
        # the global tensor; every rank raises instead of waiting for it.
        refused = hosts.start(1, [store, str(after), "unnamed", "-"])
        out, _ = refused.communicate(timeout=RUN_SECONDS)
        assert refused.returncode == 0, out
        errors = sorted(re.findall(r"rank (\d+): (.*)", out))
        shape = f"[{child.ROWS}, {child.WIDTH}] in snapshot {snap}"
        share = "name it in sharded= to load this rank's share"
        assert errors == [
            ("0", f"ValueError: 'model/fc.weight' is a global tensor of shape {shape}, but [4, {child.WIDTH}] in "
                  f"the model: {share}"),
        ] + [
            (str(r), f"ValueError: 'optimizer/fc.weight/momentum_buffer' is a global tensor of shape {shape}, but "
                     f"[3, {child.WIDTH}] for this rank's parameter: {share}") for r in (1, 2)
        ], out

    # The killed job's own next step, before it was killed: no load in it.
    ran_on = torch.load(uninterrupted)
    assert ran_on["step"] == step + 1
    different = [n for n, p in model.named_parameters() if not torch.equal(p, ran_on["params"][n])]
    assert different == [], f"the uninterrupted job's step {step + 1}"


@pytest.mark.parametrize("shapes,rank,expected", [
    ([[3, 6], [3, 6], [2, 6], [2, 6]], 2, ([10, 6], [6, 0])),
    ([[4, 6], [3, 6], [3, 6]], 0, ([10, 6], [0, 0])),
    ([[3, 6], [0, 6], [7, 6]], 2, ([10, 6], [3, 0])),
    ([[3, 6], [0, 6], [7, 6]], 1, None),  # a piece of no elements is not placed
], ids=["uneven-4", "uneven-3", "after-an-empty-piece", "an-empty-piece"])
def test_pieces_lie_end_to_end_in_rank_order(shapes, rank, expected):
    placed = reshard.places([{"w": s} for s in shapes], {"w": 0}, rank)
    assert placed.get("w") == expected


def test_pieces_that_differ_beyond_their_dimension_are_refused():
    with pytest.raises(ValueError, match=r"sharded parameter 'w' is \[3, 5\] on rank 1 and \[3, 6\] on rank 0: "
                                         r"its pieces may differ only along dimension 0"):
        reshard.places([{"w": [3, 6]}, {"w": [3, 5]}], {"w": 0}, 0)
    model = torch.nn.Linear(2, 3)
    with pytest.raises(ValueError, match=r"sharded\['weight'\] is 2, not a dimension of its tensor of shape \[3, 2\]"):
        reshard.local_shapes(model, {"weight": 2})
    with pytest.raises(ValueError, match="sharded names 'fc.weight', which is not in the model's state dict"):
        reshard.local_shapes(model, {"fc.weight": 0})


def plain_two_rank_snapshot(store, records):
    """A snapshot two ranks wrote with plain calls: rows [0, 2) and [2, 4)
    of model/w, and each rank's optimizer record (metadata)."""
    managers = [tarnwick.TarnwickManager(store, world_size=2, rank=r, async_save=False) for r in (0, 1)]
    metadata = {f"tarnwick_tools.optimizer/{r}": json.dumps(record) for r, record in enumerate(records)}
    snap = managers[0].create_snapshot(1, metadata)
    whole = torch.arange(12, dtype=torch.float32).reshape(4, 3)
    for r, m in enumerate(managers):
        tensors = {"model/w": whole[2 * r:2 * r + 2].clone(), "optimizer/#0/momentum_buffer": torch.full((1,), r)}
        m.save_rank(snap, tensors, placement={"model/w": ([4, 3], [2 * r, 0])})
    managers[0].finalize_snapshot(snap)
    for m in managers:
        m.close()
    return snap, whole


class Holder(torch.nn.Module):
    def __init__(self, rows):
        super().__init__()
        self.w = torch.nn.Parameter(torch.zeros(rows, 3))


def test_one_process_takes_the_whole_tensor_and_a_piece_sized_model_is_told_to_name_it(store):
    snap, whole = plain_two_rank_snapshot(store, [])
    reader = TarnwickManager(store, read_only=True)
    model = Holder(4)
    load_state(reader, snap, model=model)
    assert torch.equal(model.w.detach(), whole)
    with pytest.raises(ValueError, match=rf"'model/w' is a global tensor of shape \[4, 3\] in snapshot {snap}, "
                                         r"but \[2, 3\] in the model: name it in sharded= to load this rank's share"):
        load_state(reader, snap, model=Holder(2))


def test_optimizer_state_numbered_per_rank_resumes_only_at_its_world_size(store):
    record = {"param_groups": [{"params": ["#0"], "settings": {"lr": 0.1}}], "scalars": {}}
    snap, _ = plain_two_rank_snapshot(store, [record, record])
    reader = TarnwickManager(store, read_only=True)
    with pytest.raises(ValueError, match=rf"snapshot {snap} numbers the optimizer's parameters of rank\(s\) 1 by "
                                         r"their place in that rank's share \(the helpers saved it before they "
                                         r"named them\), so it resumes only at world_size 2"):
        load_state(reader, snap, optimizer=torch.optim.SGD([torch.zeros(1, requires_grad=True)], lr=0.1))


def test_a_list_of_optimizers_round_trips_in_one_process(store):
    def made():
        torch.manual_seed(0)
        model = torch.nn.Sequential(torch.nn.Linear(3, 4), torch.nn.Linear(4, 2))
        return model, [torch.optim.Adam(model[0].parameters(), lr=0.01),
                       torch.optim.SGD(model[1].parameters(), lr=0.1, momentum=0.9)]

    model, opts = made()
    model(torch.ones(2, 3)).sum().backward()
    for opt in opts:
        opt.step()
    opts[1].param_groups[0]["lr"] = 0.05
    manager = TarnwickManager(store, async_save=False)
    save_state(manager, 1, model, opts)
    fresh, fresh_opts = made()
    loaded = load_state(manager, model=fresh, optimizer=fresh_opts)
    assert [len(s["state"]) for s in loaded["optimizer"]] == [2, 2]
    for opt, again in zip(opts, fresh_opts):
        mine, theirs = opt.state_dict(), again.state_dict()
        assert mine["param_groups"] == theirs["param_groups"]
        assert all(torch.equal(v, theirs["state"][i][k]) for i, s in mine["state"].items() for k, v in s.items())
