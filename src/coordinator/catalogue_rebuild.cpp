// Rebuilding a catalogue that cannot be read:
// 1. Read manifest.json; one that parses is left alone (refused), one that
//    is missing needs no copy.
// 2. Keep the damaged bytes as "manifest.json.damaged-{time}" before
//    anything else is written, so nothing the owner might still read out of
//    it is lost whatever happens next.
// 3. Start from an empty catalogue and let start-up recovery adopt every
//    complete snapshot from its packs (recovery.h).
// 4. Write the new manifest.json (an atomic replace of the damaged one).

#include "coordinator/catalogue_rebuild.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <unordered_set>

#include "coordinator/recovery.h"
#include "format/manifest.h"
#include "state/pack_io.h"
#include "state/shared_manifest.h"
#include "storage/temp_file.h"

namespace tarnwick {
namespace {

constexpr std::string_view kManifestKey = "manifest.json";
constexpr std::string_view kSnapshotsPrefix = "snapshots/";

// Tallies for the message of unreadable_catalogue: packs counts every pack key that passes the
// filters, intact those check_pack accepts, directories the distinct snapshot ids among them.
struct PackCount {
  std::size_t intact = 0;
  std::size_t packs = 0;
  std::size_t directories = 0;
};

// The packs under "snapshots/<id>/" and how many read as their snapshot's.
PackCount count_packs(StorageBackend& storage) {
  PackCount count;
  // A failed listing leaves every count at zero, so the message then reports no intact packs and
  // offers no rebuild command.
  Result<std::vector<std::string>> keys = storage.list("snapshots");
  if (!keys) return count;
  std::unordered_set<std::string> directories;
  for (const std::string& key : *keys) {
    // Only non-temporary .pack keys under snapshots/ count; a key such as "snapshots/<id>/r0.pack"
    // passes, while one with no further slash after the prefix is skipped below.
    if (!key.starts_with(kSnapshotsPrefix) || !key.ends_with(".pack") || is_temp_file_name(key)) continue;
    const std::string_view rest = std::string_view(key).substr(kSnapshotsPrefix.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) continue;
    // A directory name that does not parse as a UUID is skipped whole, so its packs count neither
    // as packs nor as intact.
    const Result<Uuid> id = Uuid::parse(rest.substr(0, slash));
    if (!id) continue;
    ++count.packs;
    // The set keeps one entry per directory however many rank packs it holds.
    directories.emplace(rest.substr(0, slash));
    if (check_pack(storage, key, *id)) ++count.intact;
  }
  count.directories = directories.size();
  return count;
}

// E.g. plural(1, "pack", "packs") gives "1 pack" and plural(0, "pack", "packs") gives "0 packs".
std::string plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string utc_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  // gmtime_r gives UTC, matching the trailing Z; the stamp has the form YYYYMMDDTHHMMSSZ, 16
  // characters plus the terminator, well inside the 32-byte buffer.
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}

}  // namespace

TarnwickError unreadable_catalogue(TarnwickError error, StorageBackend& storage, std::string_view store) {
  // Only a manifest that exists and does not parse gets the pack count; not-found, storage and
  // every other kind of error pass through unchanged.
  if (error.kind() != TarnwickError::Kind::Serialization) return error;
  const PackCount count = count_packs(storage);
  std::string text = error.text() + "; manifest.json cannot be read, and " + std::to_string(count.intact) +
                     " of " + plural(count.packs, "pack", "packs") + " in " +
                     plural(count.directories, "snapshot directory", "snapshot directories") + " are intact";
  // With no intact pack a rebuild would adopt nothing, so the command is left out of the message.
  if (count.intact == 0) return TarnwickError::serialization(std::move(text));
  return TarnwickError::serialization(
      std::move(text) + ": `python3 -m tarnwick_tools rebuild-catalogue " + std::string(store) +
      "` rebuilds the catalogue from them as start-up does for a missing manifest.json, keeping the damaged "
      "file beside it (retention and lineage settings start again from the defaults)");
}

Result<CatalogueRebuild> rebuild_catalogue(StorageBackend& storage, const CoordinatorConfig& config) {
  CatalogueRebuild rebuild;
  // Three cases: the manifest reads (refused), it exists but does not parse (copied aside, then
  // rebuilt), or it is missing (rebuilt with no copy); any other error from get stops here.
  if (Result<ReusedBytes> stored = storage.get(kManifestKey); stored) {
    // Trailing zero bytes are trimmed before parsing, so a manifest that parses once its zero
    // padding is gone is refused as readable, and the damaged copy holds the trimmed bytes.
    ByteSpan text(stored->data(), stored->size());
    while (!text.empty() && text.back() == 0) text = text.first(text.size() - 1);
    if (Result<Manifest> readable = manifest_from_stored(text, "the store's manifest"); readable) {
      return Err(TarnwickError::invalid_config(
          "manifest.json reads as a catalogue of " + plural(readable->snapshots.size(), "snapshot", "snapshots") +
          "; there is nothing to rebuild"));
    }
    // The copy is written before the new manifest, and a failed put returns before anything else
    // is changed.
    rebuild.damaged_copy = std::string(kManifestKey) + ".damaged-" + utc_stamp();
    TRY_VOID(storage.put(rebuild.damaged_copy, text));
  } else if (stored.error().kind() != TarnwickError::Kind::CheckpointNotFound) {
    return Err(std::move(stored).error());
  }

  // The fresh catalogue gets a new store id and config's settings; recover_store then fills its
  // snapshots from the packs.
  Manifest manifest;
  TRY(const Uuid store_id, Uuid::new_v4());
  manifest.store_id = store_id.to_string();
  manifest.world_size = config.world_size;
  manifest.retention = config.retention;
  manifest.lineage = config.lineage;
  (void)recover_store(storage, manifest);
  // The keys recover_store returns are not queued anywhere here; the world size then follows the
  // rank count of the newest adopted snapshot, overriding config's.
  if (!manifest.snapshots.empty()) {
    manifest.world_size = static_cast<std::uint32_t>(manifest.snapshots.back().ranks.size());
  }
  TRY_VOID(write_manifest(storage, manifest));

  // For adopted snapshots at steps 100, 200 and 300 this reads " (steps 100 to 300)", taken from
  // the first and last entries of the adopted list.
  std::string steps;
  for (const Snapshot& snapshot : manifest.snapshots) rebuild.adopted.emplace_back(snapshot.id, snapshot.step);
  if (!rebuild.adopted.empty()) {
    steps = " (steps " + std::to_string(rebuild.adopted.front().second) + " to " +
            std::to_string(rebuild.adopted.back().second) + ")";
  }
  // The damaged-copy clause is a temporary string whose c_str stays valid until the end of the
  // whole fprintf expression.
  std::fprintf(stderr, "[Tarnwick] Rebuilt the catalogue from the packs: adopted %s%s%s\n",
               plural(rebuild.adopted.size(), "snapshot", "snapshots").c_str(), steps.c_str(),
               rebuild.damaged_copy.empty()
                   ? ""
                   : ("; the damaged manifest.json is kept as " + rebuild.damaged_copy).c_str());
  return rebuild;
}

}  // namespace tarnwick
