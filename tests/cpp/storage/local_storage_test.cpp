/*
 * Tests LocalStorage, a key store over a root directory, by checking the files, modes, directories
 * and error text it leaves on disk. A put writes a temporary file and renames it into place. The
 * file is padded to 4096 bytes unless alignment 0 is given. With fsync on, a put syncs the target
 * directory and then the parent of each directory it created; RecordingStorage overrides these two
 * hooks to observe the order. Reads, ranges, removal, set_aside, listing, stamps and directory
 * listing are checked on edge input. The confinement tests pass escaping keys to every operation
 * and confirm nothing outside the root changes.
 */
#include "storage/local_storage.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/scratch_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using Kind = TarnwickError::Kind;

// Writes text as a whole file, replacing any content; used to plant files the store did not write.
void write_file(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Collects the names, not full paths, of a directory's direct entries as a set, so their order
// does not matter.
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// Records the directory syncs of each write instead of timing them.
class RecordingStorage : public LocalStorage {
 public:
  // fsync decides what fsync_writes reports, so one subclass covers both settings.
  RecordingStorage(std::string root, bool fsync) : LocalStorage(std::move(root)), fsync_(fsync) {}
  // Mutable because sync_dir is const; it holds the synced paths in call order.
  mutable std::vector<std::string> synced;

 protected:
  bool fsync_writes() const override { return fsync_; }
  // Records the path and then still performs the real sync, so the write behaves as it would
  // without the override.
  Result<void> sync_dir(const std::string& path) const override {
    synced.push_back(path);
    return LocalStorage::sync_dir(path);
  }

 private:
  bool fsync_;
};

TEST(LocalStorage, WritesPaddedFilesAndNoTemporaryStays) {
  ScratchDir dir;
  LocalStorage store(dir.path());
  // Each pair is a size and its expected padded size on disk: 0 stays 0, 1 becomes 4096, 4096
  // stays 4096, and 4097 becomes 8192.
  const std::pair<std::size_t, std::uintmax_t> sizes[] = {{0, 0}, {1, 4096}, {4096, 4096}, {4097, 8192}};
  std::set<std::string> keys;
  for (const auto& [size, on_disk] : sizes) {
    const std::string key = "objects/" + std::to_string(size);
    ASSERT_TRUE(store.put(key, Bytes(size, 0xAB)));
    keys.insert(std::to_string(size));
    EXPECT_EQ(fs::file_size(dir / key), on_disk) << size;
  }
  // Only the four objects remain, so no temporary file was left beside them.
  EXPECT_EQ(entries(dir / "objects"), keys);
}

// Others read a store as its owner's umask allows, as with any file.
TEST(LocalStorage, FilesAndDirectoriesFollowTheUmask) {
  struct Case {
    mode_t umask, file, dir;
  };
  // Modes follow the umask: with 027 a file gets 0666 & ~027 = 0640 and a directory 0777 & ~027 =
  // 0750.
  for (const Case c : {Case{022, 0644, 0755}, Case{027, 0640, 0750}, Case{077, 0600, 0700}}) {
    ScratchDir dir;
    const mode_t previous = ::umask(c.umask);
    LocalStorage store(dir / "store");
    const Result<void> put = store.put("snapshots/a/rank_0.pack", Bytes{1});
    ::umask(previous);
    ASSERT_TRUE(put) << put.error().display();
    const auto mode = [](const std::string& path) {
      struct stat st;
      EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
      // Keeps the permission and special bits and drops the file type bits.
      return st.st_mode & 07777;
    };
    EXPECT_EQ(mode(dir / "store/snapshots/a/rank_0.pack"), c.file) << std::oct << c.umask;
    // The put created all three levels, the store root included, because none of them existed
    // before it.
    for (const char* created : {"store", "store/snapshots", "store/snapshots/a"}) {
      EXPECT_EQ(mode(dir / created), c.dir) << created << " " << std::oct << c.umask;
    }
  }
}

TEST(LocalStorage, AlignmentZeroWritesObjectsUnpadded) {
  ScratchDir dir;
  // Alignment 0 turns padding off, so a one-byte object is one byte on disk.
  LocalStorage store(dir.path(), 0);
  ASSERT_TRUE(store.put("one", Bytes{7}));
  EXPECT_EQ(fs::file_size(dir / "one"), 1u);
}

TEST(LocalStorage, SyncsTheTargetDirectoryThenParentsOfCreatedOnes) {
  struct Case {
    const char* name;
    bool fsync;
    std::vector<std::string> existing;  // directories made before the write
    std::string key;
    std::vector<std::string> synced;    // relative to the scratch directory
  };
  // The target directory is synced first, then the parent of each created directory, top down. For
  // a/b/c under an existing store, that is store/a/b/c, then store, store/a and store/a/b. When
  // the root itself is missing, its parent, the scratch directory, is synced as well.
  const Case cases[] = {
      {"three new levels", true, {"store"}, "a/b/c/key",
       {"store/a/b/c", "store", "store/a", "store/a/b"}},
      {"all levels exist", true, {"store/a/b/c"}, "a/b/c/key", {"store/a/b/c"}},
      {"one new level", true, {"store/a"}, "a/x/key", {"store/a/x", "store/a"}},
      {"missing root", true, {}, "key", {"store", ""}},
      {"fsync off", false, {"store"}, "a/b/c/key", {}},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    for (const std::string& existing : c.existing) fs::create_directories(dir / existing);
    RecordingStorage store(dir / "store", c.fsync);
    ASSERT_TRUE(store.put(c.key, Bytes{1, 2})) << c.name;
    std::vector<std::string> expected;
    for (const std::string& relative : c.synced) {
      // An empty entry stands for the scratch directory itself.
      expected.push_back(relative.empty() ? dir.path() : dir / relative);
    }
    EXPECT_EQ(store.synced, expected) << c.name;
    EXPECT_TRUE(fs::is_regular_file(dir / ("store/" + c.key))) << c.name;
  }
}

// A directory already holds the key, so renaming the temporary over it fails with "Is a
// directory". The failure is a Storage error, and the temporary is removed afterward.
TEST(LocalStorage, FailedRenameIsAStorageErrorAndRemovesTheTemporary) {
  ScratchDir dir;
  fs::create_directories(dir / "occupied");
  write_file(dir / "occupied/inner", "x");
  LocalStorage store(dir.path());
  const Result<void> put = store.put("occupied", Bytes{1});
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind(), Kind::Storage);
  EXPECT_EQ(put.error().display(), "Storage backend error: Failed to persist " + (dir / "occupied") +
                                       ": failed to persist temporary file: Is a directory (os error 21)");
  // Beside it only the writer's liveness lock.
  EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"locks", "occupied"}));
}

