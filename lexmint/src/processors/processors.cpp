/*
 * Implements the post-processors that wrap one or two encodings with special tokens and set their
 * type and sequence ids. process sets per-input ids, then process_encodings calls the held kind; a
 * Sequence feeds each result into the next. The resulting list is then merged into one encoding.
 * added_tokens reports how many tokens each kind adds. TemplateProcessing is built from its
 * deserialized form only after its templates and special tokens have been checked against each
 * other.
 */
#include "lexmint/processors.hpp"
#include "vantro/base/try.hpp"

#include <fmt/format.h>

namespace lexmint {
namespace processors {
namespace {

// How one encoding is rebuilt around its tokens by the Bert and Roberta processors.
struct Frame {
  std::optional<TokenWithId> before;
  TokenWithId after;
  std::uint32_t before_type;
  std::uint32_t after_type;
  bool zero_types;  // every token gets type 0 instead of keeping its own
  std::size_t sequence_id;
};

Encoding special(const TokenWithId& token, std::uint32_t type_id) {
  Encoding e = Encoding::with_capacity(1);
  // A special token has no word index and offsets {0, 0}.
  e.push(token.second, type_id, token.first, std::nullopt, {0, 0}, 1, 1);
  return e;
}

Encoding frame_one(const Encoding& e, const Frame& f) {
  Encoding inner = Encoding::with_capacity(e.size());
  for (std::size_t i = 0; i < e.size(); ++i) {
    // Tokens are copied one by one, keeping id, word and offsets; the type is zeroed when
    // zero_types is set.
    inner.push(e.ids()[i], f.zero_types ? 0 : e.type_ids()[i], e.tokens()[i], e.words()[i], e.offsets()[i], 0, 1);
  }
  inner.set_sequence_id(f.sequence_id);  // the range covers the element's own tokens only
  Encoding out = f.before ? special(*f.before, f.before_type) : Encoding();
  // The result is [before] tokens [after]; with no before token it starts with the encoding's own
  // tokens.
  out.merge_with(std::move(inner), false);
  out.merge_with(special(f.after, f.after_type), false);
  return out;
}

Encoding frame(const Encoding& e, const Frame& f) {
  Encoding out = frame_one(e, f);
  // Overflowing parts are framed with the same tokens, so each chunk carries its own specials.
  for (const Encoding& o : e.overflowing()) out.overflowing_mut().push_back(frame_one(o, f));
  return out;
}

void trim_all(std::vector<Encoding>& encodings, bool add_prefix_space) {
  auto trim = [&](Encoding& e) { trim_byte_level_offsets(e.tokens(), e.offsets_mut(), add_prefix_space); };
  for (Encoding& e : encodings) {
    trim(e);
    // Overflowing parts hold their own tokens and offsets, so they are trimmed too.
    for (Encoding& o : e.overflowing_mut()) trim(o);
  }
}

Error template_error(std::string message) { return Error{ErrorKind::TemplateProcessing, std::move(message), {}}; }

Result<std::vector<Encoding>> roberta(const RobertaProcessing& p, std::vector<Encoding> encodings, bool special) {
  if (p.trim_offsets) trim_all(encodings, p.add_prefix_space);
  // Types are zeroed even when no special tokens are added.
  for (Encoding& e : encodings) e.set_type_ids(std::vector<std::uint32_t>(e.size(), 0));
  if (!special) return encodings;
  for (std::size_t i = 0; i < encodings.size(); ++i) {
    // The first encoding becomes cls, tokens, sep, and each later one becomes sep, tokens, sep,
    // all of type 0. A pair therefore gains 4 tokens, matching added_tokens.
    const Frame f{i == 0 ? p.cls : p.sep, p.sep, 0, 0, true, i == 0 ? std::size_t{0} : std::size_t{1}};
    encodings[i] = frame(encodings[i], f);
  }
  return encodings;
}

Result<std::vector<Encoding>> bert(const BertProcessing& p, std::vector<Encoding> encodings, bool special) {
  if (!special) return encodings;
  for (std::size_t i = 0; i < encodings.size(); ++i) {
    // The first encoding becomes cls, tokens, sep at type 0. The second gets only a closing sep of
    // type 1 and keeps the type ids already on its tokens, so a pair gains 3.
    const Frame f = i == 0 ? Frame{p.cls, p.sep, 0, 0, false, 0} : Frame{std::nullopt, p.sep, 0, 1, false, 1};
    encodings[i] = frame(encodings[i], f);
  }
  return encodings;
}

Result<std::vector<Encoding>> byte_level(const ByteLevel& p, std::vector<Encoding> encodings) {
  if (p.trim_offsets) trim_all(encodings, p.add_prefix_space);
  // Sequence ids follow input order: 0, then 1.
  for (std::size_t i = 0; i < encodings.size(); ++i) encodings[i].set_sequence_id(i);
  return encodings;
}

std::size_t count_added(const Template& t, const SpecialTokens& tokens) {
  std::size_t n = 0;
  for (const Piece& piece : t) {
    if (const auto* s = std::get_if<Piece::SpecialToken>(&piece.value)) {
      // A special token adds one id per entry of its ids. Example: [CLS] $A [SEP], where each
      // token has one id, adds 2. Names missing from the map add nothing.
      if (auto it = tokens.find(s->id); it != tokens.end()) n += it->second.ids.size();
    }
  }
  return n;
}

}  // namespace

Result<TemplateProcessing> TemplateProcessing::from_deserializer(TemplateProcessingDeserializer d) {
  for (const auto& [name, token] : d.special_tokens) {
    // Ids and tokens must pair up one to one, because each emitted token takes one of each.
    if (token.ids.size() != token.tokens.size()) {
      return std::unexpected(template_error(fmt::format(
          "Template processing error: special token `{}` has {} ids but {} tokens; give one token per id", name,
          token.ids.size(), token.tokens.size())));
    }
  }
  // Both templates are checked, so a missing special token fails at load time rather than while
  // encoding.
  for (const Template* t : {&d.single, &d.pair}) {
    for (const Piece& piece : *t) {
      if (const auto* s = std::get_if<Piece::SpecialToken>(&piece.value)) {
        if (!d.special_tokens.contains(s->id)) {
          return std::unexpected(template_error(fmt::format(
              "Template processing error: the {} template names the special token `{}`, which is missing from "
              "special_tokens; add it to special_tokens or remove it from the template",
              t == &d.single ? "single" : "pair", s->id)));
        }
      }
    }
  }
  for (const Piece& piece : d.single) {
    if (const auto* s = std::get_if<Piece::Sequence>(&piece.value); s && s->id == SequenceId::B) {
      return std::unexpected(template_error(
          "Template processing error: the single template refers to the second sequence $B; a single input only "
          "has $A"));
    }
  }
  TemplateProcessing t;
  // Counts are taken while the templates and the map are still in d, before they are moved.
  t.added_single_ = count_added(d.single, d.special_tokens);
  t.added_pair_ = count_added(d.pair, d.special_tokens);
  t.single_ = std::move(d.single);
  t.pair_ = std::move(d.pair);
  t.special_tokens_ = std::move(d.special_tokens);
  return t;
}

Result<std::vector<Encoding>> TemplateProcessing::process_encodings(std::vector<Encoding> encodings,
                                                                    bool with_special_tokens) const {
  if (encodings.size() != 1 && encodings.size() != 2) {
    return std::unexpected(template_error(fmt::format(
        "Template processing error: a template applies to one or two encodings, not {}", encodings.size())));
  }
  const Template& t = encodings.size() == 1 ? single_ : pair_;
  std::vector<Encoding> out;
  for (const Piece& piece : t) {
    if (const auto* s = std::get_if<Piece::Sequence>(&piece.value)) {
      const std::size_t i = s->id == SequenceId::A ? 0 : 1;
      if (i >= encodings.size()) {
        return std::unexpected(
            template_error("Template processing error: the template refers to a second sequence the input lacks"));
      }
      Encoding& e = encodings[i];
      // Every token of the sequence takes the piece's type id, replacing whatever process set, and
      // its sequence id is its input position.
      e.set_type_ids(std::vector<std::uint32_t>(e.size(), s->type_id));
      e.set_sequence_id(i);
      // The encoding is copied, so a template naming $A twice emits it twice.
      out.push_back(e);
    } else if (with_special_tokens) {
      const auto& sp = std::get<Piece::SpecialToken>(piece.value);
      auto it = special_tokens_.find(sp.id);
      if (it == special_tokens_.end()) {
        return std::unexpected(template_error(
            fmt::format("Template processing error: the special token `{}` is missing from special_tokens", sp.id)));
      }
      const SpecialToken& token = it->second;
      // from_deserializer already requires equal lengths; min keeps the loop in range regardless.
      const std::size_t n = std::min(token.ids.size(), token.tokens.size());
      Encoding e = Encoding::with_capacity(n);
      for (std::size_t k = 0; k < n; ++k) e.push(token.ids[k], sp.type_id, token.tokens[k], std::nullopt, {0, 0}, 1, 1);
      out.push_back(std::move(e));
    }
  }
  // The caller merges this list; each element is one sequence or one special token.
  return out;
}

bool Sequence::operator==(const Sequence& other) const { return processors == other.processors; }

}  // namespace processors

std::size_t PostProcessorWrapper::added_tokens(bool is_pair) const {
  using namespace processors;
  return std::visit(
      [&](const auto& p) -> std::size_t {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, RobertaProcessing>) {
          return is_pair ? 4 : 2;
        } else if constexpr (std::is_same_v<T, BertProcessing>) {
          return is_pair ? 3 : 2;
        } else if constexpr (std::is_same_v<T, ByteLevel>) {
          return 0;
        } else if constexpr (std::is_same_v<T, TemplateProcessing>) {
          return is_pair ? p.added_pair() : p.added_single();
        } else {
          std::size_t n = 0;
          for (const auto& inner : p.processors) n += inner.added_tokens(is_pair);
          return n;
        }
      },
      kind_);
}

