#!/usr/bin/python3
"""Prints the S3 signing vectors of s3_signing_test.cpp, computed with
botocore's S3SigV4Auth at a fixed instant. Run once; the output is kept in
the test as data, so the test needs neither Python nor botocore.

Usage: /usr/bin/python3 tests/cpp/storage/s3_signing_vectors.py
"""

import datetime
import hashlib
from unittest import mock

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
from botocore.utils import percent_encode

ACCESS_KEY = "AKIDEXAMPLE"
SECRET_KEY = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"
INSTANT = datetime.datetime(2024, 1, 31, 23, 59, 59)

# name, method, key, query pairs, body (None: no body), region, endpoint
# (None: the regional AWS endpoint, virtual-hosted), bucket
CASES = [
    ("put with a body", "PUT", "runs/a/snapshots/0e5c2f1a/rank_0.pack", [], b"hello", "us-east-1",
     "http://127.0.0.1:9000", "bkt"),
    ("key with space, plus, tilde, percent", "GET", "a b/c+d~e%f", [], None, "us-east-1",
     "http://127.0.0.1:9000", "bkt"),
    ("unicode key", "GET", "donn\u00e9es/\u043a\u043b\u044e\u0447/\u65e5\u672c.bin", [], None,
     "eu-central-1", "http://127.0.0.1:9000", "bkt"),
    ("nested prefix, head", "HEAD", "runs/2024/01/manifest.json", [], None, "us-east-1",
     "http://127.0.0.1:9000", "bkt"),
    ("list with a continuation token", "GET", "",
     [("list-type", "2"), ("prefix", "runs/a b/"), ("continuation-token", "1gEf+/=x")], None,
     "us-east-1", "http://127.0.0.1:9000", "bkt"),
    ("ranged read (Range is not signed)", "GET", "runs/a/snapshots/0e5c2f1a/rank_0.pack", [], None,
     "us-east-1", "http://127.0.0.1:9000", "bkt"),
    ("multipart start", "POST", "big/object", [("uploads", "")], None, "us-east-1",
     "http://127.0.0.1:9000", "bkt"),
    ("multipart part", "PUT", "big/object", [("partNumber", "3"), ("uploadId", "abc/def==")],
     b"\x00\x01part bytes\xff", "us-east-1", "http://127.0.0.1:9000", "bkt"),
    ("multipart abort", "DELETE", "big/object", [("uploadId", "abc/def==")], None, "us-east-1",
     "http://127.0.0.1:9000", "bkt"),
    ("virtual-hosted on the regional endpoint", "GET", "x/y z", [], None, "eu-west-1", None,
     "my-bucket"),
    ("virtual-hosted listing", "GET", "", [("list-type", "2"), ("prefix", "")], None, "us-west-2",
     None, "my-bucket"),
]


def vector(method, key, query, body, region, endpoint, bucket):
    path = "/" + percent_encode(key, safe="/~")
    if endpoint is None:
        base = f"https://{bucket}.s3.{region}.amazonaws.com"
    else:
        base = endpoint + "/" + bucket
    headers = {}
    if body is not None:
        headers["Content-Length"] = str(len(body))
    request = AWSRequest(method=method, url=base + path, data=body or b"", headers=headers,
                         params=dict(query) if query else {})
    auth = S3SigV4Auth(Credentials(ACCESS_KEY, SECRET_KEY), "s3", region)
    with mock.patch("botocore.auth.datetime") as clock:
        clock.datetime.utcnow.return_value = INSTANT
        auth.add_auth(request)
    canonical_query = auth.canonical_query_string(request)
    url = base + path + ("?" + canonical_query if canonical_query else "")
    assert request.headers["X-Amz-Content-SHA256"] == hashlib.sha256(body or b"").hexdigest()
    return url, request.headers["Authorization"]


def cpp_string(text):
    out = '"'
    for byte in text.encode("utf-8"):
        ch = chr(byte)
        if ch in '"\\':
            out += "\\" + ch
        elif 32 <= byte < 127:
            out += ch
        else:
            out += f'\\x{byte:02x}""'
    return out + '"'


def main():
    for name, method, key, query, body, region, endpoint, bucket in CASES:
        url, authorization = vector(method, key, query, body, region, endpoint, bucket)
        pairs = ", ".join(f"{{{cpp_string(k)}, {cpp_string(v)}}}" for k, v in query)
        print(f"    {{{cpp_string(name)}, {cpp_string(method)}, {cpp_string(key)}, {{{pairs}}},")
        print(f"     {body_literal(body)}, {cpp_string(region)},")
        print(f"     {cpp_string(endpoint) if endpoint else 'std::nullopt'}, {cpp_string(bucket)},")
        print(f"     {cpp_string(url)},")
        print(f"     {cpp_string(authorization)}}},")


def body_literal(body):
    if body is None:
        return "std::nullopt"
    escaped = "".join(f'\\x{b:02x}""' if not 32 <= b < 127 or chr(b) in '"\\' else chr(b)
                      for b in body)
    return f'std::string("{escaped}", {len(body)})'


if __name__ == "__main__":
    main()
