#pragma once
// Packs written to and read from a store. The byte layout is format/pack.h;
// streaming a pack while its payloads are still being encoded is
// state/pack_stream.h.

#include <cstdint>
#include <optional>
#include <string_view>

#include "format/error.h"
#include "format/manifest.h"
#include "format/pack.h"
#include "format/uuid.h"
#include "storage/storage.h"

namespace tarnwick {

// Writes the pack with one put_parts call; the payloads are never joined.
Result<void> write_pack(StorageBackend& storage, const BuiltPack& pack);

// Checks the header and reads the descriptor with two ranged reads,
// whatever the payload size. Errors: "{key} has no pack header" and
// "{key} is truncated: the rank that wrote it did not finish" (Storage
// backend), "{key}: {reader's message}" (Serialization); errors of the
// storage calls pass through unchanged.
Result<PackDescriptor> read_pack_descriptor(StorageBackend& storage, std::string_view key);

// read_pack_descriptor, then "{key} belongs to snapshot {found}, not
// {expected}" (Storage backend) when the descriptor names another snapshot.
Result<PackDescriptor> check_pack(StorageBackend& storage, std::string_view key, const Uuid& expected);

// Why the pack at key cannot be rank `rank`'s pack of snapshot id, for a
// load that failed on its payloads: Integrity check failed "{key} to be the
// pack of snapshot {id} rank {rank}", got "a damaged pack: {what}" when it
// is cut short, has no pack header, has a descriptor that cannot be read, or
// holds another snapshot's or rank's payloads. None when its descriptor
// says it is that pack (the fault lies in its payloads) or when it cannot
// be read at all (the read's own error says why).
std::optional<TarnwickError> pack_damage(StorageBackend& storage, std::string_view key, const Uuid& id,
                                         std::uint32_t rank);

}  // namespace tarnwick
