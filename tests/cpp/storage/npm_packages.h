#pragma once
// Where scripts/install-deps puts the npm packages the S3 tests use: under
// .deps/npm of the source tree, found from this file's own path.

#include <filesystem>

namespace tarnwick {

inline std::filesystem::path source_root() {
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path();
}

inline std::filesystem::path npm_modules() {
  return source_root() / ".deps" / "npm" / "node_modules";
}

}  // namespace tarnwick
