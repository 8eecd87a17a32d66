#pragma once
// Confines store keys to the store directory by their text. Keys come from
// data the store reads back (manifest entries, bucket listings), so a
// crafted one must not be able to name anything outside the root.
//
// A key is refused, with the Storage backend error
// "key '{key}' escapes the store root", when it is absolute, or when any of
// its components is ".." (even one that would stay inside) or empty ("a//b",
// "a/"). "." components are dropped. A key with a NUL byte is an IO error
// (invalid argument): no path can hold it.
//
// Symbolic links are followed: a link inside the store is one its owner
// placed there, typically to keep the snapshots on another disk, and only
// the owner can place one.

#include <string>
#include <string_view>

#include "format/error.h"

namespace tarnwick {

enum class KeyUse {
  Object,  // names an object or directory inside the root, never the root
  Prefix,  // may also name the root itself (empty key)
};

struct KeyPath {
  std::string path;      // root joined with the normalised key
  std::string relative;  // the normalised key: components joined with "/"
};

Result<KeyPath> key_path(std::string_view root, std::string_view key, KeyUse use);

}  // namespace tarnwick
