"""A training job on two hosts, two ranks each, sharing one store: every
process of one host is killed with SIGKILL in the middle of a save, the
host comes back (a new pid namespace, the same host name) and the job
resumes bit-exact, leaving nothing of the killed run behind."""

import os
import re
import subprocess
import sys
import time

import pytest

from store_reader import read_manifest

CHILD = os.path.join(os.path.dirname(__file__), "ddp_host_child.py")
HOSTS = 2
STEPS = 30
# Per rank and checkpoint: a save of about 16 MiB lasts long enough to be
# caught in the middle.
BALLAST = 4 << 20
# Bounds on how long a run, or a wait inside one, may take before the test
# fails instead of hanging.
RUN_SECONDS = 120
WAIT_SECONDS = 60


class Job:
    """One run of the job: a process per host, ranks of host i at rig
    address i, rank 0's host answering MASTER_ADDR."""
    runs = 0

    def __init__(self, rig, store):
        Job.runs += 1
        self.rig = rig
        port = str(29500 + Job.runs)  # a fresh port: the last run's may linger
        self.processes = [
            rig.run(i, [sys.executable, CHILD, store, str(STEPS), str(i), str(HOSTS), rig.address(0), port,
                        str(BALLAST)],
                    env=dict(os.environ, PYTHONUNBUFFERED="1"), stdout=subprocess.PIPE,
                    stderr=subprocess.STDOUT, text=True)
            for i in range(HOSTS)]

    def outputs(self, timeout=RUN_SECONDS):
        """Every host's output, once its process has ended (killed, after
        timeout, if it has not)."""
        deadline = time.monotonic() + timeout
        outs = []
        for process in self.processes:
            try:
                outs.append(process.communicate(timeout=max(1, deadline - time.monotonic()))[0])
            except subprocess.TimeoutExpired:
                self.rig.stop(process)
                outs.append(process.communicate(timeout=10)[0] + f"\n[killed after {timeout} s]")
        return outs

    def finish(self):
        outs = self.outputs()
        for i, (process, out) in enumerate(zip(self.processes, outs)):
            assert process.returncode == 0, f"host {i}:\n{out}"
        return "".join(outs)


def final_states(out):
    return sorted(re.findall(r"rank \d+: final state [0-9a-f]{64}", out))


def temporary_files(store):
    return sorted(os.path.relpath(os.path.join(top, name), store) for top, _, names in os.walk(store)
                  for name in names if name.startswith(".tmp"))


def snapshot_directories_with_files(store):
    root = os.path.join(store, "snapshots")
    return {name for name in os.listdir(root) if os.listdir(os.path.join(root, name))}


def finalized(store):
    path = os.path.join(store, "manifest.json")
    return os.path.exists(path) and any(s["finalized"] for s in read_manifest(store)["snapshots"])


def packs_being_written(rig, i, store):
    """The temporary files under the store's snapshots host i has open."""
    root = os.path.join(os.path.realpath(store), "snapshots") + os.sep
    return [path for path in rig.open_files(i)
            if path.startswith(root) and os.path.basename(path).startswith(".tmp")]


def wait_for(what, condition, interval):
    """condition()'s first true value."""
    deadline = time.monotonic() + WAIT_SECONDS
    while not (value := condition()):
        assert time.monotonic() < deadline, f"no {what} within {WAIT_SECONDS} s"
        time.sleep(interval)
    return value


@pytest.mark.parametrize("victim", [1, 0], ids=["other-host", "rank-0-host"])
def test_a_host_killed_in_a_save_comes_back_and_the_job_resumes_bit_exact(host_rig, tmp_path, victim):
    rig = host_rig(HOSTS)
    store = str(tmp_path / "store")
    job = Job(rig, store)

    # Once a snapshot is finalized, the victim's next pack being written.
    wait_for("finalized snapshot", lambda: finalized(store), 0.05)
    writing = wait_for(f"pack written by {rig.name(victim)}", lambda: packs_being_written(rig, victim, store),
                       0.001)
    rig.kill(victim)
    outs = job.outputs(WAIT_SECONDS)  # the other host's ranks fail on their dead peers
    assert any(os.path.exists(path) for path in writing), \
        "the host was killed in the middle of a save:\n" + "".join(outs)

    rig.come_back(victim)
    out = Job(rig, store).finish()
    # Every rank resumes with the state it had when it saved: model,
    # optimizer shard and data stream, bit for bit. (Its later steps are
    # not compared with an uninterrupted run's: with more than two ranks,
    # DDP's first step after a start sums the gradients in another order.)
    resumed = sorted(re.findall(r"rank (\d+): resumed at step (\d+) state (\w+)", out))
    assert [int(rank) for rank, _, _ in resumed] == list(range(HOSTS * 2)), out
    assert len({step for _, step, _ in resumed}) == 1 and resumed[0][1] != "0", out
    saved = "".join(outs)
    for rank, step, state in resumed:
        assert f"rank {rank}: step {step} state {state}" in saved, f"rank {rank} resumed from step {step}"
    assert len(final_states(out)) == HOSTS * 2, out

    snapshots = read_manifest(store)["snapshots"]
    leftovers = {
        "temporary files": temporary_files(store),
        "unfinalized snapshots": [s["id"] for s in snapshots if not s["finalized"]],
        "unrecorded snapshot directories": sorted(snapshot_directories_with_files(store)
                                                  - {s["id"] for s in snapshots}),
    }
    leftovers = {what: names for what, names in leftovers.items() if names}
    assert not leftovers, "the restart removes what the killed run left"
