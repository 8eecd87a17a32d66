#pragma once
// The locks of a store kept on a filesystem, as files under "locks/" in its
// root:
// - "locks/writer": held by the one manager that writes the store, for its
//   life; its content names the holder for a writer that is refused.
// - "locks/<writer tag>" (see writer_tag): held by a process for as long as
//   it may write a temporary file in the store. A temporary file whose
//   writer's lock can be taken is garbage, whatever host or pid namespace
//   wrote it.
// A filesystem without working locks keeps neither: one line on standard
// error says so, a second writer is not refused there, and temporary files
// are judged by their names (see is_abandoned_temp_file).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "format/error.h"
#include "storage/file_lock.h"

namespace tarnwick {

inline constexpr std::string_view kLocksDir = "locks";

// Takes the store's writer lock on root, without waiting: the lock, or none
// on a filesystem without working locks. Held by another open, anywhere: a
// Storage error naming the holder.
Result<std::optional<FileLock>> lock_store_writer(const std::string& root);

// This process's liveness lock on the store at root: shared by every caller
// in the process for that store, released when the last one drops it. None
// when it cannot be had (no working locks, a store we may not write).
std::shared_ptr<const FileLock> hold_liveness_lock(const std::string& root);

enum class WriterLiveness { Alive, Gone, Unknown };

// Whether the writer tagged tag still holds its liveness lock on root;
// Unknown when it never had one there, or locks do not work.
WriterLiveness writer_liveness(const std::string& root, std::string_view tag);

// Removes the liveness locks of writers that are gone, except those of
// tags still in use (a temporary file still carries them).
void forget_gone_writers(const std::string& root, const std::function<bool(std::string_view)>& in_use);

}  // namespace tarnwick
