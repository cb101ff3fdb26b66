/*
 * Decides at load which speculative decoding method the engine uses and, for MTP, how its head is
 * configured. `choose_speculative_settings` is the entry point: it checks the package's
 * speculative declaration against the configured settings. When no canonical MTP applies, it falls
 * to `resolve_speculative_settings`. Otherwise it builds the head with `canonical_mtp_head_config`
 * and mirrors it back into the legacy `decode::MtpSettings` shape, so that `settings` and
 * `mtp_head` describe the same head. Configured (legacy) MTP settings get their head from
 * `legacy_mtp_head_config`, which treats both weight sources as files.
 */
#include "speculative_setup.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace vantro::engine::speculative_setup {
namespace {

EngineError fail(std::string text) { return EngineError::message(std::move(text)); }

constexpr const char* kNoCanonicalMtp =
    "MTP was requested through runtime configuration, but this package declares no canonical MTP proposal contract. "
    "Runtime configuration controls enablement and width only; re-export `inference_metadata` with "
    "speculative.proposal_execution.kind: mtp.";

}  // namespace

// The mapping relies on the alternatives of `decode::SpeculativeSettings` standing in the same
// order as the enum values None 0 through Eagle3 4. Reordering either side silently changes the
// reported kind.
SpeculativeKind kind_of(const decode::SpeculativeSettings& settings) {
  return static_cast<SpeculativeKind>(settings.index());
}

MtpHeadConfig legacy_mtp_head_config(const decode::MtpSettings& s) {
  MtpHeadConfig c;
  c.head_model = s.head_model;
  c.target_hidden_output = s.target_hidden_output;
  // Legacy settings name weights as file paths, so both sources become `WeightFile`. Layout,
  // hc_mult and the state output keep their defaults.
  c.embedding = WeightFile{s.embedding_weights};
  c.lm_head = WeightFile{s.lm_head_weights};
  c.vocab_size = s.vocab_size;
  c.hidden_size = s.hidden_size;
  c.num_speculative_tokens = s.num_speculative_tokens;
  c.proposal_local = s.proposal_local;
  return c;
}

std::expected<ResolvedSpeculativeSettings, EngineError> resolve_speculative_settings(decode::SpeculativeSettings settings,
                                                                                     bool draft_model_loaded) {
  ResolvedSpeculativeSettings out;
  // A loaded draft model with no method configured implies draft-model speculation. Any explicitly
  // configured method wins over the loaded draft model.
  if (std::holds_alternative<decode::SpeculativeNone>(settings) && draft_model_loaded) {
    settings = decode::SpeculativeDraftModel{};
  }
  if (const auto* mtp = std::get_if<decode::MtpSettings>(&settings)) out.mtp_head = legacy_mtp_head_config(*mtp);
  if (const auto* pl = std::get_if<decode::PromptLookupConfig>(&settings)) {
    // A zero in either field is refused; for example, ngram 3 with max_tokens 0 fails here.
    if (pl->ngram == 0 || pl->max_tokens == 0)
      return std::unexpected(fail("prompt-lookup ngram and max_tokens must be greater than zero"));
  }
  out.kind = kind_of(settings);
  out.settings = std::move(settings);
  return out;
}

