"""The byte transforms a store's payloads went through, undone in numpy:
zstd frames, XXH3-128 fingerprints, byte shuffle, XOR delta and the casts
back from a stored dtype to the dtype the caller saved.

The casts reproduce the extension's rounding bit for bit (float16 narrowing
rounds ties away from zero, fp8 decodes through a scaled table), so what this
module decodes equals what `TarnwickManager.load` returns.
"""

import zstandard
import xxhash
import numpy as np


class CodecError(ValueError):
    """Stored bytes that cannot be turned back into a tensor."""


FLOAT_DTYPES = ("float64", "float32", "bfloat16", "float16")

# Bytes per element of the dtype texts torch tensors are recorded with; other
# texts (which tuples may use) have no known width.
ELEMENT_SIZES = {
    "bool": 1, "int8": 1, "uint8": 1,
    "float8_e5m2": 1, "float8_e4m3fn": 1, "float8_e8m0fnu": 1,
    "float8_e4m3fnuz": 1, "float8_e5m2fnuz": 1, "float8_e4m3b11fnuz": 1,
    "int16": 2, "uint16": 2, "float16": 2, "bfloat16": 2,
    "int32": 4, "uint32": 4, "float32": 4, "complex32": 4,
    "int64": 8, "uint64": 8, "float64": 8, "complex64": 8,
    "complex128": 16,
}


def shuffle_width(dtype):
    """The element size the store shuffles deltas by; narrower than
    ELEMENT_SIZES on purpose for texts it does not list (bool, fp8: 1)."""
    if dtype in ("float64", "int64", "uint64", "complex64"):
        return 8
    if dtype in ("float32", "int32", "uint32", "complex32"):
        return 4
    if dtype in ("float16", "bfloat16", "int16", "uint16"):
        return 2
    if dtype == "complex128":
        return 16
    return 1


def hash_hex(data):
    return xxhash.xxh3_128_hexdigest(data)


def decompress(payload, compression, expected_size):
    """The payload's bytes, which must be `expected_size` long; `compression`
    as the manifest writes it ("None" or {"Zstd": level})."""
    if compression == "None" or len(payload) == 0:
        out, extra = bytes(payload), b""
    else:
        reader = zstandard.ZstdDecompressor().stream_reader(payload, read_across_frames=True)
        try:
            out = reader.read(expected_size) if expected_size else b""
            extra = reader.read(1)
        except zstandard.ZstdError as error:
            raise CodecError(str(error)) from None
    if len(out) != expected_size or extra:
        got = "more than" if extra else len(out)
        raise CodecError(f"payload decompressed to {got} bytes, expected {expected_size}")
    return out


def unshuffle(data, width):
    if width < 2 or len(data) < width:
        return data
    count = len(data) // width
    flat = np.frombuffer(data, dtype=np.uint8)
    out = np.empty(len(data), dtype=np.uint8)
    out[:count * width] = flat[:count * width].reshape(width, count).T.reshape(-1)
    out[count * width:] = flat[count * width:]
    return out.tobytes()


def xor(base, delta):
    if len(base) != len(delta):
        raise CodecError(f"base length {len(base)} != delta length {len(delta)}")
    return np.bitwise_xor(np.frombuffer(base, dtype=np.uint8),
                          np.frombuffer(delta, dtype=np.uint8)).tobytes()


def _u32(data):
    return np.frombuffer(data, dtype=np.uint32).astype(np.uint64)


def widen_to_fp32(data, dtype):
    """float32 bytes of a bfloat16, float16, float32 or float64 buffer."""
    if dtype == "float32":
        return bytes(data)
    if dtype == "float64":
        _check_multiple(data, 8, "fp64")
        with np.errstate(invalid="ignore", over="ignore"):
            return np.frombuffer(data, dtype=np.float64).astype(np.float32).tobytes()
    if dtype == "bfloat16":
        _check_multiple(data, 2, "bf16")
        return (np.frombuffer(data, dtype=np.uint16).astype(np.uint32) << 16).tobytes()
    if dtype == "float16":
        _check_multiple(data, 2, "fp16")
        h = np.frombuffer(data, dtype=np.uint16).astype(np.uint32)
        sign = (h & 0x8000) << 16
        exponent = (h >> 10) & 0x1F
        mantissa = h & 0x3FF
        normal = ((exponent + 112) << 23) | (mantissa << 13)
        special = 0x7F800000 | (mantissa << 13)
        # Subnormal halves are mantissa * 2^-24, exact in float32.
        subnormal = (mantissa.astype(np.float32) * np.float32(2.0 ** -24)).view(np.uint32)
        bits = np.where(exponent == 0x1F, special, np.where(exponent == 0, subnormal, normal))
        return (bits.astype(np.uint32) | sign.astype(np.uint32)).tobytes()
    raise CodecError(f"'{dtype}' is not a float dtype this build can cast")


