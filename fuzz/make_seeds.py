"""Writes the seed corpora of the fuzz targets under fuzz/corpus/ from real
stores: two small stores written with the module (one compressed, one not;
full, delta, skipped and alias records; bf16, fp16 and fp8 casts; a
multi-rank snapshot), their manifest.json and packs, one payload input per
record, and the answers of the loopback S3 server to a listing, a failed
read and a multipart upload.

    PYTHONPATH=build /usr/bin/python3 fuzz/make_seeds.py

The payload inputs follow the header that fuzz/payload_fuzz.cpp reads."""

import ctypes
import ctypes.util
import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import urllib.error
import urllib.request

import torch
import tarnwick

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
CORPUS = os.path.join(ROOT, "fuzz", "corpus")
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))

# The dtype table of payload_fuzz.cpp.
DTYPES = ["float32", "bfloat16", "float16", "float64", "float8_e4m3fn", "float8_e5m2",
          "int8", "uint8", "int32", "int64", "bool", "complex64", "int16",
          "float8_e4m3fnuz", "", "x"]
STORAGE = {"Full": 0, "DeltaXor": 1, "Skipped": 2}


def write(target, name, data):
    directory = os.path.join(CORPUS, target)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as out:
        out.write(data)


def digest(data):
    return hashlib.sha1(data).hexdigest()[:16]


def write_store(root, compression_level, save_dtype):
    manager = tarnwick.TarnwickManager(
        storage_root=root, compression_level=compression_level, save_dtype=save_dtype,
        full_every_steps=100, max_full_snapshots=2, max_deltas_per_full=3, async_save=False)
    torch.manual_seed(7)
    weights = torch.randn(64, 48)
    tensors = {
        "layer.weight": weights,
        "layer.copy": weights.clone(),          # an alias of layer.weight
        "layer.bias": torch.zeros(48),
        "embed.half": torch.randn(40, 8).to(torch.float16),
        "embed.double": torch.randn(16, 4, dtype=torch.float64),
        "steps": torch.arange(100, dtype=torch.int64),
        "mask": torch.ones(33, dtype=torch.bool),
        "scalar": torch.tensor(3.5),
        "empty": torch.empty(0, 5),
    }
    manager.save_tensors(0, tensors, metadata={"epoch": "0"})
    for step in (1, 2):
        weights += torch.randn(64, 48) * 1e-3  # a small change: a delta
        tensors["layer.weight"] = weights
        tensors["layer.copy"] = weights.clone()
        manager.save_tensors(step, tensors)  # bias, steps, mask: skipped
    manager.flush()
    del manager


def write_multi_rank_store(root):
    managers = [tarnwick.TarnwickManager(storage_root=root, world_size=2, rank=r,
                                         async_save=False) for r in (0, 1)]
    snap = managers[0].create_snapshot(5)
    for r, manager in enumerate(managers):
        manager.save_rank(snap, {"shard": torch.full((8, 8), float(r))})
    managers[0].finalize_snapshot(snap)
    del managers


def packs_of(root):
    for snapshot in sorted(os.listdir(os.path.join(root, "snapshots"))):
        directory = os.path.join(root, "snapshots", snapshot)
        for name in sorted(os.listdir(directory)):
            with open(os.path.join(directory, name), "rb") as f:
                yield snapshot, name, f.read()


def payload_input(record, payload, base, compression_zstd):
    dtype = DTYPES.index(record["dtype"]) if record["dtype"] in DTYPES else len(DTYPES) - 1
    original = record.get("original_dtype")
    original = DTYPES.index(original) if original in DTYPES else 0xFF
    scale = record.get("quant_scale")
    flags = STORAGE[record["storage"]]
    flags |= 4 if record.get("shuffled") else 0
    flags |= 8 if compression_zstd else 0
    flags |= 16 if scale is not None else 0
    base_raw = base[0]["raw_size"] if base else record["raw_size"]
    base_payload = base[1] if base else b""
    header = struct.pack("<BBBBfIII", flags, dtype, original, 0, scale or 0.0,
                         record["raw_size"], base_raw, len(payload))
    return header + payload + base_payload


