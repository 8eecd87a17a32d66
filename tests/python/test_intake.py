import subprocess
import sys

import pytest
import torch

import tarnwick

NOT_CONTIGUOUS = ("tensor 't' is not contiguous; call .contiguous() first — Tarnwick reads the "
                  "bytes that follow data_ptr()")


@pytest.mark.parametrize("value,error,message", [
    (object(), TypeError, "Value for 't' is not a supported type (must be tuple or torch.Tensor)"),
    ([1, 2], TypeError, "Value for 't' is not a supported type (must be tuple or torch.Tensor)"),
    (torch.empty(2, device="meta"), ValueError,
     "tensor 't' is on device 'meta'; move it to CPU first (t.detach().cpu()) — Tarnwick reads "
     "host memory directly"),
    (torch.ones(3, 4).t(), ValueError, NOT_CONTIGUOUS),
    (torch.quantize_per_tensor(torch.ones(4), 0.1, 0, torch.qint8), ValueError,
     "unsupported dtype torch.qint8"),
    (((2,), "uint8", [1, 256]), OverflowError, "out of range integral type conversion attempted"),
    (((2,), "uint8", [1, -1]), OverflowError, "out of range integral type conversion attempted"),
    (("ab", "uint8", b"ab"), TypeError, None),
    (((2,), "uint8", "ab"), TypeError, None),
    (((2,), "uint8", 5), TypeError, None),
    (((2,), "uint8"), IndexError, None),
    (((-2,), "uint8", b"ab"), OverflowError, None),
    (((2, 3), "float32", bytes(10)), ValueError,
     "tensor 't' has 10 bytes of data, but shape [2, 3] of float32 needs 24"),
    (((3,), "int16", [1, 2, 3]), ValueError,
     "tensor 't' has 3 bytes of data, but shape [3] of int16 needs 6"),
    (((), "int64", bytes(4)), ValueError,
     "tensor 't' has 4 bytes of data, but shape [] of int64 needs 8"),
    (((0, 5), "bfloat16", b"ab"), ValueError,
     "tensor 't' has 2 bytes of data, but shape [0, 5] of bfloat16 needs 0"),
    (((2**32, 2**32), "complex128", b""), ValueError,
     "tensor 't' has 0 bytes of data, but shape [4294967296, 4294967296] of complex128 needs "
     "295147905179352825856"),
])
def test_refused_values(manager, value, error, message):
    with pytest.raises(error) as raised:
        manager.save_tensors(0, {"t": value})
    if message is not None:
        assert str(raised.value) == message
    assert manager.list_snapshots() == []


def test_accepted_forms_round_trip(manager):
    data = bytes(range(24))
    tensors = {
        "bytes": ((2, 3), "float32", data),
        "bytearray": ((24,), "uint8", bytearray(data)),
        "list": ((3,), "uint8", [1, 2, 255]),
        "memoryview": ((24,), "weird dtype", memoryview(data)),
        "free length": ((5,), "Float32", b"ab"),  # not a known dtype text
        "bf16": torch.arange(12, dtype=torch.bfloat16).reshape(3, 4),
        "empty": torch.empty(0, 5),
        "scalar": torch.tensor(3.5),
        "parameter": torch.nn.Parameter(torch.ones(3)),  # a subclass of torch.Tensor
    }
    snap = manager.save_tensors(0, tensors)
    loaded = manager.load(snap)
    assert loaded["bytes"] == data and loaded["bytearray"] == data
    assert loaded["list"] == bytes([1, 2, 255])
    assert loaded["memoryview"] == data
    assert loaded["free length"] == b"ab"
    assert loaded["bf16"] == tensors["bf16"].view(torch.int16).numpy().tobytes()
    assert len(loaded["bf16"]) == 24
    assert loaded["empty"] == b""
    assert loaded["scalar"] == torch.tensor(3.5).numpy().tobytes()
    assert loaded["parameter"] == torch.ones(3).numpy().tobytes()
    assert all(isinstance(v, bytearray) for v in loaded.values())


def test_bytearray_is_copied_at_collection(manager):
    buffer = bytearray(b"\x01" * 16)
    snap = manager.save_tensors(0, {"b": ((16,), "uint8", buffer)})
    buffer[0] = 9
    assert manager.load(snap)["b"] == b"\x01" * 16


# Everything a tensor answers, with an address that is no memory of its own.
FAKE_TENSOR_CHILD = """
import sys
import tarnwick
if sys.argv[2] == "torch":
    import torch

class Fake:
    shape = (4,)
    dtype = "torch.float32"
    class device:
        type = "cpu"
    def is_contiguous(self):
        return True
    def numel(self):
        return 4
    def data_ptr(self):
        return 16
    if sys.argv[3] == "claims_tensor_class":
        @property
        def __class__(self):
            return torch.Tensor

manager = tarnwick.TarnwickManager(sys.argv[1], async_save=False)
try:
    manager.save_tensors(0, {"t": Fake()})
except TypeError as error:
    print(error)
print("torch imported:", "torch" in sys.modules)
"""


@pytest.mark.parametrize("torch_imported,fake", [
    ("torch", "plain"),
    ("torch", "claims_tensor_class"),
    ("no_torch", "plain"),
])
def test_objects_that_only_look_like_tensors_are_refused(store, torch_imported, fake):
    # In a child process: reading the fake address would crash it, not pytest.
    child = subprocess.run([sys.executable, "-c", FAKE_TENSOR_CHILD, store, torch_imported, fake],
                           capture_output=True, text=True)
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines() == [
        "Value for 't' is not a supported type (must be tuple or torch.Tensor)",
        f"torch imported: {torch_imported == 'torch'}",
    ]
