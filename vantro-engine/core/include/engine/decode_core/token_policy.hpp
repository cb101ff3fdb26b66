// One forward pass and its token policy: where the next token is chosen, the draw over the
// processor chain, log-probabilities, the commit to the decoder's history, detokenization and the
// end-of-sequence and stop decisions.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "engine/decode_core/forward.hpp"
#include "pipeline/values/text_pieces.hpp"
#include "pipeline/workflow/host.hpp"
#include "vantro/engine/decode/generate_options.hpp"
#include "vantro/engine/decode/logits_processor.hpp"
#include "vantro/engine/decode/probability.hpp"
#include "vantro/engine/decode/sampling.hpp"
#include "vantro/engine/decode/sampling_rng.hpp"

namespace vantro::engine::core {

using decode::FinishReason;
using decode::GenerateOptions;
using decode::ProcessorList;
using decode::SamplingPath;
using decode::TokenLogprob;

// The references one request's decoding works on.
struct DecodeContext {
  const GraphSession& session;
  KvSequences& kv_cache;
  TokenScheduler& scheduler;
  DecoderState& state;
  KvMaterialization* materialization;  // optional
  SequenceId sequence = 0;
};

// The result of one forward pass: the last fed position's logits on the host, or the token the
// decoder's own argmax chose on the device.
struct ForwardOutput {
  struct HostLogits {
    std::vector<float> row;
  };
  struct DeviceToken {
    TokenId token;
  };
  std::variant<HostLogits, DeviceToken> value;
};

struct SamplingState {
  std::vector<TokenId> generated_ids;
  // The decoded text so far, piece by piece; kept when a processor reads it or the caller streams.
  std::string text;
  values::TextPieces pieces;
  bool streams_pieces = false;
  // The piece the last committed token added.
  std::string last_piece;
  // What the held-back tokens added to the text the last stop check read.
  std::string held_text;
  std::optional<std::vector<TokenLogprob>> logprob_records;
  std::uint64_t step_count = 0;
  std::uint64_t prefix_cache_hit_len = 0;
  decode::SamplingRng rng;
};

// A request's sampling state: log-probability records exactly when the request asks for them,
// and the generator seeded from the request's seed or from operating-system entropy.
std::expected<SamplingState, EngineError> new_sampling_state(const GenerateOptions& options,
                                                             std::uint64_t prefix_cache_hit_len);

std::expected<ForwardOutput, EngineError> next_logits(DecodeContext& context, const GenerateOptions& options,
                                                      const ProcessorList& processors);

struct CommittedToken {
  TokenId token = 0;
  std::optional<FinishReason> finish;
};

std::expected<CommittedToken, EngineError> apply_token_policy(DecodeContext& context, SamplingState& sampling,
                                                              const GenerateOptions& options,
                                                              const ProcessorList& processors,
                                                              const values::TokenTextDecoder& tokenizer, ForwardOutput forward,
                                                              const workflow::StreamCallback* stream);

std::expected<std::optional<FinishReason>, EngineError> commit_selected_token(
    SamplingState& sampling, std::span<const TokenId> history, TokenId token, const GenerateOptions& options,
    const ProcessorList& processors, const values::TokenTextDecoder& tokenizer,
    const workflow::StreamCallback* stream);

}  // namespace vantro::engine::core
