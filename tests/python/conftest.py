import os
import sys

import pytest

import tarnwick

# tarnwick_tools from the source tree, after whatever PYTHONPATH gives.
PYTHON_SOURCES = os.path.join(os.path.dirname(__file__), "..", "..", "python")
sys.path.append(os.path.abspath(PYTHON_SOURCES))


@pytest.fixture
def store(tmp_path):
    """A fresh store directory path."""
    return str(tmp_path / "store")


@pytest.fixture
def manager(store):
    """A synchronous manager on a fresh store."""
    return tarnwick.TarnwickManager(store, async_save=False)


@pytest.fixture
def s3(tmp_path):
    """The loopback S3 server, started for the test and stopped after it."""
    from loopback_s3 import LoopbackS3
    server = LoopbackS3(tmp_path / "bucket-data")
    yield server
    server.stop()


@pytest.fixture(autouse=True)
def _no_fsync(monkeypatch):
    # Durability is tested in C++; here it only slows the suite down.
    monkeypatch.setenv("TARNWICK_FSYNC", "0")


@pytest.fixture
def host_rig():
    """A factory: host_rig(count) makes count hosts on this machine
    (host_rig.HostRig), all removed at the end of the test, also when it
    fails. Skips the test where namespaces cannot be made."""
    from host_rig import HostRig
    rigs = []

    def make(count):
        rigs.append(HostRig.create(count))
        return rigs[-1]

    yield make
    for rig in rigs:
        rig.close()
