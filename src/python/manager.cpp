/*
 * Exposes the checkpoint Coordinator to Python as the TarnwickManager class, with its argument
 * parsing, buffer handling and docstrings. Each method converts and checks its Python arguments
 * while holding the GIL, then runs the coordinator call with the GIL released, and turns a failed
 * Result back into a Python exception once the GIL is held again. On a save, collect_tensors
 * borrows each tensor's bytes, and a CopyPlan decides whether the coordinator copies them before
 * the call returns or overlapped with the caller's next work. On a load, the coordinator asks a
 * sink for each tensor's destination, either fresh bytearrays from LoadedArrays or the caller's
 * own buffers held by WritableBuffers, and decodes into it. construct builds the CoordinatorConfig
 * and opens the store. close and the destructor each take the shared coordinator out of
 * ClosableCoordinator once, so later calls find it closed.
 */
#include "python/manager.h"

#include <pybind11/stl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <unordered_map>
#include <vector>

#include "coordinator/catalogue_rebuild.h"
#include "coordinator/config.h"
#include "coordinator/coordinator.h"
#include "format/timestamp.h"
#include "python/closable.h"
#include "python/convert.h"
#include "python/errors.h"
#include "python/exit_gate.h"
#include "python/intake.h"
#include "python/overlapped_copy.h"
#include "runtime/reused_buffers.h"
#include "storage/filesystem.h"
#include "storage/http.h"
#include "storage/local_storage.h"
#include "storage/s3_storage.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace tarnwick::python {
namespace {

// The first line, ended by "--" and a blank line, follows CPython's convention for a text
// signature. It repeats the defaults that bind_manager gives to py::arg, so a changed default must
// change in both places, including the "*" that marks the keyword-only arguments.
constexpr const char* kClassDoc =
    "TarnwickManager(storage_root=\"./checkpoints\", compression_level=3, max_full_snapshots=5, "
    "max_deltas_per_full=10, full_every_steps=5000, delta_max_ratio=0.95, world_size=1, rank=0, "
    "merge_stride=0, merge_max_chain=10, rollback_interval_steps=10000, max_rollback_snapshots=3, "
    "max_total_snapshots=None, s3_bucket=None, s3_region=\"us-east-1\", s3_prefix=\"\", "
    "s3_endpoint=None, s3_access_key=None, s3_secret_key=None, s3_path_style=False, "
    "sync_every_n_saves=100, save_dtype=None, async_save=True, keep_base_in_memory=True, *, "
    "max_store_bytes=None, sync_timeout=3600.0, adaptive_compression=True, "
    "read_only=False)\n--\n\n"
    "High-performance checkpoint manager for ML training.";

// The save_dtype argument: None, a dtype name, or a dict of glob pattern
// to dtype name, in the dict's order.
DTypePolicy convert_save_dtype(py::handle value) {
  // None returns a default-constructed policy; the string and dict forms go through DTypePolicy's
  // own parsers, and unwrap raises their errors as Python exceptions.
  if (value.is_none()) return {};
  if (PyUnicode_Check(value.ptr())) return unwrap(DTypePolicy::from_name(to_str(value, "save_dtype")));
  if (!PyDict_Check(value.ptr())) {
    throw py::type_error(
        "save_dtype must be a string ('bf16') or a dict of glob pattern to dtype "
        "({'optimizer/*': 'bf16'}), not " + type_name(value));
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  for (auto [key, dtype] : py::reinterpret_borrow<py::dict>(value)) {
    // The key is checked before its value, so a dict with a non-str key is refused with the
    // glob-pattern wording even when its value is also wrong.
    if (!PyUnicode_Check(key.ptr())) {
      throw py::type_error(
          "save_dtype keys must be strings: they are glob patterns matched against tensor names, "
          "e.g. 'optimizer/*'");
    }
    const std::string pattern = to_str(key, "save_dtype");
    if (!PyUnicode_Check(dtype.ptr())) {
      // The message is chosen by what was given: None gets a hint to write 'none', an object whose
      // type is named "dtype" (torch.bfloat16, say) is called a torch.dtype, and anything else is
      // reported by its type name.
      const std::string given = dtype.is_none()              ? "None; write 'none' to store what it matches as it is"
                                : type_name(dtype) == "dtype" ? "a torch.dtype"
                                                              : type_name(dtype);
      throw py::type_error("save_dtype['" + pattern + "'] must be a string such as 'bf16' or 'none', not " + given);
    }
    pairs.emplace_back(pattern, to_str(dtype, "save_dtype"));
  }
  return unwrap(DTypePolicy::from_rules(pairs));
}

// These docstrings are attached in bind_manager to the methods they name; they are the text
// Python's help() shows.
constexpr const char* kSaveTensorsDoc =
    "Save a checkpoint (single-rank mode).\n\nValues may be `(shape, dtype, bytes)` tuples or "
    "`torch.Tensor` objects.\nA tensor is read through `data_ptr()` with the GIL released, so "
    "its\nstorage must not be mutated, resized or freed for the duration of this\ncall — the "
    "calling thread is blocked inside it, so only another Python\nthread can do that. See the "
    "stub in `tarnwick.pyi` for the contract as\nusers see it.";
constexpr const char* kFlushDoc =
    "Block until any in-flight background save completes.\nRaises if the background save failed.";
constexpr const char* kWaitCopiedDoc =
    "Block until the copy of a save made with wait_for_copy=False is done.\n\nFrom then on its "
    "tensors may change. Returns at once when no such copy\nruns. A copy that failed (a tensor "
    "changed in place while it was being\ncopied) fails its save: the next save_tensors or flush "
    "raises it.";
constexpr const char* kCloseDoc =
    "Finish the background save, carry out the syncs to the bucket queued so\nfar, and release the "
    "store; every later call raises ValueError.\n\nNo final sync is added: call sync_now first for "
    "one. `timeout` bounds the\nwait for the bucket in seconds; None waits while it makes progress "
    "(a\nrequest that moves no byte for 5 s ends its sync either way). What the\nbucket is then "
    "still missing is named on stderr. Raises the background\nsave's failure, as flush does. "
    "Deleting the manager and the interpreter's\nexit close it the same way, without a timeout; "
    "closing again does nothing.";
constexpr const char* kCreateSnapshotDoc =
    "Multi-rank mode, rank 0: record a new, unfinalized snapshot and return its id.";
constexpr const char* kSaveRankDoc =
    "Multi-rank mode, every rank: write this rank's tensors into snapshot `snap_id`.\n\nWith "
    "async_save, returns once the tensors are copied; the pack is written\nin the background and "
    "`flush` waits for it. Raises if the snapshot is\nalready finalized (nothing is written).";
// finalize_snapshot uses this only when timeout is None and a background saver exists; without a
// saver the default is 0, meaning no wait.
constexpr double kDefaultFinalizeWait = 300.0;  // seconds
constexpr const char* kFinalizeSnapshotDoc =
    "Multi-rank mode, rank 0: record snapshot `snap_id` once every rank has saved.\n\nWaits up to "
    "`timeout` seconds for every rank's pack (default: 300 with\nasync_save, 0 without); raises "
    "naming the missing ranks if they do not\nall land.";
constexpr const char* kSyncNowDoc =
    "Push everything to remote storage and wait for it.\n\nRaises if the data did not reach the "
    "remote, rather than logging and\nreturning: a run whose checkpoints are not leaving the machine "
    "should\nfind out while it can still do something about it.";
constexpr const char* kRestoreDoc =
    "Pull this store back from the remote. Returns whether anything came.\n\nFor a machine that came "
    "up without the store it had — replaced after a\npreemption, or simply given a different rank "
    "than last time. Until\n2026-08-19 the remote was push-only, so the bucket held the "
    "checkpoint\nand no path led back to it.";
constexpr const char* kMergeNowDoc =
    "Fold the newest full snapshot and its deltas into one new full snapshot,\nand wait for it. "
    "Returns True when snapshots were folded, False when\nthere was nothing to merge or no merger "
    "(merge_stride 0). Raises if the\nmerge fails or stays blocked by readers for 300 s.";
constexpr const char* kLastQueueWaitDoc =
    "Seconds the last `save_tensors` spent waiting for the previous save.\n\nCall it straight "
    "after `save_tensors`, on the same thread, and it\ndescribes that call. See "
    "`Coordinator::last_queue_wait` for what the\nnumber is and why it is worth having apart: a "
    "caller timing its own\nsave sees the shadow copy and this wait as one duration, and they "
    "have\ndifferent causes and different remedies. `TARNWICK_PROFILE=1` prints it\ntoo, but a "
    "log line is not available to a program.";
constexpr const char* kLoadDoc =
    "Load one snapshot: tensor name to its bytes, in the dtype it was saved in.";
constexpr const char* kLoadIntoDoc =
    "Load the named tensors of one snapshot straight into the caller's buffers.\n\n`buffers` maps "
    "tensor names to CPU contiguous torch tensors of the saved shape\nand dtype, or to writable "
    "buffers of exactly the tensor's length in the\ndtype it was saved in; tensors left out are "
    "not decoded.";
constexpr const char* kRebuildCatalogueDoc =
    "For a store whose manifest.json cannot be read (cut off, empty): keeps\nit as "
    "manifest.json.damaged-{UTC time}, rebuilds the catalogue from the\npacks as start-up does for "
    "a missing one (complete snapshots adopted,\nincomplete ones deleted; retention and lineage "
    "settings from the\ndefaults) and returns {\"adopted\": [{\"id\", \"step\"}, ...],\n"
    "\"damaged_copy\": key or None}. Refuses a store whose manifest.json\nreads. No manager may "
    "have the store open meanwhile.";
constexpr const char* kLoadLatestDoc =
    "Load the newest finalized snapshot: (its id, tensor name to bytes).\n\nWith fallback=True, a "
    "snapshot that does not load (a damaged or missing\nfile) is skipped for the one before it, "
    "with a line on standard error\nsaying which and why; the newest that loads is returned. When "
    "none\nloads, the newest one's error is raised.";
constexpr const char* kRemotePutDoc =
    "Test and benchmark hook: write one object under `key` (below s3_prefix)\nthrough the bucket "
    "remote. Not part of the interface.";
constexpr const char* kRemoteGetDoc =
    "Test and benchmark hook: read one object under `key` (below s3_prefix)\nthrough the bucket "
    "remote, as a read-only buffer (memoryview() or bytes() of it). Not\npart of the interface.";
constexpr const char* kDescribeDoc =
    "Snapshot `snap_id` as the catalogue records it: id, step, created_at,\nbase_snapshot_id, "
    "finalized, metadata, ranks (the rank numbers), rank\n(`rank`, default this manager's) and "
    "tensors: one dict per tensor of that\nrank in record order with name, shape, dtype (the "
    "caller's), stored_dtype,\nstorage, raw_size, compressed_size, base_snapshot (the snapshot a "
    "Skipped\nor DeltaXor record refers to), alias_of, quant_scale and hash_raw. Reads\nno payload.";
constexpr const char* kVerifyDoc =
    "Load every tensor of snapshot `snap_id` (this manager's rank) on its own,\nwith every check "
    "a load makes, and return a list of (name, error text)\nfor those that fail; an empty list "
    "means the snapshot is sound.";
constexpr const char* kListSnapshotsDoc =
    "The finalized snapshots, oldest first. Each is a dict: step, id, is_delta, total_compressed, "
    "total_raw, skipped_tensors, delta_tensors, full_tensors, ranks, metadata, compression_level, "
    "base_snapshot_id, created_at and rollback_lineage (kept by retention as a rollback point).";

constexpr const char* kStoredBytesDoc =
    "What the files of each finalized snapshot take in the store: a dict of snapshot id to bytes. "
    "Measures every pack of every snapshot.";

constexpr const char* kSetRetentionDoc =
    "Change the retention settings the store keeps (those given; the others stay), then drop what "
    "they no longer keep. Takes max_full_snapshots, max_deltas_per_full, full_every_steps, "
    "max_total_snapshots, max_store_bytes, rollback_interval_steps and max_rollback_snapshots (None "
    "lifts max_total_snapshots or max_store_bytes). Returns the settings now stored, as a dict; with "
    "no argument it changes nothing. Rank 0 of a writable store only.";
constexpr const char* kDeleteSnapshotDoc =
    "Delete snapshot `snap_id` from the store and return the ids deleted. Refuses the newest "
    "snapshot and a base that a kept delta needs unless force is True (a forced base takes its "
    "deltas with it), and a snapshot being merged. Its files go once loads reading it are done. "
    "Rank 0 of a writable store only.";
constexpr const char* kMaxStoreBytesDoc =
    "The byte budget the store holds itself to (the one recorded in it), or None.";

// Runs call() with the GIL released and returns its value, raising its
// error when it returns a Result.
template <class Call>
auto without_gil(Call&& call) {
  // The lambda runs call() while WithoutGil is in scope, so the GIL is taken back when the lambda
  // returns, before unwrap can raise a Python exception.
  auto result = [&] {
    WithoutGil released;
    return call();
  }();
  // A return type with error() is treated as a Result: its value is returned, or its error raised.
  // Any other type is passed back unchanged.
  if constexpr (requires { result.error(); }) {
    return unwrap(std::move(result));
  } else {
    return result;
  }
}

py::object optional_id(const std::optional<Uuid>& id) {
  // None for an absent id, otherwise the id's text form.
  return id ? py::str(id->to_string()) : py::object(py::none());
}

// TypeError unless value is a dict (or None where allowed), worded as
// Python words a wrong argument.
void require_dict(py::handle value, const char* argument, bool or_none = false) {
  // For example, a list passed as tensors raises "argument 'tensors': expected dict, not list".
  if (PyDict_Check(value.ptr()) || (or_none && value.is_none())) return;
  throw py::type_error(std::string("argument '") + argument + "': expected dict, not " + type_name(value));
}

Uuid to_uuid(py::handle value, const char* name) {
  const std::string text = to_str(value, name);
  // A text that does not parse raises ValueError carrying the parser's own message.
  Result<Uuid> id = Uuid::parse(text);
  if (!id) throw py::value_error(id.error().text());
  return *id;
}

// Advice to back a new buffer's whole huge pages with huge pages, before
// anything touches them: first touches of fresh 4 KiB pages made filling a
// 1 GiB snapshot take about 3 s on this kind of virtual machine.
void advise_huge_pages(char* data, std::size_t size) {
  // start rounds the first address up to a 4 KiB boundary and end rounds data+size down to one.
  // For example, data at 0x10010 with size 0x400000 gives start 0x11000 and end 0x410000.
  const auto first = reinterpret_cast<std::uintptr_t>(data);
  const auto start = (first + 4095) & ~std::uintptr_t{4095};
  const auto end = (first + size) & ~std::uintptr_t{4095};
  // Only a range of at least kHugePageBytes is advised; a smaller buffer is left as it is.
  if (end >= start + kHugePageBytes) {
    madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);  // advice only
  }
}

// The bytearrays of one load. The core asks for each tensor's buffer before
// it decodes anything, from a thread that does not hold the GIL, and then
// decodes straight into them with the GIL released: each tensor's bytes are
// written once, into the memory the caller keeps.
class LoadedArrays {
 public:
  // Creates each bytearray under the GIL and keeps it; the returned span is
  // its content. Never throws: failures are errors of the load. The acquire
  // takes nothing when the call kept the GIL (WithoutGil at exit).
  TensorSink sink() {
    // The closure captures this, so the LoadedArrays must outlive the load that calls the sink.
    // load and load_latest keep it on their own stack for that reason.
    return [this](const std::string& name, std::uint64_t size) -> Result<MutableByteSpan> {
      // A size beyond Py_ssize_t cannot be a bytearray length, so it is reported as out of memory,
      // the same way a failed allocation is.
      if (size > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) return Err(TarnwickError::io(ENOMEM));
      char* data = nullptr;
      {
        // The sink is called from a thread without the GIL. It takes the GIL only for the Python
        // object calls and releases it before returning.
        py::gil_scoped_acquire gil;
        // A null source pointer makes a bytearray of size bytes whose contents are not
        // initialised; the decode writes every byte of it.
        auto array = py::reinterpret_steal<py::object>(
            PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
        if (!array) {
          // A failed allocation leaves a Python error set. It is cleared so that the failure
          // travels as a Result, with no pending exception left on this thread.
          PyErr_Clear();
          return Err(TarnwickError::io(ENOMEM));
        }
        // The pointer is taken before the handle is moved into arrays_. Moving the handle does not
        // move the bytearray's storage, so the span stays valid.
        data = PyByteArray_AS_STRING(array.ptr());
        try {
          arrays_.emplace_back(name, std::move(array));
        } catch (const std::bad_alloc&) {
          return Err(TarnwickError::io(ENOMEM));
        }
      }
      // The advice is given after the GIL is released and before the decode first writes to these
      // pages.
      advise_huge_pages(data, size);
      return MutableByteSpan(reinterpret_cast<std::uint8_t*>(data), size);
    };
  }

  // Drops the buffers handed out so far (those of a failed load). Takes
  // the GIL.
  void clear() {
    // Dropping the arrays releases Python references, hence the GIL. load_latest_that_loads calls
    // this between attempts so that a skipped snapshot's arrays do not end up in the result.
    py::gil_scoped_acquire gil;
    arrays_.clear();
  }

  // The dict of a successful load, in the order the buffers were asked for
  // (a later tensor of a name replaces an earlier one). GIL held.
  py::dict to_dict() {
    py::dict result;
    // The arrays are moved out, so to_dict is meant to be called once. A repeated name overwrites
    // the earlier value, but the key keeps its first position in the dict.
    for (auto& [name, array] : arrays_) result[py::str(name)] = std::move(array);
    return result;
  }

 private:
  // Released with the GIL held: the object lives on the stack of a method
  // that holds it.
  std::vector<std::pair<std::string, py::object>> arrays_;  // guarded by the GIL
};

// "shape [2, 3] of float32".
std::string describe_layout(const std::vector<std::uint64_t>& shape, const std::string& dtype) {
  std::string text = "shape [";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "] of " + dtype;
}

// The caller's buffers of one load_into: buffer-protocol objects exported
// (so nobody can resize or free them), and torch tensors held, until the
// call ends. A tensor is written at its data_ptr(), as save_tensors reads
// it; the caller must not resize or free it meanwhile.
class WritableBuffers {
 public:
  // The tensor type is looked up once for the whole load_into. It is null when torch is not
  // imported, and then every value goes through the buffer protocol.
  WritableBuffers() : tensor_type_(torch_tensor_type()) {}
  WritableBuffers(const WritableBuffers&) = delete;
  WritableBuffers& operator=(const WritableBuffers&) = delete;
  // The GIL is held: the object lives on the stack of a method that holds it.
  ~WritableBuffers() {
    // Every view stored in views_ is released here, including one whose length check failed in
    // add.
    for (auto& [name, view] : views_) PyBuffer_Release(&view);
  }

