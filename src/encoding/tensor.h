#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/reused_buffers.h"

namespace tarnwick {

// Where a tensor lies in a global tensor it is a piece of.
struct Placement {
  std::vector<std::uint64_t> global_shape;
  std::vector<std::uint64_t> offsets;
};

// One tensor in memory, as the caller handed it over.
struct TensorData {
  std::string name;
  std::vector<std::uint64_t> shape;
  // The dtype text as the caller gave it; for a torch tensor its dtype
  // without the "torch." prefix ("float32", "bfloat16", ...).
  std::string dtype;
  ReusedBytes data;  // little-endian element bytes, owned
  // Stored in its own dtype whatever the save_dtype rules say: for state
  // such as a step counter that a cast would change.
  bool keep_dtype = false;
  // Set when the tensor is a piece of a global tensor.
  std::optional<Placement> placement{};
};

}  // namespace tarnwick
