"""What a user trusting the bucket as the last copy relies on: errors that
name what is wrong, a restore that hides nothing, and a bucket that cannot
hold the process hostage."""

import json
import os
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest
import torch

import tarnwick
from loopback_s3 import available

needs_s3 = pytest.mark.skipif(not available() and not os.environ.get("CI"),
                              reason="the npm S3 server is not installed (scripts/install-deps)")


def model_state(step):
    g = torch.Generator().manual_seed(step)
    return {"model/w": torch.randn(32, 32, generator=g), "step": torch.tensor([step])}


class Silent:
    """Accepts connections and never answers."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.held = []
        self.endpoint = f"http://127.0.0.1:{self.sock.getsockname()[1]}"
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                self.held.append(self.sock.accept()[0])
            except OSError:
                return

    def settings(self):
        return dict(s3_bucket="bkt", s3_endpoint=self.endpoint, s3_access_key="a", s3_secret_key="s")

    def close(self):
        self.sock.close()
        for conn in self.held:
            conn.close()


@pytest.fixture
def silent():
    server = Silent()
    yield server
    server.close()


@needs_s3
def test_a_missing_bucket_is_named_not_taken_for_an_empty_one(tmp_path, s3):
    settings = dict(s3.settings(), s3_bucket="no-such-bucket")
    manager = tarnwick.TarnwickManager(str(tmp_path / "store"), async_save=False, **settings)
    with pytest.raises(RuntimeError, match="S3 bucket 'no-such-bucket' does not exist"):
        manager.restore_from_remote()
    manager.save_tensors(1, model_state(1))
    with pytest.raises(RuntimeError, match="^Storage backend error: Remote sync failed: .*S3 bucket "
                                           "'no-such-bucket' does not exist"):
        manager.sync_now()


@needs_s3
def test_a_restore_never_hides_newer_local_snapshots(tmp_path, s3):
    manager = tarnwick.TarnwickManager(str(tmp_path / "store"), async_save=False, **s3.settings())
    for step in range(1, 4):
        manager.save_tensors(step, model_state(step))
    manager.sync_now()
    for step in range(4, 7):
        manager.save_tensors(step, model_state(step))
    with pytest.raises(RuntimeError, match="this store holds 3 snapshot\\(s\\) the bucket's manifest does not "
                                           "name \\(the newest at step 6\\); restoring would hide them"):
        manager.restore_from_remote()
    assert manager.load_latest()[1]["step"] == model_state(6)["step"].numpy().tobytes()
    del manager
    reopened = tarnwick.TarnwickManager(str(tmp_path / "store"), async_save=False, **s3.settings())
    assert len(reopened.list_snapshots()) == 6


@needs_s3
def test_a_new_store_on_a_mirrored_prefix_leaves_the_bucket_alone(tmp_path, s3):
    first = tarnwick.TarnwickManager(str(tmp_path / "a"), async_save=False, **s3.settings())
    for step in range(1, 4):
        first.save_tensors(step, model_state(step))
    first.sync_now()
    del first
    forgot = tarnwick.TarnwickManager(str(tmp_path / "b"), async_save=False, **s3.settings())
    forgot.save_tensors(10, model_state(10))
    for _ in range(2):
        with pytest.raises(RuntimeError, match="mirrors another store \\(store_id [0-9a-f-]+\\); this store is "):
            forgot.sync_now()
    fresh = tarnwick.TarnwickManager(str(tmp_path / "c"), **s3.settings())
    assert fresh.restore_from_remote() is True
    assert [row["step"] for row in fresh.list_snapshots()] == [1, 2, 3]


def test_endpoints_other_than_http_are_refused(tmp_path):
    with pytest.raises(ValueError, match="s3_endpoint must be an http:// or https:// URL, got 'ftp://h/'"):
        tarnwick.TarnwickManager(str(tmp_path), s3_bucket="b", s3_endpoint="ftp://h/", s3_access_key="a",
                                 s3_secret_key="s")
    for bad in (0, -1.0, float("nan")):
        with pytest.raises(ValueError, match="sync_timeout must be a positive number of seconds"):
            tarnwick.TarnwickManager(str(tmp_path), sync_timeout=bad)


def test_sync_now_ends_within_its_timeout(tmp_path, silent):
    manager = tarnwick.TarnwickManager(str(tmp_path), async_save=False, sync_every_n_saves=0, sync_timeout=1.5,
                                       **silent.settings())
    manager.save_tensors(1, model_state(1))
    started = time.monotonic()
    with pytest.raises(RuntimeError, match="^Storage backend error: Remote sync failed: .*within 1.5 s "
                                           "\\(sync_timeout\\)"):
        manager.sync_now()
    assert time.monotonic() - started < 10


def test_a_manager_going_away_does_not_wait_on_the_bucket(tmp_path, silent):
    manager = tarnwick.TarnwickManager(str(tmp_path), async_save=False, sync_every_n_saves=1,
                                       **silent.settings())
    manager.save_tensors(1, model_state(1))  # a periodic sync starts and gets no answer
    time.sleep(0.5)
    started = time.monotonic()
    del manager
    assert time.monotonic() - started < 10


def test_the_process_exits_with_a_sync_in_flight(tmp_path, silent):
    script = textwrap.dedent(f"""
        import threading, torch, tarnwick
        manager = tarnwick.TarnwickManager({str(tmp_path)!r}, sync_every_n_saves=1, s3_bucket="bkt",
                                           s3_endpoint={silent.endpoint!r}, s3_access_key="a", s3_secret_key="s")
        manager.save_tensors(1, {{"w": torch.zeros(16)}})
        manager.flush()
        threading.Thread(target=manager.sync_now, daemon=True).start()
        print("saved", flush=True)
    """)
    started = time.monotonic()
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ))
    assert done.returncode == 0, done.stderr
    assert "saved" in done.stdout
    assert time.monotonic() - started < 30


def bucket_manifest(s3, prefix="run"):
    """The bucket's manifest.json read with boto3, or None."""
    import boto3
    client = boto3.client("s3", endpoint_url=s3.endpoint, aws_access_key_id="S3RVER",
                          aws_secret_access_key="S3RVER", region_name="us-east-1")
    try:
        body = client.get_object(Bucket="bkt", Key=f"{prefix}/manifest.json")["Body"].read()
    except client.exceptions.NoSuchKey:
        return None
    keys = {item["Key"][len(prefix) + 1:]
            for page in client.get_paginator("list_objects_v2").paginate(Bucket="bkt", Prefix=prefix + "/")
            for item in page.get("Contents", [])}
    return json.loads(body.rstrip(b"\0")), keys


