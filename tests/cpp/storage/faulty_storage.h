#pragma once
// A storage backend that forwards to another one, except for chosen calls,
// which fail with a chosen error without reaching it. Fault-injection tests
// use it to fail, say, the second put of a save and check what is left. A
// chosen call can also be held before it reaches the inner store, so a test
// can act while an operation is half done. Safe to share between threads
// like any backend.
//
// A streamed put (start_put) is, by default, gathered in memory and stored
// through this wrapper's put_parts, so it counts and fails as a PutParts.
// After forward_streamed_puts() it goes to the inner store's own writer
// instead and counts as a StartPut; a failing one fails at its commit,
// after its bytes reached the inner writer, which is dropped uncommitted.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "storage/storage.h"

namespace tarnwick {

enum class StorageOp { Put, PutParts, StartPut, Get, GetRange, Exists, Remove, RemoveDir, List };
inline constexpr std::size_t kStorageOps = 9;

class FaultyStorage : public StorageBackend {
 public:
  explicit FaultyStorage(std::shared_ptr<StorageBackend> inner) : inner_(std::move(inner)) {}

  // The nth call of op (1-based, counted from construction) fails.
  void fail_call(StorageOp op, std::uint64_t nth,
                 TarnwickError error = TarnwickError::storage("injected fault")) {
    std::lock_guard lock(mutex_);
    faults_.push_back({op, nth, false, std::move(error)});
  }

  // The nth call of op and every later one fail (a disk that died).
  void fail_from(StorageOp op, std::uint64_t nth,
                 TarnwickError error = TarnwickError::storage("injected fault")) {
    std::lock_guard lock(mutex_);
    faults_.push_back({op, nth, true, std::move(error)});
  }

  // The nth call counted over every operation, and every later one, fail:
  // a process killed there, which makes no call after it.
  void die_at(std::uint64_t nth) {
    std::lock_guard lock(mutex_);
    death_ = nth;
  }
  // Calls of every operation so far, failed ones included.
  std::uint64_t all_calls() const {
    std::lock_guard lock(mutex_);
    return all_calls_;
  }

  // The nth call of op waits before reaching the inner store until
  // release_held is called.
  void hold_call(StorageOp op, std::uint64_t nth) {
    std::lock_guard lock(mutex_);
    hold_ = {op, nth};
  }
  // Blocks until the held call has arrived.
  void wait_until_held() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return holding_; });
  }
  void release_held() {
    {
      std::lock_guard lock(mutex_);
      hold_.reset();
    }
    changed_.notify_all();
  }

  // Calls of op so far, failed ones included.
  std::uint64_t calls(StorageOp op) const {
    std::lock_guard lock(mutex_);
    return calls_[static_cast<std::size_t>(op)];
  }

  StorageBackend& inner() { return *inner_; }

  void forward_streamed_puts() { streamed_ = true; }

  Result<void> put(std::string_view key, ByteSpan data) override {
    TRY_VOID(count(StorageOp::Put));
    return inner_->put(key, data);
  }
  Result<void> put_parts(std::string_view key, std::span<const ByteSpan> parts) override {
    TRY_VOID(count(StorageOp::PutParts));
    return inner_->put_parts(key, parts);
  }
  Result<std::unique_ptr<ObjectWriter>> start_put(std::string_view key) override {
    if (!streamed_) return StorageBackend::start_put(key);
    Result<void> fault = count(StorageOp::StartPut);
    TRY(std::unique_ptr<ObjectWriter> writer, inner_->start_put(key));
    return std::unique_ptr<ObjectWriter>(new FaultyWriter(std::move(writer), std::move(fault)));
  }
  Result<ReusedBytes> get(std::string_view key) override {
    TRY_VOID(count(StorageOp::Get));
    return inner_->get(key);
  }
  Result<ReusedBytes> get_range(std::string_view key, std::uint64_t offset,
                                std::uint64_t length) override {
    TRY_VOID(count(StorageOp::GetRange));
    return inner_->get_range(key, offset, length);
  }
  Result<RangeRead> read_range(std::string_view key, std::uint64_t offset,
                               std::uint64_t length) override {
    TRY_VOID(count(StorageOp::GetRange));
    return inner_->read_range(key, offset, length);
  }
  Result<bool> exists(std::string_view key) override {
    TRY_VOID(count(StorageOp::Exists));
    return inner_->exists(key);
  }
  Result<void> remove(std::string_view key) override {
    TRY_VOID(count(StorageOp::Remove));
    return inner_->remove(key);
  }
  Result<std::optional<std::string>> set_aside(std::string_view key) override {
    TRY_VOID(count(StorageOp::Remove));
    return inner_->set_aside(key);
  }
  Result<void> remove_dir(std::string_view key) override {
    TRY_VOID(count(StorageOp::RemoveDir));
    return inner_->remove_dir(key);
  }
  Result<std::vector<std::string>> list(std::string_view prefix) override {
    TRY_VOID(count(StorageOp::List));
    return inner_->list(prefix);
  }
  // Looks at the store without changing it: never failed, never counted.
  Result<std::uint64_t> size(std::string_view key) override { return inner_->size(key); }
  Result<std::optional<std::uint64_t>> free_bytes(std::string_view key) override {
    return inner_->free_bytes(key);
  }
  TempFileState temp_file_state(std::string_view key) override { return inner_->temp_file_state(key); }
  void forget_gone_writers() override { inner_->forget_gone_writers(); }
  Result<std::unique_ptr<WriterLock>> lock_for_writing() override { return inner_->lock_for_writing(); }

 private:
  struct Fault {
    StorageOp op;
    std::uint64_t nth;
    bool sticky;
    TarnwickError error;
  };

  class FaultyWriter : public ObjectWriter {
   public:
    FaultyWriter(std::unique_ptr<ObjectWriter> inner, Result<void> fault)
        : inner_(std::move(inner)), fault_(std::move(fault)) {}
    Result<void> append(ByteSpan bytes) override { return inner_->append(bytes); }
    Result<void> commit(ByteSpan head) override {
      if (!fault_) {
        inner_.reset();
        return fault_;
      }
      return inner_->commit(head);
    }

   private:
    std::unique_ptr<ObjectWriter> inner_;
    Result<void> fault_;
  };

  // Counts one call of op, holds it if asked to; its fault, if one is due.
  Result<void> count(StorageOp op) {
    std::unique_lock lock(mutex_);
    const std::uint64_t call = ++calls_[static_cast<std::size_t>(op)];
    if (++all_calls_ >= death_.value_or(UINT64_MAX)) return Err(TarnwickError::storage("the process was killed"));
    if (hold_ && hold_->first == op && hold_->second == call) {
      holding_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !hold_; });
      holding_ = false;
    }
    for (const Fault& fault : faults_) {
      if (fault.op == op && (call == fault.nth || (fault.sticky && call > fault.nth))) {
        return Err(fault.error);
      }
    }
    return {};
  }

  std::shared_ptr<StorageBackend> inner_;
  mutable std::mutex mutex_;
  std::array<std::uint64_t, kStorageOps> calls_{};  // guarded by mutex_
  std::uint64_t all_calls_ = 0;                       // guarded by mutex_
  std::optional<std::uint64_t> death_;                // guarded by mutex_
  std::vector<Fault> faults_;             // guarded by mutex_
  std::condition_variable changed_;
  std::optional<std::pair<StorageOp, std::uint64_t>> hold_;  // guarded by mutex_
  bool holding_ = false;                                      // guarded by mutex_
  std::atomic<bool> streamed_{false};
};

}  // namespace tarnwick
