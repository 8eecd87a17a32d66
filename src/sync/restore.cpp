// Restore from the bucket:
// 1. Read the bucket's manifest and parse it; a manifest that does not read
//    fails the restore before anything local changes.
// 2. Pull every object laid out as a store's that is missing locally (the
//    bucket's listing is untrusted: other keys are left out and listed).
// 3. Keep the snapshots whose files all arrived and write the manifest
//    locally, last, as saves do: a restore cut short leaves the previous
//    manifest and complete packs. From before the first pull until the
//    manifest is written, the marker "restore-incomplete" says so to the
//    syncer (see delete_what_the_store_lost).
// 4. Replace the in-memory manifest in one step under its lock.

#include "sync/restore.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "format/manifest_json.h"
#include "format/uuid.h"
#include "sync/remote_syncer.h"

namespace tarnwick {
namespace {

constexpr std::string_view kManifestKey = "manifest.json";
constexpr std::string_view kSnapshotsPrefix = "snapshots/";
constexpr std::size_t kLongestName = 255;

// "snapshots/<id>/<file>", the id in its one text form and the file name
// plain: what saves write, and nothing a crafted key could turn into a path
// elsewhere.
bool is_store_key(std::string_view key) {
  if (!key.starts_with(kSnapshotsPrefix)) return false;
  const std::string_view rest = key.substr(kSnapshotsPrefix.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view id = rest.substr(0, slash), name = rest.substr(slash + 1);
  const Result<Uuid> parsed = Uuid::parse(id);
  if (!parsed || parsed->to_string() != id) return false;
  if (name.empty() || name.size() > kLongestName || name.front() == '.') return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

// Every file of the snapshot is in the local store.
bool arrived(StorageBackend& local, const Snapshot& snapshot) {
  const auto present = [&](const std::string& key) {
    Result<bool> found = local.exists(key);
    return found && *found;
  };
  for (const auto& [rank, entry] : snapshot.ranks) {
    if (entry.pack_file && !present(*entry.pack_file)) return false;
    for (const TensorEntry& tensor : entry.tensors) {
      if (tensor.filename && !present(*tensor.filename)) return false;
    }
  }
  return true;
}

// "objects done/total, MiB" on standard error, once the restore has taken
// a few seconds and only when standard error is a terminal.
class Progress {
 public:
  void copied(std::size_t done, std::size_t total, std::uint64_t bytes) {
    bytes_ += bytes;
    const auto now = std::chrono::steady_clock::now();
    if (!shown_ && now - started_ < std::chrono::seconds(2)) return;
    if (done != total && now - last_ < std::chrono::milliseconds(250)) return;
    if (!::isatty(STDERR_FILENO)) return;
    last_ = now;
    shown_ = true;
    std::fprintf(stderr, "\r[Tarnwick] restoring: %zu/%zu objects, %.1f MiB", done, total,
                 static_cast<double>(bytes_) / (1 << 20));
    std::fflush(stderr);
  }
  ~Progress() {
    if (shown_) std::fputc('\n', stderr);
  }

 private:
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_{};
  std::uint64_t bytes_ = 0;
  bool shown_ = false;
};

// A key as the log line shows it: control bytes and backslashes escaped,
// so that a crafted key can neither end the line nor hide its tail, and a
// long one cut short.
std::string shown(std::string_view key) {
  constexpr std::size_t kLongest = 160, kKept = 120;
  const bool cut = key.size() > kLongest;
  std::string out;
  for (const char c : cut ? key.substr(0, kKept) : key) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (byte < 0x20 || byte == 0x7f) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  if (cut) out += "... (" + std::to_string(key.size()) + " bytes)";
  return out;
}

void report_left_out(const std::vector<std::string>& keys) {
  if (keys.empty()) return;
  std::string listed;
  for (std::size_t i = 0; i < keys.size() && i < 5; ++i) {
    listed += i ? ", '" : "'";
    listed += shown(keys[i]);
    listed += "'";
  }
  if (keys.size() > 5) listed += ", ...";
  std::fprintf(stderr, "[Tarnwick] Left out %zu object(s) of the bucket that are not part of a store: %s\n",
               keys.size(), listed.c_str());
}

}  // namespace

Result<bool> restore_from_remote(StorageBackend& local, StorageBackend& remote, SharedManifest& catalogue) {
  std::optional<Manifest> pulled;
  Result<ReusedBytes> remote_manifest = remote.get(kManifestKey);
  if (remote_manifest) {
    Result<Manifest> parsed = manifest_from_json(*remote_manifest);
    if (!parsed) {
      return Err(TarnwickError::serialization("the bucket's manifest.json does not read: " +
                                              parsed.error().text()));
    }
    pulled = std::move(*parsed);
  } else if (remote_manifest.error().kind() != TarnwickError::Kind::CheckpointNotFound) {
    return Err(std::move(remote_manifest.error()));
  } else if (Result<bool> here = local.exists(kManifestKey); !here || !*here) {
    return false;
  }

  // Until the manifest is written, the store holds only part of what the
  // bucket names; the marker keeps sync_now from taking the rest for
  // snapshots the store dropped.
  if (pulled) TRY_VOID(local.put(kRestoreMarkerKey, {}));

  std::vector<std::string> left_out;
  {
    Progress progress;
    const CopyHooks hooks{
        .accept = [&](const std::string& key) {
          if (is_store_key(key)) return true;
          left_out.push_back(key);
          return false;
        },
        .copied = [&](std::size_t done, std::size_t total, std::uint64_t bytes) { progress.copied(done, total, bytes); },
    };
    Result<void> copied = sync_prefix_skipping(remote, local, "", kManifestKey, hooks);
    report_left_out(left_out);
    TRY_VOID(copied);
  }

  Manifest manifest;
  if (pulled) {
    manifest = std::move(*pulled);
  } else {
    TRY(std::optional<Manifest> here, read_manifest(local));
    if (!here) return false;
    manifest = std::move(*here);
  }
  const std::size_t before = manifest.snapshots.size();
  erase_if(manifest.snapshots, [&](const Snapshot& s) { return !arrived(local, s); });
  if (const std::size_t dropped = before - manifest.snapshots.size(); dropped > 0) {
    std::fprintf(stderr,
                 "[Tarnwick] %zu snapshot(s) named by the remote manifest                  did not "
                 "arrive with it and were left out; resuming from what did.\n",
                 dropped);
    TRY_VOID(write_manifest(local, manifest));
  } else if (pulled) {
    TRY_VOID(local.put(kManifestKey, *remote_manifest));
  }
  if (pulled) (void)local.remove(kRestoreMarkerKey);

  const bool any = !manifest.snapshots.empty();
  catalogue.replace(std::move(manifest));
  return any;
}

}  // namespace tarnwick
