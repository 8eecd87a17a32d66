/*
 * Allocates uninitialised output buffers, turning allocation failure into a value or an ENOMEM
 * error, and copies bytes into them through for_each_block in kBlockBytes ranges.
 */
#include "encoding/buffer.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

#include "encoding/blocks.h"

namespace tarnwick {

std::optional<ReusedBytes> try_allocate(std::size_t n) {
  try {
    ReusedBytes buffer;
    buffer.resize(n);
    return buffer;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::length_error&) {
    return std::nullopt;
  }
}

Result<ReusedBytes> allocate_output(std::size_t n) {
  std::optional<ReusedBytes> buffer = try_allocate(n);
  // Any failure maps to ENOMEM, whichever exception try_allocate caught.
  if (!buffer) return Err(TarnwickError::io(ENOMEM));
  return std::move(*buffer);
}

void copy_into(ByteSpan data, std::uint8_t* out) {
  for_each_block(data.size(), kBlockBytes, [&](std::size_t begin, std::size_t end) {
    std::memcpy(out + begin, data.data() + begin, end - begin);
  });
}

Result<ReusedBytes> copy_bytes(ByteSpan data) {
  TRY(ReusedBytes out, allocate_output(data.size()));
  copy_into(data, out.data());
  return out;
}

}  // namespace tarnwick