std::expected<MtpHeadConfig, EngineError> canonical_mtp_head_config(const metadata::InferenceMetadata& metadata,
                                                                    const std::filesystem::path& model_dir,
                                                                    std::uint64_t target_vocab_size,
                                                                    std::uint64_t width_cap) {
  if (!metadata.speculative) return std::unexpected(fail("MTP loading requires a workflow-native speculative declaration"));
  const auto& spec = *metadata.speculative;
  // Only an MTP proposer can feed this head. Other proposal kinds are refused here instead of
  // being loaded as a sidecar.
  const auto* mtp = std::get_if<metadata::MtpProposal>(&spec.proposal_execution);
  if (!mtp)
    return std::unexpected(fail(
        "this package's canonical speculative declaration is not an MTP proposer; select its declared proposal "
        "executor rather than supplying a legacy MTP sidecar"));
  if (!metadata.pipeline) return std::unexpected(fail("MTP loading requires pipeline.workflow"));
  const auto& components = metadata.pipeline->workflow.components;
  // The proposer must name a workflow component whose implementation is an ONNX artifact. That
  // artifact's path is taken relative to `model_dir`.
  auto it = components.find(spec.proposer);
  if (it == components.end())
    return std::unexpected(fail(fmt::format("canonical MTP proposer '{}' is not a workflow component", spec.proposer)));
  const auto* onnx = std::get_if<metadata::OnnxImplementation>(&it->second.implementation);
  if (!onnx)
    return std::unexpected(fail(fmt::format("canonical MTP proposer '{}' must name an ONNX artifact", spec.proposer)));
  // One position of the width is the target's guaranteed token, so widths 0 and 1 leave no room
  // for a draft.
  if (spec.max_proposal_width == 0)
    return std::unexpected(fail("canonical MTP max_proposal_width must reserve one target-guaranteed position"));
  if (spec.max_proposal_width == 1)
    return std::unexpected(
        fail("canonical MTP max_proposal_width must be at least 2 (one guaranteed target token plus one draft)"));

  MtpHeadConfig c;
  c.head_model = model_dir / onnx->artifact;
  // The draft count is the width minus the guaranteed position, capped by `width_cap` and floored
  // at 1. For example, width 5 with cap 2 gives 2, width 5 with cap 8 gives 4, and a cap of 0
  // still gives 1.
  c.num_speculative_tokens = std::max<std::uint64_t>(1, std::min(spec.max_proposal_width - 1, width_cap));
  c.embedding = TargetInitializer{mtp->weights.embedding.initializer};
  c.lm_head = TargetInitializer{mtp->weights.lm_head.initializer};
  c.vocab_size = target_vocab_size;
  c.target_hidden_output = mtp->target_hidden.output;
  // Any declared layout other than Bshc maps to Bsh.
  c.target_hidden_layout = mtp->hidden_layout == metadata::MtpHiddenLayout::Bshc ? TargetHiddenLayout::Bshc
                                                                                  : TargetHiddenLayout::Bsh;
  c.hidden_size = mtp->hidden_size;
  c.hc_mult = mtp->hc_mult;
  c.mtp_hidden_output = mtp->hidden_output;
  c.mtp_state_output = mtp->state_output;
  // A head that keeps accepted-prefix state is not proposal-local; every other state kind is.
  c.accepted_prefix_kv = std::holds_alternative<metadata::AcceptedPrefixState>(mtp->state);
  c.proposal_local = !c.accepted_prefix_kv;
  return c;
}

std::expected<ResolvedSpeculativeSettings, EngineError> choose_speculative_settings(
    decode::SpeculativeSettings configured, const metadata::InferenceMetadata& metadata,
    const std::filesystem::path& model_dir, bool draft_model_loaded, std::uint64_t width_cap) {
  const bool wants_mtp = std::holds_alternative<decode::MtpSettings>(configured);
  bool canonical = false;
  // Configured MTP needs a canonical MTP declaration, so it fails with kNoCanonicalMtp when there
  // is no declaration or when the proposer is not MTP. Other configured methods pass on to the
  // resolver in those cases.
  if (!metadata.speculative) {
    if (wants_mtp) return std::unexpected(fail(kNoCanonicalMtp));
  } else if (std::holds_alternative<metadata::MtpProposal>(metadata.speculative->proposal_execution)) {
    // Canonical MTP applies when MTP is configured, or when nothing is configured (even with a
    // draft model loaded) and the declaration preserves the distribution. A configured draft
    // model, prompt lookup or Eagle3 keeps its own path even with an MTP declaration present.
    canonical = wants_mtp || (std::holds_alternative<decode::SpeculativeNone>(configured) &&
                              metadata.speculative->distribution_preserving);
  } else if (wants_mtp) {
    return std::unexpected(fail(kNoCanonicalMtp));
  }
  if (!canonical) return resolve_speculative_settings(std::move(configured), draft_model_loaded);

  // A missing model section and a missing vocab_size both count as zero and are refused, because
  // the head's vocabulary is the target's.
  const std::uint64_t vocab = metadata.model ? metadata.model->vocab_size.value_or(0) : 0;
  if (vocab == 0)
    return std::unexpected(
        fail("canonical MTP speculation requires model.vocab_size; declare the target vocabulary in package metadata"));
  VANTRO_TRY_ASSIGN(MtpHeadConfig head, canonical_mtp_head_config(metadata, model_dir, vocab, width_cap));
  decode::MtpSettings s;
  s.head_model = head.head_model;
  s.target_hidden_output = head.target_hidden_output;
  // The legacy settings hold one string per weight: the initializer name for a target initializer,
  // otherwise the file path.
  auto weight_name = [](const WeightSource& w) {
    if (const auto* t = std::get_if<TargetInitializer>(&w)) return t->name;
    return std::get<WeightFile>(w).path.string();
  };
  s.embedding_weights = weight_name(head.embedding);
  s.lm_head_weights = weight_name(head.lm_head);
  s.vocab_size = head.vocab_size;
  s.hidden_size = head.hidden_size;
  s.num_speculative_tokens = head.num_speculative_tokens;
  s.proposal_local = head.proposal_local;
  // The kind is set directly to Mtp, and the canonical head is kept beside the mirrored settings
  // so later stages see the layout and state fields that the legacy shape lacks.
  ResolvedSpeculativeSettings out;
  out.kind = SpeculativeKind::Mtp;
  out.settings = std::move(s);
  out.mtp_head = std::move(head);
  return out;
}

}  // namespace vantro::engine::speculative_setup