def seed_store(root, label):
    with open(os.path.join(root, "manifest.json"), "rb") as f:
        manifest_bytes = f.read()
    write("manifest", f"{label}_manifest.json", manifest_bytes)
    manifest = json.loads(manifest_bytes.rstrip(b"\0"))
    snapshots = {s["id"]: s for s in manifest["snapshots"]}
    packs = {}
    for snapshot, name, data in packs_of(root):
        packs[(snapshot, name)] = data
        write("pack", f"{label}_{snapshot[:8]}_{name}", data)

    def record_payload(snapshot_id, rank, record):
        data = packs[(snapshot_id, f"rank_{rank}.pack")]
        return data[record["offset"]:record["offset"] + record["compressed_size"]]

    for snap in manifest["snapshots"]:
        zstd = snap["compression"] != "None" and snap["compression"] != {"None": None}
        for rank, entry in snap["ranks"].items():
            by_name_base = {}
            base_id = snap.get("base_snapshot_id")
            if base_id in snapshots:
                base_rank = snapshots[base_id]["ranks"].get(rank)
                if base_rank:
                    by_name_base = {t["name"]: t for t in base_rank["tensors"]}
            for record in entry["tensors"]:
                if record["storage"] == "Alias":
                    continue
                payload = record_payload(snap["id"], rank, record) \
                    if record["storage"] != "Skipped" else b""
                base = None
                if record["storage"] != "Full" and record["name"] in by_name_base:
                    base_record = by_name_base[record["name"]]
                    if base_record["storage"] == "Full":
                        base = (base_record, record_payload(base_id, rank, base_record))
                data = payload_input(record, payload, base, zstd)
                write("payload", f"{label}_{record['storage']}_{digest(data)}", data)


# Answers the loopback server does not give: a throttling error, and keys
# with numeric character references.
HAND_WRITTEN_S3 = {
    "error_slow_down.xml":
        b'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>SlowDown</Code>'
        b'<Message>Please reduce your request rate.</Message><RequestId>4442587FB7D0A2F9'
        b'</RequestId></Error>',
    "list_references.xml":
        b'<ListBucketResult><IsTruncated>true</IsTruncated><Contents><Key>a&#60;&#x3C;'
        b'&#x1F600;&amp;amp;&bogus;&#xD800;&#0;</Key></Contents><Key attr="1">x</Key><Key/>'
        b'<NextContinuationToken>1&#x2F;2</NextContinuationToken></ListBucketResult>',
}


def zstd_frame(data, with_size=True):
    """One zstd frame of data; without its size as a stream writer makes it."""
    if not with_size:
        return subprocess.run(["zstd", "-q", "-c"], input=data, stdout=subprocess.PIPE,
                              check=True).stdout
    lib = ctypes.CDLL(ctypes.util.find_library("zstd"))
    lib.ZSTD_compressBound.restype = ctypes.c_size_t
    lib.ZSTD_compress.restype = ctypes.c_size_t
    capacity = lib.ZSTD_compressBound(ctypes.c_size_t(len(data)))
    out = ctypes.create_string_buffer(capacity)
    n = lib.ZSTD_compress(out, ctypes.c_size_t(capacity), data, ctypes.c_size_t(len(data)), 3)
    return out.raw[:n]