Result<std::vector<Encoding>> PostProcessorWrapper::process_encodings(std::vector<Encoding> encodings,
                                                                      bool with_special_tokens) const {
  using namespace processors;
  return std::visit(
      [&](const auto& p) -> Result<std::vector<Encoding>> {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, RobertaProcessing>) {
          return roberta(p, std::move(encodings), with_special_tokens);
        } else if constexpr (std::is_same_v<T, BertProcessing>) {
          return bert(p, std::move(encodings), with_special_tokens);
        } else if constexpr (std::is_same_v<T, ByteLevel>) {
          return byte_level(p, std::move(encodings));
        } else if constexpr (std::is_same_v<T, TemplateProcessing>) {
          return p.process_encodings(std::move(encodings), with_special_tokens);
        } else {
          for (const auto& inner : p.processors) {
            // Each member receives the previous member's output; the first failure is returned at
            // once.
            auto r = inner.process_encodings(std::move(encodings), with_special_tokens);
            if (!r) return r;
            encodings = std::move(*r);
          }
          return encodings;
        }
      },
      kind_);
}

Result<Encoding> PostProcessorWrapper::process(Encoding first, std::optional<Encoding> second,
                                               bool with_special_tokens) const {
  std::vector<Encoding> encodings;
  encodings.push_back(std::move(first));
  if (second) encodings.push_back(std::move(*second));
  for (std::size_t i = 0; i < encodings.size(); ++i) {
    Encoding& e = encodings[i];
    // Overflowing parts get the same sequence id but keep their types. Types start as 0 for the
    // first input and 1 for the second, and processors may overwrite them.
    e.set_sequence_id(i);
    for (Encoding& o : e.overflowing_mut()) o.set_sequence_id(i);
    e.set_type_ids(std::vector<std::uint32_t>(e.size(), static_cast<std::uint32_t>(i)));
  }
  VANTRO_TRY_ASSIGN(auto processed, process_encodings(std::move(encodings), with_special_tokens));
  return Encoding::merge(std::move(processed), false);
}

std::vector<Encoding> default_process_encodings(std::vector<Encoding> encodings, bool /*with_special_tokens*/) {
  // A single encoding is returned untouched, without a sequence id being set.
  if (encodings.size() == 1) return encodings;
  Encoding merged;
  for (std::size_t i = 0; i < encodings.size(); ++i) {
    // Each part's sequence id is set to its position before it is merged.
    encodings[i].set_sequence_id(i);
    merged.merge_with(std::move(encodings[i]), false);
  }
  std::vector<Encoding> out;
  out.push_back(std::move(merged));
  return out;
}

}  // namespace lexmint
