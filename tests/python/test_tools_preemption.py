"""SIGTERM during a background save, with the opt-in handler: the save
finishes, the process exits, and training resumes from that save."""

import os
import signal
import subprocess
import sys

import torch

import tarnwick_tools
from sigterm_child import model
from tarnwick_tools.torch import load_state

CHILD = os.path.join(os.path.dirname(__file__), "sigterm_child.py")
# The child imports tarnwick_tools from the source tree, as this process does.
TOOLS = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "python"))


def test_sigterm_during_a_save_finishes_it_and_the_run_resumes_from_it(store):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [TOOLS, os.environ.get("PYTHONPATH")])))
    child = subprocess.Popen([sys.executable, CHILD, store], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=env)
    try:
        assert child.stdout.readline() == "saving\n"
        child.send_signal(signal.SIGTERM)
        assert child.wait(timeout=600) == 143, child.stderr.read()
        err = child.stderr.read()
    finally:
        child.kill()
        child.wait()
    assert ("[Tarnwick] SIGTERM: finishing the background save before exiting\n"
            "[Tarnwick] SIGTERM: saved; the newest snapshot is step 1; exiting with status 143\n") in err, err

    manager = tarnwick_tools.TarnwickManager(store)
    resumed = torch.nn.Linear(2048, 2048)
    state = load_state(manager, model=resumed)
    assert state["step"] == 1
    expected = model()
    assert torch.equal(resumed.weight, expected.weight) and torch.equal(resumed.bias, expected.bias)
