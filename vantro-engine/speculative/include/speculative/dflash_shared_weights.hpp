// The weights a DFlash proposer shares with its target: the token-embedding table that turns the
// block's token ids into noise embeddings, and the output projection the proposer receives as an
// input. Both are initializers of a package component, read from its model file once per loaded
// pipeline and kept on the host.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "vantro/engine/error.hpp"
#include "vantro/metadata/types.hpp"
#include "vantro/ort/tensor.hpp"

namespace vantro::engine::speculative {

struct TokenEmbeddingTable {
  ort::OrtTensor tensor;  // [vocab, hidden] on the host
  std::uint64_t vocab = 0;
  std::uint64_t hidden = 0;
};

// Per-pipeline caches; entries are never evicted, and a failed load leaves them unchanged.
struct DFlashWeightCache {
  // (component, table, scale present, scale bits)
  using EmbeddingKey = std::tuple<std::string, std::string, bool, std::uint32_t>;
  std::map<EmbeddingKey, std::shared_ptr<const TokenEmbeddingTable>> embeddings;
  // (component, initializer)
  std::map<std::pair<std::string, std::string>, std::shared_ptr<const ort::OrtTensor>> projections;
  std::uint64_t model_reads = 0;
};

// Where the package's ONNX components are.
struct DFlashComponentFiles {
  const std::map<std::string, metadata::WorkflowComponent>* components = nullptr;
  std::filesystem::path package_root;
};

std::expected<TokenEmbeddingTable, EngineError> load_token_embedding_table(const DFlashComponentFiles& files,
                                                                           const metadata::TokenEmbeddingSource& source,
                                                                           std::uint64_t& model_reads);
std::expected<std::shared_ptr<const TokenEmbeddingTable>, EngineError> resident_token_embedding_table(
    DFlashWeightCache& cache, const DFlashComponentFiles& files, const metadata::TokenEmbeddingSource& source);
// The projection as a host [rows, columns] tensor; its relation to the embedding is the caller's check.
std::expected<std::shared_ptr<const ort::OrtTensor>, EngineError> load_dflash_output_projection(
    DFlashWeightCache& cache, const DFlashComponentFiles& files, const metadata::DFlashOutputProjection& projection);

}  // namespace vantro::engine::speculative
