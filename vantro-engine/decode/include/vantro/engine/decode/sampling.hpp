// One logits row to one token: the chain, the draw, and the finish decisions around a commit.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "vantro/engine/decode/generate_options.hpp"
#include "vantro/engine/decode/logits_processor.hpp"
#include "vantro/engine/decode/sampling_rng.hpp"

namespace vantro::engine::decode {

// Where the next token is chosen: by the decoder's own argmax on the device, or on the host from
// the logits row.
enum class SamplingPath : std::uint8_t { DeviceGreedy, HostLogits };

SamplingPath select_sampling_path(const ProcessorList& processors, const GenerateOptions& options,
                                  bool argmax_capable);

// Draws one variate first when the request samples (none when it is greedy), applies every
// processor in order, then takes the argmax (greedy) or the draw. Fails only when a processor
// does (a constraint mask), or when memory runs out.
std::expected<TokenId, DecodeError> sample_token(std::span<float> logits, const SamplingContext& context,
                                                 const GenerateOptions& options, const ProcessorList& processors,
                                                 SamplingRng& rng);

bool is_eos_token(const GenerateOptions& options, TokenId token);

// The finish (EosToken or StopSequence) decided after committing `token`, given the post-commit
// context: an end-of-sequence token first; then the first processor reporting a stop, which under
// a plain JSON constraint counts only once the text is a complete JSON value.
std::optional<FinishReason> check_token_finish(const GenerateOptions& options, const ProcessorList& processors,
                                               TokenId token, const SamplingContext& context);

// Fails when a plain JSON-constrained generation ended by a limit before its value was complete.
std::expected<void, DecodeError> check_json_constraint_complete(const GenerateOptions& options,
                                                                std::string_view text, FinishReason::Kind finish);
// The same check whatever the finish: under a plain JSON constraint the text is one complete value.
std::expected<void, DecodeError> check_json_value_complete(const GenerateOptions& options, std::string_view text);

}  // namespace vantro::engine::decode
