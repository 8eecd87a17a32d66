#pragma once
// Files taken away from their keys (StorageBackend::set_aside) whose bytes
// are still to be deleted. A forced merge fills it so that merge_now returns
// without waiting for the deletions; the merger empties it once it has
// answered, and a save that finds too little room on the disk empties it
// before it drops snapshots to make some.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "storage/storage.h"

namespace tarnwick {

class SetAsideFiles {
 public:
  void add(std::string key) {
    std::lock_guard lock(mutex_);
    keys_.push_back(std::move(key));
  }

  // Deletes every file added so far, and returns only once those another
  // thread was deleting are gone too. Deletion errors are ignored: start-up
  // repair removes what is left, as any temporary file.
  void remove_all(StorageBackend& storage) {
    std::lock_guard removing(removing_);
    std::vector<std::string> keys;
    {
      std::lock_guard lock(mutex_);
      keys = std::exchange(keys_, {});
    }
    for (const std::string& key : keys) (void)storage.remove(key);
  }

 private:
  std::mutex removing_;  // held for a whole remove_all
  std::mutex mutex_;
  std::vector<std::string> keys_;  // guarded by mutex_
};

}  // namespace tarnwick