TEST(LocalStorage, FailedTemporaryCreationNamesItsPath) {
  ScratchDir dir;
  write_file(dir / "file", "x");
  LocalStorage store(dir.path());
  // The key's parent is a regular file, so creating the temporary fails with ENOTDIR as an Io
  // error. The path in the message is the temporary's own name: ".tmp", six letters or digits, a
  // dot, then more characters.
  const Result<void> put = store.put("file/key", Bytes{1});
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind(), Kind::Io);
  EXPECT_EQ(put.error().os_errno(), ENOTDIR);
  EXPECT_THAT(put.error().display(),
              ::testing::MatchesRegex("IO error: Not a directory \\(os error 20\\) at path \"" +
                                      dir.path() + "/file/\\.tmp[A-Za-z0-9]{6}\\.[^\"]+\""));
}

TEST(LocalStorage, ReadsOfDirectoriesAndOutOfRangeOffsets) {
  ScratchDir dir;
  LocalStorage store(dir.path());
  ASSERT_TRUE(store.put("dir/blob", Bytes(10, 1)));
  // Every IO error names the path it was about.
  const std::string at_dir = " at path \"" + (dir / "dir") + "\"";
  const std::pair<TarnwickError, std::string> failures[] = {
      {store.get("dir").error(), "IO error: Is a directory (os error 21)" + at_dir},
      {store.get_range("dir", 0, 4).error(), "IO error: Is a directory (os error 21)" + at_dir},
      {store.remove("dir").error(), "IO error: Is a directory (os error 21)" + at_dir},
      {store.put("dir/blob/x/y", Bytes{1}).error(),
       "IO error: Not a directory (os error 20) at path \"" + (dir / "dir/blob/x") + "\""},
  };
  for (const auto& [error, display] : failures) EXPECT_EQ(error.display(), display);
  // The error also keeps the raw errno, for callers that branch on it.
  EXPECT_EQ(store.get("dir").error().os_errno(), EISDIR);
  // Offsets at or past the padded length of 4096, up to 2^40, give an empty range rather than an
  // error.
  for (const std::uint64_t offset : {4096ull, 4097ull, 1ull << 40}) {
    const Result<ReusedBytes> tail = store.get_range("dir/blob", offset, 16);
    ASSERT_TRUE(tail) << offset;
    EXPECT_TRUE(tail->empty()) << offset;
  }
  // A damaged header may ask for any length; only what exists is allocated.
  EXPECT_EQ(store.get_range("dir/blob", 10, UINT64_MAX)->size(), 4086u);
  // An offset of 2^63 is refused with EINVAL, while 2^40 was merely empty.
  EXPECT_EQ(store.get_range("dir/blob", 1ull << 63, 1).error().os_errno(), EINVAL);
}

