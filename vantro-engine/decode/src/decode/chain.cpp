/*
 * Builds the per-request chain of logits processors from the generation options, and implements
 * the two constrained-decoding pieces the chain can hold. Penalties and stop sequences come first,
 * then an optional constraint wrapped in GrammarMask, then the shaping processors, which are added
 * only when the request samples. GrammarMask turns every vocabulary index into a candidate with
 * its decoded text and EOS flag. It asks its TokenConstraint which candidates are allowed and sets
 * the rest to negative infinity. JsonCompletionConstraint keeps a cached JSON scan of the text
 * seen so far under a mutex, so each call scans only the newly appended suffix.
 */
#include "vantro/engine/decode/chain.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "failure.hpp"
#include "vantro/base/try.hpp"
#include "vantro/engine/decode/processors.hpp"

namespace vantro::engine::decode {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Display name used in the error raised when a grammar constraint has no factory; the trailing
// return covers a value outside the enum.
std::string_view grammar_kind_name(GenerateConstraint::Kind kind) {
  switch (kind) {
    case GenerateConstraint::Kind::Json: return "JSON";
    case GenerateConstraint::Kind::JsonSchema: return "JSON schema";
    case GenerateConstraint::Kind::Regex: return "regex";
    case GenerateConstraint::Kind::Lark: return "Lark grammar";
  }
  return "grammar";
}

}  // namespace

// The table has one entry per id in [0, vocab_size) and is indexed by token id; GrammarMask treats
// an entry that holds no text as empty text.
DecodedTokens build_decoded_tokens(const TokenTextSource& source) {
  const std::size_t n = source.vocab_size();
  DecodedTokens table;
  table.reserve(n);
  for (std::size_t id = 0; id < n; ++id) table.push_back(source.decode_token(static_cast<TokenId>(id)));
  return table;
}

// --- JSON completion -------------------------------------------------------------------------

bool JsonCompletionConstraint::scan_to(std::string_view text) {
  // If the text does not begin with the cached text, the cache is dropped and the whole text is
  // rescanned from an empty state.
  if (!text.starts_with(scanned_text_)) {
    scanned_text_.clear();
    scanned_ = JsonScanState{};
    scanned_ok_ = true;
  }
  // Only the part beyond the cached length is fed; for example, a cached {"a" and a text of {"a":1
  // feeds just :1. Once a prefix has failed, scanned_ok_ stays false for every extension, since
  // appending cannot make invalid JSON valid.
  if (scanned_ok_ && text.size() > scanned_text_.size()) {
    scanned_ok_ = json_scan_feed(scanned_, text.substr(scanned_text_.size()));
  }
  // The text is recorded even when the scan failed, so the next call with an extension skips
  // rescanning.
  scanned_text_.assign(text);
  return scanned_ok_;
}

std::expected<std::vector<bool>, ProcessorFailure> JsonCompletionConstraint::allowed_tokens(
    const SamplingContext& context, std::span<const Candidate> candidates) {
  // The lock serializes use of the cached scan, which this call mutates.
  std::lock_guard guard(lock_);
  const bool prefix = scan_to(context.text);
  const bool complete = prefix && json_state_complete(scanned_);
  std::vector<bool> allowed(candidates.size(), false);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& c = candidates[i];
    // EOS is allowed only when the text so far is one complete JSON value. A non-EOS candidate
    // with empty text stays disallowed, and so does every non-EOS candidate after an invalid
    // prefix.
    if (c.is_eos) {
      allowed[i] = complete;
    } else if (!c.text.empty() && prefix) {
      // json_prefix_extends tests the candidate text on a copy of the scan, so testing candidates
      // leaves the cached state unchanged.
      allowed[i] = json_prefix_extends(scanned_, c.text);
    }
  }
  return allowed;
}

// --- grammar mask ----------------------------------------------------------------------------

GrammarMask::GrammarMask(std::shared_ptr<const DecodedTokens> decoded, std::vector<TokenId> eos_token_ids,
                         std::unique_ptr<TokenConstraint> constraint)
    : decoded_(std::move(decoded)), eos_token_ids_(std::move(eos_token_ids)), constraint_(std::move(constraint)) {}

// There is one candidate per logits index. An index beyond the decoded table, or one with no
// decoded text, gets empty text. A token is EOS when it appears in eos_token_ids_.
Applied GrammarMask::apply(std::span<float> logits, const SamplingContext& context) const {
  std::vector<Candidate> candidates;
  candidates.reserve(logits.size());
  for (std::size_t i = 0; i < logits.size(); ++i) {
    std::string_view text;
    if (decoded_ && i < decoded_->size() && (*decoded_)[i]) text = *(*decoded_)[i];
    const auto id = static_cast<TokenId>(i);
    const bool eos = std::find(eos_token_ids_.begin(), eos_token_ids_.end(), id) != eos_token_ids_.end();
    candidates.push_back({text, id, eos});
  }
  auto allowed = constraint_->allowed_tokens(context, candidates);
  if (!allowed) {
    return std::unexpected(ProcessorFailure{
        fmt::format("constrained decoding failed in {}: {}", constraint_->name(), allowed.error().message)});
  }
  bool any = false;
  // An index that the constraint's result does not reach counts as disallowed, so a shorter result
  // masks the tail of the row.
  for (std::size_t i = 0; i < logits.size(); ++i) {
    if (i < allowed->size() && (*allowed)[i]) {
      any = true;
    } else {
      logits[i] = kNegInf;
    }
  }
  // An empty allowed set is returned as a failure instead of leaving a row in which every logit is
  // negative infinity.
  if (!any) {
    return std::unexpected(ProcessorFailure{fmt::format(
        "constrained decoding ({}) allows no token after {} generated tokens; the constraint cannot be "
        "continued with this vocabulary",
        constraint_->name(), context.generated.size())});
  }
  return {};
}

