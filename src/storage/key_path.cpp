/*
 * Turns a store key into a path under the root by its text alone: NUL bytes, a leading slash, and
 * empty or ".." components are refused, "." components are dropped, and what remains is joined
 * onto the root.
 */
#include "storage/key_path.h"

#include <cerrno>

#include "storage/filesystem.h"

namespace tarnwick {
namespace {

TarnwickError escapes(std::string_view key) {
  return TarnwickError::storage("key '" + std::string(key) + "' escapes the store root");
}

}  // namespace

Result<KeyPath> key_path(std::string_view root, std::string_view key, KeyUse use) {
  if (key.find('\0') != std::string_view::npos) return Err(TarnwickError::io(EINVAL));
  if (key.empty() && use == KeyUse::Prefix) return KeyPath{std::string(root), {}};
  if (key.starts_with('/')) return Err(escapes(key));
  std::string relative;
  // The loop runs one step past the last slash, so "a/" ends in an empty component and is refused,
  // while "a/./b" normalises to "a/b".
  for (std::size_t start = 0; start <= key.size();) {
    std::size_t end = key.find('/', start);
    if (end == std::string_view::npos) end = key.size();
    const std::string_view component = key.substr(start, end - start);
    if (component.empty() || component == "..") return Err(escapes(key));
    if (component != ".") {
      if (!relative.empty()) relative += '/';
      relative += component;
    }
    start = end + 1;
  }
  if (relative.empty()) {
    if (use == KeyUse::Object) return Err(escapes(key));
    return KeyPath{std::string(root), relative};
  }
  return KeyPath{join_path(root, relative), std::move(relative)};
}

}  // namespace tarnwick