TEST(LocalStorage, RemoveDirOnlyRemovesEmptyDirectories) {
  ScratchDir dir;
  LocalStorage store(dir.path());
  ASSERT_TRUE(store.put("full/key", Bytes{1}));
  ASSERT_TRUE(store.put("file", Bytes{1}));
  fs::create_directories(dir / "snapshots/empty");
  struct Case {
    const char* key;
    bool remains;
  };
  // remove_dir succeeds in every case. It deletes an empty directory and leaves a non-empty
  // directory or a file in place. A missing path, even one under a missing parent, counts as done.
  for (const Case& c : {Case{"snapshots/empty", false}, Case{"full", true}, Case{"file", true},
                        Case{"missing", false}, Case{"missing/deeper", false}}) {
    EXPECT_TRUE(store.remove_dir(c.key)) << c.key;
    EXPECT_EQ(fs::exists(dir / c.key), c.remains) << c.key;
  }
  EXPECT_TRUE(fs::is_regular_file(dir / "full/key"));
}

TEST(LocalStorage, SetAsideMovesTheObjectToATemporaryNameInTheRoot) {
  ScratchDir dir;
  LocalStorage store(dir.path());
  ASSERT_TRUE(store.put("snapshots/a/rank_0.pack", Bytes{1, 2, 3}));
  const Result<std::optional<std::string>> aside = store.set_aside("snapshots/a/rank_0.pack");
  ASSERT_TRUE(aside && *aside);
  // A bare file name equals its own filename, which places the temporary directly in the root.
  EXPECT_EQ(**aside, fs::path(**aside).filename().string()) << "in the root";
  EXPECT_TRUE(is_temp_file_name(**aside));
  EXPECT_FALSE(is_abandoned_temp_file(**aside, 0)) << "this process is alive";
  EXPECT_FALSE(*store.exists("snapshots/a/rank_0.pack"));
  // Only the first three bytes are compared, because the rest of the file is padding.
  EXPECT_EQ(read_file(dir / **aside).substr(0, 3), std::string("\x01\x02\x03", 3));
  // Setting aside a key that is gone succeeds with no name.
  EXPECT_EQ(*store.set_aside("snapshots/a/rank_0.pack"), std::nullopt) << "already gone";
  ASSERT_TRUE(store.remove(**aside));
  // Only the locks directory and the snapshots tree remain at the top level.
  EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"locks", "snapshots"}));
}

TEST(LocalStorage, ListSkipsLinksButListsTemporaryFiles) {
  ScratchDir dir;
  LocalStorage store(dir.path());
  ASSERT_TRUE(store.put("a/file", Bytes{1}));
  // A leftover temporary file is still listed as a key.
  write_file(dir / "a/.tmpAb12Cd", "left by a crash");
  fs::create_symlink("file", dir / "a/link");
  fs::create_directory_symlink("a", dir / "alias");
  ::mkfifo((dir / "a/fifo").c_str(), 0600);
  using Keys = std::set<std::string>;
  const auto listed = [&](std::string_view prefix) {
    const auto keys = store.list(prefix);
    return Keys(keys->begin(), keys->end());
  };
  // From the root, the file and the temporary are listed, while the file link, the directory link
  // and the fifo are skipped.
  EXPECT_EQ(listed(""), (Keys{"a/file", "a/.tmpAb12Cd"}));
  EXPECT_EQ(listed("alias"), (Keys{"alias/file", "alias/.tmpAb12Cd"}))
      << "a prefix that is itself a link is walked";
  // A prefix that names a file lists that one key, and a prefix that names a link lists the link
  // itself.
  EXPECT_EQ(listed("a/file"), Keys{"a/file"});
  EXPECT_EQ(listed("a/link"), Keys{"a/link"});
}

