/*
 * Turns the Python dict of tensors into PendingTensor records, then into owned TensorData.
 * collect_tensors sends each value either to collect_tuple (a shape, dtype, data tuple) or to
 * collect_torch, which records only data_ptr and a byte count. mark_keep_dtype and mark_placement
 * then annotate entries found by name, so they run after collection. materialize_tensors copies
 * every borrowed view into an owned buffer across the pool. Until that copy, the Python objects
 * the views point into must stay alive and unchanged.
 */
#include "python/intake.h"

#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "format/box.h"
#include "format/dtype.h"
#include "python/convert.h"
#include "runtime/pool.h"

namespace py = pybind11;

namespace tarnwick::python {
namespace {

[[noreturn]] void raise_str_as_list() {
  throw py::type_error("a str cannot be taken as a list");
}

[[noreturn]] void raise_out_of_range() {
  PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
  throw py::error_already_set();
}

std::uint64_t to_u64_element(py::handle value) {
  // Unlike to_u64 there is no __index__ step and no argument name. A negative value raises
  // OverflowError.
  const unsigned long long v = PyLong_AsUnsignedLongLong(value.ptr());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
  return v;
}


// A sequence of ints 0..255 (a list, a memoryview, ...) as owned bytes.
ReusedBytes bytes_from_sequence(py::handle value) {
  if (PyObject_CheckBuffer(value.ptr())) {
    // A byte buffer iterates as its bytes; take them in one go.
    Py_buffer view;
    // A buffer that cannot be exported C-contiguous with a format has its error cleared and is
    // iterated item by item instead.
    if (PyObject_GetBuffer(value.ptr(), &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) == 0) {
      // A null format means unsigned bytes. A memoryview cast to 'b' or 'H' fails this test and
      // falls through to the loop, where each item is range-checked.
      const bool plain_bytes = view.itemsize == 1 &&
                               (view.format == nullptr || std::string_view(view.format) == "B");
      ReusedBytes out;
      if (plain_bytes) out.assign(static_cast<const std::uint8_t*>(view.buf),
                                  static_cast<const std::uint8_t*>(view.buf) + view.len);
      // Released in both outcomes, before the fast path returns.
      PyBuffer_Release(&view);
      if (plain_bytes) return out;
    } else {
      PyErr_Clear();
    }
  }
  ReusedBytes out;
  // Each element goes through __index__. For example, [1, 256] raises OverflowError at the second
  // item.
  for (py::handle item : py::reinterpret_borrow<py::sequence>(value)) {
    PyObject* index = PyNumber_Index(item.ptr());
    if (index == nullptr) throw py::error_already_set();
    const long long v = PyLong_AsLongLong(index);
    Py_DECREF(index);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (v < 0 || v > 255) raise_out_of_range();
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

// Bytes a shape of elements of element_size takes, in decimal; exact even
// beyond 64 bits.
std::string needed_bytes_text(const std::vector<std::uint64_t>& shape, std::size_t element_size) {
  // Python ints cannot overflow, so float32 with shape [2**40, 2**40] reports 4*2**80.
  py::object needed = py::int_(element_size);
  for (const std::uint64_t dim : shape) needed = needed * py::int_(dim);
  return py::str(needed);
}

// Loads check a decoded tensor's length against its shape and dtype, so a
// tuple of a known tensor dtype must hold exactly that many bytes.
void check_tuple_length(const PendingTensor& tensor, std::size_t length) {
  const std::optional<std::size_t> element_size = tensor_element_size(tensor.dtype);
  if (!element_size) return;
  std::uint64_t needed = *element_size;
  bool overflow = false;
  for (const std::uint64_t dim : tensor.shape) {
    // A zero dimension makes the product zero and cancels an earlier overflow. For example,
    // [2**63, 4, 0] needs 0 bytes.
    if (dim == 0) {
      needed = 0;
      overflow = false;
      break;
    }
    // The flag sticks once set, while needed keeps the wrapped product for the later dimensions.
    overflow = overflow || __builtin_mul_overflow(needed, dim, &needed);
  }
  // A dtype without a known element size returned early above, so its length is never checked
  // here.
  if (!overflow && needed == length) return;
  std::string shape = "[";
  for (std::size_t i = 0; i < tensor.shape.size(); ++i) {
    if (i > 0) shape += ", ";
    shape += std::to_string(tensor.shape[i]);
  }
  shape += "]";
  throw py::value_error("tensor '" + tensor.name + "' has " + std::to_string(length) +
                        " bytes of data, but shape " + shape + " of " + tensor.dtype + " needs " +
                        needed_bytes_text(tensor.shape, *element_size));
}

PendingTensor collect_tuple(std::string name, py::handle value) {
  // Unchecked macros are used; collect_tensors only calls this after PyTuple_Check.
  const Py_ssize_t size = PyTuple_GET_SIZE(value.ptr());
  auto item = [&](Py_ssize_t i) -> py::handle {
    // A short tuple raises IndexError as Python indexing would. Items past the third are ignored.
    if (i >= size) throw py::index_error("tuple index out of range");
    return PyTuple_GET_ITEM(value.ptr(), i);
  };
  PendingTensor tensor;
  tensor.name = std::move(name);
  tensor.shape = to_shape(item(0));
  tensor.dtype = to_str(item(1), "dtype");
  const py::handle data = item(2);
  if (PyBytes_Check(data.ptr())) {
    // No copy yet: the view points into the immutable bytes object, and materialize_tensors copies
    // it later.
    tensor.data = BorrowedBytes{reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(data.ptr())),
                                static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr()))};
  } else if (PyByteArray_Check(data.ptr())) {
    // Copied now: the buffer may change once the lock is released.
    const auto* start = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(data.ptr()));
    tensor.data = ReusedBytes(start, start + PyByteArray_GET_SIZE(data.ptr()));
  } else if (PyUnicode_Check(data.ptr())) {
    // A str is a sequence, but its characters must not be taken as bytes.
    raise_str_as_list();
  } else if (PySequence_Check(data.ptr())) {
    tensor.data = bytes_from_sequence(data);
  } else {
    throw py::type_error("'" + type_name(data) + "' object cannot be converted to 'Sequence'");
  }
  const auto* owned = std::get_if<ReusedBytes>(&tensor.data);
  check_tuple_length(tensor, owned ? owned->size() : std::get<BorrowedBytes>(tensor.data).size);
  return tensor;
}

}  // namespace

