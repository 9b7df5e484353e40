#pragma once
// Loads a vector file from the shared vectors directory at run time, so new vector files need
// no rebuild: $QVX_VECTORS_DIR, else ../shared/vectors beside the source tree.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "util/hex.hpp"

namespace qvx::test {

inline std::filesystem::path vectors_dir() {
  if (const char* env = std::getenv("QVX_VECTORS_DIR"); env != nullptr && *env != '\0')
    return env;
  return std::filesystem::path(QVX_SOURCE_DIR) / ".." / "shared" / "vectors";
}

// The parsed file; a missing or unreadable file fails the calling test (vectors are required).
inline nlohmann::json load_vectors(const std::string& name) {
  const auto path = vectors_dir() / name;
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "cannot read vector file " << path;
    return nlohmann::json::array();
  }
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

inline std::vector<std::uint8_t> hex_field(const nlohmann::json& obj, const char* key) {
  auto bytes = util::from_hex(obj.at(key).get<std::string>());
  if (!bytes) {
    ADD_FAILURE() << "field " << key << " is not hex";
    return {};
  }
  return *bytes;
}

}  // namespace qvx::test
