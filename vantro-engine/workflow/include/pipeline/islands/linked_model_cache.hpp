// The linked-model cache: one directory per fused model that keeps external-data files, holding
// `model.onnx` and one link per file, published by an atomic directory rename and verified on use.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "pipeline/islands/island_types.hpp"
#include "vantro/engine/error.hpp"
#include "vantro/runtime_config/runtime_config.hpp"

namespace vantro::engine::islands {

// How the cache makes links; tests replace the system calls.
struct LinkOperations {
  std::function<std::error_code(const std::filesystem::path& source, const std::filesystem::path& link)> hard_link;
  std::function<std::error_code(const std::filesystem::path& target, const std::filesystem::path& link)> symbolic_link;
};
LinkOperations system_link_operations();

struct LinkedModelCache {
  // VANTRO_LINKED_MODEL_CACHE; none means "target/vantro-linked" under the current directory.
  std::optional<std::string> root_setting;
  LinkOperations links = system_link_operations();

  static LinkedModelCache from_config(const runtime_config::RuntimeConfig& config);
};

// The cache root; the current directory is read even when the setting is absolute.
std::expected<std::filesystem::path, EngineError> linked_model_cache_root(const LinkedModelCache& cache);

// The key of a fused model and its links' current source files.
std::expected<std::uint64_t, EngineError> linked_model_cache_key(std::string_view model_bytes,
                                                                 std::span<const LinkedExternalInitializer> links);
// 16 lowercase hexadecimal digits.
std::string linked_model_key_text(std::uint64_t key);

// The path of the entry's `model.onnx`, creating and publishing the entry when it does not exist.
std::expected<std::filesystem::path, EngineError> prepare_linked_model(
    std::string_view model_bytes, std::span<const LinkedExternalInitializer> links,
    const LinkedModelCache& cache = LinkedModelCache::from_config(runtime_config::runtime_config()));

// Checks an existing entry against the model and its links.
std::expected<void, EngineError> verify_linked_model_entry(std::string_view model_bytes,
                                                           std::span<const LinkedExternalInitializer> links,
                                                           const std::filesystem::path& entry);

// SipHash-1-3 with both key words zero, fed in pieces.
class SipHash13 {
 public:
  void write(std::string_view bytes);
  void write_u64(std::uint64_t value);
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t m);
  std::uint64_t v0_ = 0x736f6d6570736575ULL, v1_ = 0x646f72616e646f6dULL, v2_ = 0x6c7967656e657261ULL,
                v3_ = 0x7465646279746573ULL;
  std::uint64_t tail_ = 0;
  std::uint64_t length_ = 0;
};

}  // namespace vantro::engine::islands
