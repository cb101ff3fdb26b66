// The weights a DFlash proposer shares with the package's other components: the token-embedding
// table (scaled as declared, kept on the host) and the output projection, each read from its
// component's ONNX model once per loaded pipeline and then shared.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "vantro/engine/error.hpp"
#include "vantro/metadata/types.hpp"
#include "vantro/ort/tensor.hpp"

namespace vantro::engine::speculative {

// A [vocab, hidden] host table in its stored element type.
struct TokenEmbeddingTable {
  ort::OrtTensor tensor;
  std::uint64_t vocab = 0;
  std::uint64_t hidden = 0;
};

// The package's ONNX components: name to artifact path.
using ComponentArtifacts = std::map<std::string, std::filesystem::path>;

std::expected<TokenEmbeddingTable, EngineError> load_token_embedding_table(const ComponentArtifacts& components,
                                                                           const metadata::TokenEmbeddingSource& source);
// The projection as stored, [rows, columns]; its relation to the embedding is the caller's check.
std::expected<ort::OrtTensor, EngineError> load_dflash_output_projection(
    const ComponentArtifacts& components, const metadata::DFlashOutputProjection& projection);

// The tables and projections of one loaded pipeline; entries live as long as it does. A failed load
// leaves no entry, so a later call reads again.
class DFlashWeightCache {
 public:
  std::expected<std::shared_ptr<const TokenEmbeddingTable>, EngineError> resident_token_embedding_table(
      const ComponentArtifacts& components, const metadata::TokenEmbeddingSource& source);
  std::expected<std::shared_ptr<const ort::OrtTensor>, EngineError> output_projection(
      const ComponentArtifacts& components, const metadata::DFlashOutputProjection& projection);

 private:
  // component, table, scale present, scale bits (the placement is always the host)
  using TableKey = std::tuple<std::string, std::string, bool, std::uint32_t>;
  std::mutex mutex_;
  std::map<TableKey, std::shared_ptr<const TokenEmbeddingTable>> tables_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<const ort::OrtTensor>> projections_;
};

}  // namespace vantro::engine::speculative
