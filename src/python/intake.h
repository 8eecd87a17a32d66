#pragma once
// Tensor intake: a dict of name -> tensor becomes TensorData records in two
// phases. collect_tensors runs with the interpreter lock held and only
// records where each tensor's bytes are; materialize_tensors copies them
// with the lock released, on the pool.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "encoding/tensor.h"
#include "format/bytes.h"
#include "format/error.h"
#include "runtime/reused_buffers.h"

namespace tarnwick::python {

// Bytes owned by a Python object that stays alive for the whole call.
struct BorrowedBytes {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

struct PendingTensor {
  std::string name;
  std::vector<std::uint64_t> shape;
  std::string dtype;
  std::variant<BorrowedBytes, ReusedBytes> data;
  bool keep_dtype = false;
  std::optional<Placement> placement;
};

// What a torch tensor's bytes are taken for: read by a save, or written by
// load_into. The refusals' advice differs.
enum class TensorUse { Read, Write };

// torch.Tensor, or null while torch has not been imported (then no value can
// be a tensor). Never imports torch itself. Interpreter lock held.
pybind11::object torch_tensor_type();

// Whether value's own type is tensor_type or a subclass of it.
bool is_torch_tensor(pybind11::handle value, const pybind11::object& tensor_type);

// A torch tensor's shape, dtype (without "torch.") and the bytes that follow
// its data_ptr(), borrowed. ValueError for a tensor that is not on the CPU,
// not contiguous or of a dtype without a known width. Interpreter lock held.
PendingTensor collect_torch(std::string name, pybind11::handle value, TensorUse use = TensorUse::Read);

// Walks the dict in its order; raises the Python exception of the first
// value that cannot be taken. Interpreter lock held.
std::vector<PendingTensor> collect_tensors(pybind11::handle tensors);

// Marks the tensors that names (None, or an iterable of str) lists to be
// stored in their own dtype whatever save_dtype says; ValueError for a name
// that is not among them. Interpreter lock held.
void mark_keep_dtype(std::vector<PendingTensor>& pending, pybind11::handle names);

// A sequence of ints (a shape, offsets); TypeError otherwise. GIL held.
std::vector<std::uint64_t> to_shape(pybind11::handle value);

// Marks the tensors that placement (None, or a dict of name to
// (global_shape, offsets)) names as pieces of global tensors. TypeError for
// another form; ValueError for a name not among the tensors or a piece that
// does not fit inside its global shape. Interpreter lock held.
void mark_placement(std::vector<PendingTensor>& pending, pybind11::handle placement);

// Copies every tensor's bytes into owned memory, in parallel, keeping the
// order. Interpreter lock released; fails only when memory runs out.
Result<std::vector<TensorData>> materialize_tensors(std::vector<PendingTensor> pending);

// None gives an empty map; otherwise a dict of str to str.
std::map<std::string, std::string> extract_metadata(pybind11::handle metadata);

}  // namespace tarnwick::python
