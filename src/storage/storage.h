#pragma once
// The object-store interface every byte the system keeps goes through.
// Keys are relative paths with "/" separators. A missing object is always a
// Checkpoint not found error whose text is the key: opening a store relies
// on that to tell a new store from a broken one. Implementations are shared
// by several threads at once and must be safe to call concurrently.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "format/bytes.h"
#include "format/error.h"
#include "runtime/reused_buffers.h"

namespace tarnwick {

// One object written piece by piece. Nothing appears under its key until
// commit succeeds; a writer dropped before that leaves no trace of it.
// Used by one thread at a time.
class ObjectWriter {
 public:
  virtual ~ObjectWriter() = default;

  virtual Result<void> append(ByteSpan bytes) = 0;

  // Replaces the first head.size() bytes appended (at most 4096, already
  // appended) with head, then stores the object under its key as put_parts
  // would, replacing any object there. Call at most once.
  virtual Result<void> commit(ByteSpan head) = 0;
};

// Bytes read for a caller, who takes them through view(): they may start
// some way into the buffer, since reads that bypass the page cache begin at
// a block boundary.
struct RangeRead {
  ReusedBytes buffer;
  std::size_t skip = 0;
  std::size_t size = 0;
  ByteSpan view() const { return ByteSpan(buffer).subspan(skip, size); }
};

// What tells one version of an object from the next without reading it.
struct ObjectStamp {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // since the Unix epoch
  std::uint64_t identity = 0;    // the file's inode: a replaced object is a new file
  bool operator==(const ObjectStamp&) const = default;
};

// What a key is to start-up repair: an object, or a temporary file (of a
// write not committed yet, or bytes set aside) whose writer may still be
// alive or is gone.
enum class TempFileState { NotTemporary, Live, Dead };

// Held by the one writer of a store for its life; released when dropped.
class WriterLock {
 public:
  virtual ~WriterLock() = default;
};

class StorageBackend {
 public:
  virtual ~StorageBackend() = default;

  // Writes one object whose content is data.
  virtual Result<void> put(std::string_view key, ByteSpan data) = 0;

  // Writes one object whose content is the parts concatenated in order. The
  // default joins them into one buffer and calls put.
  virtual Result<void> put_parts(std::string_view key, std::span<const ByteSpan> parts);

  // Starts an object whose bytes are not all at hand yet. The default
  // gathers them in memory and stores them with put_parts at commit.
  virtual Result<std::unique_ptr<ObjectWriter>> start_put(std::string_view key);

  // The whole object.
  virtual Result<ReusedBytes> get(std::string_view key) = 0;

  // Stores the object key of source under the same key here, never holding
  // more than kCopyChunkBytes of it (plus what the writer stages): a pack
  // of any size copies in bounded memory. A missing source object is
  // Checkpoint not found, as for get. The default reads source a chunk at
  // a time (read_range) into start_put; an object that ends before the
  // size its source gave fails the copy, and nothing is stored.
  static constexpr std::uint64_t kCopyChunkBytes = std::uint64_t{16} << 20;
  virtual Result<void> put_from(std::string_view key, StorageBackend& source);

  // At most length bytes from offset; fewer (possibly none) when the object
  // ends first.
  virtual Result<ReusedBytes> get_range(std::string_view key, std::uint64_t offset,
                                  std::uint64_t length) = 0;

  // get_range for a caller that reads the bytes through a view. The default
  // calls get_range.
  virtual Result<RangeRead> read_range(std::string_view key, std::uint64_t offset,
                                       std::uint64_t length);

  virtual Result<bool> exists(std::string_view key) = 0;

  // The object's stamp; none when the backend cannot tell (callers then
  // read the object). A missing object is Checkpoint not found. The
  // default tells nothing.
  virtual Result<std::optional<ObjectStamp>> stamp(std::string_view key);

  // Deletes an object; deleting a missing one succeeds.
  virtual Result<void> remove(std::string_view key) = 0;

  // Removes an empty directory-like prefix. The default does nothing.
  virtual Result<void> remove_dir(std::string_view key);

  // Takes an object away from its key at once, for a caller that will
  // remove its bytes later: returns the key they now lie under, a
  // temporary file's name (so start-up repair removes them if this process
  // dies first), or none when the object is already gone. Deleting a large
  // file can wait a long time for the device (a filesystem that discards
  // freed blocks as it frees them), and a caller that someone waits on
  // need not pay for it. The default removes the object.
  virtual Result<std::optional<std::string>> set_aside(std::string_view key);

  // Whether key is a temporary file, and whether its writer is gone. The
  // default can only judge by the name and the file's age (see
  // is_abandoned_temp_file).
  virtual TempFileState temp_file_state(std::string_view key);

  // Forgets the writers that are gone once none of their temporary files
  // is left. The default has nothing to forget.
  virtual void forget_gone_writers() {}

  // Takes the store's one writer's lock, or refuses with an error naming
  // its holder. None where the backend keeps no such lock (the default).
  virtual Result<std::unique_ptr<WriterLock>> lock_for_writing();

  // Every key under prefix, relative to the store (not to the prefix).
  virtual Result<std::vector<std::string>> list(std::string_view prefix) = 0;

  // The bytes an object takes in the store, padding included. The default
  // reads it whole.
  virtual Result<std::uint64_t> size(std::string_view key);

  // Bytes still free for a new object under key, or none when the backend
  // cannot tell. The default cannot.
  virtual Result<std::optional<std::uint64_t>> free_bytes(std::string_view key);

  // On: ends the requests in flight and refuses later ones, for an owner
  // that is going away and must not wait on a remote; off: requests go out
  // again. Any thread; never waits. The default does nothing: local calls
  // end on their own.
  virtual void set_interrupted(bool /*on*/) {}

  // Above zero: a request that moves no byte for limit ends, for an owner
  // going away that waits on a remote only while it makes progress; zero:
  // requests keep only their own timeouts. Any thread; never waits. The
  // default does nothing: local calls end on their own.
  virtual void set_stall_limit(std::chrono::milliseconds /*limit*/) {}

  // The directories directly under prefix, as keys relative to the store.
  // The default (a store without directories) has none.
  virtual Result<std::vector<std::string>> list_directories(std::string_view prefix);
};

}  // namespace tarnwick
