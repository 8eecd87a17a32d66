/*
 * Checks that a store admits one writer at a time and that the liveness locks under locks/ decide
 * whether a temporary file's writer is still alive. The helpers build the exact refusal text and
 * fork a child that keeps the writer lock until it is killed. Each test opens LocalStorage on a
 * fresh ScratchDir, so no lock carries over between tests.
 */
#include "storage/store_locks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include "storage/local_storage.h"
#include "storage/scratch_dir.h"
#include "storage/temp_names.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// The buffer starts zeroed and gethostname gets one byte less than its size, so the name is
// NUL-terminated even if it is cut short.
std::string this_host() {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return host;
}

// Builds the refusal through TarnwickError::storage(...).display(), so the expected text carries
// the same prefix as the real error.
std::string refusal(const std::string& root, pid_t holder) {
  return TarnwickError::storage("the store at \"" + root + "\" is being written by another manager (process " +
                                std::to_string(holder) + " on host " + this_host() +
                                "); a store has one writer: stop that one, or open this one with "
                                "read_only=True")
      .display();
}

// A child process that holds the store's writer lock until it is killed.
pid_t child_writer(const std::string& root) {
  // This lambda runs in the child. Returning false makes the child exit without signalling, and
  // fork_holder then aborts.
  return fork_holder([&] {
    Result<std::unique_ptr<WriterLock>> lock = LocalStorage(root).lock_for_writing();
    if (!lock || !*lock) return false;
    (void)lock->release();  // held until the child is killed
    return true;
  });
}

TEST(StoreWriterLock, ASecondWriterIsRefusedWithTheHoldersNameUntilTheHolderIsGone) {
  // The same checks run against two holders: a second LocalStorage in this process, and a forked
  // child. Only the pid named in the message differs.
  for (const bool in_this_process : {true, false}) {
    SCOPED_TRACE(in_this_process ? "the holder is another open in this process" : "the holder is another process");
    ScratchDir dir;
    LocalStorage storage(dir.path());
    std::unique_ptr<WriterLock> mine;
    pid_t child = 0;
    pid_t holder = ::getpid();
    if (in_this_process) {
      Result<std::unique_ptr<WriterLock>> taken = LocalStorage(dir.path()).lock_for_writing();
      ASSERT_TRUE(taken && *taken);
      mine = std::move(*taken);
    } else {
      holder = child = child_writer(dir.path());
    }

    Result<std::unique_ptr<WriterLock>> second = storage.lock_for_writing();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display(), refusal(dir.path(), holder));

    // Dropped, or its process killed: the lock is free.
    if (in_this_process) mine.reset(); else kill_holder(child);
    // kill_holder also reaps the child, so by this point its lock is gone.
    Result<std::unique_ptr<WriterLock>> third = storage.lock_for_writing();
    ASSERT_TRUE(third && *third);
  }
}

TEST(WriterLiveness, ATemporaryFileIsDeadExactlyWhenItsWritersLockCanBeTaken) {
  ScratchDir dir;
  LocalStorage storage(dir.path());
  // The put gives this process its liveness lock, which is why this process's own temporary names
  // read as Live.
  ASSERT_TRUE(storage.put("object", {}));  // this process now holds its liveness lock
  ForeignWriter alive(dir.path());
  // Its lock file stays in locks/ after the kill, but no process holds it, so names carrying its
  // tag read as Dead.
  ForeignWriter killed(dir.path(), "7.another-host.4026531999");
  killed.kill();
  struct Case {
    const char* name;
    std::string key;
    TempFileState state;
  };
  const Case cases[] = {
      {"this process's", "snapshots/x/" + temp_file_name(), TempFileState::Live},
      {"a live writer's on another host", "snapshots/x/" + alive.temp_name(), TempFileState::Live},
      {"a killed writer's on another host", "snapshots/x/" + killed.temp_name(), TempFileState::Dead},
      {"set aside in the root by a killed writer", killed.temp_name("Zz99Yy"), TempFileState::Dead},
      // Where no lock tells, the name and the age do.
      {"no lock, another host", ".tmpAb12Cd.3.third-host.4026531836", TempFileState::Live},
      {"no lock, a pid gone on this host", abandoned_temp_name(), TempFileState::Dead},
      {"not a temporary file", "snapshots/x/rank_0.pack", TempFileState::NotTemporary},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each file is written first, so the state is judged for a key that exists.
    ASSERT_TRUE(storage.put(c.key, {}));
    EXPECT_EQ(storage.temp_file_state(c.key), c.state);
  }
}

TEST(WriterLiveness, OpensOfOneStoreInOneProcessShareTheLock) {
  ScratchDir dir;
  auto first = std::make_unique<LocalStorage>(dir.path());
  // The "/." spelling names the same directory, and the two opens must still share one lock.
  LocalStorage second(dir.path() + "/.");
  ASSERT_TRUE(first->put("object", {}));
  Result<std::unique_ptr<ObjectWriter>> writing = second.start_put("snapshots/x/rank_0.pack");
  ASSERT_TRUE(writing);
  // With the first open dropped, the second must still keep the temporary file from start_put
  // Live.
  first.reset();

  // The only entry in snapshots/x is the unfinished upload's temporary file.
  const std::string temp = fs::directory_iterator(dir / "snapshots/x")->path().filename();
  EXPECT_EQ(LocalStorage(dir.path()).temp_file_state("snapshots/x/" + temp), TempFileState::Live);
}

TEST(WriterLiveness, ForgetsTheLocksOfWritersGoneOnceNoFileOfTheirsIsLeft) {
  ScratchDir dir;
  LocalStorage storage(dir.path());
  ASSERT_TRUE(storage.put("object", {}));
  ForeignWriter alive(dir.path());
  ForeignWriter gone(dir.path(), "7.another-host.4026531999");
  ForeignWriter gone_with_a_file(dir.path(), "8.another-host.4026531999");
  gone.kill();
  gone_with_a_file.kill();
  ASSERT_TRUE(storage.put(gone_with_a_file.temp_name(), {}));

  // Only the killed writer with no file left loses its lock file. Locks of live writers, of this
  // process, and of gone writers that still own a file stay.
  storage.forget_gone_writers();

  const auto lock = [&](const std::string& tag) { return fs::exists(dir / ("locks/" + tag)); };
  EXPECT_FALSE(lock(gone.tag()));
  EXPECT_TRUE(lock(gone_with_a_file.tag()));
  EXPECT_TRUE(lock(alive.tag()));
  EXPECT_TRUE(lock(writer_tag()));
}

}  // namespace
}  // namespace tarnwick
