/*
 * Reads a whole fixture file from VANTRO_FIXTURES_DIR/media as bytes; a file that cannot be opened
 * gives an empty vector.
 */
#pragma once
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

inline std::vector<std::uint8_t> read_fixture(const std::string& name) {
  std::ifstream in(std::string(VANTRO_FIXTURES_DIR) + "/media/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