PendingTensor collect_torch(std::string name, py::handle value, TensorUse use) {
  PendingTensor tensor;
  tensor.name = std::move(name);
  tensor.shape = to_shape(value.attr("shape"));
  std::string dtype = py::str(value.attr("dtype"));
  // For example, "torch.float32" becomes "float32".
  if (dtype.size() >= 6 && dtype.rfind("torch.", 0) == 0) dtype.erase(0, 6);
  tensor.dtype = dtype;
  const std::string device = to_str(value.attr("device").attr("type"), "device.type");
  if (device != "cpu") {
    throw py::value_error(
        "tensor '" + tensor.name + "' is on device '" + device +
        (use == TensorUse::Read
             ? "'; move it to CPU first (t.detach().cpu()) — Tarnwick reads host memory directly"
             : "'; load into a CPU tensor and copy that over (t.copy_(cpu_tensor)) — Tarnwick "
               "writes host memory directly"));
  }
  // The method is called, and its result must be the bool itself, not merely truthy.
  const py::object contiguous = value.attr("is_contiguous")();
  if (!PyBool_Check(contiguous.ptr())) {
    throw py::type_error("is_contiguous() returned " + type_name(contiguous) + ", not bool");
  }
  if (contiguous.ptr() != Py_True) {
    throw py::value_error(
        "tensor '" + tensor.name +
        (use == TensorUse::Read
             ? "' is not contiguous; call .contiguous() first — Tarnwick reads the bytes that "
               "follow data_ptr()"
             : "' is not contiguous; load into a contiguous tensor and copy that over "
               "(t.copy_(c)) — Tarnwick writes the bytes that follow data_ptr()"));
  }
  // The byte count is numel times the dtype's element size, read from the address data_ptr
  // returns.
  const std::uint64_t numel = to_u64_element(value.attr("numel")());
  const std::uint64_t address = to_u64_element(value.attr("data_ptr")());
  const std::optional<std::size_t> element_size = tensor_element_size(dtype);
  // An unsupported dtype fails only after the shape, device and contiguity checks passed.
  if (!element_size) throw py::value_error("unsupported dtype torch." + dtype);
  tensor.data = BorrowedBytes{reinterpret_cast<const std::uint8_t*>(address), numel * *element_size};
  return tensor;
}