  // Takes value's buffer for the named tensor, refused unless it is
  // writable, contiguous and exactly the tensor's length; a torch tensor
  // must be on the CPU, contiguous and of the tensor's shape and dtype.
  // GIL held.
  void add(const std::string& name, py::handle value, const TensorLayout& layout) {
    // A torch tensor is taken through collect_torch rather than the buffer protocol.
    if (is_torch_tensor(value, tensor_type_)) return add_tensor(name, value, layout);
    Py_buffer view;
    // With WRITABLE and C_CONTIGUOUS, the exporter refuses read-only objects such as bytes, and
    // strided views. A view that is granted covers exactly view.len contiguous bytes.
    if (PyObject_GetBuffer(value.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) {
      PyErr_Clear();
      throw py::type_error("the buffer for tensor '" + name + "' must be a CPU torch.Tensor or a "
                           "writable, contiguous buffer (a bytearray, a NumPy array), not " +
                           type_name(value));
    }
    // The view is stored before the length check so that the throw below still leaves its release
    // to the destructor. A second add of the same name releases the earlier view first.
    auto [it, inserted] = views_.try_emplace(name, view);
    if (!inserted) PyBuffer_Release(&it->second);
    it->second = view;
    // For example, a 2x3 float32 tensor has layout.size 24, so a bytearray(20) is refused with its
    // 20 bytes and "shape [2, 3] of float32".
    if (static_cast<std::uint64_t>(view.len) != layout.size) {
      throw py::value_error("the buffer for tensor '" + name + "' holds " + std::to_string(view.len) +
                            " bytes, but the tensor has " + std::to_string(layout.size) + " (" +
                            describe_layout(layout.shape, layout.dtype) + ")");
    }
  }

  // load_into passes this as the filter of the load, so only tensors that have a buffer are
  // decoded.
  bool contains(const std::string& name) const { return views_.contains(name) || tensors_.contains(name); }

  Result<MutableByteSpan> span(const std::string& name) {
    // A name that has a torch tensor is served from tensors_. Otherwise views_.at is used, which
    // throws for a name that add never stored, so span expects a name that contains accepts.
    if (const auto tensor = tensors_.find(name); tensor != tensors_.end()) return tensor->second.bytes;
    Py_buffer& view = views_.at(name);
    return MutableByteSpan(static_cast<std::uint8_t*>(view.buf), static_cast<std::size_t>(view.len));
  }

 private:
  struct HeldTensor {
    py::object tensor;  // kept alive until the call ends
    MutableByteSpan bytes;
  };

  void add_tensor(const std::string& name, py::handle value, const TensorLayout& layout) {
    // TensorUse::Write selects the refusal wording for a tensor that is to be written into, not
    // read.
    const PendingTensor tensor = collect_torch(name, value, TensorUse::Write);
    const BorrowedBytes bytes = std::get<BorrowedBytes>(tensor.data);
    // All three are compared. For example, a [3, 2] float32 tensor for a [2, 3] record has the
    // same 24 bytes but is still refused for its shape.
    if (tensor.shape != layout.shape || tensor.dtype != layout.dtype || bytes.size != layout.size) {
      throw py::value_error("the tensor for '" + name + "' has " +
                            describe_layout(tensor.shape, tensor.dtype) + ", but the snapshot holds " +
                            describe_layout(layout.shape, layout.dtype));
    }
    // Tensors' memory is writable; the intake reads it through a const view.
    auto* data = const_cast<std::uint8_t*>(bytes.data);
    // The reference keeps the tensor object alive until load_into ends. insert_or_assign lets a
    // later add of the same name replace the earlier one.
    tensors_.insert_or_assign(name, HeldTensor{py::reinterpret_borrow<py::object>(value),
                                               MutableByteSpan(data, bytes.size)});
  }

  py::object tensor_type_;
  std::unordered_map<std::string, Py_buffer> views_;      // guarded by the GIL while changing
  std::unordered_map<std::string, HeldTensor> tensors_;  // guarded by the GIL while changing
};

// The bytes of an object read by the _remote_get hook, lent to Python
// through the buffer protocol rather than copied into a bytes object.
struct RemoteObject {
  // The bytes returned by the remote get. The buffer registered in bind_manager exposes them to
  // Python without a copy, and a memoryview of the object keeps it alive.
  ReusedBytes bytes;
};

// How one save copies its tensors: before the call returns, or, asked for
// with a background saver, overlapped with what the caller does next (an
// OverlappedCopy). Made with the GIL held.
class CopyPlan {
 public:
  CopyPlan(std::vector<PendingTensor> pending, py::handle tensors, bool wait_for_copy, bool has_saver) {
    // When the caller waits for the copy, or no background saver exists, the plain pending list is
    // kept for materialize_tensors. Otherwise an OverlappedCopy is built, given the tensors dict
    // as well.
    if (wait_for_copy || !has_saver) {
      pending_ = std::move(pending);
    } else {
      overlapped_ = std::make_shared<OverlappedCopy>(std::move(pending), tensors);
    }
  }
  // Once the exit no longer releases the GIL, the saver could not take it
  // to check the copy: the copy is then made before the call returns.
  Coordinator::CopyTiming timing(const WithoutGil& call) const {
    // Overlapped only when an OverlappedCopy exists and this call really released the GIL; every
    // other case is a copy made before the call returns.
    return overlapped_ && call.released() ? Coordinator::CopyTiming::Overlapped
                                          : Coordinator::CopyTiming::BeforeReturn;
  }
  // The before-return path reports 0 bytes to the coordinator.
  std::uint64_t bytes() const { return overlapped_ ? overlapped_->bytes() : 0; }