// --- chain -----------------------------------------------------------------------------------

std::expected<ProcessorList, DecodeError> build_logits_processors(const GenerateOptions& o, const ChainInputs& inputs) {
  // base::guard turns an exception thrown while building, such as a failed allocation, into the
  // OutOfMemory or Internal error from decode_failure.
  const auto failure = decode_failure("building the logits-processor chain");
  return base::guard(failure, [&]() -> std::expected<ProcessorList, DecodeError> {
    ProcessorList list;
    // Each penalty is added only when its value is not 1 (repetition) or not 0 (frequency,
    // presence); DRY is added only with a positive multiplier.
    if (o.repetition_penalty != 1.0f) list.push_back(std::make_unique<RepetitionPenalty>(o.repetition_window, o.repetition_penalty));
    if (o.frequency_penalty != 0.0f) list.push_back(std::make_unique<FrequencyPenalty>(o.frequency_penalty));
    if (o.presence_penalty != 0.0f) list.push_back(std::make_unique<PresencePenalty>(o.presence_penalty));
    if (o.dry && o.dry->multiplier > 0.0f) list.push_back(std::make_unique<Dry>(*o.dry));
    if (!o.stop.empty()) list.push_back(std::make_unique<StopSequences>(o.stop));

    // The decoded-token table is built once and handed to the GrammarMask. A plain JSON constraint
    // uses the built-in scanner; every other kind needs the injected factory.
    if (o.constraint) {
      if (inputs.tokens == nullptr) {
        return std::unexpected(DecodeError{DecodeError::Kind::ConstraintSetup, "constrained decoding requires a tokenizer"});
      }
      auto decoded = std::make_shared<const DecodedTokens>(build_decoded_tokens(*inputs.tokens));
      std::unique_ptr<TokenConstraint> constraint;
      if (o.constraint->kind == GenerateConstraint::Kind::Json) {
        constraint = std::make_unique<JsonCompletionConstraint>();
      } else {
        if (!inputs.constraint_factory) {
          return std::unexpected(DecodeError{
              DecodeError::Kind::ConstraintSetup,
              fmt::format("constrained decoding with a {} needs the grammar constraint engine, which this engine "
                          "was built without; use the plain JSON constraint or no constraint",
                          grammar_kind_name(o.constraint->kind))});
        }
        // JsonSchema and Regex map directly; every other non-JSON kind is treated as Lark.
        const auto kind = o.constraint->kind == GenerateConstraint::Kind::JsonSchema ? GrammarKind::JsonSchema
                          : o.constraint->kind == GenerateConstraint::Kind::Regex    ? GrammarKind::Regex
                                                                                     : GrammarKind::Lark;
        // A factory failure becomes this function's error.
        VANTRO_TRY_ASSIGN(constraint, inputs.constraint_factory(kind, o.constraint->text, *decoded,
                                                                o.fallback_eos_token_id));
      }
      // The mask's EOS set also contains the fallback EOS id, so the constraint can allow it as
      // the end of the value.
      list.push_back(std::make_unique<GrammarMask>(std::move(decoded), grammar_eos_token_ids(o), std::move(constraint)));
    }

    // A greedy request stops here: it skips temperature and the truncation filters, but penalties,
    // stop sequences and the constraint mask still apply.
    if (!samples(o)) return list;

    // A temperature of 0 or 1 adds no processor.
    if (o.temperature > 0.0f && o.temperature != 1.0f) list.push_back(std::make_unique<Temperature>(o.temperature));
    // A top_k of 0 and a top_p of 1 or more mean off; when both are on, one combined processor is
    // used.
    if (o.top_k != 0 && o.top_p < 1.0f) {
      list.push_back(std::make_unique<TopKTopP>(o.top_k, o.top_p));
    } else if (o.top_k != 0) {
      list.push_back(std::make_unique<TopK>(o.top_k));
    } else if (o.top_p < 1.0f) {
      list.push_back(std::make_unique<TopP>(o.top_p));
    }
    if (o.min_p > 0.0f) list.push_back(std::make_unique<MinP>(o.min_p));
    if (o.top_a > 0.0f) list.push_back(std::make_unique<TopA>(o.top_a));
    if (o.typical_p < 1.0f) list.push_back(std::make_unique<TypicalP>(o.typical_p));
    if (o.mirostat) list.push_back(std::make_unique<Mirostat>(o.mirostat->tau, o.mirostat->eta, o.mirostat->version));
    // With a seed, XTC's generator is seed_rng_from_u64(seed). Otherwise the generator takes 32
    // bytes from inputs.entropy, and an entropy failure ends the build with that error.
    if (o.xtc && o.xtc->probability > 0.0f) {
      VANTRO_TRY_ASSIGN(const SamplingRng generator, seed_sampling_rng(o.seed, inputs.entropy));
      list.push_back(std::make_unique<Xtc>(o.xtc->probability, o.xtc->threshold, generator));
    }
    return list;
  });
}

}  // namespace vantro::engine::decode
