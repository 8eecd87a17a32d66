"""j. Mirroring the 1 GiB state's store to a bucket on the loopback
S3-compatible server of scenario h (skipped with a note when it is not
installed), with sync_every_n_saves=1.

The stall of save_tensors while the syncer uploads: after two full saves
(packs of about 0.9 GiB, which the periodic syncs upload), sync_now runs
on another thread (it releases the GIL and returns once the syncer has
worked through its queue), and saves are timed as in a (a few elements
change, the previous save drained with flush first) for as long as that
thread has not returned. Only saves that began and ended while it was
running count. The reference is the same loop in a store without a
bucket. Both stores have two untimed delta saves first, so neither
timing pays for the first touches of the shadow copies' memory.

Bytes uploaded per save: every tensor changes slightly, the save is
flushed and sync_now waits until it is mirrored; the bucket is listed
before and after (with boto3), and the sizes of the objects that are new or
changed are summed. Against them: the save's pack(s) plus manifest.json,
the bytes the save left in the local store. The server's own count of
bytes it read (rchar of its process: request bodies and headers) is kept
in the JSON too."""

import os
import shutil

import torch
import tarnwick

from common import big_state, median, nudge, raw_bytes, stalls_during, timed_stall, touch_few
from scenarios.s3 import BUCKET, CREDENTIALS, with_loopback_server

STALL_SAVES = 5
WARM_UP_SAVES = 2
OVERLAPPED_MAX = 10
MEASURED_SAVES = 2
FULL_GAP = 1000  # full_every_steps: a save this many steps on is full


def warm_up(manager, state, generator):
    """A full save and a few deltas, none timed; returns the last step."""
    manager.save_tensors(0, state)
    for step in range(1, WARM_UP_SAVES + 1):
        touch_few(state, generator)
        manager.save_tensors(step, state)
    manager.flush()
    return WARM_UP_SAVES


def stalls_without_bucket(state, generator, root):
    manager = tarnwick.TarnwickManager(root, async_save=True)
    first = warm_up(manager, state, generator) + 1
    stalls = [timed_stall(manager, state, generator, step)
              for step in range(first, first + STALL_SAVES)]
    manager.flush()
    del manager
    shutil.rmtree(root)
    return stalls


def bucket_objects(client):
    objects = {}
    for page in client.get_paginator("list_objects_v2").paginate(Bucket=BUCKET):
        for item in page.get("Contents", []):
            objects[item["Key"]] = (item["Size"], item["ETag"], item["LastModified"])
    return objects


def read_bytes(pid):
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    raise RuntimeError("no rchar in /proc/PID/io")


def local_bytes(root, snapshot_id):
    directory = os.path.join(root, "snapshots", snapshot_id)
    packs = sum(os.path.getsize(os.path.join(directory, name)) for name in os.listdir(directory))
    return packs + os.path.getsize(os.path.join(root, "manifest.json"))


def run(state_path, scratch):
    return with_loopback_server(scratch, "mirror-server",
                                lambda endpoint, pid: measure(state_path, scratch, endpoint, pid))


def measure(state_path, scratch, endpoint, server_pid):
    import boto3
    from botocore.config import Config

    state = big_state(state_path)
    generator = torch.Generator().manual_seed(7)
    alone = stalls_without_bucket(state, generator, os.path.join(scratch, "mirror-local"))

    root = os.path.join(scratch, "mirror-store")
    manager = tarnwick.TarnwickManager(root, async_save=True, full_every_steps=FULL_GAP,
                                       s3_bucket=BUCKET, s3_endpoint=endpoint,
                                       s3_access_key=CREDENTIALS, s3_secret_key=CREDENTIALS,
                                       sync_every_n_saves=1)
    client = boto3.client("s3", endpoint_url=endpoint, region_name="us-east-1",
                          aws_access_key_id=CREDENTIALS, aws_secret_access_key=CREDENTIALS,
                          config=Config(s3={"addressing_style": "path"}))

    warm_up(manager, state, generator)
    step = FULL_GAP
    manager.save_tensors(step, state)
    manager.flush()
    sync_seconds, overlapped, outside, step = stalls_during(manager.sync_now, manager, state, generator,
                                                           step, most=OVERLAPPED_MAX)
    manager.flush()
    manager.sync_now()

    uploaded = local = server_read = 0
    changed_objects = []
    for _ in range(MEASURED_SAVES):
        step += 1
        nudge(state.values(), generator)
        before, read_before = bucket_objects(client), read_bytes(server_pid)
        snapshot_id = manager.save_tensors(step, state)
        manager.flush()
        manager.sync_now()
        after, read_after = bucket_objects(client), read_bytes(server_pid)
        changed = {key: value[0] for key, value in after.items() if before.get(key) != value}
        changed_objects.append(sorted(changed))
        uploaded += sum(changed.values())
        local += local_bytes(root, snapshot_id)
        server_read += read_after - read_before
    kinds = [s["is_delta"] for s in manager.list_snapshots()]
    del manager
    shutil.rmtree(root)
    return {
        "raw_bytes": raw_bytes(state),
        "stall_alone_s": alone,
        "stall_alone_median_s": median(alone),
        "stall_during_sync_s": overlapped,
        "stall_during_sync_median_s": median(overlapped) if overlapped else None,
        "overlapped_saves": len(overlapped),
        "saves_not_overlapping": outside,
        "sync_now_s": [sync_seconds],
        "measured_saves": MEASURED_SAVES,
        "uploaded_bytes": uploaded,
        "local_bytes": local,
        "server_read_bytes": server_read,
        "changed_objects": changed_objects,
        "snapshot_is_delta": kinds,
    }