  // An overlapped copy made before the call returns (the exit's case)
  // checks the versions as well, on the calling thread.
  Coordinator::TensorCopier copier() {
    // This moves pending_ out, so the copier can run only once. It also captures this, so the plan
    // must stay alive until the copier has run; save_tensors and save_rank keep it on their stack
    // across the coordinator call.
    if (!overlapped_) return [this] { return materialize_tensors(std::move(pending_)); };
    // The shared_ptr copy keeps the OverlappedCopy alive after the plan is destroyed, since an
    // overlapped copy can still be running after the save call returns.
    return [copy = overlapped_] { return copy->run(); };
  }

 private:
  std::vector<PendingTensor> pending_;
  std::shared_ptr<OverlappedCopy> overlapped_;
};

// One manager per training process: a thin shell over the Coordinator.
class Manager {
 public:
  Manager(std::unique_ptr<Coordinator> coordinator, std::shared_ptr<StorageBackend> remote)
      : coordinator_(std::move(coordinator)), remote_(std::move(remote)) {
    // The coordinator is registered with track_coordinator here; close and the destructor undo
    // this with untrack_coordinator before they wait on it.
    track_coordinator(*coordinator_.held());
  }

  ~Manager() {
    // take leaves coordinator_ empty and returns null if close already ran, so deleting a closed
    // manager does nothing more.
    std::shared_ptr<Coordinator> last = coordinator_.take();
    if (!last) return;
    untrack_coordinator(*last);
    // The last background save finishes before the store goes, and the
    // syncs queued before it are carried out; other Python threads run
    // meanwhile.
    bool saved = true;
    {
      WithoutGil call;
      saved = wait_for_save(*last, "closing the manager");
      // This reference is dropped while the GIL is still released, so the coordinator's teardown,
      // if this is the last holder, runs without it.
      if (saved) last.reset();
    }
    // When the wait gives up, last is still held, and the process goes through
    // exit_after_giving_up instead of tearing the store down.
    if (!saved) exit_after_giving_up();
  }