def seed_frames():
    """Payloads of several frames, as a save makes of tensors above 4 MiB,
    but small: the decoder treats every frame alike."""
    chunks = [bytes((i * 7 + k) % 251 for i in range(size)) for k, size in
              enumerate((5000, 7000, 3000))]
    raw = b"".join(chunks)
    sized = b"".join(zstd_frame(c) for c in chunks)
    delta = bytes(len(raw) // 2) + bytes([1, 0, 0, 0]) * (len(raw) // 8)
    unsized = zstd_frame(chunks[0], False) + zstd_frame(chunks[1])

    def header(flags, raw_size, base_size, payload):
        return struct.pack("<BBBBfIII", flags, 0, 0xFF, 0, 0.0, raw_size, base_size, len(payload))

    seeds = {
        "frames_full": header(8, len(raw), 0, sized) + sized,
        "frames_delta": header(1 | 4 | 8, len(raw), len(raw), zstd_frame(delta)) +
                        zstd_frame(delta) + sized,
        "frames_unsized": header(8, 12000, 0, unsized) + unsized,
    }
    for name, data in seeds.items():
        write("payload", name, data)


def seed_s3():
    """Answers of the loopback S3 server, taken raw."""
    for name, data in HAND_WRITTEN_S3.items():
        write("s3_xml", name, data)
    import loopback_s3
    if not loopback_s3.available():
        print("loopback S3 server not installed (.deps/npm): S3 seeds skipped")
        return
    directory = tempfile.mkdtemp()
    server = loopback_s3.LoopbackS3(directory)
    base = f"{server.endpoint}/{loopback_s3.BUCKET}"

    def answer(method, url, body=None):
        request = urllib.request.Request(url, data=body, method=method)
        try:
            with urllib.request.urlopen(request) as response:
                return response.read()
        except urllib.error.HTTPError as error:
            return error.read()

    try:
        for key in ("run/manifest.json", "run/snapshots/a&b/rank_0.pack", "run/<odd> key"):
            answer("PUT", f"{base}/{urllib.parse.quote(key)}", b"x")
        write("s3_xml", "list_all.xml", answer("GET", f"{base}?list-type=2&prefix=run/"))
        write("s3_xml", "list_page.xml",
              answer("GET", f"{base}?list-type=2&prefix=run/&max-keys=1"))
        write("s3_xml", "error_no_key.xml", answer("GET", f"{base}/run/missing"))
        write("s3_xml", "error_no_bucket.xml", answer("GET", f"{server.endpoint}/nobucket?list-type=2"))
        started = answer("POST", f"{base}/run/big?uploads")
        write("s3_xml", "multipart_start.xml", started)
        upload_id = started.split(b"<UploadId>")[1].split(b"</UploadId>")[0].decode()
        quoted = urllib.parse.quote(upload_id)
        request = urllib.request.Request(f"{base}/run/big?partNumber=1&uploadId={quoted}",
                                         data=b"y" * 10, method="PUT")
        with urllib.request.urlopen(request) as response:
            etag = response.headers["ETag"]
        done = answer("POST", f"{base}/run/big?uploadId={quoted}",
                      f"<CompleteMultipartUpload><Part><PartNumber>1</PartNumber>"
                      f"<ETag>{etag}</ETag></Part></CompleteMultipartUpload>".encode())
        write("s3_xml", "multipart_complete.xml", done)
        write("s3_xml", "multipart_no_upload.xml",
              answer("POST", f"{base}/run/big?uploadId=nope",
                     b"<CompleteMultipartUpload></CompleteMultipartUpload>"))
    finally:
        server.stop()
        shutil.rmtree(directory, ignore_errors=True)


def main():
    for target in ("manifest", "pack", "payload"):
        shutil.rmtree(os.path.join(CORPUS, target), ignore_errors=True)
    with tempfile.TemporaryDirectory() as scratch:
        stores = {
            "zstd": (3, {"layer.*": "bf16", "embed.double": "fp16", "embed.half": "fp8"}),
            "plain": (0, {"embed.*": "fp8_e5m2"}),
        }
        for label, (level, save_dtype) in stores.items():
            root = os.path.join(scratch, label)
            write_store(root, level, save_dtype)
            seed_store(root, label)
        root = os.path.join(scratch, "ranks")
        write_multi_rank_store(root)
        seed_store(root, "ranks")
    seed_frames()
    seed_s3()


if __name__ == "__main__":
    main()
