"""The constructor's bucket settings: what is checked, in which order, and
that the keys never show. Mirroring itself is tested in C++ against a
loopback S3-compatible server."""

import http.server
import os
import threading

import pytest

import tarnwick

SECRET = "Zq9-secret-never-shown-7Hw"
KEYS = {"s3_access_key": "AKID", "s3_secret_key": SECRET}


class _Recorder(http.server.BaseHTTPRequestHandler):
    """Keeps what is PUT and gives it back; answers 500 to anything else."""

    protocol_version = "HTTP/1.1"

    def _answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _any(self):
        length = int(self.headers.get("Content-Length", 0))
        body = self.rfile.read(length) if length else b""
        self.server.requests.append((self.command, self.path, dict(self.headers)))
        if self.command == "PUT":
            self.server.objects[self.path] = body
            self._answer(200, headers=[("ETag", '"e"')])
        elif self.command == "GET" and self.path in self.server.objects:
            self._answer(200, self.server.objects[self.path])
        else:
            self._answer(500, b"<Error><Code>InternalError</Code></Error>")

    do_GET = do_PUT = do_POST = do_HEAD = do_DELETE = _any

    def log_message(self, *args):
        pass


@pytest.fixture
def recorder():
    """An HTTP server on 127.0.0.1 that remembers every request."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Recorder)
    server.requests = []
    server.objects = {}
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server
    server.shutdown()
    server.server_close()


ACCEPTED = [
    {"s3_bucket": "bkt", **KEYS},
    {"s3_bucket": "", **KEYS},  # an empty bucket name is not checked
    {"s3_bucket": "bkt", "s3_region": "eu-west-1", "s3_prefix": "/runs/a/", **KEYS},
    {"s3_bucket": "bkt", "s3_endpoint": "http://127.0.0.1:1", "s3_path_style": False, **KEYS},
    {"s3_bucket": "bkt", "s3_endpoint": "HTTPS://host:9000", **KEYS},
]


@pytest.mark.parametrize("kwargs", ACCEPTED, ids=[str(k) for k in ACCEPTED])
def test_bucket_settings_accepted(store, kwargs):
    tarnwick.TarnwickManager(store, async_save=False, **kwargs)


REFUSED = [
    # Every argument is converted before the bucket's keys are checked.
    ({"s3_bucket": "b", "sync_every_n_saves": "x"}, TypeError, "sync_every_n_saves"),
    ({"s3_bucket": "b", "s3_path_style": 1}, TypeError, "s3_path_style"),
    ({"s3_bucket": "b", "save_dtype": 3}, TypeError, "not int"),
    # Converted even without a bucket.
    ({"s3_endpoint": 5}, TypeError, "s3_endpoint"),
    ({"s3_secret_key": b"bytes"}, TypeError, "s3_secret_key"),
    ({"sync_every_n_saves": -1}, OverflowError, None),
    ({"s3_bucket": 7, **KEYS}, TypeError, "s3_bucket"),
    ({"s3_bucket": "b", "s3_access_key": None, "s3_secret_key": SECRET}, ValueError,
     "s3_access_key required when s3_bucket is set"),
    ({"s3_bucket": "b", "s3_access_key": "", "s3_secret_key": None}, ValueError,
     "s3_secret_key required when s3_bucket is set"),
    # Other schemes would be tried, and time out, request after request.
    ({"s3_bucket": "b", "s3_endpoint": "not a url", **KEYS}, ValueError,
     "s3_endpoint must be an http:// or https:// URL, got 'not a url'"),
    ({"s3_bucket": "b", "s3_endpoint": "ftp://host/", **KEYS}, ValueError,
     "s3_endpoint must be an http:// or https:// URL, got 'ftp://host/'"),
]


@pytest.mark.parametrize("kwargs,error,text", REFUSED, ids=[str(c[0]) for c in REFUSED])
def test_bucket_settings_refused(store, kwargs, error, text):
    with pytest.raises(error) as raised:
        tarnwick.TarnwickManager(store, async_save=False, **kwargs)
    if text is not None and error is ValueError:
        assert str(raised.value) == text
    elif text is not None:
        assert text in str(raised.value)
    assert SECRET not in str(raised.value)
    assert not os.path.exists(store)


def test_a_bucket_does_not_get_in_the_way_of_the_local_store(store, recorder):
    """The remote is built, not contacted: saves and loads work against the
    local store, and nothing reaches the endpoint before a mirroring is due
    (with sync_every_n_saves=1 the syncer would start one after the save,
    racing the assertion)."""
    endpoint = f"http://127.0.0.1:{recorder.server_address[1]}"
    manager = tarnwick.TarnwickManager(store, async_save=False, s3_bucket="bkt", s3_endpoint=endpoint,
                                       sync_every_n_saves=1000, **KEYS)
    snap = manager.save_tensors(1, {"w": ((2,), "float32", bytes(8))})
    assert manager.load(snap) == {"w": bytearray(8)}
    assert recorder.requests == []


def test_the_secret_key_never_shows(store, tmp_path):
    manager = tarnwick.TarnwickManager(store, async_save=False, s3_bucket="bkt", **KEYS)
    assert SECRET not in repr(manager)
    assert SECRET not in str(manager)
    assert SECRET not in str(manager.__dict__ if hasattr(manager, "__dict__") else "")

    blocked = tmp_path / "file"
    blocked.write_text("x")
    with pytest.raises(RuntimeError) as raised:
        tarnwick.TarnwickManager(str(blocked), s3_bucket="bkt", **KEYS)
    assert SECRET not in str(raised.value)
    assert SECRET not in repr(raised.value)


def test_the_constructor_builds_the_remote_from_the_bucket_settings(store, recorder):
    """A custom endpoint is addressed path-style even with s3_path_style
    False, under the normalized prefix, signed with the access key."""
    endpoint = f"http://127.0.0.1:{recorder.server_address[1]}/"
    manager = tarnwick.TarnwickManager(store, async_save=False, s3_bucket="bkt", s3_prefix="/runs/a/",
                                       s3_region="eu-west-1", s3_endpoint=endpoint,
                                       s3_path_style=False, **KEYS)
    manager._remote_put("snapshots/x y.pack", b"payload")
    assert bytes(manager._remote_get("snapshots/x y.pack")) == b"payload"
    (method, path, headers), _ = recorder.requests
    assert (method, path) == ("PUT", "/bkt/runs/a/snapshots/x%20y.pack")
    assert headers["Host"] == f"127.0.0.1:{recorder.server_address[1]}"
    assert headers["Authorization"].startswith("AWS4-HMAC-SHA256 Credential=AKID/")
    assert "/eu-west-1/s3/aws4_request, SignedHeaders=content-length;host;" in headers["Authorization"]
    assert all(SECRET not in value for value in headers.values())

    with pytest.raises(RuntimeError) as raised:
        manager._remote_get("missing")
    assert str(raised.value).startswith("Storage backend error: S3 HTTP 500: ")
    assert SECRET not in str(raised.value)

    without = tarnwick.TarnwickManager(store + "-2", async_save=False)
    with pytest.raises(ValueError, match="no s3_bucket was given"):
        without._remote_get("k")
