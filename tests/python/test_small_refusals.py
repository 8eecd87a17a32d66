"""Mistakes a new user makes in the first hour, each answered with a message
that says what is wrong."""

import contextlib
import io
import pathlib

import pytest
import torch
from torch import nn

import tarnwick
from tarnwick_tools.cli import main
from tarnwick_tools.torch import save_state


def lbfgs_after_a_step():
    torch.manual_seed(0)
    model = nn.Linear(4, 1)
    optimizer = torch.optim.LBFGS(model.parameters())
    x = torch.randn(16, 4)

    def closure():
        optimizer.zero_grad()
        loss = model(x).pow(2).mean()
        loss.backward()
        return loss
    optimizer.step(closure)
    return model, optimizer


def cli(*argv):
    err = io.StringIO()
    with contextlib.redirect_stderr(err):
        rc = main(list(argv))
    raise RuntimeError(f"rc {rc}: {err.getvalue().strip()}")


CASES = [
    (lambda root: tarnwick.TarnwickManager(root, async_save=False).save_tensors(-1, {}), ValueError,
     "step must be a whole number from 0 to 18446744073709551615, got -1"),
    (lambda root: tarnwick.TarnwickManager(root, async_save=False).save_tensors(2**64, {}), ValueError,
     "step must be a whole number from 0 to 18446744073709551615, got 18446744073709551616"),
    (lambda root: tarnwick.TarnwickManager(root).create_snapshot(-5), ValueError,
     "step must be a whole number from 0 to 18446744073709551615, got -5"),
    (lambda root: tarnwick.TarnwickManager(root, save_dtype={"*": None}), TypeError,
     "save_dtype['*'] must be a string such as 'bf16' or 'none', not None; write 'none' to store what it "
     "matches as it is"),
    (lambda root: tarnwick.TarnwickManager(root, save_dtype={"*": 16}), TypeError,
     "save_dtype['*'] must be a string such as 'bf16' or 'none', not int"),
    (lambda root: tarnwick.TarnwickManager(7), TypeError,
     "argument 'storage_root': expected str or os.PathLike, not int"),
    (lambda root: save_state(tarnwick.TarnwickManager(root), 1, *lbfgs_after_a_step()), TypeError,
     "optimizer state 'al' of parameter 'weight' is a list holding tensors; save_state keeps "
     "tensors only as state values of their own, and plain numbers, strings, lists, tuples and dicts "
     "of them"),
    (lambda root: cli("list", root + "/nowhere"), RuntimeError,
     "rc 2: tarnwick_tools list: {root}/nowhere does not exist"),
    (lambda root: tarnwick.TarnwickManager(root, async_save=False).save_tensors(
        1, {"w": torch.ones(2)}, keep_dtype=["v"]), ValueError,
     "keep_dtype names 'v', which is not among the tensors"),
]


@pytest.mark.parametrize("call,error,message", CASES)
def test_each_mistake_gets_its_message(store, call, error, message):
    with pytest.raises(error) as raised:
        call(store)
    assert str(raised.value) == message.format(root=store)


def test_a_path_object_names_the_store(tmp_path):
    root = tmp_path / "store"
    tarnwick.TarnwickManager(root, async_save=False).save_tensors(1, {"w": torch.ones(2)})
    reader = tarnwick.TarnwickManager(pathlib.PurePosixPath(root), read_only=True)
    assert [s["step"] for s in reader.list_snapshots()] == [1]
