#pragma once
// Files taken away from their keys (StorageBackend::set_aside) whose bytes
// are still to be deleted. A forced merge fills it so that merge_now returns
// without waiting for the deletions; the merger empties it once it has
// answered, and a save that finds too little room on the disk empties it
// before it drops snapshots to make some.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "storage/storage.h"

namespace tarnwick {

class SetAsideFiles {
 public:
  explicit SetAsideFiles(std::shared_ptr<StorageBackend> storage) : storage_(std::move(storage)) {}
  // A last try at what could not be deleted before.
  ~SetAsideFiles() { remove_all(); }
  SetAsideFiles(const SetAsideFiles&) = delete;
  SetAsideFiles& operator=(const SetAsideFiles&) = delete;

  void add(std::string key) {
    std::lock_guard lock(mutex_);
    keys_.push_back(std::move(key));
  }

  // Deletes every file added so far, and returns only once those another
  // thread was deleting are gone too. A file that cannot be deleted is
  // tried again by the next call and when the last owner lets go; after
  // this process, start-up repair removes it as any temporary file.
  void remove_all() {
    std::lock_guard removing(removing_);
    std::vector<std::string> keys;
    {
      std::lock_guard lock(mutex_);
      keys.swap(keys_);
    }
    std::vector<std::string> kept;
    for (std::string& key : keys) {
      if (!storage_->remove(key)) kept.push_back(std::move(key));
    }
    std::lock_guard lock(mutex_);
    for (std::string& key : kept) keys_.push_back(std::move(key));
  }

 private:
  const std::shared_ptr<StorageBackend> storage_;
  std::mutex removing_;  // held for a whole remove_all
  std::mutex mutex_;
  std::vector<std::string> keys_;  // guarded by mutex_
};

}  // namespace tarnwick
