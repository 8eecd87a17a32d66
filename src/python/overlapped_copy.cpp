#include "python/overlapped_copy.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <variant>

#include "python/exit_gate.h"

namespace py = pybind11;

namespace tarnwick::python {
namespace {

// The outcome of one copy's check, given once by whichever thread gets to
// make it.
struct Verdict {
  std::mutex mutex;
  std::condition_variable given;
  std::optional<Result<void>> result;  // guarded by mutex; set with the GIL held
};

// What a pending call on the main thread needs. What check reads (the copy
// and its bytes) stays alive while the verdict is not given: the saver
// thread waits for it.
struct PendingCheck {
  std::shared_ptr<Verdict> verdict;
  std::function<Result<void>()> check;
};

// Gives the verdict unless it was given. GIL held.
void give(Verdict& verdict, const std::function<Result<void>()>& check) {
  {
    std::lock_guard lock(verdict.mutex);
    if (verdict.result) return;
  }
  Result<void> result = check();
  {
    std::lock_guard lock(verdict.mutex);
    verdict.result = std::move(result);
  }
  verdict.given.notify_all();
}

int check_on_main_thread(void* arg) {
  std::unique_ptr<PendingCheck> pending(static_cast<PendingCheck*>(arg));
  give(*pending->verdict, pending->check);
  return 0;
}

// GIL held.
bool on_main_thread() {
  static const unsigned long main =
      py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  return main == PyThread_get_thread_ident();
}

// A torch tensor's version counter, or nothing for a tensor that keeps none
// (an inference tensor raises RuntimeError). GIL held.
std::optional<std::uint64_t> version_of(py::handle tensor) {
  py::object version = py::reinterpret_steal<py::object>(PyObject_GetAttrString(tensor.ptr(), "_version"));
  if (!version) {
    if (!PyErr_ExceptionMatches(PyExc_RuntimeError)) throw py::error_already_set();
    PyErr_Clear();
    return std::nullopt;
  }
  const unsigned long long value = PyLong_AsUnsignedLongLong(version.ptr());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
  return value;
}

}  // namespace

OverlappedCopy::OverlappedCopy(std::vector<PendingTensor> pending, py::handle tensors)
    : pending_(std::move(pending)), asked_on_main_thread_(on_main_thread()) {
  const py::object tensor_type = torch_tensor_type();
  std::size_t index = 0;
  for (auto [key, value] : py::reinterpret_borrow<py::dict>(tensors)) {
    if (index >= pending_.size()) break;  // the dict grew under a callback of intake
    PendingTensor& tensor = pending_[index];
    names_.push_back(tensor.name);
    held_.push_back(py::reinterpret_borrow<py::object>(value));
    if (auto* view = std::get_if<BorrowedBytes>(&tensor.data)) {
      bytes_ += view->size;
      if (is_torch_tensor(value, tensor_type)) {
        if (const std::optional<std::uint64_t> version = version_of(value)) {
          watched_.push_back({index, py::reinterpret_borrow<py::object>(value), *version});
        } else {
          // No change to it could be seen afterwards: copied now.
          tensor.data = ReusedBytes(view->data, view->data + view->size);
        }
      }
    }
    ++index;
  }
}

OverlappedCopy::~OverlappedCopy() {
  if (held_.empty() && watched_.empty()) return;
  py::gil_scoped_acquire gil;
  watched_.clear();
  held_.clear();
}

Result<std::vector<TensorData>> OverlappedCopy::run() {
  Result<std::vector<TensorData>> copied = materialize_tensors(std::move(pending_));
  Result<void> unchanged = check_when_caller_is_still(copied ? &*copied : nullptr);
  if (!unchanged) return Err(std::move(unchanged).error());
  return copied;
}

Result<void> OverlappedCopy::check_when_caller_is_still(const std::vector<TensorData>* copied) {
  if (PyGILState_Check()) return check_and_release(copied);  // on the calling thread
  auto verdict = std::make_shared<Verdict>();
  const std::function<Result<void>()> check = [this, copied] { return check_and_release(copied); };
  if (asked_on_main_thread_) {
    auto pending = std::make_unique<PendingCheck>(PendingCheck{verdict, check});
    if (Py_AddPendingCall(check_on_main_thread, pending.get()) == 0) (void)pending.release();
  }
  // The main thread may be blocked in another library's call (a collective
  // waiting for a rank that waits for this save): after a while the check
  // is made here regardless, as it would be with no caller to wait for.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::unique_lock lock(verdict->mutex);
  while (!verdict->given.wait_for(lock, std::chrono::milliseconds(1), [&] { return verdict->result.has_value(); })) {
    const bool late = std::chrono::steady_clock::now() >= deadline;
    if (!late && !a_call_is_waiting()) continue;
    lock.unlock();
    {
      py::gil_scoped_acquire gil;
      // Still waiting now that this thread holds the GIL: that thread
      // cannot leave our call before taking it back.
      if (late || a_call_is_waiting()) give(*verdict, check);
    }
    lock.lock();
  }
  return std::move(*verdict->result);
}

Result<void> OverlappedCopy::check_and_release(const std::vector<TensorData>* copied) {
  std::optional<TarnwickError> changed;
  if (copied != nullptr) {
    try {
      for (const Watched& w : watched_) {
        const std::optional<std::uint64_t> now = version_of(w.tensor);
        if (now == w.version) continue;
        changed = TarnwickError::integrity_check(
            "tensor '" + names_[w.index] + "' unchanged during its overlapped copy (version " +
                std::to_string(w.version) + ")",
            (now ? "version " + std::to_string(*now) : std::string("no version")) +
                ": it was changed in place before wait_copied() returned; the save is dropped");
        break;
      }
    } catch (py::error_already_set& e) {
      changed = TarnwickError::storage("reading the version of a tensor after its copy raised " +
                                       std::string(e.what()));
    } catch (const std::bad_alloc&) {
      changed = TarnwickError::io(ENOMEM);
    }
  }
  watched_.clear();
  held_.clear();
  if (changed) return Err(std::move(*changed));
  return {};
}

}  // namespace tarnwick::python
