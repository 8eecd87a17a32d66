#pragma once
// The shadow copy of an overlapped save (save_tensors(wait_for_copy=False)),
// made on the saver thread after the call has returned.
//
// 1. At the call (GIL held) every value of the dict is held, so nothing the
//    copy reads is freed meanwhile, and each torch tensor's version counter
//    (`_version`, raised by every in-place change) is read. A tensor without
//    one (an inference tensor) is copied there and then instead.
// 2. The saver thread copies the bytes on the pool without the GIL.
// 3. Every version is read again and the values are let go, at a moment
//    when the caller cannot be in the middle of a change: a torch operation
//    releases the GIL while it writes and raises the version only after, so
//    a check made with the GIL alone could pass a tensor half written. The
//    check runs on the main thread between two of its Python steps (a
//    pending call), when the save was asked for there, or on the saver
//    thread while some thread waits inside a call of ours (wait_copied, the
//    next save, flush, the exit): whichever comes first; on the saver thread
//    regardless after a second (a main thread blocked in another library's
//    call, a collective waiting for a rank that waits for this save, must
//    not hold the save up for good). A tensor whose
//    version moved was changed while it was being copied, or before
//    wait_copied() said the copy was done: the copy fails naming it, so its
//    save fails and no torn tensor is stored.
//
// Taking the GIL on the saver thread is sound because every wait for a save
// in the binding releases the GIL (WithoutGil) and the exit waits for the
// saves before the interpreter finalizes; once it no longer releases the
// GIL, saves are made as blocking ones, whose check runs on the calling
// thread.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "encoding/tensor.h"
#include "format/error.h"
#include "python/intake.h"

namespace tarnwick::python {

class OverlappedCopy {
 public:
  // Holds the values of `tensors` (the dict pending was collected from, in
  // the same order) and reads their versions. GIL held.
  OverlappedCopy(std::vector<PendingTensor> pending, pybind11::handle tensors);
  OverlappedCopy(const OverlappedCopy&) = delete;
  OverlappedCopy& operator=(const OverlappedCopy&) = delete;
  // Lets the values go, taking the GIL if it must. Never during the
  // interpreter's finalization (see above).
  ~OverlappedCopy();

  // The bytes the copy will make.
  std::uint64_t bytes() const { return bytes_; }

  // Steps 2 and 3, once. GIL not held.
  Result<std::vector<TensorData>> run();

 private:
  struct Watched {
    std::size_t index;  // into the pending tensors' order
    pybind11::object tensor;
    std::uint64_t version;
  };

  // The first watched tensor whose version moved, as an error; then lets
  // the values go. GIL held.
  Result<void> check_and_release(const std::vector<TensorData>* copied);
  // Step 3: check_and_release once the caller is between two steps of its
  // own. GIL not held, or held by the calling thread itself.
  Result<void> check_when_caller_is_still(const std::vector<TensorData>* copied);

  std::vector<PendingTensor> pending_;
  std::vector<std::string> names_;
  std::vector<pybind11::object> held_;  // guarded by the GIL
  std::vector<Watched> watched_;        // guarded by the GIL
  std::uint64_t bytes_ = 0;
  bool asked_on_main_thread_ = false;
};

}  // namespace tarnwick::python
