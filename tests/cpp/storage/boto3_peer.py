#!/usr/bin/python3
"""The other client of s3_storage_test.cpp: checks with boto3 that the
objects the S3 backend wrote are listed and read back whole, then writes
objects of its own for the backend to read.

Usage: boto3_peer.py ENDPOINT BUCKET PREFIX KEY=SIZE...

The content of an object of key k and size n, on both sides: byte i is
(i + len(k in UTF-8)) % 251.
"""

import io
import sys

import boto3
from boto3.s3.transfer import TransferConfig
from botocore.config import Config


def content(key, size):
    seed = len(key.encode()) % 251
    return bytes((i + seed) % 251 for i in range(size))


def main():
    endpoint, bucket, prefix = sys.argv[1:4]
    expected = {}
    for pair in sys.argv[4:]:
        key, _, size = pair.rpartition("=")
        expected[prefix + key] = int(size)
    s3 = boto3.client("s3", endpoint_url=endpoint, region_name="us-east-1",
                      aws_access_key_id="S3RVER", aws_secret_access_key="S3RVER",
                      config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}))

    listed = {}
    for page in s3.get_paginator("list_objects_v2").paginate(Bucket=bucket, Prefix=prefix):
        for item in page.get("Contents", []):
            listed[item["Key"]] = item["Size"]
    if listed != expected:
        sys.exit(f"listed {listed}, expected {expected}")
    for key, size in expected.items():
        body = s3.get_object(Bucket=bucket, Key=key)["Body"].read()
        if body != content(key[len(prefix):], size):
            sys.exit(f"{key}: {len(body)} bytes that are not what was written")

    for name, size in (("1", 1000), ("2", 2000), ("\u00e9 t", 77)):
        key = "theirs/" + name
        s3.put_object(Bucket=bucket, Key=prefix + key, Body=content(key, size))
    key = "theirs/9437184 in parts"
    s3.upload_fileobj(io.BytesIO(content(key, 9437184)), bucket, prefix + key,
                      Config=TransferConfig(multipart_threshold=5 << 20, multipart_chunksize=5 << 20))


if __name__ == "__main__":
    main()
