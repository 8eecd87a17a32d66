#pragma once
// A rectangular region of a global tensor: its offset along every dimension
// and its extent. The one description of where a saved piece lies and of
// what a reader asks for; the load, the merge, finalization and the export
// all use it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "format/error.h"

namespace tarnwick {

struct Box {
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint64_t> shape;

  std::size_t rank() const { return shape.size(); }
  // The number of elements; 0 when any extent is 0. Saturates at 2^64 - 1.
  std::uint64_t volume() const;
  bool empty() const { return volume() == 0; }
  // Whether the box lies inside a tensor of global shape (same rank, every
  // offset + extent within it, without overflow).
  bool inside(const std::vector<std::uint64_t>& global_shape) const;

  bool operator==(const Box&) const = default;
};

// The part both boxes hold; none when they have different ranks or share no
// element.
std::optional<Box> intersect(const Box& a, const Box& b);

// "[2:4, 0:8]": every dimension's half-open range, for messages.
std::string box_text(const Box& box);
// "[4, 8]".
std::string shape_text(const std::vector<std::uint64_t>& shape);

// The byte offset, inside a row-major tensor of shape outer with elements of
// element_size bytes, of the first element of box (given in outer's own
// coordinates).
std::uint64_t byte_offset_in(const std::vector<std::uint64_t>& outer, const std::vector<std::uint64_t>& at,
                             std::uint64_t element_size);

// Calls run(src_offset, dst_offset, length) once per contiguous run of bytes
// that copies the region `part` (in global coordinates) out of a row-major
// tensor laid out over `from` into one laid out over `to`; both boxes must
// contain part. Runs are in row-major order of part; adjacent rows that are
// contiguous in both are joined.
template <class Run>
void for_each_run(const Box& part, const Box& from, const Box& to, std::uint64_t element_size, Run&& run);

// Checks a piece's placement as saved: the piece's shape has the global
// shape's rank and lies inside it at offsets. Invalid configuration naming
// the tensor otherwise.
Result<void> check_placement(const std::string& name, const std::vector<std::uint64_t>& piece_shape,
                             const std::vector<std::uint64_t>& global_shape,
                             const std::vector<std::uint64_t>& offsets);

template <class Run>
void for_each_run(const Box& part, const Box& from, const Box& to, std::uint64_t element_size, Run&& run) {
  const std::size_t n = part.rank();
  if (part.empty()) return;
  if (n == 0) {
    run(std::uint64_t{0}, std::uint64_t{0}, element_size);
    return;
  }
  // The innermost dimensions that are whole in both layouts join into one
  // run with the first partial one above them.
  std::size_t inner = n - 1;
  std::uint64_t run_elements = part.shape[n - 1];
  while (inner > 0 && part.shape[inner] == from.shape[inner] && part.shape[inner] == to.shape[inner]) {
    --inner;
    run_elements *= part.shape[inner];
  }
  std::vector<std::uint64_t> from_stride(n, 1), to_stride(n, 1);
  for (std::size_t d = n - 1; d > 0; --d) {
    from_stride[d - 1] = from_stride[d] * from.shape[d];
    to_stride[d - 1] = to_stride[d] * to.shape[d];
  }
  std::vector<std::uint64_t> index(inner, 0);  // over the dimensions above inner
  while (true) {
    std::uint64_t src = 0, dst = 0;
    for (std::size_t d = 0; d < n; ++d) {
      const std::uint64_t at = part.offsets[d] + (d < inner ? index[d] : 0);
      src += (at - from.offsets[d]) * from_stride[d];
      dst += (at - to.offsets[d]) * to_stride[d];
    }
    run(src * element_size, dst * element_size, run_elements * element_size);
    std::size_t d = inner;
    while (d > 0) {
      --d;
      if (++index[d] < part.shape[d]) break;
      index[d] = 0;
      if (d == 0) return;
    }
    if (inner == 0) return;
  }
}

}  // namespace tarnwick