TEST(LocalStorage, ListWalksDepthFirstAndRepairsNonUtf8Names) {
  ScratchDir dir;
  LocalStorage store(dir.path());
  for (const char* key : {"a/x", "a/b/y", "a/b/z", "a/v", "c/w", "a/b/d/u", "top"}) {
    ASSERT_TRUE(store.put(key, Bytes{1}));
  }
  // This key is not valid UTF-8; below, its listed form must be the repaired name, appearing once
  // among the 8 keys.
  ASSERT_TRUE(store.put("bad\xff\xfe.bin", Bytes{1}));
  const std::vector<std::string> keys = *store.list("");
  ASSERT_EQ(keys.size(), 8u);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "bad\xEF\xBF\xBD\xEF\xBF\xBD.bin"), 1);
  // Depth first: the keys under any directory come as one unbroken run.
  for (const std::string directory : {"a/", "a/b/", "a/b/d/", "c/"}) {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i].starts_with(directory)) at.push_back(i);
    }
    ASSERT_FALSE(at.empty());
    EXPECT_EQ(at.back() - at.front() + 1, at.size()) << directory;
  }
}

TEST(LocalStorage, DotComponentsAreDropped) {
  ScratchDir dir;
  LocalStorage store(dir.path());
  // Dot components are removed before use, so ./a/b/./c writes a/b/c and listing a/./b finds it; a
  // key with an embedded NUL byte fails with EINVAL.
  ASSERT_TRUE(store.put("./a/b/./c", Bytes{1}));
  EXPECT_TRUE(fs::is_regular_file(dir / "a/b/c"));
  EXPECT_TRUE(store.get("a/b/c"));
  EXPECT_EQ(*store.list("a/./b"), std::vector<std::string>{"a/b/c"});
  EXPECT_EQ(store.get(std::string_view("a\0b", 3)).error().os_errno(), EINVAL);
}

// The errors of every operation a key can reach; list is left out for keys
// that name the root itself, which it may list.
std::vector<std::pair<const char*, TarnwickError>> refusals(LocalStorage& store, std::string_view key,
                                                            bool names_root) {
  std::vector<std::pair<const char*, TarnwickError>> errors;
  // Any operation that accepts the key is a test failure; each refusal is kept with the
  // operation's name.
  const auto check = [&](const char* op, const auto& result) {
    if (result) {
      ADD_FAILURE() << op << " accepted " << key;
    } else {
      errors.emplace_back(op, result.error());
    }
  };
  const Bytes data = {'o', 'w', 'n', 'e', 'd'};
  // put_parts gets the same bytes twice, as two parts.
  const ByteSpan parts[] = {data, data};
  check("put", store.put(key, data));
  check("put_parts", store.put_parts(key, parts));
  check("get", store.get(key));
  check("get_range", store.get_range(key, 0, 4));
  check("exists", store.exists(key));
  check("remove", store.remove(key));
  check("remove_dir", store.remove_dir(key));
  if (!names_root) check("list", store.list(key));
  return errors;
}

TEST(LocalStorageConfinement, RefusesEscapingKeysAndNeverTouchesTheOutside) {
  ScratchDir dir;
  fs::create_directories(dir / "outside/empty");
  write_file(dir / "outside/victim", "keep");
  fs::create_directories(dir / "store");
  LocalStorage store(dir / "store");

  struct Case {
    std::string key;
    bool names_root = false;
  };
  // Refused keys include those that climb out, absolute paths, and keys that stay inside but use
  // "..", doubled slashes or a trailing slash. "" and "." name the root, so list is skipped for
  // them. "a/.." is refused by list as well.
  const Case cases[] = {
      {"../outside/victim"}, {dir / "outside/victim"}, {"a/../../outside/victim"},
      {"a/./../../outside/victim"}, {"../fresh/key"}, {"/"}, {"a/../b"}, {".."},
      {"", true}, {".", true}, {"a/..", false}, {"a//b"}, {"a/"}, {"./"}, {"//etc/passwd"},
  };
  for (const auto& [key, names_root] : cases) {
    for (const auto& [op, error] : refusals(store, key, names_root)) {
      EXPECT_EQ(error.display(), "Storage backend error: key '" + key + "' escapes the store root")
          << op << " " << key;
    }
  }
  // Nothing outside was changed or created, and the store stays empty, so no refused call left
  // even a locks directory or a temporary behind.
  EXPECT_EQ(read_file(dir / "outside/victim"), "keep");
  EXPECT_EQ(entries(dir / "outside"), (std::set<std::string>{"victim", "empty"}));
  EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"outside", "store"}));
  EXPECT_TRUE(entries(dir / "store").empty());
}

