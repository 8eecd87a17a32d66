#pragma once
// The JSON forms of the catalogue records: manifest.json and the pack
// descriptor, both in the compact layout, sharing the readers
// and writers of the snapshot, rank, tensor and settings records.
//
// Writers emit every member in declaration order, none as null. Readers
// accept members in any order and either layout, skip unknown members at
// every level, and fail with a Serialization error: "missing field `x`",
// "duplicate field `x`", the unknown-variant messages of `storage` and
// `compression`, or the syntax and type errors of the JSON reader, each
// followed by " at line L column C".

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "format/bytes.h"
#include "format/error.h"
#include "format/manifest.h"

namespace tarnwick {

// The text of manifest.json. Fails (Serialization) only on text that is not
// valid UTF-8, or with an Io error when memory runs out.
Result<std::string> manifest_to_json(const Manifest& manifest);

// The same text in pieces: the snapshots' own texts are supplied by
// text(snapshot), which returns the snapshot's manifest_snapshot_json, or
// null to have it written here. A store with many tensors keeps the texts
// of snapshots that no longer change instead of writing them again on every
// save, and writes the pieces without joining them.
using SnapshotText = std::function<const std::string*(const Snapshot&)>;
struct ManifestText {
  std::string skeleton;  // the document without the supplied texts
  // Where each supplied text goes in the skeleton, in order.
  std::vector<std::pair<std::size_t, const std::string*>> inserts;

  // The document's bytes in order; views of the skeleton and the texts.
  std::vector<ByteSpan> parts() const;
};
Result<ManifestText> manifest_to_json(const Manifest& manifest, const SnapshotText& text);

// One snapshot's text exactly as it stands in manifest.json (without the
// separator before it).
Result<std::string> manifest_snapshot_json(const Snapshot& snapshot);

// Reads manifest.json; zero bytes at the very end (the store's padding)
// are dropped first.
Result<Manifest> manifest_from_json(ByteSpan bytes);

// One line of JSON, no whitespace.
Result<std::string> pack_descriptor_to_json(const PackDescriptor& descriptor);

Result<PackDescriptor> pack_descriptor_from_json(ByteSpan bytes);

}  // namespace tarnwick
