#pragma once
// Whether the pieces the ranks of one snapshot saved make up their global
// tensors: checked by finalization before a snapshot is recorded.

#include <cstdint>
#include <map>

#include "format/error.h"
#include "format/manifest.h"

namespace tarnwick {

// For every name some rank saved with a placement: every rank that holds
// the name holds a piece of it, all pieces agree on the global shape and the
// dtype, no two pieces overlap and together they cover the global tensor.
// Invalid configuration naming the tensor and the ranks otherwise:
//   "Cannot finalize: tensor '{name}' is a piece of a global tensor on rank(s) {a} but a whole tensor on rank(s) {b}"
//   "Cannot finalize: the pieces of tensor '{name}' disagree on its global shape: {shape} on rank {a}, {shape} on rank {b}"
//   "Cannot finalize: the pieces of tensor '{name}' disagree on its dtype: {dtype} on rank {a}, {dtype} on rank {b}"
//   "Cannot finalize: the pieces of tensor '{name}' on ranks {a} and {b} overlap at {box}"
//   "Cannot finalize: the pieces of tensor '{name}' (global shape {shape}) on ranks {list} cover {n} of its {m} elements"
Result<void> check_piece_cover(const std::map<std::uint32_t, RankEntry>& ranks);

}  // namespace tarnwick
