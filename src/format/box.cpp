/*
 * Implements the geometry of rectangular regions of a global tensor, each given as an offset and
 * an extent per dimension. It counts a region's elements, tests whether one region lies inside a
 * global shape, and intersects two regions. It also gives the row-major byte offset of a point and
 * the text used in messages. check_placement builds a Box from a saved piece and, through inside,
 * reports an invalid configuration when the piece does not fit.
 */
#include "format/box.h"

#include <algorithm>

namespace tarnwick {

std::uint64_t Box::volume() const {
  std::uint64_t total = 1;
  for (const std::uint64_t extent : shape) {
    if (__builtin_mul_overflow(total, extent, &total)) return extent == 0 ? 0 : ~std::uint64_t{0};
  }
  for (const std::uint64_t extent : shape) {
    if (extent == 0) return 0;
  }
  return total;
}

// Offsets, shape and global shape must all have the same rank. Each end is added with an overflow
// check, so an offset near 2^64 cannot wrap below the global extent. Example: offset 6 and extent
// 4 in a dimension of 8 give end 10 > 8, so the result is false.
bool Box::inside(const std::vector<std::uint64_t>& global_shape) const {
  if (offsets.size() != shape.size() || shape.size() != global_shape.size()) return false;
  for (std::size_t d = 0; d < shape.size(); ++d) {
    std::uint64_t end = 0;
    if (__builtin_add_overflow(offsets[d], shape[d], &end) || end > global_shape[d]) return false;
  }
  return true;
}

// Per dimension the overlap is [max of the begins, min of the ends), and one empty overlap means
// none. Example: [2,6) and [4,8) give offset 4, extent 2. Two rank-0 boxes intersect in a rank-0
// box.
std::optional<Box> intersect(const Box& a, const Box& b) {
  if (a.rank() != b.rank() || a.offsets.size() != a.rank() || b.offsets.size() != b.rank()) return std::nullopt;
  Box out;
  for (std::size_t d = 0; d < a.rank(); ++d) {
    const std::uint64_t begin = std::max(a.offsets[d], b.offsets[d]);
    const std::uint64_t end = std::min(a.offsets[d] + a.shape[d], b.offsets[d] + b.shape[d]);
    if (end <= begin) return std::nullopt;
    out.offsets.push_back(begin);
    out.shape.push_back(end - begin);
  }
  return out;
}

std::string box_text(const Box& box) {
  std::string text = "[";
  for (std::size_t d = 0; d < box.rank(); ++d) {
    if (d > 0) text += ", ";
    // A dimension with no recorded offset prints as starting at 0.
    const std::uint64_t begin = d < box.offsets.size() ? box.offsets[d] : 0;
    text += std::to_string(begin) + ":" + std::to_string(begin + box.shape[d]);
  }
  return text + "]";
}

std::string shape_text(const std::vector<std::uint64_t>& shape) {
  std::string text = "[";
  for (std::size_t d = 0; d < shape.size(); ++d) {
    if (d > 0) text += ", ";
    text += std::to_string(shape[d]);
  }
  return text + "]";
}

// Horner's rule over row-major dimensions. With outer {4, 8}, at {2, 3} and 4-byte elements, the
// offset is (2 * 8 + 3) * 4 = 76 bytes; at needs at least outer's rank.
std::uint64_t byte_offset_in(const std::vector<std::uint64_t>& outer, const std::vector<std::uint64_t>& at,
                             std::uint64_t element_size) {
  std::uint64_t offset = 0;
  for (std::size_t d = 0; d < outer.size(); ++d) offset = offset * outer[d] + at[d];
  return offset * element_size;
}

Result<void> check_placement(const std::string& name, const std::vector<std::uint64_t>& piece_shape,
                             const std::vector<std::uint64_t>& global_shape,
                             const std::vector<std::uint64_t>& offsets) {
  // A rank mismatch between the piece and the global shape is caught by inside, not here.
  const Box piece{offsets, piece_shape};
  if (piece.inside(global_shape)) return {};
  return Err(TarnwickError::invalid_config(
      "placement of tensor '" + name + "': a piece of shape " + shape_text(piece_shape) + " at offsets " +
      shape_text(offsets) + " does not fit inside the global shape " + shape_text(global_shape)));
}

}  // namespace tarnwick