ENDINGS = {"del": "del manager", "close": "manager.close()", "exit": "pass"}


@needs_s3
@pytest.mark.parametrize("ending", sorted(ENDINGS))
def test_the_syncs_queued_before_the_end_reach_the_bucket(tmp_path, s3, ending):
    """The last periodic sync of a run that ends is carried out, whether the
    manager is deleted, closed or left to the interpreter's exit."""
    script = textwrap.dedent(f"""
        import json, sys, torch, tarnwick
        manager = tarnwick.TarnwickManager(sys.argv[1], sync_every_n_saves=2, **json.loads(sys.argv[2]))
        ids = [manager.save_tensors(step, {{"w": torch.full((4096,), float(step))}}) for step in (1, 2)]
        print(" ".join(ids), flush=True)
        {ENDINGS[ending]}
    """)
    done = subprocess.run([sys.executable, "-c", script, str(tmp_path / "store"), json.dumps(s3.settings())],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    read = bucket_manifest(s3)
    assert read is not None, "the bucket stayed empty"
    manifest, keys = read
    assert [snapshot["id"] for snapshot in manifest["snapshots"]] == done.stdout.split()
    for snapshot in manifest["snapshots"]:
        for rank in snapshot["ranks"].values():
            assert rank["pack_file"] in keys


@pytest.mark.parametrize("ending", ["del", "close"])
def test_a_bucket_that_does_not_answer_holds_the_end_briefly_and_is_named(tmp_path, silent, ending, capfd):
    manager = tarnwick.TarnwickManager(str(tmp_path), async_save=False, sync_every_n_saves=2,
                                       **silent.settings())
    ids = [manager.save_tensors(step, model_state(step)) for step in (1, 2)]  # the sync gets no answer
    capfd.readouterr()
    started = time.monotonic()
    if ending == "del":
        del manager
    else:
        manager.close(timeout=1.0)
    assert time.monotonic() - started < 20
    said = capfd.readouterr().err
    assert (f"[Tarnwick sync] Shut down before the queued syncs reached the bucket: it may be missing any of "
            f"the 2 snapshot(s) of this store: step 1 ({ids[0]}), step 2 ({ids[1]}). They are in the local "
            f"store; a later sync_now of it sends them\n") in said, said
    if ending == "close":
        with pytest.raises(ValueError, match="^this TarnwickManager is closed$"):
            manager.save_tensors(3, model_state(3))
        manager.close()  # again: nothing to do


def test_close_takes_a_number_of_seconds(tmp_path):
    manager = tarnwick.TarnwickManager(str(tmp_path))
    for bad in (-1, float("nan")):
        with pytest.raises(ValueError, match="timeout must be a number of seconds from 0 to 1e9"):
            manager.close(timeout=bad)
    manager.save_tensors(1, model_state(1))
    manager.close(timeout=0)
    assert len(tarnwick.TarnwickManager(str(tmp_path), read_only=True).list_snapshots()) == 1
