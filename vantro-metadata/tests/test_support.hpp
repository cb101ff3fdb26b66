// Shared helpers of the metadata tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "vantro/metadata/metadata.hpp"

namespace metadata_test {

inline std::string fixture(const std::string& name) {
  std::ifstream f(std::string(VANTRO_SOURCE_DIR) + "/vantro-metadata/tests/fixtures/" + name, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The error text of reading `text` as a T, or "(read)".
template <class T>
std::string yaml_error(const std::string& text) {
  auto r = vantro::document::read_yaml<T>(text);
  return r ? std::string("(read)") : r.error().text();
}
template <class T>
std::string json_error(const std::string& text) {
  auto r = vantro::document::read_json<T>(text);
  return r ? std::string("(read)") : r.error().text();
}

}  // namespace metadata_test