py::object torch_tensor_type() {
  // PyImport_GetModule only looks in sys.modules and never imports torch. When torch is not
  // loaded, the empty result makes no value count as a tensor.
  auto torch = py::reinterpret_steal<py::object>(PyImport_GetModule(py::str("torch").ptr()));
  if (!torch) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return {};
  }
  auto type = py::reinterpret_steal<py::object>(PyObject_GetAttrString(torch.ptr(), "Tensor"));
  if (!type) {
    // A torch module without a Tensor attribute also yields the empty object. Other errors
    // propagate.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return {};
  }
  return PyType_Check(type.ptr()) ? type : py::object();
}

// The value's own type, not isinstance: isinstance believes a __class__
// that claims torch.Tensor, and intake reads memory at the address the
// value gives.
bool is_torch_tensor(py::handle value, const py::object& tensor_type) {
  // PyObject_TypeCheck accepts subclasses of torch.Tensor as well as torch.Tensor itself.
  return tensor_type &&
         PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject*>(tensor_type.ptr()));
}

namespace {

// Copies larger than this are split so one big tensor still uses every
// worker.
constexpr std::size_t kCopyChunk = 4u << 20;

}  // namespace

std::vector<PendingTensor> collect_tensors(py::handle tensors) {
  std::vector<PendingTensor> pending;
  const py::object tensor_type = torch_tensor_type();
  // pending keeps the dict's iteration order.
  for (auto [key, value] : py::reinterpret_borrow<py::dict>(tensors)) {
    if (!PyUnicode_Check(key.ptr())) {
      throw py::type_error("tensor names must be str, not " + type_name(key));
    }
    std::string name = to_str(key, "tensors");
    // Tuples are tried first; a value that is neither a tuple nor a tensor raises TypeError.
    if (PyTuple_Check(value.ptr())) {
      pending.push_back(collect_tuple(std::move(name), value));
    } else if (is_torch_tensor(value, tensor_type)) {
      pending.push_back(collect_torch(std::move(name), value));
    } else {
      throw py::type_error("Value for '" + name +
                           "' is not a supported type (must be tuple or torch.Tensor)");
    }
  }
  return pending;
}

void mark_keep_dtype(std::vector<PendingTensor>& pending, py::handle names) {
  // None leaves every entry unmarked. A str is refused because iterating it would yield single
  // characters.
  if (names.is_none()) return;
  if (PyUnicode_Check(names.ptr())) {
    throw py::type_error("argument 'keep_dtype': expected a list of tensor names, not str");
  }
  std::unordered_map<std::string_view, PendingTensor*> by_name;
  // The string_view keys point into pending's names, so pending must not be resized while by_name
  // is in use.
  for (PendingTensor& p : pending) by_name.emplace(p.name, &p);
  for (py::handle item : py::iter(names)) {
    const std::string name = to_str(item, "keep_dtype");
    const auto found = by_name.find(name);
    if (found == by_name.end()) {
      // Naming the same tensor twice just marks it again; an unknown name raises ValueError.
      throw py::value_error("keep_dtype names '" + name + "', which is not among the tensors");
    }
    found->second->keep_dtype = true;
  }
}

std::vector<std::uint64_t> to_shape(py::handle value) {
  if (PyUnicode_Check(value.ptr())) raise_str_as_list();
  if (!PySequence_Check(value.ptr())) {
    throw py::type_error("'" + type_name(value) + "' object cannot be converted to 'Sequence'");
  }
  std::vector<std::uint64_t> shape;
  for (py::handle item : py::reinterpret_borrow<py::sequence>(value)) {
    if (!PyLong_Check(item.ptr())) {
      throw py::type_error("'" + type_name(item) + "' object cannot be interpreted as an integer");
    }
    shape.push_back(to_u64_element(item));
  }
  return shape;
}

