#pragma once
// The byte buffer of the library, a plain vector, and the spans every
// interface passes bytes as. Buffers of tensor size are ReusedBytes
// (runtime/reused_buffers.h) instead.

#include <cstdint>
#include <span>
#include <vector>

namespace tarnwick {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;
using MutableByteSpan = std::span<std::uint8_t>;

inline Bytes bytes_of(ByteSpan data) { return Bytes(data.begin(), data.end()); }

}  // namespace tarnwick
