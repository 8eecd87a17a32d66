"""Train with the store mirrored to a bucket, lose the machine, restore the
store from the bucket on an empty folder and resume training bit-exact.

    PYTHONPATH=build /usr/bin/python3 examples/mirror_restore.py \\
        --endpoint http://127.0.0.1:9000 --bucket bkt --prefix runs/demo

`make demo-mirror` runs it against the loopback S3 server of the tests.

Credentials come from TARNWICK_S3_ACCESS_KEY and TARNWICK_S3_SECRET_KEY (or
--access-key and --secret-key); they are handed to the manager and never
printed.
"""

import argparse
import os
import shutil
import sys
import tempfile

import torch
from torch import nn

import tarnwick

STEPS, CHECKPOINT_EVERY = 60, 10


def build():
    torch.manual_seed(0)
    model = nn.Sequential(nn.Linear(32, 64), nn.ReLU(), nn.Linear(64, 4))
    return model, torch.optim.SGD(model.parameters(), lr=0.05, momentum=0.9)


def train(model, optimizer, steps):
    for step in steps:
        g = torch.Generator().manual_seed(step)
        x = torch.randn(16, 32, generator=g)
        loss = nn.functional.cross_entropy(model(x), (x[:, :4]).argmax(dim=1))
        optimizer.zero_grad()
        loss.backward()
        optimizer.step()


def state(model, optimizer):
    tensors = {f"model/{k}": v for k, v in model.state_dict().items()}
    for i, param in enumerate(model.parameters()):
        tensors[f"optimizer/{i}/momentum_buffer"] = optimizer.state[param]["momentum_buffer"]
    return tensors


def restore(model, optimizer, manager, snap):
    """Decodes the snapshot straight into the model's and optimizer's tensors."""
    manager.load_into(snap, state(model, optimizer))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--endpoint", required=True)
    parser.add_argument("--bucket", required=True)
    parser.add_argument("--prefix", default="runs/demo")
    parser.add_argument("--access-key", default=os.environ.get("TARNWICK_S3_ACCESS_KEY"))
    parser.add_argument("--secret-key", default=os.environ.get("TARNWICK_S3_SECRET_KEY"))
    args = parser.parse_args()
    bucket = dict(s3_bucket=args.bucket, s3_prefix=args.prefix, s3_endpoint=args.endpoint,
                  s3_access_key=args.access_key, s3_secret_key=args.secret_key)
    store = os.path.join(tempfile.mkdtemp(prefix="tarnwick-mirror-"), "store")

    print(f"== training {STEPS} steps, checkpointing every {CHECKPOINT_EVERY} into {store}, "
          f"mirrored to {args.bucket}/{args.prefix}")
    model, optimizer = build()
    manager = tarnwick.TarnwickManager(store, sync_every_n_saves=2, **bucket)
    for start in range(0, STEPS, CHECKPOINT_EVERY):
        train(model, optimizer, range(start, start + CHECKPOINT_EVERY))
        manager.save_tensors(start + CHECKPOINT_EVERY, state(model, optimizer))
    manager.sync_now()  # raises if the checkpoints did not reach the bucket
    expected = {k: v.clone() for k, v in state(model, optimizer).items()}
    del manager
    shutil.rmtree(store)
    print("== the machine is gone; a new one starts on an empty folder")

    model, optimizer = build()
    train(model, optimizer, range(1))  # the optimizer's state exists before it is filled
    manager = tarnwick.TarnwickManager(store, **bucket)
    if not manager.restore_from_remote():
        sys.exit("nothing came back from the bucket")
    snap = manager.list_snapshots()[-1]
    restore(model, optimizer, manager, snap["id"])
    if any(not torch.equal(state(model, optimizer)[k], v) for k, v in expected.items()):
        sys.exit("the restored state differs from what was saved")
    print(f"restored step {snap['step']} from the bucket: every tensor bit-exact")
    train(model, optimizer, range(STEPS, STEPS + CHECKPOINT_EVERY))
    manager.save_tensors(STEPS + CHECKPOINT_EVERY, state(model, optimizer))
    manager.flush()
    print(f"trained on to step {STEPS + CHECKPOINT_EVERY}; {len(manager.list_snapshots())} snapshots")
    shutil.rmtree(os.path.dirname(store))


if __name__ == "__main__":
    main()
