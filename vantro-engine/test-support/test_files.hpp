// Whole-file reads and writes for tests that copy and edit fixture files.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "vantro/base/file.hpp"
#include "vantro/base/token.hpp"
#include "vantro/document/json.hpp"

namespace vantro::engine::test_files {

inline std::string read_file(const std::filesystem::path& path) {
  auto bytes = base::read_file_bytes(path);
  if (!bytes) {
    ADD_FAILURE() << "cannot read " << path << ": " << bytes.error().message();
    return {};
  }
  return std::move(*bytes);
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) ADD_FAILURE() << "cannot write " << path;
}

// The lists of token ids under `key` in a fixture script's JSON file of expected ids.
inline std::vector<std::vector<TokenId>> id_lists(const std::filesystem::path& path, const char* key) {
  const auto text = read_file(path);  // the parsed document refers into it
  auto parsed = document::parse_json(text);
  if (!parsed) throw std::runtime_error(path.string() + " does not parse");
  const auto tree = document::to_value_tree(*parsed);
  const auto* lists = tree.find(key);
  if (!lists) throw std::runtime_error(path.string() + " has no '" + key + "'");
  std::vector<std::vector<TokenId>> out;
  for (const auto& list : lists->as_array()) {
    auto& ids = out.emplace_back();
    for (const auto& id : list.as_array()) ids.push_back(static_cast<TokenId>(id.as_u64()));
  }
  return out;
}

// A copy of the fixture workflow package in a fresh directory, removed with the object.
class PackageCopy {
 public:
  explicit PackageCopy(const std::string& name)
      : dir_(std::filesystem::temp_directory_path() /
             ("vantro-package-" + std::to_string(::getpid()) + "-" + name)) {
    std::filesystem::remove_all(dir_);
    std::filesystem::copy(fixtures() / "workflow-package", dir_, std::filesystem::copy_options::recursive);
  }
  ~PackageCopy() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PackageCopy(const PackageCopy&) = delete;
  PackageCopy& operator=(const PackageCopy&) = delete;
  const std::filesystem::path& dir() const { return dir_; }
  void edit_metadata(const std::string& from, const std::string& to) {
    auto text = read_file(dir_ / "inference_metadata.json");
    const auto at = text.find(from);
    if (at == std::string::npos) throw std::runtime_error("metadata holds no " + from);
    text.replace(at, from.size(), to);
    write_file(dir_ / "inference_metadata.json", text);
  }
  // The pick component declared by its text-format file.
  void use_text_pick() {
    std::filesystem::copy_file(fixtures() / "workflow-package-pick.onnx.textproto", dir_ / "pick.onnx.textproto");
    std::filesystem::remove(dir_ / "pick.onnx");
    edit_metadata("\"artifact\": \"pick.onnx\"", "\"artifact\": \"pick.onnx.textproto\"");
  }

 private:
  static std::filesystem::path fixtures() { return VANTRO_FIXTURES_DIR; }
  std::filesystem::path dir_;
};

}  // namespace vantro::engine::test_files
