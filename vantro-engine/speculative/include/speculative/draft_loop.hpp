// The draft model's decode loop: k sampled steps of a second, smaller decoder, and the alignment of
// its token history and KV with the committed tokens.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/decode_core/participant.hpp"
#include "vantro/engine/decode/generate_options.hpp"
#include "vantro/engine/decode/logits_processor.hpp"
#include "vantro/engine/decode/sampling_rng.hpp"

namespace vantro::engine::speculative {

// The vocabulary sizes a draft model is held to, each unknown when nothing fixes it: the ids the
// draft reads (its embedding rows, else its logits width), the ids the target writes (its logits
// width, else its embedding rows), the number of ids the target's tokenizer produces, and the
// ids the target reads where its graph fixes them (its embedding rows).
struct DraftVocabulary {
  std::optional<std::uint64_t> draft;
  std::optional<std::uint64_t> target;
  std::optional<std::uint64_t> tokenizer_ids;
  std::optional<std::uint64_t> target_reads;
};

// A draft reading `draft` ids beside the target: it must read every id it can be fed, the
// tokenizer's and those the target writes (of which only the tokenizer's when the target's logits
// are padded past them). A draft whose logits are longer than the target's is kept: its proposals
// end before an id the target does not write or cannot read. The refusal names both vocabulary
// sizes.
std::expected<void, EngineError> check_draft_vocabulary(std::uint64_t draft, const DraftVocabulary& vocabulary);

// A draft whose tokenizer has `draft_ids` ids is over another tokenizer than the target's when the
// target's has another number: refused with both counts, in the text of the vocabulary refusal.
std::expected<void, EngineError> check_draft_tokenizer(std::uint64_t draft_ids, const DraftVocabulary& vocabulary);

// A loaded draft decoder and the paged cache its sequence lives in.
struct DraftModel {
  const core::GraphSession& session;
  core::KvSequences& cache;
  DraftVocabulary vocabulary = {};
};

// The width of the draft's logits row after one pass over token 0 from an empty context: the size
// of a draft whose graph fixes neither its logits width nor its embedding rows. Nothing of the pass
// is kept.
std::expected<std::uint64_t, EngineError> draft_row_width(const core::GraphSession& session,
                                                          const core::DecoderPorts& ports,
                                                          std::uint64_t host_ram_budget);

// The draft's decode state within one request: the participant, its logical context (token ids),
// the tokens its KV holds, and its sequence in the paged cache.
struct DraftState {
  core::DecoderParticipant& participant;
  std::vector<TokenId>& tokens;
  std::uint64_t& kv_len;
  core::SequenceId sequence = 0;
};

struct DraftDecodeRequest {
  DraftModel draft;
  DraftState participant;
  std::span<const TokenId> generated;  // the request's generated tokens, prompt excluded
  std::string_view text;               // their text
  const decode::GenerateOptions& options;
  const decode::ProcessorList& processors;
  decode::SamplingRng& rng;
  std::uint64_t count = 0;
  std::uint64_t base_step = 0;
};

// Up to `count` drafted tokens: fewer when the draft draws an id the target does not write, the
// target cannot read or the draft cannot read (the proposal ends before it, and the draft is not
// fed it).
std::expected<std::vector<TokenId>, EngineError> draft_decode_tokens(DraftDecodeRequest request);

// The draft's KV back to `target` positions (at most its KV length): the sliding-window guard, then
// its own KV (runner, window or a slice of the carried tensors) and its pool sequence. Nothing
// changes at the current length; a draft without KV only has its length reset. `turn` refuses a
// runner-backed draft, which cannot rewind inside an atomic turn.
std::expected<void, EngineError> rewind_workflow_kv(DraftModel draft, DraftState participant, std::uint64_t target,
                                                    bool turn);

// A participant's KV back to `keep` tokens (runner rewind or a slice of the carried KV).
std::expected<void, EngineError> rewind_participant_kv(core::DecoderParticipant& participant, std::uint64_t keep);

}  // namespace vantro::engine::speculative