TEST(LocalStorageConfinement, ListingTheWholeStoreIsAllowed) {
  ScratchDir dir;
  LocalStorage store(dir.path());
  ASSERT_TRUE(store.put("manifest.json", Bytes{'{', '}'}));
  for (const char* prefix : {"", "."}) {
    EXPECT_EQ(*store.list(prefix), std::vector<std::string>{"manifest.json"}) << prefix;
  }
}

TEST(LocalStorageConfinement, LinksTheOwnerPlacedAreFollowed) {
  // Snapshots kept on another disk through a link inside the store.
  ScratchDir dir;
  fs::create_directories(dir / "other_disk/snapshots");
  fs::create_directories(dir / "store");
  // The snapshots link inside the store points to a directory outside the store root.
  fs::create_directory_symlink(dir / "other_disk/snapshots", dir / "store/snapshots");
  LocalStorage store(dir / "store");
  ASSERT_TRUE(store.put("snapshots/id/rank_0.pack", Bytes{1}));
  EXPECT_TRUE(fs::is_regular_file(dir / "other_disk/snapshots/id/rank_0.pack"));
  EXPECT_EQ(*store.list("snapshots"), std::vector<std::string>{"snapshots/id/rank_0.pack"});
  EXPECT_EQ(store.get_range("snapshots/id/rank_0.pack", 0, 1)->size(), 1u);
  EXPECT_TRUE(store.remove("snapshots/id/rank_0.pack"));
  // remove_dir follows the link as well, deleting the now-empty id directory on the other disk.
  EXPECT_TRUE(store.remove_dir("snapshots/id"));
  EXPECT_FALSE(fs::exists(dir / "other_disk/snapshots/id"));
}

TEST(LocalStorageConfinement, LinksThatStayInsideAndALinkedRootWork) {
  ScratchDir dir;
  fs::create_directories(dir / "data/real");
  // alias is a relative link to data/real, and the store root itself is reached through a link;
  // both routes lead to the same file.
  fs::create_directory_symlink("real", dir / "data/alias");
  fs::create_directory_symlink(dir / "data", dir / "root");
  LocalStorage store(dir / "root");
  ASSERT_TRUE(store.put("alias/object", Bytes{9}));
  EXPECT_TRUE(fs::is_regular_file(dir / "data/real/object"));
  EXPECT_TRUE(*store.exists("real/object"));
  // get returns the padded 4096 bytes, not only the one byte written.
  EXPECT_EQ(store.get("alias/object")->size(), 4096u);
  EXPECT_TRUE(store.remove("alias/object"));
  EXPECT_FALSE(fs::exists(dir / "data/real/object"));
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

TEST(LocalStorage, StampsTellAReplacedObjectApartAndDirectoriesAreListed) {
  ScratchDir dir;
  LocalStorage store(dir.path());
  // Stamping a missing key is a CheckpointNotFound error.
  EXPECT_EQ(store.stamp("manifest.json").error().kind(), TarnwickError::Kind::CheckpointNotFound);
  ASSERT_TRUE(store.put("manifest.json", Bytes{1, 2, 3}));
  // stamp yields an optional; for an existing object it is set, and its size is the padded 4096.
  const auto first = *store.stamp("manifest.json");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size, 4096u);
  // An object left unchanged gives an equal stamp.
  EXPECT_EQ(*store.stamp("manifest.json"), first);
  ASSERT_TRUE(store.put("manifest.json", Bytes{1, 2, 3}));  // the same bytes, a new object
  // Writing identical bytes again still changes the stamp, because the put places a new file.
  EXPECT_NE(*store.stamp("manifest.json"), first);

  ASSERT_TRUE(store.put("snapshots/a/rank_0.pack", Bytes{1}));
  std::filesystem::create_directories(dir / "snapshots/empty");
  // Both subdirectories come back, the empty one included, in no set order, hence the sort; a
  // missing prefix gives an empty list.
  auto listed = *store.list_directories("snapshots");
  std::ranges::sort(listed);
  EXPECT_EQ(listed, (std::vector<std::string>{"snapshots/a", "snapshots/empty"}));
  EXPECT_TRUE(store.list_directories("missing")->empty());
}

}  // namespace
}  // namespace tarnwick