  void close(py::object timeout) {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (!timeout.is_none()) {
      const double seconds = to_f64(timeout, "timeout");
      // The negated comparison also refuses NaN, since NaN >= 0.0 is false. The 1e9 bound keeps
      // the duration added to now() in range.
      if (!(seconds >= 0.0) || seconds > 1e9) {
        throw py::value_error("timeout must be a number of seconds from 0 to 1e9, not " +
                              std::string(py::str(timeout)));
      }
      // The deadline is fixed at the start of close, so the time spent waiting for other threads'
      // calls and for flush comes out of what finish_remote is left.
      deadline = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    }
    // After take, coordinator_ is empty, which is what makes every later call raise ValueError. A
    // second close gets null here and returns.
    std::shared_ptr<Coordinator> closing = coordinator_.take();
    if (!closing) return;
    untrack_coordinator(*closing);
    Result<void> flushed = [&] {
      WithoutGil call;
      // Calls in progress on other threads end first.
      while (closing.use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // flush's failure is kept rather than returned at once: finish_remote still runs and the
      // reference is still dropped. The failure is raised afterwards, at 533, once the GIL is held
      // again.
      Result<void> saved = closing->flush();
      closing->finish_remote(deadline);
      closing.reset();
      return saved;
    }();
    unwrap(std::move(flushed));
  }

  std::string save_tensors(py::object step, py::object tensors, py::object metadata, py::object keep_dtype,
                           py::object wait_for_copy, py::object placement) {
    // Every argument is converted and checked before any coordinator work, in this order, so a bad
    // argument raises before anything is saved.
    const std::uint64_t step_value = to_step(step, "step");
    require_dict(tensors, "tensors");
    require_dict(metadata, "metadata", /*or_none=*/true);
    const bool wait = to_bool(wait_for_copy, "wait_for_copy");
    // The bytes are only borrowed at this point, which is why the caller's tensors must stay
    // unchanged and alive until the copy is made.
    std::vector<PendingTensor> pending = collect_tensors(tensors);
    mark_keep_dtype(pending, keep_dtype);
    mark_placement(pending, placement);
    Metadata meta = extract_metadata(metadata);
    // has_saver decides whether an overlapped copy is possible at all; without a saver the plan
    // always copies before returning.
    CopyPlan plan(std::move(pending), tensors, wait, coordinator_->has_saver());
    Result<Uuid> id = [&]() -> Result<Uuid> {
      WithoutGil call;
      // TRY returns a failed Result out of the lambda, and unwrap raises it after the GIL is back.
      TRY(const Uuid saved, coordinator_->save_tensors(step_value, plan.copier(), std::move(meta),
                                                       plan.timing(call), plan.bytes()));
      // At exit nothing waits for a background save after this call: the
      // id is returned only once the save is on disk.
      if (!call.released()) TRY_VOID(coordinator_->flush());
      return saved;
    }();
    return unwrap(std::move(id)).to_string();
  }

  std::string create_snapshot(py::object step, py::object metadata) {
    const std::uint64_t step_value = to_step(step, "step");
    require_dict(metadata, "metadata", /*or_none=*/true);
    Metadata meta = extract_metadata(metadata);
    // It waits for this rank's background save first.
    return without_gil([&] { return coordinator_->create_snapshot(step_value, std::move(meta)); }).to_string();
  }

  void save_rank(py::object snap_id, py::object tensors, py::object keep_dtype, py::object wait_for_copy,
                 py::object placement) {
    // The id is parsed first, so a malformed snap_id raises before any tensor is looked at.
    const Uuid id = to_uuid(snap_id, "snap_id");
    require_dict(tensors, "tensors");
    const bool wait = to_bool(wait_for_copy, "wait_for_copy");
    std::vector<PendingTensor> pending = collect_tensors(tensors);
    mark_keep_dtype(pending, keep_dtype);
    mark_placement(pending, placement);
    CopyPlan plan(std::move(pending), tensors, wait, coordinator_->has_saver());
    Result<void> saved = [&]() -> Result<void> {
      WithoutGil call;
      // This follows save_tensors: the same copy plan and the same timing rule, with the snapshot
      // id in place of a step and metadata.
      TRY_VOID(coordinator_->save_rank(id, plan.copier(), plan.timing(call), plan.bytes()));
      // At exit nothing waits for a background save after this call.
      if (!call.released()) TRY_VOID(coordinator_->flush());
      return {};
    }();
    unwrap(std::move(saved));
  }

  void finalize_snapshot(py::object snap_id, py::object timeout) {
    const Uuid id = to_uuid(snap_id, "snap_id");
    // With background saves, a barrier after save_rank no longer means the
    // packs are written: the protocol as scripts wrote it (save_rank,
    // barrier, finalize) keeps working only if finalize waits for them.
    const double seconds = timeout.is_none() ? (coordinator_->has_saver() ? kDefaultFinalizeWait : 0.0)
                                             : to_f64(timeout, "timeout");
    // NaN fails the comparison and is refused. The bound of 1e9 s is 1e18 ns, inside the signed
    // 64-bit nanosecond range of about 9.2e18, so the cast below cannot overflow. None never
    // reaches the message, since its default always passes.
    if (!(seconds >= 0.0) || seconds > 1e9) {
      throw py::value_error("timeout must be a number of seconds from 0 to 1e9, not " +
                            std::string(py::str(timeout)));
    }
    // It may wait for this rank's background save and the other ranks' packs.
    without_gil([&] {
      return coordinator_->finalize_snapshot(
          id, std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
    });
  }

  // flush raises the background save's failure, through without_gil's unwrap.
  void flush() { without_gil([&] { return coordinator_->flush(); }); }

  void wait_copied() {
    // Nothing is raised here. A failed copy fails its own save, which the next save_tensors or
    // flush raises.
    WithoutGil call;
    coordinator_->wait_copied();
  }

  py::dict set_retention(py::kwargs changes) {
    // The stored settings are the starting point, so only the keywords given change. stored keeps
    // the untouched pair to compare against below.
    auto [retention, lineage] = coordinator_->retention_settings();
    const auto stored = std::pair{retention, lineage};
    for (const auto& [key, value] : changes) {
      const std::string name = py::str(key);
      const py::object given = py::reinterpret_borrow<py::object>(value);
      // The counts go through to_u64. max_total_snapshots and max_store_bytes go through
      // to_optional_u64, where None lifts the limit.
      if (name == "max_full_snapshots") retention.max_full_snapshots = to_u64(given, "max_full_snapshots");
      else if (name == "max_deltas_per_full") retention.max_deltas_per_full = to_u64(given, "max_deltas_per_full");
      else if (name == "full_every_steps") retention.full_snapshot_every_steps = to_u64(given, "full_every_steps");
      else if (name == "max_total_snapshots") retention.max_total_snapshots = to_optional_u64(given, "max_total_snapshots");
      else if (name == "max_store_bytes") retention.max_store_bytes = to_optional_u64(given, "max_store_bytes");
      else if (name == "rollback_interval_steps") lineage.rollback_interval_steps = to_u64(given, "rollback_interval_steps");
      else if (name == "max_rollback_snapshots") lineage.max_rollback_snapshots = to_u64(given, "max_rollback_snapshots");
      else throw py::type_error("set_retention() got an unexpected keyword argument '" + name + "'");
    }
    // When nothing differs from what is stored (no arguments, or the values already held), the
    // coordinator is not called at all.
    if (std::pair{retention, lineage} != stored) {
      without_gil([&] { return coordinator_->set_retention(retention, lineage); });
    }
    // The settings are read back from the coordinator, so the dict shows what the store now holds
    // rather than what was asked for.
    const auto [now, now_lineage] = coordinator_->retention_settings();
    return py::dict("max_full_snapshots"_a = now.max_full_snapshots, "max_deltas_per_full"_a = now.max_deltas_per_full,
                    "full_every_steps"_a = now.full_snapshot_every_steps,
                    "max_total_snapshots"_a = py::cast(now.max_total_snapshots),
                    "max_store_bytes"_a = py::cast(now.max_store_bytes),
                    "rollback_interval_steps"_a = now_lineage.rollback_interval_steps,
                    "max_rollback_snapshots"_a = now_lineage.max_rollback_snapshots);
  }

  py::list delete_snapshot(py::object snap_id, py::object force) {
    const Uuid id = to_uuid(snap_id, "snap_id");
    const bool forced = to_bool(force, "force");
    py::list deleted;
    // The ids are returned in the order the coordinator reports them, as strings.
    for (const Uuid& gone : without_gil([&] { return coordinator_->delete_snapshot(id, forced); })) {
      deleted.append(gone.to_string());
    }
    return deleted;
  }

  void sync_now() { without_gil([&] { return coordinator_->sync_now(); }); }

  bool restore_from_remote() { return without_gil([&] { return coordinator_->restore_from_remote(); }); }

  bool merge_now() { return without_gil([&] { return coordinator_->merge_now(); }); }

  double last_queue_wait() const {
    // Without a saver no save waits for an earlier one, so the wait is 0. Otherwise the count is
    // divided by 1e9; for example, 2,500,000,000 gives 2.5 seconds.
    if (!coordinator_->has_saver()) return 0.0;
    return static_cast<double>(coordinator_->last_queue_wait().count()) / 1e9;
  }

  py::dict load(py::object snap_id) {
    const Uuid id = to_uuid(snap_id, "snap_id");
    // arrays lives on this stack while the GIL is held, so when the load raises, its destructor
    // drops the bytearrays of the failed load under the GIL.
    LoadedArrays arrays;
    without_gil([&] { return coordinator_->load(id, arrays.sink()); });
    return arrays.to_dict();
  }

  // With regions (a dict, maybe empty): every buffer is filled from
  // whichever ranks hold it; a torch tensor's shape is the region's.
  std::uint64_t load_regions(const Uuid& id, py::object buffers, py::object regions) {
    // Any dict takes this path, including an empty one, in which case no buffer has offsets.
    if (!PyDict_Check(regions.ptr())) {
      throw py::type_error("argument 'regions': expected a dict of tensor name to offsets, not " + type_name(regions));
    }
    const py::dict offsets = py::reinterpret_borrow<py::dict>(regions);
    const py::object tensor_type = torch_tensor_type();
    std::vector<RegionRequest> requests;
    // held keeps each torch tensor referenced until this method returns; views holds the exported
    // buffers.
    std::vector<py::object> held;
    std::vector<Py_buffer> views;
    // Release gives back every exported view on each exit from this method, including the throws
    // below.
    struct Release {
      std::vector<Py_buffer>& views;
      ~Release() {
        for (Py_buffer& view : views) PyBuffer_Release(&view);
      }
    } release{views};
    views.reserve(PyDict_Size(buffers.ptr()));
    for (auto [key, value] : py::reinterpret_borrow<py::dict>(buffers)) {
      if (!PyUnicode_Check(key.ptr())) throw py::type_error("tensor names must be str, not " + type_name(key));
      RegionRequest request;
      request.name = to_str(key, "buffers");
      // Offsets are set only for names that regions lists; any other buffer is requested with no
      // offsets.
      if (offsets.contains(key)) request.offsets = to_shape(offsets[key]);
      // A tensor's request takes its shape and dtype from the tensor itself, which is how a
      // region's shape is given.
      if (is_torch_tensor(value, tensor_type)) {
        PendingTensor tensor = collect_torch(request.name, value, TensorUse::Write);
        const BorrowedBytes bytes = std::get<BorrowedBytes>(tensor.data);
        request.shape = std::move(tensor.shape);
        request.dtype = std::move(tensor.dtype);
        request.out = MutableByteSpan(const_cast<std::uint8_t*>(bytes.data), bytes.size);
        held.push_back(py::reinterpret_borrow<py::object>(value));
      } else {
        // A plain buffer has no shape, so it cannot describe a region.
        if (request.offsets) {
          throw py::type_error("the buffer for tensor '" + request.name + "' must be a CPU torch.Tensor when "
                               "regions names it: its shape is the region's");
        }
        Py_buffer view;
        if (PyObject_GetBuffer(value.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) {
          PyErr_Clear();
          throw py::type_error("the buffer for tensor '" + request.name + "' must be a CPU torch.Tensor or a "
                               "writable, contiguous buffer (a bytearray, a NumPy array), not " + type_name(value));
        }
        views.push_back(view);
        request.out = MutableByteSpan(static_cast<std::uint8_t*>(view.buf), static_cast<std::size_t>(view.len));
      }
      requests.push_back(std::move(request));
    }
    // This runs after the buffers are checked, so a bad buffer is reported first. For example,
    // regions {'w': [0, 0]} with no 'w' in buffers raises ValueError.
    for (auto [key, value] : offsets) {
      if (!PyDict_Contains(buffers.ptr(), key.ptr())) {
        throw py::value_error("regions names '" + to_str(key, "regions") + "', which is not among the buffers");
      }
    }
    return without_gil([&] { return coordinator_->load_regions(id, requests); });
  }

  py::object load_into(py::object snap_id, py::object buffers, py::object regions) {
    const Uuid id = to_uuid(snap_id, "snap_id");
    require_dict(buffers, "buffers");
    // The regions path returns the coordinator's count as an int; the whole-tensor path below
    // returns None.
    if (!regions.is_none()) return py::int_(load_regions(id, buffers, regions));
    std::unordered_map<std::string, TensorLayout> by_name;
    // The snapshot's layouts are indexed by name; a repeated name keeps its last layout.
    for (TensorLayout& layout : without_gil([&] { return coordinator_->tensor_layouts(id); })) {
      by_name.insert_or_assign(layout.name, std::move(layout));
    }

    // Every name and length is checked before anything is written.
    WritableBuffers views;
    for (auto [key, value] : py::reinterpret_borrow<py::dict>(buffers)) {
      if (!PyUnicode_Check(key.ptr())) {
        throw py::type_error("tensor names must be str, not " + type_name(key));
      }
      const std::string name = to_str(key, "buffers");
      const auto layout = by_name.find(name);
      if (layout == by_name.end()) {
        // A KeyError, as Python raises for a missing key. It comes before any byte is written,
        // since the load starts only after every buffer has been added.
        PyErr_SetString(PyExc_KeyError,
                        ("tensor '" + name + "' is not in snapshot " + id.to_string()).c_str());
        throw py::error_already_set();
      }
      views.add(name, value, layout->second);
    }
    // The sink ignores the size argument, because add already checked each length. The filter
    // restricts decoding to the tensors that have a buffer.
    without_gil([&] {
      return coordinator_->load(
          id, [&](const std::string& name, std::uint64_t) { return views.span(name); },
          [&](const std::string& name) { return views.contains(name); });
    });
    return py::none();
  }

  py::tuple load_latest(py::object fallback) {
    LoadedArrays arrays;
    // With fallback, clear is passed to drop the arrays of each snapshot that fails to load, so
    // the dict holds only the snapshot whose id is returned.
    const Uuid id = to_bool(fallback, "fallback")
                        ? without_gil([&] {
                            return coordinator_->load_latest_that_loads(arrays.sink(), [&] { arrays.clear(); });
                          })
                        : without_gil([&] { return coordinator_->load_latest(arrays.sink()); });
    return py::make_tuple(id.to_string(), arrays.to_dict());
  }

  py::list list_snapshots() {
    const std::vector<SnapshotInfo> infos =
        without_gil([&] { return coordinator_->list_snapshots(); });
    py::list rows;
    for (const SnapshotInfo& info : infos) {
      // created_at is formatted as RFC 3339 text, and base_snapshot_id is None when the record has
      // no base.
      rows.append(py::dict("step"_a = info.step, "id"_a = info.id.to_string(), "is_delta"_a = info.is_delta,
                           "total_compressed"_a = info.total_compressed, "total_raw"_a = info.total_raw,
                           "skipped_tensors"_a = info.skipped_tensors, "delta_tensors"_a = info.delta_tensors,
                           "full_tensors"_a = info.full_tensors, "ranks"_a = info.ranks,
                           "metadata"_a = info.metadata, "compression_level"_a = info.compression_level,
                           "base_snapshot_id"_a = optional_id(info.base_snapshot_id),
                           "created_at"_a = format_rfc3339(info.created_at),
                           "rollback_lineage"_a = info.rollback_lineage, "world_size"_a = info.world_size));
    }
    return rows;
  }

  py::dict stored_bytes() {
    py::dict by_id;
    for (const auto& [id, size] : without_gil([&] { return coordinator_->stored_bytes(); })) {
      // Keys are id strings; values are the byte counts the coordinator measured.
      by_id[py::str(id.to_string())] = size;
    }
    return by_id;
  }

  py::dict describe(py::object snap_id, py::object rank) {
    const Uuid id = to_uuid(snap_id, "snap_id");
    // Without rank, the manager's own configured rank is described.
    const std::uint32_t wanted = rank.is_none() ? coordinator_->core().config.rank : to_u32(rank, "rank");
    // The whole snapshot record is fetched once. ranks lists its rank numbers in the order
    // snapshot.ranks iterates them.
    const Snapshot snapshot = without_gil([&] { return coordinator_->snapshot(id); });
    const auto entry = snapshot.ranks.find(wanted);
    std::vector<std::uint32_t> ranks;
    for (const auto& [number, _] : snapshot.ranks) ranks.push_back(number);
    if (entry == snapshot.ranks.end()) {
      std::string listed;
      // For example, asking for rank 2 of a snapshot with ranks 0 and 1 reports "(its ranks: 0,
      // 1)".
      for (const std::uint32_t number : ranks) listed.append(listed.empty() ? "" : ", ").append(std::to_string(number));
      raise_error(TarnwickError::checkpoint_not_found("Rank " + std::to_string(wanted) + " not found in snapshot " +
                                                      id.to_string() + " (its ranks: " + listed + ")"));
    }
    py::list rows;
    const py::object base = optional_id(snapshot.base_snapshot_id);
    for (const TensorEntry& record : entry->second.tensors) {
      // Only Skipped and DeltaXor records refer to the base snapshot; every other record gets None
      // for base_snapshot.
      const bool based = record.storage == TensorStorage::Skipped || record.storage == TensorStorage::DeltaXor;
      rows.append(py::dict("name"_a = record.name, "shape"_a = record.shape,
                           "dtype"_a = record.original_dtype.value_or(record.dtype), "stored_dtype"_a = record.dtype,
                           "storage"_a = tensor_storage_name(record.storage), "raw_size"_a = record.raw_size,
                           "compressed_size"_a = record.compressed_size,
                           "base_snapshot"_a = based ? base : py::none(), "alias_of"_a = record.alias_of,
                           "quant_scale"_a = record.quant_scale, "hash_raw"_a = record.hash_raw,
                           "global_shape"_a = record.global_shape,
                           "global_offsets"_a = record.global_shape ? py::cast(record.global_offsets) : py::none()));
    }
    return py::dict("id"_a = id.to_string(), "step"_a = snapshot.step,
                    "created_at"_a = format_rfc3339(snapshot.created_at), "base_snapshot_id"_a = base,
                    "finalized"_a = snapshot.finalized, "metadata"_a = snapshot.metadata, "ranks"_a = ranks,
                    "world_size"_a = world_size_of(snapshot, coordinator_->core().catalogue->current().manifest.world_size),
                    "rank"_a = wanted, "tensors"_a = rows);
  }

  py::list verify(py::object snap_id) {
    const Uuid id = to_uuid(snap_id, "snap_id");
    py::list rows;
    // Each fault becomes a (name, error text) tuple; an empty list means every tensor loaded.
    for (const TensorFault& fault : without_gil([&] { return coordinator_->verify(id); })) {
      rows.append(py::make_tuple(fault.name, fault.error.display()));
    }
    return rows;
  }

  bool read_only() const { return coordinator_->read_only(); }

  py::object max_store_bytes() const {
    // This is the budget currently recorded in the manifest, so it follows set_retention; None
    // means no budget is recorded.
    const std::optional<std::uint64_t> budget =
        coordinator_->core().catalogue->current().manifest.retention.max_store_bytes;
    return py::cast(budget);
  }

  // Test and benchmark hooks: one object written to and read from the
  // bucket through the remote the constructor built, until the syncer
  // drives it.
  void remote_put(py::object key, py::object data) {
    const std::string name = to_str(key, "key");
    StorageBackend& bucket = remote();
    Py_buffer view;
    // PyBUF_SIMPLE accepts any contiguous exporter, read-only ones included. On failure the Python
    // error is already set, and error_already_set raises it.
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    const ByteSpan span(static_cast<const std::uint8_t*>(view.buf), static_cast<std::size_t>(view.len));
    Result<void> put = [&] {
      WithoutGil call;
      // The span points into the caller's object, and data keeps that object alive across the put.
      return bucket.put(name, span);
    }();
    // The view is released before unwrap, so a failed put does not leave the object exported.
    PyBuffer_Release(&view);
    unwrap(std::move(put));
  }

  RemoteObject remote_get(py::object key) {
    const std::string name = to_str(key, "key");
    StorageBackend& bucket = remote();
    // The bytes come back wrapped in a RemoteObject, which Python reads through its buffer rather
    // than as a copy.
    return RemoteObject{without_gil([&] { return bucket.get(name); })};
  }

 private:
  StorageBackend& remote() {
    // A read-only manager is built with no remote, so these hooks raise there as well.
    if (!remote_) throw py::value_error("no s3_bucket was given");
    return *remote_;
  }

  ClosableCoordinator coordinator_;
  std::shared_ptr<StorageBackend> remote_;  // the bucket mirror, when a bucket is named
};

py::dict rebuild_catalogue(py::object storage_root) {
  // os.fspath accepts a str or any path-like object, and its result is converted.
  const std::string root = to_str(py::module_::import("os").attr("fspath")(storage_root), "storage_root");
  if (root.find('\0') != std::string::npos) {
    throw py::value_error("storage_root must not contain a NUL character");
  }
  if (!path_exists(root)) {
    raise_error(TarnwickError::checkpoint_not_found(root + " does not exist"));
  }
  // A LocalStorage of its own, with no coordinator. This is why no manager may have the store open
  // while the catalogue is rebuilt.
  LocalStorage storage(root, LocalStorage::kAlignment);
  // A default CoordinatorConfig, which is why retention and lineage come from the defaults.
  const CatalogueRebuild rebuild = without_gil([&] { return tarnwick::rebuild_catalogue(storage, CoordinatorConfig{}); });
  py::list adopted;
  for (const auto& [id, step] : rebuild.adopted) adopted.append(py::dict("id"_a = id.to_string(), "step"_a = step));
  // An empty damaged_copy key means no copy was kept, and it is reported as None.
  return py::dict("adopted"_a = adopted,
                  "damaged_copy"_a = rebuild.damaged_copy.empty() ? py::object(py::none())
                                                                  : py::object(py::str(rebuild.damaged_copy)));
}

std::unique_ptr<Manager> construct(
    py::object storage_root, py::object compression_level, py::object max_full_snapshots,
    py::object max_deltas_per_full, py::object full_every_steps, py::object delta_max_ratio,
    py::object world_size, py::object rank, py::object merge_stride, py::object merge_max_chain,
    py::object rollback_interval_steps, py::object max_rollback_snapshots,
    py::object max_total_snapshots, py::object s3_bucket, py::object s3_region,
    py::object s3_prefix, py::object s3_endpoint, py::object s3_access_key,
    py::object s3_secret_key, py::object s3_path_style, py::object sync_every_n_saves,
    py::object save_dtype, py::object async_save, py::object keep_base_in_memory,
    py::object max_store_bytes, py::object sync_timeout, py::object adaptive_compression,
    py::object read_only) {
  // Converted in parameter order: the first failure is the one raised.
  const std::string root = to_path(storage_root, "storage_root");
  // The file system would take the path only up to the NUL.
  if (root.find('\0') != std::string::npos) {
    throw py::value_error("storage_root must not contain a NUL character");
  }
  CoordinatorConfig config;
  // Each conversion raises a Python error naming its argument, so the first bad argument in
  // parameter order is the one reported.
  config.compression = CompressionAlgo::from_level(to_i32(compression_level, "compression_level"));
  config.retention.max_full_snapshots = to_u64(max_full_snapshots, "max_full_snapshots");
  config.retention.max_deltas_per_full = to_u64(max_deltas_per_full, "max_deltas_per_full");
  config.retention.full_snapshot_every_steps = to_u64(full_every_steps, "full_every_steps");
  config.delta_max_ratio = to_f64(delta_max_ratio, "delta_max_ratio");
  config.world_size = to_u32(world_size, "world_size");
  config.rank = to_u32(rank, "rank");
  const std::uint64_t stride = to_u64(merge_stride, "merge_stride");
  // Only a nonzero stride is written; 0 leaves CoordinatorConfig's own merge_stride in place.
  if (stride != 0) config.merge_stride = stride;
  config.merge_max_chain = to_u64(merge_max_chain, "merge_max_chain");
  config.lineage.rollback_interval_steps = to_u64(rollback_interval_steps, "rollback_interval_steps");
  config.lineage.max_rollback_snapshots = to_u64(max_rollback_snapshots, "max_rollback_snapshots");
  config.retention.max_total_snapshots = to_optional_u64(max_total_snapshots, "max_total_snapshots");
  // The bucket settings are converted even without a bucket, so a wrong type in any of them
  // raises; they are applied only when s3_bucket is given.
  const auto bucket = to_optional_str(s3_bucket, "s3_bucket");
  std::string region = to_str(s3_region, "s3_region");
  std::string prefix = to_str(s3_prefix, "s3_prefix");
  auto endpoint = to_optional_str(s3_endpoint, "s3_endpoint");
  auto access_key = to_optional_str(s3_access_key, "s3_access_key");
  auto secret_key = to_optional_str(s3_secret_key, "s3_secret_key");
  const bool path_style = to_bool(s3_path_style, "s3_path_style");
  const std::uint64_t sync_every = to_u64(sync_every_n_saves, "sync_every_n_saves");
  config.save_dtype = convert_save_dtype(save_dtype);
  config.async_save = to_bool(async_save, "async_save");
  config.keep_base_in_memory = to_bool(keep_base_in_memory, "keep_base_in_memory");
  config.retention.max_store_bytes = to_optional_u64(max_store_bytes, "max_store_bytes");
  const double sync_seconds = to_f64(sync_timeout, "sync_timeout");
  // NaN and 0 are refused here, unlike close's timeout, which accepts 0.
  if (!(sync_seconds > 0) || sync_seconds > 1e9) {
    throw py::value_error("sync_timeout must be a positive number of seconds");
  }
  // The value is rounded to the nearest millisecond, e.g. 1.2345 s gives 1234.5 + 0.5, truncated
  // to 1235 ms.
  config.sync_timeout = std::chrono::milliseconds(static_cast<std::int64_t>(sync_seconds * 1000.0 + 0.5));
  // libcurl would take other schemes too, and fail each request only after
  // its timeouts.
  if (endpoint) {
    std::string scheme = endpoint->substr(0, endpoint->find("://") + 3);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http://" && scheme != "https://") {
      throw py::value_error("s3_endpoint must be an http:// or https:// URL, got '" + *endpoint + "'");
    }
  }
  config.adaptive_compression = to_bool(adaptive_compression, "adaptive_compression");

  if (bucket) {
    if (!access_key) throw py::value_error("s3_access_key required when s3_bucket is set");
    if (!secret_key) throw py::value_error("s3_secret_key required when s3_bucket is set");
    const bool has_endpoint = endpoint.has_value();
    // A custom endpoint always uses path-style addressing, whatever s3_path_style says.
    config.s3 = S3Config{
        .bucket = *bucket,
        .prefix = std::move(prefix),
        .region = std::move(region),
        .access_key = std::move(*access_key),
        .secret_key = std::move(*secret_key),
        .endpoint = std::move(endpoint),
        .path_style = path_style || has_endpoint,
    };
    // The bucket client's connect, read and write timeouts are 30 s, 300 s and 300 s.
    config.remote = std::make_shared<S3Storage>(
        *config.s3, std::make_shared<HttpClient>(HttpOptions{.connect_timeout = std::chrono::seconds(30),
                                                             .read_timeout = std::chrono::seconds(300),
                                                             .write_timeout = std::chrono::seconds(300)}));
    // sync_every_n_saves takes effect only with a bucket; without one, the value converted above
    // is unused.
    config.sync_every_n_saves = sync_every;
  }

  // The whole config is checked before any directory is created or store opened.
  unwrap(check_config(config));
  if (to_bool(read_only, "read_only")) {
    // Opening read-only creates nothing, so a missing store surfaces as CheckpointNotFound.
    Result<std::unique_ptr<Coordinator>> opened = Coordinator::open_read_only(
        std::make_shared<LocalStorage>(root, LocalStorage::kAlignment), std::move(config));
    // The not-found error gets a cause from stat: the path does not exist, it is a file, or it is
    // a folder without manifest.json. Any other error is raised by unwrap below.
    if (!opened && opened.error().kind() == TarnwickError::Kind::CheckpointNotFound) {
      struct stat st{};
      if (::stat(root.c_str(), &st) != 0 && errno == ENOENT) {
        raise_error(TarnwickError::checkpoint_not_found(root + " does not exist"));
      }
      if (::stat(root.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        raise_error(TarnwickError::checkpoint_not_found(root + " is a file, not a tarnwick store's folder"));
      }
      raise_error(TarnwickError::checkpoint_not_found(root + " is not a tarnwick store: it has no manifest.json"));
    }
    // No remote is passed for a read-only manager, so the _remote_ hooks raise even when a bucket
    // was named.
    return std::make_unique<Manager>(unwrap(std::move(opened)), nullptr);
  }
  // A writable store creates its directories first; Coordinator::create then opens or sets up the
  // store in them.
  unwrap(create_directories(root));
  auto storage = std::make_shared<LocalStorage>(root, LocalStorage::kAlignment);
  // The remote is copied out before config is moved into create, so the Manager keeps it for the
  // _remote_ hooks.
  std::shared_ptr<StorageBackend> remote = config.remote;
  return std::make_unique<Manager>(unwrap(Coordinator::create(std::move(storage), std::move(config))),
                                   std::move(remote));
}

}  // namespace

// Registers _RemoteObject and TarnwickManager on module m, with each method's arguments, defaults
// and docstring.
void bind_manager(py::module_& m) {
  // The buffer is one-dimensional, with an item size of 1 and a stride of 1, and read-only, so
  // memoryview() of it refuses writes.
  py::class_<RemoteObject>(m, "_RemoteObject", py::buffer_protocol())
      .def_buffer([](RemoteObject& object) {
        return py::buffer_info(object.bytes.data(), 1, py::format_descriptor<std::uint8_t>::format(), 1,
                               {static_cast<py::ssize_t>(object.bytes.size())}, {1}, /*readonly=*/true);
      });
  py::class_<Manager> cls(m, "TarnwickManager", kClassDoc);
  // py::kw_only() after keep_base_in_memory makes every later argument keyword-only, matching the
  // "*" in kClassDoc.
  cls.def(py::init(&construct), py::arg("storage_root") = py::str("./checkpoints"),
           py::arg("compression_level") = 3, py::arg("max_full_snapshots") = 5,
           py::arg("max_deltas_per_full") = 10, py::arg("full_every_steps") = 5000,
           py::arg("delta_max_ratio") = 0.95, py::arg("world_size") = 1, py::arg("rank") = 0,
           py::arg("merge_stride") = 0, py::arg("merge_max_chain") = 10,
           py::arg("rollback_interval_steps") = 10000, py::arg("max_rollback_snapshots") = 3,
           py::arg("max_total_snapshots") = py::none(), py::arg("s3_bucket") = py::none(),
           py::arg("s3_region") = py::str("us-east-1"), py::arg("s3_prefix") = py::str(""),
           py::arg("s3_endpoint") = py::none(), py::arg("s3_access_key") = py::none(),
           py::arg("s3_secret_key") = py::none(), py::arg("s3_path_style") = false,
           py::arg("sync_every_n_saves") = 100, py::arg("save_dtype") = py::none(),
           py::arg("async_save") = true, py::arg("keep_base_in_memory") = true, py::kw_only(),
           py::arg("max_store_bytes") = py::none(), py::arg("sync_timeout") = 3600.0, py::arg("adaptive_compression") = true,
           py::arg("read_only") = false)
      .def("save_tensors", &Manager::save_tensors, py::arg("step"), py::arg("tensors"),
           py::arg("metadata") = py::none(), py::kw_only(), py::arg("keep_dtype") = py::none(),
           py::arg("wait_for_copy") = true, py::arg("placement") = py::none(), kSaveTensorsDoc)
      .def("flush", &Manager::flush, kFlushDoc)
      .def("wait_copied", &Manager::wait_copied, kWaitCopiedDoc)
      .def("close", &Manager::close, py::arg("timeout") = py::none(), kCloseDoc)
      .def("merge_now", &Manager::merge_now, kMergeNowDoc)
      .def("sync_now", &Manager::sync_now, kSyncNowDoc)
      .def("restore_from_remote", &Manager::restore_from_remote, kRestoreDoc)
      .def("create_snapshot", &Manager::create_snapshot, py::arg("step"), py::arg("metadata") = py::none(),
           kCreateSnapshotDoc)
      .def("save_rank", &Manager::save_rank, py::arg("snap_id"), py::arg("tensors"), py::kw_only(),
           py::arg("keep_dtype") = py::none(), py::arg("wait_for_copy") = true, py::arg("placement") = py::none(),
           kSaveRankDoc)
      .def("finalize_snapshot", &Manager::finalize_snapshot, py::arg("snap_id"), py::arg("timeout") = py::none(),
           kFinalizeSnapshotDoc)
      .def("last_queue_wait", &Manager::last_queue_wait, kLastQueueWaitDoc)
      .def("load", &Manager::load, py::arg("snap_id"), kLoadDoc)
      .def("load_latest", &Manager::load_latest, py::kw_only(), py::arg("fallback") = false, kLoadLatestDoc)
      .def("load_into", &Manager::load_into, py::arg("snap_id"), py::arg("buffers"), py::kw_only(),
           py::arg("regions") = py::none(), kLoadIntoDoc)
      .def("list_snapshots", &Manager::list_snapshots, kListSnapshotsDoc)
      .def("stored_bytes", &Manager::stored_bytes, kStoredBytesDoc)
      .def("describe", &Manager::describe, py::arg("snap_id"), py::arg("rank") = py::none(), kDescribeDoc)
      .def("verify", &Manager::verify, py::arg("snap_id"), kVerifyDoc)
      .def_static("rebuild_catalogue", &rebuild_catalogue, py::arg("storage_root"), kRebuildCatalogueDoc)
      .def_property_readonly("read_only", &Manager::read_only)
      .def_property_readonly("max_store_bytes", &Manager::max_store_bytes, kMaxStoreBytesDoc)
      .def("set_retention", &Manager::set_retention, kSetRetentionDoc)
      .def("delete_snapshot", &Manager::delete_snapshot, py::arg("snap_id"), py::kw_only(), py::arg("force") = false,
           kDeleteSnapshotDoc)
      .def("_remote_put", &Manager::remote_put, py::arg("key"), py::arg("data"), kRemotePutDoc)
      .def("_remote_get", &Manager::remote_get, py::arg("key"), kRemoteGetDoc);
}

}  // namespace tarnwick::python
