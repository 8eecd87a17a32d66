// The shared backend suite over the loopback S3-compatible server: directly,
// and through the fault proxy with no faults set (which must be
// transparent). Each test gets a prefix of its own in the bucket.

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "storage/local_storage.h"
#include "storage/loopback_s3.h"
#include "storage/memory_storage.h"
#include "storage/s3_storage.h"
#include "storage/scratch_dir.h"
#include "storage/storage_suite.h"

namespace tarnwick {
namespace {

constexpr const char* kInPlaceWrites =
    "the loopback server writes an object in place, so concurrent PUTs of one key interleave "
    "in it (S3 replaces an object whole)";

std::optional<std::string> loopback_unavailable() {
  if (LoopbackS3::shared() == nullptr) return LoopbackS3::why();
  return std::nullopt;
}

S3Config unreachable() {
  return S3Config{.bucket = "bkt", .endpoint = "http://127.0.0.1:1", .path_style = true};
}

struct S3Env {
  static constexpr std::uint64_t kAlignment = 0;
  static constexpr const char* kTornConcurrentWrites = kInPlaceWrites;
  static std::optional<std::string> unavailable() { return loopback_unavailable(); }
  S3Storage s3{LoopbackS3::shared() ? LoopbackS3::shared()->config() : unreachable(),
               std::make_shared<HttpClient>()};
  StorageBackend& storage() { return s3; }
};

struct ProxiedS3Env {
  static constexpr std::uint64_t kAlignment = 0;
  static constexpr const char* kTornConcurrentWrites = kInPlaceWrites;
  static std::optional<std::string> unavailable() { return loopback_unavailable(); }
  std::unique_ptr<FaultProxy> proxy =
      LoopbackS3::shared() ? std::make_unique<FaultProxy>(LoopbackS3::shared()->port()) : nullptr;
  S3Storage s3{proxy ? LoopbackS3::shared()->config(proxy->endpoint()) : unreachable(),
               std::make_shared<HttpClient>()};
  StorageBackend& storage() { return s3; }
};

INSTANTIATE_TYPED_TEST_SUITE_P(S3, StorageBackendSuite, S3Env);

// A source whose object is deleted once the upload has hashed its three
// chunks and sent the first, as a merge or retention may delete a pack
// while the syncer uploads it.
class VanishingSource : public MemoryStorage {
 public:
  static constexpr int kDeleteAfter = 4;
  Result<RangeRead> read_range(std::string_view key, std::uint64_t offset, std::uint64_t length) override {
    Result<RangeRead> read = MemoryStorage::read_range(key, offset, length);
    if (++reads_ == kDeleteAfter) (void)remove(key);
    return read;
  }

