/*
 * Decides whether a store key lies in a snapshot's own directory, and renders keys for logs.
 * snapshot_of_key takes the directory under "snapshots/", requires it to parse as a Uuid whose
 * text form is that same string, and requires the rest of the key to be a plain name; owns_key and
 * foreign_key apply this to every key a snapshot record names.
 */
#include "format/store_keys.h"

#include <algorithm>
#include <cstdio>

namespace tarnwick {
namespace {

constexpr std::string_view kSnapshotsPrefix = "snapshots/";
constexpr std::size_t kLongestName = 255;

bool plain_name(std::string_view name) {
  // A leading dot rules out "." and "..", and '/' is not allowed, so a name cannot leave or nest
  // within the directory.
  if (name.empty() || name.size() > kLongestName || name.front() == '.') return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

}  // namespace

std::string_view snapshot_directory_of(std::string_view key) {
  if (!key.starts_with(kSnapshotsPrefix)) return {};
  const std::string_view rest = key.substr(kSnapshotsPrefix.size());
  const std::size_t slash = rest.find('/');
  // A key with no slash after the directory gives empty, and so does "snapshots//x".
  return slash == std::string_view::npos ? std::string_view{} : rest.substr(0, slash);
}

std::optional<Uuid> snapshot_of_key(std::string_view key) {
  const std::string_view id = snapshot_directory_of(key);
  if (id.empty()) return std::nullopt;
  const Result<Uuid> parsed = Uuid::parse(id);
  // The round trip rejects any spelling parse accepts that is not the one text form; the +1 skips
  // the slash, so the name is the whole remainder.
  if (!parsed || parsed->to_string() != id || !plain_name(key.substr(kSnapshotsPrefix.size() + id.size() + 1))) {
    return std::nullopt;
  }
  return *parsed;
}

// A key with no id gives none, which never equals owner.
bool owns_key(const Uuid& owner, std::string_view key) { return snapshot_of_key(key) == owner; }

std::optional<std::string> foreign_key(const Snapshot& snapshot) {
  for (const auto& [number, rank] : snapshot.ranks) {
    if (rank.pack_file && !owns_key(snapshot.id, *rank.pack_file)) return *rank.pack_file;
    for (const TensorEntry& tensor : rank.tensors) {
      if (tensor.filename && !owns_key(snapshot.id, *tensor.filename)) return *tensor.filename;
    }
  }
  return std::nullopt;
}

std::string printable_key(std::string_view key) {
  // Longer than 160 bytes keeps the first 120 and the length: a 300-byte key ends "... (300
  // bytes)".
  constexpr std::size_t kLongest = 160, kKept = 120;
  const bool cut = key.size() > kLongest;
  std::string out;
  for (const char c : cut ? key.substr(0, kKept) : key) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (byte < 0x20 || byte == 0x7f) {
      // Room for "\x", two hex digits and the terminator.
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

}  // namespace tarnwick
