#pragma once
// A store whose manifest.json cannot be read: what its packs still hold,
// and the catalogue rebuilt from them on request.
//
// Opening such a store fails (the catalogue may hold what the packs do
// not: retention settings, lineage, drops not yet carried out), so a
// rebuild is the owner's decision, never start-up's.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "coordinator/config.h"
#include "format/error.h"
#include "format/uuid.h"
#include "storage/storage.h"

namespace tarnwick {

// The error of opening a store whose manifest.json does not parse (error,
// a Serialization error), with how many of its packs are intact (their
// header and descriptor read and name their snapshot) and how to rebuild
// the catalogue from them; store names the store in the command shown.
// Errors of other kinds come back unchanged.
TarnwickError unreadable_catalogue(TarnwickError error, StorageBackend& storage, std::string_view store);

struct CatalogueRebuild {
  // The snapshots adopted from their packs, in step order: id and step.
  std::vector<std::pair<Uuid, std::uint64_t>> adopted;
  // Where the damaged manifest.json was kept; empty when there was none.
  std::string damaged_copy;
};

// Rebuilds the catalogue as start-up does for a missing manifest.json: every
// snapshot directory whose packs are complete and verify is adopted (a delta
// only with its base), the others are deleted. The damaged manifest.json is
// first kept as "manifest.json.damaged-{UTC time}"; the new one takes the
// retention and lineage settings of config, and the world size of the packs
// adopted. Prints what it adopted. Refuses (Invalid configuration) a store
// whose manifest.json reads: there is nothing to rebuild. No writer may have
// the store open meanwhile.
Result<CatalogueRebuild> rebuild_catalogue(StorageBackend& storage, const CoordinatorConfig& config);

}  // namespace tarnwick