 private:
  int reads_ = 0;
};

TEST(S3PutFrom, AnObjectDeletedWhileItIsSentIsNotFoundAndNeverStored) {
  if (const std::optional<std::string> why = loopback_unavailable()) {
    if (std::getenv("CI") != nullptr) FAIL() << *why;
    GTEST_SKIP() << *why;
  }
  S3Config config = LoopbackS3::shared()->config();
  config.prefix = "put-from-vanishing";
  S3Storage s3(config, std::make_shared<HttpClient>());
  VanishingSource source;
  ASSERT_TRUE(source.put("pack", ReusedBytes(20 << 20, 7)));
  const Result<void> copied = s3.put_from("pack", source);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().kind(), TarnwickError::Kind::CheckpointNotFound) << copied.error().display();
  EXPECT_FALSE(*s3.exists("pack"));
}

// Above the multipart threshold an object copied in goes part by part.
TEST(S3PutFrom, AnObjectAboveTheMultipartThresholdArrivesWhole) {
  if (const std::optional<std::string> why = loopback_unavailable()) {
    if (std::getenv("CI") != nullptr) FAIL() << *why;
    GTEST_SKIP() << *why;
  }
  S3Config config = LoopbackS3::shared()->config();
  config.prefix = "put-from-multipart";
  config.multipart_threshold = 16 << 20;
  S3Storage s3(config, std::make_shared<HttpClient>());
  MemoryStorage source;
  ReusedBytes data(40 << 20);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 % 253);
  ASSERT_TRUE(source.put("big", data));
  const Result<void> copied = s3.put_from("big", source);
  ASSERT_TRUE(copied) << copied.error().display();
  EXPECT_TRUE(*s3.get("big") == data);
}
// Downloads (a restore's copies into the local store) go a chunk at a time:
// whole and byte for byte at every size around the chunk, the empty object
// included, each stored padded as every local object is.
TEST(S3Download, TheLocalStoreTakesABucketObjectWholeAtEverySize) {
  if (const std::optional<std::string> why = loopback_unavailable()) {
    if (std::getenv("CI") != nullptr) FAIL() << *why;
    GTEST_SKIP() << *why;
  }
  S3Config config = LoopbackS3::shared()->config();
  config.prefix = "download-sizes";
  S3Storage s3(config, std::make_shared<HttpClient>());
  ScratchDir dir;
  LocalStorage local(dir.path());
  const std::uint64_t chunk = StorageBackend::kCopyChunkBytes;
  for (const std::uint64_t size : {std::uint64_t{0}, std::uint64_t{5}, chunk - 1, chunk, chunk + 4097,
                                   2 * chunk + (std::uint64_t{8} << 20)}) {
    SCOPED_TRACE(size);
    ReusedBytes data(size);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13 % 251);
    const std::string key = "snapshots/s/rank_" + std::to_string(size) + ".pack";
    ASSERT_TRUE(s3.put(key, data));
    const Result<void> copied = local.put_from(key, s3);
    ASSERT_TRUE(copied) << copied.error().display();
    ReusedBytes stored = *local.get(key);
    EXPECT_EQ(stored.size() % LocalStorage::kAlignment, 0u);
    ASSERT_GE(stored.size(), size);
    EXPECT_TRUE(std::all_of(stored.begin() + static_cast<std::ptrdiff_t>(size), stored.end(),
                            [](std::uint8_t b) { return b == 0; }));
    stored.resize(size);
    EXPECT_TRUE(stored == data);
  }
}

// A bucket object that goes away or is cut short while it is copied fails
// the copy and leaves nothing in the local store, not even a temporary
// file.
class ChangingBucket : public S3Storage {
 public:
  using S3Storage::S3Storage;
  std::function<void(S3Storage&, std::uint64_t offset)> after_read;
  Result<RangeRead> read_range(std::string_view key, std::uint64_t offset, std::uint64_t length) override {
    Result<RangeRead> read = S3Storage::read_range(key, offset, length);
    after_read(*this, offset);
    return read;
  }
};

TEST(S3Download, AnObjectThatChangesWhileItIsCopiedLeavesNothing) {
  if (const std::optional<std::string> why = loopback_unavailable()) {
    if (std::getenv("CI") != nullptr) FAIL() << *why;
    GTEST_SKIP() << *why;
  }
  const std::uint64_t chunk = StorageBackend::kCopyChunkBytes;
  const std::string key = "snapshots/s/rank_0.pack";
  struct Case {
    const char* name;
    std::function<void(S3Storage&, std::uint64_t)> change;
    std::optional<TarnwickError::Kind> kind;
  };
  const Case cases[] = {
      {"deleted after its first chunk",
       [&](S3Storage& s3, std::uint64_t offset) {
         if (offset == 0) (void)s3.remove(key);
       },
       TarnwickError::Kind::CheckpointNotFound},
      {"cut to a chunk and a bit after its second chunk",
       [&](S3Storage& s3, std::uint64_t offset) {
         if (offset == chunk) (void)s3.put(key, ReusedBytes(chunk + 100, 1));
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    S3Config config = LoopbackS3::shared()->config();
    config.prefix = std::string("download-changing-") + (c.kind ? "a" : "b");
    ChangingBucket s3(config, std::make_shared<HttpClient>());
    s3.after_read = [](S3Storage&, std::uint64_t) {};
    ASSERT_TRUE(s3.put(key, ReusedBytes(3 * chunk, 7)));
    s3.after_read = c.change;
    ScratchDir dir;
    LocalStorage local(dir.path());
    const Result<void> copied = local.put_from(key, s3);
    ASSERT_FALSE(copied);
    if (c.kind) {
      EXPECT_EQ(copied.error().kind(), *c.kind) << copied.error().display();
    }
    EXPECT_EQ(*local.list(""), std::vector<std::string>{}) << "no object, no temporary file";
  }
}

INSTANTIATE_TYPED_TEST_SUITE_P(S3ThroughProxy, StorageBackendSuite, ProxiedS3Env);

}  // namespace
}  // namespace tarnwick
