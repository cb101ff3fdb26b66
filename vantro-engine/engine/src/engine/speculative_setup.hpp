// The engine's speculative method, decided once at load: the configuration's settings resolved,
// and the MTP head configuration built from the configuration (legacy) or from the package's
// canonical speculative declaration.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "vantro/engine/decode/speculative_settings.hpp"
#include "vantro/engine/error.hpp"
#include "vantro/metadata/types.hpp"

namespace vantro::engine::speculative_setup {

enum class SpeculativeKind : std::uint8_t { None = 0, DraftModel = 1, PromptLookup = 2, Mtp = 3, Eagle3 = 4 };
SpeculativeKind kind_of(const decode::SpeculativeSettings& settings);

// Where an MTP head's embedding or LM-head weights come from.
struct WeightFile {
  std::filesystem::path path;
  bool operator==(const WeightFile&) const = default;
};
struct TargetInitializer {
  std::string name;
  bool operator==(const TargetInitializer&) const = default;
};
using WeightSource = std::variant<WeightFile, TargetInitializer>;

enum class TargetHiddenLayout : std::uint8_t { Bsh, Bshc };

struct MtpHeadConfig {
  std::filesystem::path head_model;
  std::string target_hidden_output;
  WeightSource embedding;
  WeightSource lm_head;
  std::uint64_t vocab_size = 0;
  std::uint64_t hidden_size = 0;
  std::uint64_t num_speculative_tokens = 0;
  std::string mtp_hidden_output = "mtp_hidden";
  std::optional<std::string> mtp_state_output;
  std::uint64_t hc_mult = 1;
  TargetHiddenLayout target_hidden_layout = TargetHiddenLayout::Bsh;
  bool accepted_prefix_kv = false;  // the head carries KV over the accepted prefix
  bool proposal_local = false;
  bool operator==(const MtpHeadConfig&) const = default;
};

struct ResolvedSpeculativeSettings {
  SpeculativeKind kind = SpeculativeKind::None;
  decode::SpeculativeSettings settings = decode::SpeculativeNone{};
  std::optional<MtpHeadConfig> mtp_head;  // when kind is Mtp
};

// `None` becomes `DraftModel` when a draft model was loaded; `Mtp` gets its legacy head config;
// prompt lookup needs both numbers positive.
std::expected<ResolvedSpeculativeSettings, EngineError> resolve_speculative_settings(decode::SpeculativeSettings settings,
                                                                                     bool draft_model_loaded);
MtpHeadConfig legacy_mtp_head_config(const decode::MtpSettings& settings);
std::expected<MtpHeadConfig, EngineError> canonical_mtp_head_config(const metadata::InferenceMetadata& metadata,
                                                                    const std::filesystem::path& model_dir,
                                                                    std::uint64_t target_vocab_size,
                                                                    std::uint64_t width_cap);

// The single-model load's choice: the package's canonical MTP declaration when it applies
// (configuration asks for MTP, or asks for nothing and the declaration preserves the
// distribution), else `resolve_speculative_settings`.
std::expected<ResolvedSpeculativeSettings, EngineError> choose_speculative_settings(
    decode::SpeculativeSettings configured, const metadata::InferenceMetadata& metadata,
    const std::filesystem::path& model_dir, bool draft_model_loaded, std::uint64_t width_cap);

}  // namespace vantro::engine::speculative_setup
