#pragma once
// Which keys of a store a snapshot record may own: the files of its own
// directory, "snapshots/<its id>/<name>", the id in its one text form and
// the name plain. A record that names anything else (another snapshot's
// pack, the manifest, a path out of the store) is damaged or hostile:
// deleting what it names would delete what it does not own.

#include <optional>
#include <string>
#include <string_view>

#include "format/manifest.h"
#include "format/uuid.h"

namespace tarnwick {

// The catalogue's key in a store and in its bucket.
inline constexpr std::string_view kManifestKey = "manifest.json";

// The directory under "snapshots/" a key lies in, "snapshots/<directory>/...";
// empty when it lies elsewhere.
std::string_view snapshot_directory_of(std::string_view key);

// "snapshots/<id>/<name>" with a plain name (letters, digits, ".", "_",
// "-", not starting with "."); the id, when the key has that shape.
std::optional<Uuid> snapshot_of_key(std::string_view key);

// Whether key is a file of snapshot owner's own directory.
bool owns_key(const Uuid& owner, std::string_view key);

// The first key a record names (a rank's pack_file or a tensor's
// filename) that it does not own; none when it owns all it names.
std::optional<std::string> foreign_key(const Snapshot& snapshot);

// A key as a log line shows it: control bytes and backslashes escaped, so
// that a crafted key can neither end the line nor hide its tail, and a long
// one cut short.
std::string printable_key(std::string_view key);

}  // namespace tarnwick
