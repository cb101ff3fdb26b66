// Draft-head setup at load: the MTP and EAGLE-3 head configurations checked against the target's
// outputs, the head sessions opened and inspected, their embedding and LM-head weights read, and
// the proposer vocabulary map read.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "speculative/proposers.hpp"
#include "speculative/target_weights.hpp"
#include "speculative_setup.hpp"
#include "vantro/base/token.hpp"
#include "vantro/engine/decode/speculative_settings.hpp"
#include "vantro/engine/error.hpp"
#include "vantro/ort/eagle3_head.hpp"
#include "vantro/ort/env.hpp"
#include "vantro/ort/mtp_head.hpp"
#include "vantro/ort/session.hpp"

namespace vantro::engine::speculative_setup {

template <class T>
using HeadExpected = std::expected<T, EngineError>;

// Token embedding rows [vocab, hidden] read from an f32 file.
using speculative::EmbedderWeights;
// An MTP head's embedding [vocab, hidden] and LM head [hidden, vocab] read from f32 files.
struct FileHeadWeights {
  speculative::DenseMatrix embedding;
  speculative::DenseMatrix lm_head;
};

// A [rows, columns] weight of the target model, read in place an element at a time.
class TargetWeightTable {
 public:
  virtual ~TargetWeightTable() = default;
  virtual std::uint64_t rows() const = 0;
  virtual std::uint64_t columns() const = 0;
  virtual HeadExpected<float> at(std::uint64_t row, std::uint64_t column) const = 0;
};
struct TargetHeadInitializers {
  std::shared_ptr<const TargetWeightTable> embedding;
  std::shared_ptr<const TargetWeightTable> lm_head;
  std::uint64_t vocab = 0;  // the vocabulary the initializers carry
};
// Finds and checks the embedding and LM-head initializers in the target decoder graph (graph path,
// embedding name, LM-head name, head hidden size).
using TargetInitializerLoader = std::function<HeadExpected<TargetHeadInitializers>(
    const std::filesystem::path&, const std::string&, const std::string&, std::uint64_t)>;

using MtpHeadWeights = std::variant<FileHeadWeights, TargetHeadInitializers>;

// A head keeps its session, shared with the head completed for each request that speculates.
struct MtpHeadSetup {
  ort::MtpHead head;
  MtpHeadWeights weights;
  MtpHeadConfig config;
  ort::Session session;
  ort::MtpHeadConfig head_config;
};

struct Eagle3HeadSetup {
  ort::Eagle3Head head;
  ort::Eagle3HeadGeometry geometry;
  EmbedderWeights embedding;
  std::optional<std::vector<TokenId>> vocab_map;  // draft id -> target id
  std::array<std::string, 3> target_hidden_outputs;  // low, middle, high
  decode::Eagle3HeadConfig config;
  ort::Session session;
};

// Where a head's session comes from: the shared environment and a copy of the target's options.
struct HeadSessionSource {
  std::shared_ptr<const ort::OrtEnvironment> env;
  ort::SessionConfig options;
};

// The common MTP checks; the first failure, or nothing.
std::optional<std::string> validate_mtp_settings(const MtpHeadConfig& config);
// The common checks and the head-specific ones.
std::optional<std::string> validate_mtp_head_config(const MtpHeadConfig& config);

// No head without a configuration.
HeadExpected<std::optional<MtpHeadSetup>> setup_mtp_head(const std::optional<MtpHeadConfig>& config,
                                                         std::span<const ort::IoInfo> target_outputs,
                                                         const HeadSessionSource& source,
                                                         const std::filesystem::path& target_graph,
                                                         const TargetInitializerLoader& load_initializers);
HeadExpected<MtpHeadSetup> load_mtp_head(const MtpHeadConfig& config, const HeadSessionSource& source,
                                         const std::filesystem::path& target_graph,
                                         const TargetInitializerLoader& load_initializers);

// No head when the settings are not EAGLE-3.
HeadExpected<std::optional<Eagle3HeadSetup>> setup_eagle3_head(const decode::SpeculativeSettings& settings,
                                                               std::span<const ort::IoInfo> target_outputs,
                                                               const HeadSessionSource& source);

// A flat array of little-endian i64 target ids, one per draft id.
HeadExpected<std::vector<TokenId>> read_proposer_vocabulary_map(const std::filesystem::path& path);

}  // namespace vantro::engine::speculative_setup
