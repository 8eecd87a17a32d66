#pragma once
// The manager's coordinator until close(). Every use through -> holds it
// for the rest of its expression, so close() can wait for calls in progress
// on other threads before it destroys the coordinator; a use after close()
// raises ValueError, as a closed file does.

#include <pybind11/pybind11.h>

#include <atomic>
#include <memory>

#include "coordinator/coordinator.h"

namespace tarnwick::python {

class ClosableCoordinator {
 public:
  explicit ClosableCoordinator(std::unique_ptr<Coordinator> coordinator)
      : current_(std::shared_ptr<Coordinator>(std::move(coordinator))) {}

  // Holds the coordinator while it lives.
  class Use {
   public:
    explicit Use(std::shared_ptr<Coordinator> held) : held_(std::move(held)) {}
    Coordinator* operator->() const { return held_.get(); }

   private:
    std::shared_ptr<Coordinator> held_;
  };

  // Any thread, with or without the GIL.
  Use operator->() const { return Use(held()); }
  std::shared_ptr<Coordinator> held() const {
    std::shared_ptr<Coordinator> coordinator = current_.load();
    if (!coordinator) throw pybind11::value_error("this TarnwickManager is closed");
    return coordinator;
  }

  // Takes the coordinator out: every later use raises. None when it was
  // taken already.
  std::shared_ptr<Coordinator> take() { return current_.exchange(nullptr); }

 private:
  std::atomic<std::shared_ptr<Coordinator>> current_;
};

}  // namespace tarnwick::python
