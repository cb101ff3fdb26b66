/*
 * Validates and loads the two hidden-state draft heads, MTP and EAGLE-3, against the target
 * model's outputs, and reads a proposer vocabulary map from disk. Each setup first checks its
 * configuration. It then checks that the named target outputs exist, have a float activation type
 * and have a shape ending in the configured hidden size. Only after that does it open the head's
 * session, check the head's own geometry and load weights. Each public function runs inside
 * guarded, so failures come back as an EngineError, and each setup function returns an empty
 * optional when no head of its kind is configured.
 */
#include "head_setup.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "engine/errors/component_errors.hpp"
#include "engine/kv_bridge/kv_bridge.hpp"
#include "pipeline/values/list_conversions.hpp"
#include "speculative/head_weights.hpp"
#include "vantro/base/try.hpp"

namespace vantro::engine::speculative_setup {
namespace {

// Builds an EngineError from message text alone.
EngineError fail(std::string text) { return EngineError::message(std::move(text)); }

// Runs body under base::guard, so a base::Failure raised inside it is returned as an unexpected
// EngineError.
template <class Body>
auto guarded(Body&& body) {
  return base::guard([](const base::Failure& f) { return std::unexpected(EngineError::from_failure(f)); },
                     std::forward<Body>(body));
}

// Hidden-state activations must be one of these three floating types. Callers reject any other
// element type.
bool activation_type(ort::TensorElementType t) {
  return t == ort::TensorElementType::Float32 || t == ort::TensorElementType::Float16 ||
         t == ort::TensorElementType::BFloat16;
}

// Linear search by exact name. The first match wins, and nullptr means the target model has no
// such output.
const ort::IoInfo* find_output(std::span<const ort::IoInfo> outputs, const std::string& name) {
  auto it = std::find_if(outputs.begin(), outputs.end(), [&](const ort::IoInfo& o) { return o.name == name; });
  return it == outputs.end() ? nullptr : &*it;
}

// A WeightSource holds either a file path or a target initializer name. It counts as empty when
// that path or name is empty.
bool source_empty(const WeightSource& source) {
  if (const auto* file = std::get_if<WeightFile>(&source)) return file->path.empty();
  return std::get<TargetInitializer>(source).name.empty();
}

// Gives the path or name as text. It is used in messages and as the initializer name handed to the
// loader.
std::string source_text(const WeightSource& source) {
  if (const auto* file = std::get_if<WeightFile>(&source)) return file->path.string();
  return std::get<TargetInitializer>(source).name;
}

// rows * columns, or nothing on overflow.
std::optional<std::uint64_t> product(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  // For example, product(3, 4096) is 12288. A nullopt compares unequal to any value, so an
  // overflowing product fails the EAGLE-3 fused-width check.
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// Opens a session for the head model file with the environment and options from source. A failure
// keeps its error, with context added as the outer message.
HeadExpected<ort::Session> open_head_session(const std::filesystem::path& model, const HeadSessionSource& source,
                                             const char* context) {
  auto session = ort::Session::create(source.env, model.string(), source.options);
  if (!session) return std::unexpected(EngineError(std::move(session.error())).with_context(context));
  return std::move(*session);
}

// Shared by setup_mtp_head and load_mtp_head, so a config with accepted_prefix_kv set is rejected
// with the same message on both paths.
constexpr const char* kAcceptedPrefix =
    "MTP kv_mode accepted_prefix is declared but not executable: the frozen Halden contract does not define "
    "correction-token/cache alignment";

}  // namespace

// Covers the MTP checks that need no head details: non-empty model and output names and weight
// sources, and non-zero vocab, hidden and token counts. Returns the first failing rule's message,
// or nullopt when all rules hold.
std::optional<std::string> validate_mtp_settings(const MtpHeadConfig& c) {
  if (c.head_model.empty()) return "MTP head_model must not be empty";
  if (c.target_hidden_output.empty()) return "MTP target_hidden_output must not be empty";
  if (source_empty(c.embedding) || source_empty(c.lm_head)) {
    return "MTP embedding_weights and lm_head_weights must not be empty";
  }
  if (c.vocab_size == 0 || c.hidden_size == 0) return "MTP vocab_size and hidden_size must be greater than zero";
  if (c.num_speculative_tokens == 0) return "MTP num_speculative_tokens must be greater than zero";
  return std::nullopt;
}

// Adds head-specific rules on top of validate_mtp_settings. The Bsh layout requires hc_mult 1, any
// hc_mult above 1 requires mtp_state_output, and a state output that is present must be non-empty.
std::optional<std::string> validate_mtp_head_config(const MtpHeadConfig& c) {
  if (auto failure = validate_mtp_settings(c)) return failure;
  if (c.mtp_hidden_output.empty()) return "MTP mtp_hidden_output must not be empty";
  if (c.mtp_state_output && c.mtp_state_output->empty()) return "MTP mtp_state_output must not be empty when provided";
  if (c.hc_mult == 0) return "MTP hc_mult must be greater than zero";
  if (c.target_hidden_layout == TargetHiddenLayout::Bsh && c.hc_mult != 1) {
    return "MTP BSH target_hidden_layout requires hc_mult == 1";
  }
  if (!c.mtp_state_output && c.hc_mult != 1) return "MTP hc_mult > 1 requires mtp_state_output";
  if (source_empty(c.embedding)) return "MTP embedding_weights must not be empty";
  if (source_empty(c.lm_head)) return "MTP lm_head_weights must not be empty";
  return std::nullopt;
}

// Returns an empty optional when config is absent. Otherwise it validates the config, rejects
// accepted_prefix_kv and checks the target's hidden output, and only then loads the head, so no
// session is opened for a config the target cannot serve.
HeadExpected<std::optional<MtpHeadSetup>> setup_mtp_head(const std::optional<MtpHeadConfig>& config,
                                                         std::span<const ort::IoInfo> target_outputs,
                                                         const HeadSessionSource& source,
                                                         const std::filesystem::path& target_graph,
                                                         const TargetInitializerLoader& load_initializers) {
  return guarded([&]() -> HeadExpected<std::optional<MtpHeadSetup>> {
    if (!config) return std::optional<MtpHeadSetup>();
    const auto& c = *config;
    if (auto failure = validate_mtp_head_config(c)) return std::unexpected(fail(std::move(*failure)));
    if (c.accepted_prefix_kv) return std::unexpected(fail(kAcceptedPrefix));
    const ort::IoInfo* hidden = find_output(target_outputs, c.target_hidden_output);
    if (!hidden) {
      return std::unexpected(
          fail(fmt::format("MTP target model must expose hidden-state output '{}'", c.target_hidden_output)));
    }
    if (!activation_type(hidden->element_type)) {
      return std::unexpected(fail(fmt::format(
          "MTP target hidden-state output '{}' must be Float32, Float16, or BFloat16, got {}", hidden->name,
          ort::element_type_name(hidden->element_type))));
    }
    // Bsh expects [batch, seq, hidden] and Bshc expects [batch, seq, hc_mult, hidden]; the leading
    // extents are not checked. For example, hc_mult 4 with hidden 7168 accepts [1, 8, 4, 7168] and
    // rejects [1, 8, 7168].
    const auto& d = hidden->dims;
    const auto hidden_size = static_cast<std::int64_t>(c.hidden_size);
    const bool bsh = c.target_hidden_layout == TargetHiddenLayout::Bsh;
    const bool shape_ok = bsh ? d.size() == 3 && d[2] > 0 && d[2] == hidden_size
                              : d.size() == 4 && d[2] == static_cast<std::int64_t>(c.hc_mult) && d[3] == hidden_size;
    // Hidden sizes above INT64_MAX are rejected because the shape comparison used the size cast to
    // a signed 64-bit value.
    if (!shape_ok || c.hidden_size > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::unexpected(fail(fmt::format(
          "MTP target hidden-state output '{}' shape {} does not match configured {} with hc_mult {} and hidden "
          "size {}",
          hidden->name, ort::shape_display(d), bsh ? "Bsh" : "Bshc", c.hc_mult, c.hidden_size)));
    }
    VANTRO_TRY_ASSIGN(auto setup, load_mtp_head(c, source, target_graph, load_initializers));
    return std::optional<MtpHeadSetup>(std::move(setup));
  });
}

// Opens the head session and inspects it as an MTP head with batch 1. It then sets up the
// embedding and LM-head weights, either from two f32 files or from the target's initializers.
// accepted_prefix_kv is rejected here too, because this function can be called without
// setup_mtp_head.
HeadExpected<MtpHeadSetup> load_mtp_head(const MtpHeadConfig& c, const HeadSessionSource& source,
                                         const std::filesystem::path& target_graph,
                                         const TargetInitializerLoader& load_initializers) {
  return guarded([&]() -> HeadExpected<MtpHeadSetup> {
    if (c.accepted_prefix_kv) return std::unexpected(fail(kAcceptedPrefix));
    VANTRO_TRY_ASSIGN(auto session, open_head_session(c.head_model, source, "Failed to load MTP head"));
    ort::MtpHeadConfig head_config;
    head_config.hidden_output = c.mtp_hidden_output;
    head_config.state_output = c.mtp_state_output;
    head_config.batch = 1;
    head_config.hc_mult = c.hc_mult;
    head_config.bshc_layout = c.target_hidden_layout == TargetHiddenLayout::Bshc;
    auto head = ort::MtpHead::load(session, head_config);
    if (!head) return std::unexpected(EngineError(std::move(head.error())).with_context("Failed to inspect MTP head"));
    // File weights are checked against the configured hidden size, while initializers are loaded
    // with the head's reported size, so the two sizes must agree.
    if (head->hidden() != c.hidden_size) {
      return std::unexpected(fail(fmt::format("MTP head hidden size {} does not match configured target hidden size {}",
                                              head->hidden(), c.hidden_size)));
    }
    const auto* embedding_file = std::get_if<WeightFile>(&c.embedding);
    const auto* lm_head_file = std::get_if<WeightFile>(&c.lm_head);
    // Refuses mixed sources: comparing the negated pointers is true exactly when one source is a
    // file and the other a target initializer.
    if (!embedding_file != !lm_head_file) {
      return std::unexpected(
          fail("MTP embedding_weights and lm_head_weights must both use files or both use target initializers"));
    }
    // With file weights, the embedding is checked as vocab_size by hidden_size and the LM head as
    // hidden_size by vocab_size. The checked data and its reported sizes then move into
    // FileHeadWeights.
    if (embedding_file) {
      VANTRO_TRY_ASSIGN(auto embedding_data, kv_bridge::read_f32_weight_file(embedding_file->path));
      auto embedding = speculative::checked_embedder_weights(std::move(embedding_data), c.vocab_size, c.hidden_size);
      if (!embedding) {
        return std::unexpected(fail(fmt::format("Invalid MTP embedding weights: {}", embedding.error().plain())));
      }
      VANTRO_TRY_ASSIGN(auto lm_head_data, kv_bridge::read_f32_weight_file(lm_head_file->path));
      auto lm_head = speculative::lm_head_weight_length_error(std::move(lm_head_data), c.hidden_size, c.vocab_size);
      if (!lm_head) return std::unexpected(fail(fmt::format("Invalid MTP LM-head weights: {}", lm_head.error().plain())));
      FileHeadWeights weights{{std::move(embedding->weights), embedding->vocab, embedding->hidden},
                              {std::move(lm_head->data), lm_head->vocab, lm_head->hidden}};
      return MtpHeadSetup{std::move(*head), std::move(weights), c, std::move(session), head_config};
    }
    // Initializer weights need a loader. Without one, both names are reported in the error.
    if (!load_initializers) {
      return std::unexpected(fail(fmt::format(
          "MTP target initializer weights '{}' and '{}' cannot be loaded: no target initializer loader is available",
          source_text(c.embedding), source_text(c.lm_head))));
    }
    // The head's reported hidden size is passed to the loader so the target tensors are checked
    // against the head. The vocabulary the loader takes from the embedding must then equal
    // vocab_size.
    VANTRO_TRY_ASSIGN(auto initializers, load_initializers(target_graph, source_text(c.embedding),
                                                           source_text(c.lm_head), head->hidden()));
    if (initializers.vocab != c.vocab_size) {
      return std::unexpected(fail(fmt::format("MTP target initializer vocabulary {} does not match configured vocabulary {}",
                                              initializers.vocab, c.vocab_size)));
    }
    return MtpHeadSetup{std::move(*head), std::move(initializers), c, std::move(session), head_config};
  });
}

// Returns an empty optional unless settings hold an Eagle3HeadConfig. The config checks and the
// checks on the three target outputs all run before the head session is opened.
HeadExpected<std::optional<Eagle3HeadSetup>> setup_eagle3_head(const decode::SpeculativeSettings& settings,
                                                               std::span<const ort::IoInfo> target_outputs,
                                                               const HeadSessionSource& source) {
  return guarded([&]() -> HeadExpected<std::optional<Eagle3HeadSetup>> {
    const auto* c = std::get_if<decode::Eagle3HeadConfig>(&settings);
    if (!c) return std::optional<Eagle3HeadSetup>();
    const auto& names = c->target_hidden_outputs;
    if (names.size() != 3 || std::any_of(names.begin(), names.end(), [](const auto& n) { return n.empty(); })) {
      return std::unexpected(
          fail("EAGLE-3 target_hidden_outputs must contain exactly three non-empty low/middle/high output names"));
    }
    if (c->vocab_size == 0 || c->hidden_size == 0) {
      return std::unexpected(fail("EAGLE-3 vocab_size and hidden_size must be greater than zero"));
    }
    if (c->num_speculative_tokens == 0) {
      return std::unexpected(fail("EAGLE-3 num_speculative_tokens must be greater than zero"));
    }
    std::optional<ort::TensorElementType> context_type;
    // Each output must exist, have a float activation type, share one element type with the others
    // and end in hidden_size. context_type ends up set to that shared type, which the head's
    // activation type must match below.
    for (const auto& name : names) {
      const ort::IoInfo* output = find_output(target_outputs, name);
      if (!output) {
        return std::unexpected(fail(fmt::format("EAGLE-3 target model must expose hidden-state output '{}'", name)));
      }
      const auto type = output->element_type;
      if (!activation_type(type)) {
        return std::unexpected(
            fail(fmt::format("chained proposer target context '{}' must be Float32, Float16, or BFloat16, got {}",
                             name, ort::element_type_name(type))));
      }
      if (context_type && type != *context_type) {
        return std::unexpected(fail(
            fmt::format("chained proposer target context outputs must share one dtype; '{}' is {}, expected {}", name,
                        ort::element_type_name(type), ort::element_type_name(*context_type))));
      }
      context_type = type;
      const auto& d = output->dims;
      // Only the last extent is checked, so any non-empty shape ending in hidden_size passes.
      if (d.empty() || d.back() <= 0 || static_cast<std::uint64_t>(d.back()) != c->hidden_size) {
        return std::unexpected(
            fail(fmt::format("EAGLE-3 target hidden-state output '{}' shape {} does not end in configured hidden size {}",
                             name, ort::shape_display(d), c->hidden_size)));
      }
    }
    VANTRO_TRY_ASSIGN(auto session, open_head_session(c->head_model, source, "Failed to load EAGLE-3 head"));
    auto ports = ort::inspect_eagle3_head(session);
    if (!ports) {
      return std::unexpected(EngineError(std::move(ports.error())).with_context("Failed to inspect EAGLE-3 head"));
    }
    // Inspection can succeed yet find no EAGLE-3 ports; such a model is refused as this head.
    if (!*ports) return std::unexpected(fail("configured EAGLE-3 head model does not expose EAGLE-3 head I/O"));
    const auto geometry = (*ports)->geometry();
    if (geometry.hidden != c->hidden_size) {
      return std::unexpected(fail(fmt::format("EAGLE-3 head hidden size {} does not match configured target hidden size {}",
                                              geometry.hidden, c->hidden_size)));
    }
    if (geometry.activation_type != *context_type) {
      return std::unexpected(fail(fmt::format("chained proposer activation dtype {} does not match target context dtype {}",
                                              ort::element_type_name(geometry.activation_type),
                                              ort::element_type_name(*context_type))));
    }
    // The head fuses the three target layers, so its fused width must be exactly three hidden
    // sizes. For example, hidden 4096 needs a width of 12288.
    if (product(3, c->hidden_size) != geometry.fused_width) {
      return std::unexpected(fail(fmt::format(
          "EAGLE-3 head fused hidden size {} does not match three target layers totaling {}", geometry.fused_width,
          product(3, c->hidden_size).value_or(UINT64_MAX))));
    }
    // The draft vocabulary may be smaller than the target embedding's vocabulary but not larger.
    if (geometry.vocab > c->vocab_size) {
      return std::unexpected(fail(fmt::format("EAGLE-3 draft vocabulary {} exceeds target embedding vocabulary {}",
                                              geometry.vocab, c->vocab_size)));
    }
    VANTRO_TRY_ASSIGN(auto embedding_data, kv_bridge::read_f32_weight_file(c->embedding_weights));
    std::optional<std::vector<TokenId>> vocab_map;
    // A vocabulary map, when given, must cover each draft id, so it needs at least geometry.vocab
    // entries. Extra entries are kept.
    if (c->vocab_map) {
      VANTRO_TRY_ASSIGN(auto map, read_proposer_vocabulary_map(*c->vocab_map));
      if (map.size() < geometry.vocab) {
        return std::unexpected(fail("proposer vocabulary map has fewer entries than the draft vocabulary"));
      }
      vocab_map = std::move(map);
    }
    // The embedding is checked against the target sizes vocab_size and hidden_size, not against
    // the draft vocabulary.
    auto embedding = speculative::checked_embedder_weights(std::move(embedding_data), c->vocab_size, c->hidden_size);
    if (!embedding) {
      return std::unexpected(fail(fmt::format("Invalid EAGLE-3 embedding weights: {}", embedding.error().plain())));
    }
    VANTRO_TRY_ASSIGN(auto head, ort::Eagle3Head::load(session, 1, false));
    return std::optional<Eagle3HeadSetup>(Eagle3HeadSetup{std::move(head),
                                                          geometry,
                                                          std::move(*embedding),
                                                          std::move(vocab_map),
                                                          {names[0], names[1], names[2]},
                                                          *c,
                                                          std::move(session)});
  });
}

// Reads the whole file, then decodes it as consecutive 8-byte little-endian integers and hands
// them to map_proposer_tokens.
HeadExpected<std::vector<TokenId>> read_proposer_vocabulary_map(const std::filesystem::path& path) {
  return guarded([&]() -> HeadExpected<std::vector<TokenId>> {
    auto cannot_read = [&](std::string cause) {
      return std::unexpected(
          fail(std::move(cause)).with_context(fmt::format("Failed to read proposer vocabulary map '{}'", path.string())));
    };
    std::error_code ec;
    // The size is taken first so the buffer is allocated once. A short read catches a file that
    // shrank, and the peek for end of file catches one that grew.
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return cannot_read(ec.message());
    std::ifstream in(path, std::ios::binary);
    if (!in) return cannot_read("cannot open file");
    std::vector<char> bytes(size);
    if (!in.read(bytes.data(), static_cast<std::streamsize>(size)) || in.peek() != std::char_traits<char>::eof()) {
      return cannot_read("the file changed size while it was read");
    }
    // This length check runs after reading, so a read failure is reported before a bad length.
    if (size % 8 != 0) {
      return std::unexpected(fail(fmt::format("proposer vocabulary map '{}' has byte length {}, which is not divisible by 8",
                                              path.string(), size)));
    }
    std::vector<std::int64_t> ids(size / 8);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      std::uint64_t v = 0;
      // Byte 7 of each group is shifted in first, which makes byte 0 the least significant. For
      // example, bytes 01 02 00 00 00 00 00 00 give 0x0201, which is 513.
      for (int b = 7; b >= 0; --b) v = (v << 8) | static_cast<unsigned char>(bytes[i * 8 + static_cast<std::size_t>(b)]);
      ids[i] = static_cast<std::int64_t>(v);
    }
    return values::map_proposer_tokens(ids);
  });
}

}  // namespace vantro::engine::speculative_setup
