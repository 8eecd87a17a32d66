"""h. One 256 MiB object uploaded to and downloaded from a loopback
S3-compatible server (the npm server the S3 tests use, started here on
127.0.0.1 and stopped at the end), by tarnwick's S3 backend and by boto3,
in the same process, with the same bytes, against the same server.

tarnwick's side is the remote a manager builds when a bucket is named,
reached through its test hooks (_remote_put, _remote_get): one signed PUT
(the payload hashed first, as every request is) and one GET into the
backend's buffer, which the hook lends to Python without a copy, as a
restore hands it to the local store. boto3's side is put_object /
get_object().read() (the object in a bytes object), the same two requests;
its transfer
manager (upload_fileobj / download_fileobj: 8 MiB parts on 10 threads) is
shown too. The clients alternate, median of 5 each; each download is
checked once against the bytes uploaded."""

import io
import json
import os
import select
import shutil
import subprocess

import numpy as np

from common import median, timed

SIZE = 256 << 20
ROUNDS = 5
BUCKET = "bkt"
CREDENTIALS = "S3RVER"  # the test server's fixed key pair
DOWNLOADS = ("tarnwick_get", "boto3_get", "boto3_download_fileobj")

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LAUNCHER = os.path.join(ROOT, "tests", "cpp", "storage", "s3rver_launch.js")
MODULES = os.path.join(ROOT, ".deps", "npm", "node_modules")


def start_server(directory):
    """The server process and its port, or (None, why)."""
    if not os.path.exists(os.path.join(MODULES, "@20minutes", "s3rver", "package.json")):
        return None, "the S3 test server is not installed: run scripts/install-deps"
    if shutil.which("node") is None:
        return None, "node is not installed"
    process = subprocess.Popen(["node", "--openssl-legacy-provider", LAUNCHER, MODULES, directory],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    ready, _, _ = select.select([process.stdout], [], [], 30)
    line = process.stdout.readline() if ready else ""
    if '"port"' not in line:
        stop_server(process)
        return None, f"the S3 test server did not start: {line!r}"
    return process, json.loads(line)["port"]


def stop_server(process):
    process.stdin.close()  # the launcher exits when its input closes
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def with_loopback_server(scratch, name, measure):
    """measure(endpoint, server_pid) while the loopback server runs over a
    fresh directory `name` of scratch, removed afterwards; a note instead
    when the server is not installed."""
    directory = os.path.join(scratch, name)
    os.makedirs(directory)
    process, port = start_server(directory)
    if process is None:
        return {"unavailable": port}
    try:
        return measure(f"http://127.0.0.1:{port}", process.pid)
    finally:
        stop_server(process)
        shutil.rmtree(directory, ignore_errors=True)


def run(scratch):
    return with_loopback_server(scratch, "s3-server", lambda endpoint, _: measure(endpoint, scratch))


def measure(endpoint, scratch):
    import boto3
    from botocore.config import Config
    import tarnwick

    data = np.random.default_rng(0).integers(0, 256, SIZE, dtype=np.uint8).tobytes()
    manager = tarnwick.TarnwickManager(os.path.join(scratch, "s3-store"), async_save=False,
                                       s3_bucket=BUCKET, s3_endpoint=endpoint,
                                       s3_access_key=CREDENTIALS, s3_secret_key=CREDENTIALS)
    client = boto3.client("s3", endpoint_url=endpoint, region_name="us-east-1",
                          aws_access_key_id=CREDENTIALS, aws_secret_access_key=CREDENTIALS,
                          config=Config(s3={"addressing_style": "path"}))

    def boto3_download_fileobj():
        buffer = io.BytesIO()
        client.download_fileobj(BUCKET, "boto3-transfer/object", buffer)
        return buffer.getvalue()

    steps = {
        "tarnwick_put": lambda: manager._remote_put("tarnwick/object", data),
        "boto3_put": lambda: client.put_object(Bucket=BUCKET, Key="boto3/object", Body=data),
        "boto3_upload_fileobj": lambda: client.upload_fileobj(io.BytesIO(data), BUCKET,
                                                              "boto3-transfer/object"),
        "tarnwick_get": lambda: manager._remote_get("tarnwick/object"),
        "boto3_get": lambda: client.get_object(Bucket=BUCKET, Key="boto3/object")["Body"].read(),
        "boto3_download_fileobj": boto3_download_fileobj,
    }
    seconds = {name: [] for name in steps}
    same = {}
    for round_ in range(ROUNDS):
        # Alternate who goes first, so neither always meets a server that
        # has just written or read the other's object.
        order = list(steps) if round_ % 2 == 0 else (
            ["boto3_put", "boto3_upload_fileobj", "tarnwick_put",
             "boto3_get", "boto3_download_fileobj", "tarnwick_get"])
        for name in order:
            elapsed, result = timed(steps[name])
            seconds[name].append(elapsed)
            if name in DOWNLOADS and name not in same:
                same[name] = memoryview(result) == data
            del result
    return {
        "bytes": SIZE,
        "seconds": seconds,
        "median_s": {name: median(values) for name, values in seconds.items()},
        "downloads_match": same,
    }
