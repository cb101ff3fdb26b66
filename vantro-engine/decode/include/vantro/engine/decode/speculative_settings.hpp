// Per-request speculative decoding settings, as far as request validation needs them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vantro::engine::decode {

// Request validation has no rules for this alternative or the draft-model one below; every such
// request passes.
struct SpeculativeNone {};
struct SpeculativeDraftModel {};

// Request validation requires both fields to be greater than zero.
struct PromptLookupConfig {
  std::uint64_t ngram = 0;
  std::uint64_t max_tokens = 0;
};

// Validation rejects an empty head_model, target_hidden_output, embedding_weights or
// lm_head_weights, and a zero vocab_size, hidden_size or num_speculative_tokens.
struct MtpSettings {
  std::filesystem::path head_model;
  std::string target_hidden_output;
  std::string embedding_weights;
  std::string lm_head_weights;
  std::uint64_t vocab_size = 0;
  std::uint64_t hidden_size = 0;
  std::uint64_t num_speculative_tokens = 0;
  bool proposal_local = false;
};

// Validation requires exactly three non-empty target_hidden_outputs and a non-zero vocab_size,
// hidden_size and num_speculative_tokens.
struct Eagle3HeadConfig {
  std::filesystem::path head_model;
  std::vector<std::string> target_hidden_outputs;  // low, middle, high
  std::filesystem::path embedding_weights;
  std::optional<std::filesystem::path> vocab_map;
  std::uint64_t vocab_size = 0;
  std::uint64_t hidden_size = 0;
  std::uint64_t num_speculative_tokens = 0;
  bool proposal_local = false;
};

using SpeculativeSettings =
    std::variant<SpeculativeNone, SpeculativeDraftModel, PromptLookupConfig, MtpSettings, Eagle3HeadConfig>;

}  // namespace vantro::engine::decode
