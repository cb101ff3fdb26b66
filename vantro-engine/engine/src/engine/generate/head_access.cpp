/*
 * Adapts the loaded MTP and EAGLE-3 heads to the proposers' head interfaces by forwarding to the
 * head inside each setup. The MTP adapter reads its embedding and lm-head weights from whichever
 * alternative the setup's weights variant holds: a file-backed table, or the target model's
 * initializers. `complete_for_request` replaces the setup's head with one whose hidden size is
 * checked against the embedding; the EAGLE-3 version also installs the token map. The step methods
 * turn the signed position into an unsigned start and rewrap head failures as engine messages.
 */
#include "head_access.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "pipeline/values/messages.hpp"
#include "speculative/head_weights.hpp"
#include "vantro/base/try.hpp"

namespace vantro::engine::speculative {
namespace {

EngineError msg(std::string text) { return EngineError::message(std::move(text)); }

// Rejects a negative position (e.g. -1 fails); 7 becomes start 7.
std::expected<std::uint64_t, EngineError> start_of(std::int64_t position) {
  if (position < 0) return std::unexpected(msg(fmt::format("draft head position {} is negative", position)));
  return static_cast<std::uint64_t>(position);
}

}  // namespace

MtpHeadAdapter::MtpHeadAdapter(speculative_setup::MtpHeadSetup setup) : setup_(std::move(setup)) {}

std::uint64_t MtpHeadAdapter::embedding_hidden() const {
  // A file-backed table carries its hidden width; otherwise the width is the column count of the
  // target's embedding initializer.
  if (const auto* file = std::get_if<speculative_setup::FileHeadWeights>(&setup_.weights)) return file->embedding.hidden;
  return std::get<speculative_setup::TargetHeadInitializers>(setup_.weights).embedding->columns();
}

std::expected<void, EngineError> MtpHeadAdapter::complete_for_request() {
  // The checked head replaces `setup_.head`, so `hidden()` and `hc_mult()` report the completed
  // head afterwards.
  VANTRO_TRY_ASSIGN(setup_.head, check_mtp_head_hidden_size(setup_.session, setup_.head_config, embedding_hidden()));
  return {};
}

std::uint64_t MtpHeadAdapter::hidden() const { return setup_.head.hidden(); }
std::uint64_t MtpHeadAdapter::hc_mult() const { return setup_.head.hc_mult(); }
std::uint64_t MtpHeadAdapter::vocab() const { return setup_.config.vocab_size; }
bool MtpHeadAdapter::accepted_prefix() const { return setup_.config.accepted_prefix_kv; }
bool MtpHeadAdapter::in_place_kv() const { return setup_.head.stateless_kv(); }
void MtpHeadAdapter::clear_kv() { setup_.head.reset(); }

std::expected<void, EngineError> MtpHeadAdapter::rewind_kv(std::uint64_t length) {
  if (auto done = setup_.head.rewind(length); !done) {
    return std::unexpected(values::messages::rewind_mtp_proposal(done.error().display()));
  }
  return {};
}

std::expected<void, EngineError> MtpHeadAdapter::embed(std::uint32_t token, std::span<float> out) const {
  const auto h = hidden();
  // The output span has to be exactly `hidden` long, with no truncation or padding.
  if (out.size() != h) return std::unexpected(msg(fmt::format("embed output length {} != hidden {}", out.size(), h)));
  if (const auto* file = std::get_if<speculative_setup::FileHeadWeights>(&setup_.weights)) {
    return embed_token_from_table(file->embedding, token, out);
  }
  const auto& table = *std::get<speculative_setup::TargetHeadInitializers>(setup_.weights).embedding;
  // Row `token` is copied one cell at a time; a failed cell read returns early and leaves `out`
  // partly written.
  if (token >= table.rows()) {
    return std::unexpected(msg(fmt::format("token {} out of range for vocab {}", token, table.rows())));
  }
  for (std::uint64_t c = 0; c < h; ++c) {
    VANTRO_TRY_ASSIGN(out[c], table.at(token, c));
  }
  return {};
}

std::expected<void, EngineError> MtpHeadAdapter::lm_head(std::span<const float> in, std::span<float> out) const {
  const auto h = hidden();
  const auto v = vocab();
  if (in.size() != h) return std::unexpected(msg(fmt::format("lm-head input length {} != hidden {}", in.size(), h)));
  if (out.size() != v) return std::unexpected(msg(fmt::format("lm-head output length {} != vocab {}", out.size(), v)));
  if (const auto* file = std::get_if<speculative_setup::FileHeadWeights>(&setup_.weights)) {
    return lm_head_from_matrix(file->lm_head, in, out);
  }
  const auto& table = *std::get<speculative_setup::TargetHeadInitializers>(setup_.weights).lm_head;
  // [hidden, vocab], or stored transposed as [vocab, hidden] (a square table counts as the former).
  const bool transposed = table.rows() != h;
  // Example with hidden 4 and vocab 10: a [4, 10] table is read as it is, and a [10, 4] table is
  // read transposed. A [4, 4] table counts as untransposed and fails because its column count is
  // not 10. A [10, 5] table is treated as transposed and fails because its column count is not 4.
  if ((transposed ? table.rows() != v || table.columns() != h : table.columns() != v)) {
    return std::unexpected(msg(fmt::format("lm-head table [{}, {}] does not match hidden {} and vocab {}", table.rows(),
                                           table.columns(), h, v)));
  }
  // Logit t is the float dot product of `in` with column t, or with row t when the table is
  // transposed.
  for (std::uint64_t t = 0; t < v; ++t) {
    float sum = 0.0f;
    for (std::uint64_t i = 0; i < h; ++i) {
      VANTRO_TRY_ASSIGN(const float w, transposed ? table.at(t, i) : table.at(i, t));
      sum += in[i] * w;
    }
    out[t] = sum;
  }
  return {};
}

std::expected<MtpHeadAccess::Step, EngineError> MtpHeadAdapter::step(std::span<const float> embedding,
                                                                     std::span<const float> state,
                                                                     std::int64_t position) {
  VANTRO_TRY_ASSIGN(const auto start, start_of(position));
  auto out = setup_.head.step(embedding, state, start);
  if (!out) return std::unexpected(values::messages::mtp_step(out.error().display()));
  Step result;
  const auto h = hidden();
  // The head output may cover several positions; only its last `hidden` values, the final
  // position, are kept.
  if (out->hidden.size() < h) return std::unexpected(msg("MTP head produced no hidden state"));
  result.hidden.assign(out->hidden.end() - static_cast<std::ptrdiff_t>(h), out->hidden.end());
  // Without a recurrent state output the next step reads the head's own hidden state.
  if (out->state.empty()) {
    result.state = result.hidden;
  } else {
    // The recurrent state spans hidden × hc_mult lanes; e.g. hidden 8 and hc_mult 4 keep the last
    // 32 values.
    const auto lanes = h * hc_mult();
    if (out->state.size() < lanes) return std::unexpected(msg("MTP head produced a short recurrent state"));
    result.state.assign(out->state.end() - static_cast<std::ptrdiff_t>(lanes), out->state.end());
  }
  return result;
}

Eagle3HeadAdapter::Eagle3HeadAdapter(speculative_setup::Eagle3HeadSetup setup) : setup_(std::move(setup)) {
  // The weights are moved out of the setup, so the embedding is read through `embedding_` after
  // construction.
  embedding_.values = std::move(setup_.embedding.weights);
  embedding_.vocab = setup_.embedding.vocab;
  embedding_.hidden = setup_.embedding.hidden;
}

std::uint64_t Eagle3HeadAdapter::hidden() const { return setup_.head.hidden(); }
std::uint64_t Eagle3HeadAdapter::fused_hidden() const { return setup_.head.fused_width(); }
const std::vector<TokenId>* Eagle3HeadAdapter::token_map() const { return token_map_ ? &*token_map_ : nullptr; }

std::expected<void, EngineError> Eagle3HeadAdapter::complete_for_request() {
  VANTRO_TRY_ASSIGN(setup_.head, check_eagle3_head_hidden_size(setup_.session, 1, false, embedding_.hidden));
  // The map is cleared first, so a setup without `vocab_map` reports a null `token_map()`, and a
  // map from an earlier completion never carries over.
  token_map_.reset();
  if (setup_.vocab_map) {
    VANTRO_TRY_ASSIGN(token_map_, check_proposer_token_map(*setup_.vocab_map, setup_.head.vocab(), embedding_.vocab));
  }
  return {};
}
void Eagle3HeadAdapter::clear_kv() { setup_.head.reset(); }

std::expected<Eagle3HeadAccess::Step, EngineError> Eagle3HeadAdapter::step(std::span<const float> embedding,
                                                                           std::span<const float> fused,
                                                                           std::span<const float> recycled,
                                                                           std::int64_t position) {
  VANTRO_TRY_ASSIGN(const auto start, start_of(position));
  auto out = setup_.head.step(embedding, fused, recycled, start);
  if (!out) return std::unexpected(values::messages::eagle3_step(out.error().display()));
  // The draft logits and the next hidden state are moved out of the head's output rather than
  // copied.
  return Step{std::move(out->draft_logits), std::move(out->next_hidden)};
}

}  // namespace vantro::engine::speculative
