// Decode-time proposers: what the speculative driver asks for up to `budget` tokens each cycle.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "speculative/draft_loop.hpp"
#include "vantro/engine/decode/speculative_settings.hpp"

namespace vantro::engine::speculative {

struct ProposalRequest {
  std::optional<TokenId> greedy_token;      // the target's argmax next token
  std::span<const TokenId> history;         // prompt and every committed token
  std::span<const TokenId> generated;       // this request's generated tokens
  std::string_view text;                    // their text
  const decode::GenerateOptions& options;
  const decode::ProcessorList& processors;  // the draft sampler's chain
  std::uint64_t budget = 1;
  std::uint64_t committed_steps = 0;
  std::optional<std::vector<float>> last_hidden;
  std::optional<std::vector<std::vector<float>>> hidden_states;  // low, middle, high
};

struct Proposal {
  std::vector<TokenId> tokens;
};

// Start positions of every n-gram of a history that has a token after it, keyed by the n-gram's
// hash, in ascending order. Syncing to a history indexes only what it added since the last sync;
// a history that is shorter or differs at the last indexed token is indexed afresh. So a lookup
// costs the same at any length when the history only grows between syncs.
class PromptLookupIndex {
 public:
  // Start of the latest n-gram equal to the history's last `ngram` tokens and followed by a token.
  std::optional<std::size_t> latest_match(std::span<const TokenId> history, std::uint64_t ngram);

 private:
  void sync(std::span<const TokenId> history, std::uint64_t ngram);

  std::uint64_t ngram_ = 0;
  std::size_t seen_ = 0;  // history tokens the index covers
  TokenId last_ = 0;      // the last of them
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> starts_;
};

// The tokens that followed the latest earlier occurrence of the history's last `ngram` tokens.
// Without an index the history is indexed for this call alone.
Proposal prompt_lookup_propose(const decode::PromptLookupConfig& config, const ProposalRequest& request,
                               PromptLookupIndex* index = nullptr);

// The draft model's part of the speculative state. Without `shared_rng` every call seeds its own
// generator (from the request's seed, else entropy); the driver passes one seeded per request.
struct DraftModelPart {
  DraftModel model;
  DraftState participant;
  decode::SamplingRng* shared_rng = nullptr;
};

std::expected<Proposal, EngineError> draft_model_propose(DraftModelPart& draft, const ProposalRequest& request,
                                                         decode::EntropySource entropy = decode::os_entropy);

// Dense draft-head weights: an embedding table [vocab, hidden] and an LM-head matrix
// [hidden, vocab], both row-major.
struct DenseMatrix {
  std::vector<float> values;
  std::uint64_t vocab = 0;
  std::uint64_t hidden = 0;
};

std::expected<void, EngineError> embed_token_from_table(const DenseMatrix& table, std::uint32_t token,
                                                        std::span<float> out);
std::expected<void, EngineError> lm_head_from_matrix(const DenseMatrix& matrix, std::span<const float> hidden,
                                                     std::span<float> out);

// Lowest index among equal maxima.
std::size_t argmax_lowest(std::span<const float> row);

}  // namespace vantro::engine::speculative
