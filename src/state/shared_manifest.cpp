/*
 * Keeps the shared manifest behind one mutex and writes each edit as manifest.json before adopting
 * it. edit, edit_unless_replaced and replace_by all go through apply, which changes a copy,
 * persists it, and swaps it in only on success. replace and replace_by bump the generation that
 * edit_unless_replaced compares against. persist reuses cached JSON of finalized records between
 * writes, and the free functions drop records and read or write manifest.json outside any
 * catalogue.
 */
#include "state/shared_manifest.h"

#include <algorithm>
#include <string>
#include <string_view>

#include <cstdio>

#include "format/manifest_json.h"
#include "format/store_keys.h"

namespace tarnwick {
SharedManifest::View SharedManifest::current() const {
  std::lock_guard lock(mutex_);
  return View{manifest_, generation_};
}

Result<void> SharedManifest::persist(StorageBackend& storage, const Manifest& draft) {
  // Each finalized record's text comes from the previous write's cache or is rendered now. Each
  // entry holds the record's shared pointer, so its address cannot be reused by another record
  // while it is a key.
  std::unordered_map<const Snapshot*, Text> kept;
  for (auto it = draft.snapshots.begin(); it != draft.snapshots.end(); ++it) {
    if (!it->finalized) continue;
    const Snapshot* record = it.record().get();
    // A record reached twice is skipped, since its cached text was already moved out of texts_ the
    // first time.
    if (kept.contains(record)) continue;
    if (const auto known = texts_.find(record); known != texts_.end()) {
      kept.insert_or_assign(record, std::move(known->second));
    } else if (Result<std::string> text = manifest_snapshot_json(*it); text) {
      kept.insert_or_assign(record, Text{it.record(), std::move(*text)});
    }  // else written in place, where its error surfaces
  }
  // Records with no entry in kept return null and are serialized by manifest_to_json itself.
  Result<ManifestText> json = manifest_to_json(draft, [&](const Snapshot& snapshot) -> const std::string* {
    const auto found = kept.find(&snapshot);
    return found == kept.end() ? nullptr : &found->second.json;
  });
  // Texts of snapshots the draft no longer holds go, whatever the write
  // does: a failed draft's are simply written afresh next time.
  texts_ = std::move(kept);
  if (!json) return Err(std::move(json.error()));
  const std::vector<ByteSpan> parts = json->parts();
  return storage.put_parts(kManifestKey, parts);
}

Result<void> SharedManifest::apply(StorageBackend& storage, const Change& change) {
  Manifest draft = manifest_;
  TRY_VOID(change(draft));
  TRY_VOID(persist(storage, draft));
  // This is reached only after the write succeeded; a failing change or write returns early and
  // leaves manifest_ untouched.
  manifest_ = std::move(draft);
  return {};
}

Result<void> SharedManifest::edit(StorageBackend& storage, const Change& change) {
  std::lock_guard lock(mutex_);
  return apply(storage, change);
}

Result<bool> SharedManifest::edit_unless_replaced(std::uint64_t seen, StorageBackend& storage,
                                                  const Change& change) {
  std::lock_guard lock(mutex_);
  // A replace since `seen` means the caller decided on a list that is gone, so nothing is written.
  if (generation_ != seen) return false;
  TRY_VOID(apply(storage, change));
  return true;
}

Result<void> SharedManifest::replace_by(StorageBackend& storage, const Change& change) {
  std::lock_guard lock(mutex_);
  TRY_VOID(apply(storage, change));
  ++generation_;
  return {};
}

void SharedManifest::replace(Manifest read) {
  std::lock_guard lock(mutex_);
  if (read.store_id.empty()) read.store_id = manifest_.store_id;
  // An unchanged manifest leaves the generation alone, so pending edit_unless_replaced calls still
  // go through.
  if (read == manifest_) return;
  manifest_ = std::move(read);
  ++generation_;
  // Records of the read manifest are different objects, so texts keyed by the old records can no
  // longer match.
  texts_.clear();
}

void SharedManifest::forget_dropped(const std::vector<Uuid>& ids) {
  std::lock_guard lock(mutex_);
  std::erase_if(manifest_.dropped_snapshots,
                [&](const Uuid& id) { return std::ranges::find(ids, id) != ids.end(); });
}

void mark_dropped(Manifest& manifest, const std::vector<Snapshot>& dropped) {
  for (const Snapshot& snapshot : dropped) {
    // This check keeps each id once, even when a snapshot is dropped again.
    if (std::ranges::find(manifest.dropped_snapshots, snapshot.id) == manifest.dropped_snapshots.end()) {
      manifest.dropped_snapshots.push_back(snapshot.id);
    }
  }
}

std::vector<Snapshot> drop_snapshots(Manifest& draft, const std::vector<Uuid>& ids) {
  std::vector<Snapshot> removed;
  erase_if(draft.snapshots, [&](const Snapshot& s) {
    if (std::ranges::find(ids, s.id) == ids.end()) return false;
    removed.push_back(s);
    return true;
  });
  mark_dropped(draft, removed);
  return removed;
}

Result<Manifest> manifest_from_stored(ByteSpan stored, std::string_view whose) {
  TRY(Manifest manifest, manifest_from_json(stored));
  erase_if(manifest.snapshots, [&](const Snapshot& snapshot) {
    // For example, a record pointing into another snapshot's directory is removed from the list
    // and reported with its id, step and the key it names.
    const std::optional<std::string> key = foreign_key(snapshot);
    if (!key) return false;
    const std::string id = snapshot.id.to_string();
    std::fprintf(stderr,
                 "[Tarnwick] Snapshot %s (step %llu) in %.*s names '%s', which is not a file of its own "
                 "snapshots/%s/; it is left out\n",
                 id.c_str(), static_cast<unsigned long long>(snapshot.step), static_cast<int>(whose.size()),
                 whose.data(), printable_key(*key).c_str(), id.c_str());
    return true;
  });
  return manifest;
}

Result<std::optional<Manifest>> read_manifest(StorageBackend& storage, std::string_view whose) {
  Result<ReusedBytes> stored = storage.get(kManifestKey);
  if (!stored) {
    // A store without manifest.json yet is not an error; the answer is empty.
    if (stored.error().kind() == TarnwickError::Kind::CheckpointNotFound) return std::nullopt;
    return Err(stored.error());
  }
  TRY(Manifest manifest, manifest_from_stored(*stored, whose));
  return manifest;
}

Result<void> write_manifest(StorageBackend& storage, const Manifest& manifest) {
  TRY(const std::string json, manifest_to_json(manifest));
  // Unlike persist, this serializes every record afresh and writes one buffer.
  return storage.put(kManifestKey,
                     ByteSpan(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
}

}  // namespace tarnwick