def narrow_from_fp32(data, dtype):
    """`dtype` bytes of a float32 buffer, rounded as the store rounds."""
    if dtype == "float32":
        return bytes(data)
    if dtype not in FLOAT_DTYPES:
        raise CodecError(f"'{dtype}' is not a float dtype this build can cast")
    _check_multiple(data, 4, "fp32")
    if dtype == "float64":
        # Signalling NaNs turn quiet, as the processor's conversion makes them.
        with np.errstate(invalid="ignore"):
            return np.frombuffer(data, dtype=np.float32).astype(np.float64).tobytes()
    b = _u32(data)
    if dtype == "bfloat16":
        nan = (b & 0x7FFFFFFF) > 0x7F800000
        rounded = (b + 0x7FFF + ((b >> 16) & 1)) >> 16
        return np.where(nan, (b >> 16) | 0x40, rounded).astype(np.uint16).tobytes()
    sign = (b >> 16) & 0x8000
    exponent = (b >> 23) & 0xFF
    mantissa = b & 0x7FFFFF
    normal = (((exponent - 112) << 10) + (mantissa >> 13) + ((mantissa >> 12) & 1)) & 0xFFFF
    shift = np.clip(113 - exponent.astype(np.int64), 0, 63).astype(np.uint64)
    t = (mantissa | 0x800000) >> shift
    subnormal = (t >> 13) + ((t >> 12) & 1)
    bits = np.where(exponent == 255, np.where(mantissa != 0, 0x7E00, 0x7C00),
                    np.where(exponent >= 143, 0x7C00,
                             np.where(exponent >= 113, normal,
                                      np.where(exponent >= 102, subnormal, 0))))
    return (bits.astype(np.uint64) | sign).astype(np.uint16).tobytes()


# name: (mantissa bits, exponent bias, smallest subnormal, has infinity)
_FP8 = {
    "float8_e4m3fn": (3, 7, 2.0 ** -9, False),
    "float8_e5m2": (2, 15, 2.0 ** -16, True),
}


def fp8_table(dtype, scale):
    """float32 value of every byte of an fp8 format, times `scale`."""
    k, bias, smallest, has_inf = _FP8[dtype]
    v = np.arange(256, dtype=np.uint32)
    magnitude = v & 0x7F
    mantissa = magnitude & ((1 << k) - 1)
    normal = (magnitude << (23 - k)) + ((127 - bias) << 23)
    subnormal = (mantissa.astype(np.float32) * np.float32(smallest)).view(np.uint32)
    value = np.where(magnitude > (1 << k) - 1, normal, subnormal)
    if has_inf:
        special = np.where(mantissa == 0, 0x7F800000, 0x7FC00000)
        value = np.where(magnitude > (0x7F >> k << k) - 1, special, value)
    else:
        value = np.where(magnitude == 0x7F, 0x7FC00000, value)
    value = (value | ((v & 0x80) << 24)).astype(np.uint32).view(np.float32)
    with np.errstate(invalid="ignore", over="ignore"):
        return value * np.float32(scale)


def cast_back(raw, record):
    """The caller's bytes of a record's stored bytes (`dtype` back to
    `original_dtype`); as stored when no cast applies."""
    dtype, original = record["dtype"], record.get("original_dtype")
    if original is None or original == dtype:
        return raw
    if dtype in _FP8:
        scale = record.get("quant_scale")
        if scale is None:
            raise CodecError(f"tensor stored as {dtype} carries no quant_scale; its bytes "
                             f"cannot be turned back into {original} without it")
        wide = fp8_table(dtype, scale)[np.frombuffer(raw, dtype=np.uint8)].tobytes()
        return narrow_from_fp32(wide, original)
    if dtype not in FLOAT_DTYPES or original not in FLOAT_DTYPES:
        return raw
    if dtype == "float32":
        return narrow_from_fp32(raw, original)
    wide = widen_to_fp32(raw, dtype)
    return wide if original == "float32" else narrow_from_fp32(wide, original)


def _check_multiple(data, width, label):
    if len(data) % width:
        raise CodecError(f"{label} data length {len(data)} is not a multiple of {width}")
