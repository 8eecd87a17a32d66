"""Writing the safetensors layout: an 8-byte little-endian header length, a
JSON header naming each tensor's dtype, shape and byte range, then the raw
bytes of every tensor back to back."""

import json
import struct

# The header's own entry; no tensor may take its name.
METADATA = "__metadata__"

# Dtype texts of tensor records: their safetensors names and bytes per element.
DTYPES = {
    "bool": ("BOOL", 1), "uint8": ("U8", 1), "int8": ("I8", 1), "float8_e4m3fn": ("F8_E4M3", 1),
    "float8_e5m2": ("F8_E5M2", 1), "int16": ("I16", 2), "uint16": ("U16", 2), "float16": ("F16", 2),
    "bfloat16": ("BF16", 2), "int32": ("I32", 4), "uint32": ("U32", 4), "float32": ("F32", 4),
    "int64": ("I64", 8), "uint64": ("U64", 8), "float64": ("F64", 8), "complex64": ("C64", 8),
}


def header(entries, metadata=None):
    """The header bytes (length prefix included) for entries of (name, dtype
    text, shape, byte length), laid out in the order given."""
    body = {}
    if metadata:
        body[METADATA] = dict(metadata)
    offset = 0
    for name, dtype, shape, size in entries:
        body[name] = {"dtype": DTYPES[dtype][0], "shape": list(shape),
                      "data_offsets": [offset, offset + size]}
        offset += size
    text = json.dumps(body, separators=(",", ":"), ensure_ascii=False).encode()
    # Padding the header to 8 bytes keeps every tensor that follows aligned
    # to its element size, given the order below.
    text += b" " * (-len(text) % 8)
    return struct.pack("<Q", len(text)) + text


def layout_order(entries):
    """Widest elements first, then by name, so no tensor starts misaligned."""
    return sorted(entries, key=lambda e: (-DTYPES[e[1]][1], e[0]))
