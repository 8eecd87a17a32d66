"""A training script with tarnwick_tools.preemption.exit_on_sigterm: it saves
a slow snapshot of step 1 in the background, prints "saving" and trains on
until SIGTERM comes. test_tools_preemption.py runs it.

Run as: python sigterm_child.py STORE"""

import sys
import threading

import torch
from torch import nn

import tarnwick_tools
from tarnwick_tools.preemption import exit_on_sigterm
from tarnwick_tools.torch import save_state


def model():
    torch.manual_seed(0)
    return nn.Linear(2048, 2048)


def main(store):
    manager = tarnwick_tools.TarnwickManager(store, compression_level=22, adaptive_compression=False)
    exit_on_sigterm(manager)
    save_state(manager, 1, model())
    print("saving", flush=True)
    while True:
        threading.Event().wait(0.05)   # training


if __name__ == "__main__":
    main(*sys.argv[1:])