void mark_placement(std::vector<PendingTensor>& pending, py::handle placement) {
  if (placement.is_none()) return;
  // Only a real dict is accepted; mappings of other types are refused.
  if (!PyDict_Check(placement.ptr())) {
    throw py::type_error("argument 'placement': expected a dict of tensor name to (global_shape, offsets), not " +
                         type_name(placement));
  }
  std::unordered_map<std::string_view, PendingTensor*> by_name;
  for (PendingTensor& p : pending) by_name.emplace(p.name, &p);
  for (auto [key, value] : py::reinterpret_borrow<py::dict>(placement)) {
    const std::string name = to_str(key, "placement");
    const auto found = by_name.find(name);
    if (found == by_name.end()) {
      throw py::value_error("placement names '" + name + "', which is not among the tensors");
    }
    // The value must be a tuple of exactly two items.
    if (!PyTuple_Check(value.ptr()) || PyTuple_Size(value.ptr()) != 2) {
      throw py::type_error("placement of '" + name + "': expected a tuple (global_shape, offsets), not " +
                           type_name(value));
    }
    const py::tuple pair = py::reinterpret_borrow<py::tuple>(value);
    Placement place{to_shape(pair[0]), to_shape(pair[1])};
    // check_placement compares the placement with the tensor's own shape, and its error text
    // becomes the ValueError.
    if (Result<void> fits = check_placement(name, found->second->shape, place.global_shape, place.offsets); !fits) {
      throw py::value_error(fits.error().text());
    }
    found->second->placement = std::move(place);
  }
}

Result<std::vector<TensorData>> materialize_tensors(std::vector<PendingTensor> pending) {
  // Sized up front. Each t.data is resized before its chunks record t.data.data(), and is not
  // resized afterwards, so those destination pointers stay valid.
  std::vector<TensorData> tensors(pending.size());
  struct Chunk {
    const std::uint8_t* from;
    std::uint8_t* to;
    std::size_t size;
  };
  std::vector<Chunk> chunks;
  try {
    for (std::size_t i = 0; i < pending.size(); ++i) {
      PendingTensor& p = pending[i];
      TensorData& t = tensors[i];
      t.name = std::move(p.name);
      t.shape = std::move(p.shape);
      t.dtype = std::move(p.dtype);
      t.keep_dtype = p.keep_dtype;
      t.placement = std::move(p.placement);
      // Owned bytes are moved over without a copy.
      if (auto* owned = std::get_if<ReusedBytes>(&p.data)) {
        t.data = std::move(*owned);
        continue;
      }
      const BorrowedBytes view = std::get<BorrowedBytes>(p.data);
      // A failed allocation, here or in the vectors, becomes an ENOMEM error instead of an
      // exception.
      t.data.resize(view.size);
      // For example, a 10 MiB view yields chunks of 4, 4 and 2 MiB.
      for (std::size_t at = 0; at < view.size; at += kCopyChunk) {
        chunks.push_back({view.data + at, t.data.data() + at, std::min(kCopyChunk, view.size - at)});
      }
    }
  } catch (const std::bad_alloc&) {
    return Err(TarnwickError::io(ENOMEM));
  }
  // The caller waits for the copy, so its thread copies too.
  TRY_VOID(parallel_for_with_caller(chunks.size(), [&](std::size_t i) -> Result<void> {
    std::memcpy(chunks[i].to, chunks[i].from, chunks[i].size);
    return {};
  }));
  return tensors;
}

std::map<std::string, std::string> extract_metadata(py::handle metadata) {
  std::map<std::string, std::string> map;
  // None gives an empty map.
  if (metadata.is_none()) return map;
  for (auto [key, value] : py::reinterpret_borrow<py::dict>(metadata)) {
    // Keys and values must both be str, and a failure names the argument 'metadata'.
    map.insert_or_assign(to_str(key, "metadata"), to_str(value, "metadata"));
  }
  return map;
}

}  // namespace tarnwick::python
