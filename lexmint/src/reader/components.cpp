#include "reader/components.hpp"

#include <array>
#include <functional>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "lexmint/vocab.hpp"

namespace lexmint::reader {
namespace {

// ---------------------------------------------------------------------------------------------
// Component reading: the tagged reading, then the legacy reading over the family's kinds.

template <typename T>
struct Family {
  std::string_view untagged_name;
  std::span<const std::string_view> tags;
  // Name written back as `type` for a tag index; empty for no write-back (models).
  std::string_view (*written_back)(std::size_t);
  R<T> (*read_kind)(std::size_t kind, Node);
};

template <typename T>
R<T> read_component(Node n, const Family<T>& family) {
  if (n.kind() == K::Map) {
    // First step of the tagged reading, on the buffered copy as it stands.
    const Buffered* type = nullptr;
    int type_count = 0;
    EntryRefs others;
    for (const auto& [key, value] : entries_of(n)) {
      if (key == "type") {
        if (type_count++ == 0) type = value;
        continue;
      }
      others.emplace_back(key, value);
    }
    if (type_count == 1) {
      auto tag = read_enum(n.child(*type), EnumDesc{family.tags}, Attach::Unit);
      if (tag) {
        // The other entries as a value tree object: each key once, first place, last value.
        EntryRefs object = merge_repeated(others);
        Buffered name;
        std::string_view written = family.written_back ? family.written_back(tag->index) : std::string_view{};
        if (!written.empty()) {
          name = Buffered::borrowed(written);
          object.emplace_back("type", &name);
        }
        return family.read_kind(tag->index, Node::assembled(object, Road::Tree));
      }
    }
  }
  // Legacy reading: the value through a value tree and back, each kind in order.
  Node legacy{n.v, Road::Merged, n.object};
  for (std::size_t kind = 0; kind < family.tags.size(); ++kind) {
    auto r = family.read_kind(kind, legacy);
    if (r) return r;
  }
  return fail(untagged(family.untagged_name));
}

// A field-less record whose only field `type` holds a one-value tag.
R<void> read_field_less(Node n, std::string_view name) {
  static constexpr Field kFields[] = {{"type"}};
  auto rec = fmt::format("{}Helper", name);
  return read_record(n, RecordDesc{rec, kFields}, [&](std::size_t, Node v) { return read_type_tag(v, name); });
}

// A record whose `type` must be the exact JSON string `name`.
R<void> read_exact_text(Node n, std::string_view name) {
  static constexpr Field kFields[] = {{"type"}};
  return read_record(n, RecordDesc{name, kFields}, [&](std::size_t, Node v) -> R<void> {
    auto expected = fmt::format("string \"{}\"", name);
    if (!v.v->is_string()) return fail(invalid_type(*v.v, expected));
    if (v.v->text() != name) return fail(invalid_value(*v.v, expected));
    return {};
  });
}

template <typename T>
R<void> assign(R<T> r, T& out) {
  if (!r) return std::unexpected(r.error());
  out = std::move(*r);
  return {};
}

R<void> assign_string(R<std::string_view> r, std::string& out) {
  if (!r) return std::unexpected(r.error());
  out.assign(*r);
  return {};
}

// `null` means not given.
R<void> assign_opt_bool(Node v, std::optional<bool>& out) {
  if (v.kind() == K::Null) {
    out.reset();
    return {};
  }
  auto b = read_bool(v);
  if (!b) return std::unexpected(b.error());
  out = *b;
  return {};
}

// The elements of a list of component descriptions, each read by `read_one` from its buffered
// copy; the first that fails ends the list.
template <typename T>
R<std::vector<typename Unbuilt<T>::type>> read_components(Node v, R<T> (*read_one)(Node)) {
  auto seq = read_seq(v);
  if (!seq) return std::unexpected(seq.error());
  std::vector<typename Unbuilt<T>::type> items;
  items.reserve(seq->size());
  for (const auto& item : *seq) {
    auto c = read_one(Node{&item, buffered_road(v.road)});
    if (!c) return std::unexpected(c.error());
    items.push_back(unwrap(std::move(*c)));
  }
  return items;
}

// A two-layer `Sequence` record: `type` naming Sequence, and the list under `key`.
template <typename T>
R<std::vector<typename Unbuilt<T>::type>> read_sequence_record(Node n, std::string_view key, R<T> (*read_one)(Node)) {
  auto outer = read_outer_type(n, "SequenceDeserializer", "Sequence");
  if (!outer) return std::unexpected(outer.error());
  const Field fields[] = {{key}};
  std::vector<typename Unbuilt<T>::type> items;
  auto r = read_record_entries(outer->entries, RecordDesc{"SequenceDef", fields},
                               [&](std::size_t, Node v) { return assign(read_components(v, read_one), items); });
  if (!r) return std::unexpected(r.error());
  return items;
}

// ---------------------------------------------------------------------------------------------
// Shared records.

constexpr std::string_view kPatternNames[] = {"String", "Regex"};
constexpr std::string_view kBehaviorNames[] = {"Removed", "Isolated", "MergedWithPrevious", "MergedWithNext",
                                               "Contiguous"};
constexpr std::string_view kSchemeNames[] = {"first", "never", "always"};

R<ByteLevel> read_byte_level(Node n) {
  auto outer = read_outer_type(n, "ByteLevelDeserializer", "ByteLevel");
  if (!outer) return std::unexpected(outer.error());
  static constexpr Field kFields[] = {{"add_prefix_space"}, {"trim_offsets"}, {"use_regex", Presence::Defaulted}};
  ByteLevel s;
  s.use_regex = true;
  auto r = read_record_entries(outer->entries, RecordDesc{"ByteLevelDef", kFields}, [&](std::size_t f, Node v) {
    bool& target = f == 0 ? s.add_prefix_space : f == 1 ? s.trim_offsets : s.use_regex;
    return assign(read_bool(v), target);
  });
  if (!r) return std::unexpected(r.error());
  return s;
}

struct ReplaceFields {
  pipe::PatternKind kind = pipe::PatternKind::String;
  std::string pattern;
  std::string content;
};

R<ReplaceFields> read_replace_fields(Node n) {
  static constexpr Field kFields[] = {{"pattern"}, {"content"}};
  ReplaceFields out;
  auto r = read_record(n, RecordDesc{"ReplaceDeserializer", kFields}, [&](std::size_t f, Node v) -> R<void> {
    if (f == 0) {
      auto e = read_enum(v, EnumDesc{kPatternNames}, Attach::String);
      if (!e) return std::unexpected(e.error());
      out.kind = e->index == 0 ? pipe::PatternKind::String : pipe::PatternKind::Regex;
      out.pattern.assign(e->text);
      return {};
    }
    return assign_string(read_str(v), out.content);
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

R<pipe::MetaspaceSettings> read_metaspace(Node n) {
  static constexpr Field kFields[] = {{"type"},
                                      {"replacement"},
                                      {"add_prefix_space", Presence::Optional},
                                      {"prepend_scheme", Presence::Defaulted},
                                      {"split", Presence::Optional},
                                      {"str_rep", Presence::Optional}};
  pipe::MetaspaceSettings s;
  std::optional<bool> add_prefix_space;
  std::optional<bool> split;
  auto r = read_record(n, RecordDesc{"MetaspaceHelper", kFields}, [&](std::size_t f, Node v) -> R<void> {
    switch (f) {
      case 0: return read_type_tag(v, "Metaspace");
      case 1: return assign(read_char(v), s.replacement);
      case 2: return assign_opt_bool(v, add_prefix_space);
      case 3: {
        auto e = read_enum(v, EnumDesc{kSchemeNames}, Attach::Unit);
        if (!e) return std::unexpected(e.error());
        s.scheme = static_cast<pipe::Scheme>(e->index);
        return {};
      }
      case 4: return assign_opt_bool(v, split);
      default:
        if (v.kind() == K::Null) return {};
        if (auto t = read_str(v); !t) return std::unexpected(t.error());
        return {};
    }
  });
  if (!r) return std::unexpected(r.error());
  if (add_prefix_space == false && s.scheme != pipe::Scheme::Never)
    return fail("add_prefix_space does not match declared prepend_scheme");
  s.split = split.value_or(true);
  return s;
}

// ---------------------------------------------------------------------------------------------
// Normalizers.

constexpr std::string_view kNormalizerTags[] = {"Bert", "Strip",     "StripAccents", "NFC",         "NFD",
                                                "NFKC", "NFKD",      "Sequence",     "Lowercase",   "Nmt",
                                                "Precompiled", "Replace", "Prepend", "ByteLevel"};

// Characters that compact JSON text writes as escapes.
bool needs_json_escape(std::string_view s) {
  for (char c : s)
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return true;
  return false;
}

R<Built<pipe::Normalizer>> read_precompiled(Node n) {
  std::optional<std::string_view> charsmap;
  if (n.kind() != K::Map) return fail(invalid_type(*n.v, "struct PrecompiledDeserializer"));
  for (const auto& [key, value] : entries_of(n)) {
    if (key != "precompiled_charsmap") continue;
    Node v = n.child(*value);
    // Under the tagged reading the record is read back from compact JSON text, where a string
    // is borrowed unless the writer escaped one of its characters.
    if (!v.v->is_string() || (n.road == Road::Tree && needs_json_escape(v.v->text())))
      return fail(invalid_type(*v.v, "a borrowed string"));
    charsmap = v.v->text();
  }
  if (!charsmap) return fail(missing_field("precompiled_charsmap"));
  auto bytes = decode_base64(*charsmap);
  if (!bytes) return fail(fmt::format("precompiled_charsmap is not valid Base64: {}", bytes.error()));
  return pipe::precompiled_normalizer(std::move(*bytes));
}

R<Built<pipe::Normalizer>> read_normalizer_kind(std::size_t kind, Node n) {
  switch (kind) {
    case 0: {
      static constexpr Field kFields[] = {
          {"clean_text"}, {"handle_chinese_chars"}, {"strip_accents", Presence::Optional}, {"lowercase"}};
      bool clean = false, chinese = false, lower = false;
      std::optional<bool> strip;
      auto r = read_record(n, RecordDesc{"BertNormalizer", kFields}, [&](std::size_t f, Node v) -> R<void> {
        switch (f) {
          case 0: return assign(read_bool(v), clean);
          case 1: return assign(read_bool(v), chinese);
          case 2: return assign_opt_bool(v, strip);
          default: return assign(read_bool(v), lower);
        }
      });
      if (!r) return std::unexpected(r.error());
      return pipe::Normalizer(normalizers::BertNormalizer{clean, chinese, strip, lower});
    }
    case 1: {
      static constexpr Field kFields[] = {{"strip_left"}, {"strip_right"}};
      bool left = false, right = false;
      auto r = read_record(n, RecordDesc{"Strip", kFields},
                           [&](std::size_t f, Node v) { return assign(read_bool(v), f == 0 ? left : right); });
      if (!r) return std::unexpected(r.error());
      return pipe::Normalizer(normalizers::Strip{left, right});
    }
    case 7: {
      static constexpr Field kFields[] = {{"normalizers"}};
      std::vector<pipe::Normalizer> items;
      auto r = read_record(n, RecordDesc{"Sequence", kFields},
                           [&](std::size_t, Node v) { return assign(read_components(v, read_normalizer), items); });
      if (!r) return std::unexpected(r.error());
      return pipe::Normalizer(normalizers::Sequence{std::move(items)});
    }
    case 10: return read_precompiled(n);
    case 11: {
      auto f = read_replace_fields(n);
      if (!f) return std::unexpected(f.error());
      return pipe::replace_normalizer(f->kind, std::move(f->pattern), std::move(f->content));
    }
    case 12: {
      static constexpr Field kFields[] = {{"prepend"}};
      std::string prepend;
      auto r = read_record(n, RecordDesc{"Prepend", kFields},
                           [&](std::size_t, Node v) { return assign_string(read_str(v), prepend); });
      if (!r) return std::unexpected(r.error());
      return pipe::Normalizer(normalizers::Prepend{std::move(prepend)});
    }
    default: {
      auto r = read_field_less(n, kNormalizerTags[kind]);
      if (!r) return std::unexpected(r.error());
      return pipe::simple_normalizer(kind);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Pre-tokenizers.

constexpr std::string_view kPreTokenizerTags[] = {"BertPreTokenizer", "ByteLevel",       "Delimiter", "Metaspace",
                                                  "Whitespace",       "Sequence",        "Split",     "Punctuation",
                                                  "WhitespaceSplit",  "Digits",          "UnicodeScripts",
                                                  "FixedLength"};

R<Built<pipe::PreTokenizer>> read_pre_tokenizer_kind(std::size_t kind, Node n) {
  switch (kind) {
    case 1: {
      auto s = read_byte_level(n);
      if (!s) return std::unexpected(s.error());
      return pipe::PreTokenizer(*s);
    }
    case 2: {
      auto outer = read_outer_type(n, "CharDelimiterSplitDeserializer", "CharDelimiterSplit");
      if (!outer) return std::unexpected(outer.error());
      static constexpr Field kFields[] = {{"delimiter"}};
      char32_t delimiter = 0;
      auto r = read_record_entries(outer->entries, RecordDesc{"CharDelimiterSplitDef", kFields},
                                   [&](std::size_t, Node v) { return assign(read_char(v), delimiter); });
      if (!r) return std::unexpected(r.error());
      return pipe::PreTokenizer(pre_tokenizers::CharDelimiterSplit{delimiter});
    }
    case 3: {
      auto s = read_metaspace(n);
      if (!s) return std::unexpected(s.error());
      return pipe::PreTokenizer(pipe::metaspace(*s));
    }
    case 5: {
      auto items = read_sequence_record(n, "pretokenizers", read_pre_tokenizer);
      if (!items) return std::unexpected(items.error());
      return pipe::PreTokenizer(pre_tokenizers::Sequence{std::move(*items)});
    }
    case 6: {
      static constexpr Field kFields[] = {{"type"}, {"pattern"}, {"behavior"}, {"invert"}};
      pipe::PatternKind pk = pipe::PatternKind::String;
      std::string pattern;
      pipe::Behavior behavior = pipe::Behavior::Removed;
      bool invert = false;
      auto r = read_record(n, RecordDesc{"SplitHelper", kFields}, [&](std::size_t f, Node v) -> R<void> {
        switch (f) {
          case 0: return read_type_tag(v, "Split");
          case 1: {
            auto e = read_enum(v, EnumDesc{kPatternNames}, Attach::String);
            if (!e) return std::unexpected(e.error());
            pk = e->index == 0 ? pipe::PatternKind::String : pipe::PatternKind::Regex;
            pattern.assign(e->text);
            return {};
          }
          case 2: {
            auto e = read_enum(v, EnumDesc{kBehaviorNames}, Attach::Unit);
            if (!e) return std::unexpected(e.error());
            behavior = static_cast<pipe::Behavior>(e->index);
            return {};
          }
          default: return assign(read_bool(v), invert);
        }
      });
      if (!r) return std::unexpected(r.error());
      return pipe::split_pre_tokenizer(pk, std::move(pattern), behavior, invert);
    }
    case 7: {
      auto outer = read_outer_type(n, "PunctuationDeserializer", "Punctuation");
      if (!outer) return std::unexpected(outer.error());
      static constexpr Field kFields[] = {{"behavior", Presence::Defaulted}};
      pipe::Behavior behavior = pipe::Behavior::Isolated;
      auto r = read_record_entries(outer->entries, RecordDesc{"PunctuationDef", kFields}, [&](std::size_t, Node v) -> R<void> {
        auto e = read_enum(v, EnumDesc{kBehaviorNames}, Attach::UnitOrEmptyMap);
        if (!e) return std::unexpected(e.error());
        behavior = static_cast<pipe::Behavior>(e->index);
        return {};
      });
      if (!r) return std::unexpected(r.error());
      return pipe::PreTokenizer(pre_tokenizers::Punctuation{behavior});
    }
    case 9: {
      auto outer = read_outer_type(n, "DigitsDeserializer", "Digits");
      if (!outer) return std::unexpected(outer.error());
      static constexpr Field kFields[] = {{"individual_digits"}};
      bool individual = false;
      auto r = read_record_entries(outer->entries, RecordDesc{"DigitsDef", kFields},
                                   [&](std::size_t, Node v) { return assign(read_bool(v), individual); });
      if (!r) return std::unexpected(r.error());
      return pipe::PreTokenizer(pre_tokenizers::Digits{individual});
    }
    case 11: {
      auto outer = read_outer_type(n, "FixedLengthDeserializer", "FixedLength");
      if (!outer) return std::unexpected(outer.error());
      static constexpr Field kFields[] = {{"length", Presence::Defaulted}};
      std::uint64_t length = 5;
      auto r = read_record_entries(outer->entries, RecordDesc{"FixedLengthDef", kFields},
                                   [&](std::size_t, Node v) { return assign(read_usize(v), length); });
      if (!r) return std::unexpected(r.error());
      return pipe::fixed_length_pre_tokenizer(length);
    }
    default: {
      auto r = read_field_less(n, kPreTokenizerTags[kind]);
      if (!r) return std::unexpected(r.error());
      return pipe::simple_pre_tokenizer(kind);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Decoders.

constexpr std::string_view kDecoderTags[] = {"BPEDecoder", "ByteLevel", "WordPiece", "Metaspace", "CTC",
                                             "Sequence",   "Replace",   "Fuse",      "Strip",     "ByteFallback"};

R<pipe::Decoder> read_decoder_kind(std::size_t kind, Node n) {
  switch (kind) {
    case 0: {
      static constexpr Field kFields[] = {{"suffix"}};
      std::string suffix;
      auto r = read_record(n, RecordDesc{"BPEDecoder", kFields},
                           [&](std::size_t, Node v) { return assign_string(read_str(v), suffix); });
      if (!r) return std::unexpected(r.error());
      return pipe::Decoder(decoders::BPEDecoder{std::move(suffix)});
    }
    case 1: {
      auto s = read_byte_level(n);
      if (!s) return std::unexpected(s.error());
      return pipe::Decoder(*s);
    }
    case 2: {
      static constexpr Field kFields[] = {{"prefix"}, {"cleanup"}};
      std::string prefix;
      bool cleanup = false;
      auto r = read_record(n, RecordDesc{"WordPiece", kFields}, [&](std::size_t f, Node v) -> R<void> {
        if (f == 0) return assign_string(read_str(v), prefix);
        return assign(read_bool(v), cleanup);
      });
      if (!r) return std::unexpected(r.error());
      return pipe::Decoder(decoders::WordPiece{std::move(prefix), cleanup});
    }
    case 3: {
      auto s = read_metaspace(n);
      if (!s) return std::unexpected(s.error());
      return pipe::Decoder(pipe::metaspace(*s));
    }
    case 4: {
      static constexpr Field kFields[] = {{"pad_token"}, {"word_delimiter_token"}, {"cleanup"}};
      std::string pad, delimiter;
      bool cleanup = false;
      auto r = read_record(n, RecordDesc{"CTC", kFields}, [&](std::size_t f, Node v) -> R<void> {
        if (f == 0) return assign_string(read_str(v), pad);
        if (f == 1) return assign_string(read_str(v), delimiter);
        return assign(read_bool(v), cleanup);
      });
      if (!r) return std::unexpected(r.error());
      return pipe::Decoder(decoders::CTC{std::move(pad), std::move(delimiter), cleanup});
    }
    case 5: {
      auto items = read_sequence_record(n, "decoders", read_decoder);
      if (!items) return std::unexpected(items.error());
      return pipe::Decoder(decoders::Sequence{std::move(*items)});
    }
    case 6: {
      auto f = read_replace_fields(n);
      if (!f) return std::unexpected(f.error());
      return pipe::replace_decoder(f->kind, std::move(f->pattern), std::move(f->content));
    }
    case 7: {
      if (auto r = read_exact_text(n, "Fuse"); !r) return std::unexpected(r.error());
      return pipe::Decoder(decoders::Fuse{});
    }
    case 8: {
      static constexpr Field kFields[] = {{"content"}, {"start"}, {"stop"}};
      char32_t content = 0;
      std::uint64_t start = 0, stop = 0;
      auto r = read_record(n, RecordDesc{"Strip", kFields}, [&](std::size_t f, Node v) -> R<void> {
        if (f == 0) return assign(read_char(v), content);
        return assign(read_usize(v), f == 1 ? start : stop);
      });
      if (!r) return std::unexpected(r.error());
      return pipe::Decoder(decoders::Strip{content, static_cast<std::size_t>(start), static_cast<std::size_t>(stop)});
    }
    default: {
      if (auto r = read_exact_text(n, "ByteFallback"); !r) return std::unexpected(r.error());
      return pipe::Decoder(decoders::ByteFallback{});
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Post-processors (no family tag: the kinds are tried in order on the buffered copy).

R<processors::TokenWithId> read_token_pair(Node n) {
  processors::TokenWithId p;
  auto r = read_pair(
      n, [&](Node v) { return assign_string(read_str(v), p.first); }, [&](Node v) { return assign(read_u32(v), p.second); });
  if (!r) return std::unexpected(r.error());
  return p;
}

constexpr std::string_view kPieceNames[] = {"Sequence", "SpecialToken"};
constexpr std::string_view kSequenceIdNames[] = {"A", "B"};

R<processors::Template> read_template(Node n) {
  auto seq = read_seq(n);
  if (!seq) return std::unexpected(seq.error());
  processors::Template out;
  for (const auto& item : *seq) {
    auto e = read_enum(n.child(item), EnumDesc{kPieceNames}, Attach::Record);
    if (!e) return std::unexpected(e.error());
    bool is_sequence = e->index == 0;
    processors::SequenceId id = processors::SequenceId::A;
    std::string name;
    std::uint32_t type_id = 0;
    static constexpr Field kFields[] = {{"id"}, {"type_id"}};
    auto r = read_record(*e->attached,
                         RecordDesc{is_sequence ? "variant Piece::Sequence" : "variant Piece::SpecialToken", kFields},
                         [&](std::size_t f, Node v) -> R<void> {
                           if (f == 1) return assign(read_u32(v), type_id);
                           if (!is_sequence) return assign_string(read_str(v), name);
                           auto sid = read_enum(v, EnumDesc{kSequenceIdNames}, Attach::Unit);
                           if (!sid) return std::unexpected(sid.error());
                           id = sid->index == 0 ? processors::SequenceId::A : processors::SequenceId::B;
                           return {};
                         });
    if (!r) return std::unexpected(r.error());
    if (is_sequence)
      out.push_back(processors::Piece{processors::Piece::Sequence{id, type_id}});
    else
      out.push_back(processors::Piece{processors::Piece::SpecialToken{std::move(name), type_id}});
  }
  return out;
}

R<processors::SpecialToken> read_special_token(Node n) {
  static constexpr Field kFields[] = {{"id"}, {"ids"}, {"tokens"}};
  processors::SpecialToken t;
  auto r = read_record(n, RecordDesc{"SpecialToken", kFields}, [&](std::size_t f, Node v) -> R<void> {
    if (f == 0) return assign_string(read_str(v), t.id);
    auto seq = read_seq(v);
    if (!seq) return std::unexpected(seq.error());
    if (f == 1) t.ids.clear(); else t.tokens.clear();
    for (const auto& item : *seq) {
      if (f == 1) {
        auto id = read_u32(v.child(item));
        if (!id) return std::unexpected(id.error());
        t.ids.push_back(*id);
      } else {
        auto s = read_str(v.child(item));
        if (!s) return std::unexpected(s.error());
        t.tokens.emplace_back(*s);
      }
    }
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return t;
}

R<pipe::PostProcessor> read_roberta(Node n) {
  static constexpr Field kFields[] = {{"sep"}, {"cls"}, {"trim_offsets"}, {"add_prefix_space"}};
  processors::TokenWithId sep, cls;
  bool trim = false, prefix = false;
  auto r = read_record(n, RecordDesc{"RobertaProcessing", kFields}, [&](std::size_t f, Node v) -> R<void> {
    switch (f) {
      case 0: return assign(read_token_pair(v), sep);
      case 1: return assign(read_token_pair(v), cls);
      case 2: return assign(read_bool(v), trim);
      default: return assign(read_bool(v), prefix);
    }
  });
  if (!r) return std::unexpected(r.error());
  return pipe::PostProcessor(processors::RobertaProcessing{std::move(sep), std::move(cls), trim, prefix});
}

R<pipe::PostProcessor> read_bert_processing(Node n) {
  static constexpr Field kFields[] = {{"sep"}, {"cls"}};
  processors::TokenWithId sep, cls;
  auto r = read_record(n, RecordDesc{"BertProcessing", kFields},
                       [&](std::size_t f, Node v) { return assign(read_token_pair(v), f == 0 ? sep : cls); });
  if (!r) return std::unexpected(r.error());
  return pipe::PostProcessor(processors::BertProcessing{std::move(sep), std::move(cls)});
}

R<pipe::PostProcessor> read_byte_level_processing(Node n) {
  auto s = read_byte_level(n);
  if (!s) return std::unexpected(s.error());
  return pipe::PostProcessor(*s);
}

// The template record; its construction error, when the record itself reads, is kept apart so
// that it can be reported when no later kind reads the description.
R<pipe::PostProcessor> read_template_processing(Node n, std::optional<Message>* build_error) {
  static constexpr Field kFields[] = {{"single"}, {"pair"}, {"special_tokens"}};
  processors::Template single, pair;
  processors::SpecialTokens specials;
  auto r = read_record(n, RecordDesc{"TemplateProcessingDeserializer", kFields}, [&](std::size_t f, Node v) -> R<void> {
    if (f == 0) return assign(read_template(v), single);
    if (f == 1) return assign(read_template(v), pair);
    specials.clear();
    return read_map(v, [&](std::string_view key, Node value) -> R<void> {
      auto t = read_special_token(value);
      if (!t) return std::unexpected(t.error());
      specials.insert_or_assign(std::string(key), std::move(*t));
      return {};
    });
  });
  if (!r) return std::unexpected(r.error());
  auto built = pipe::template_processing(std::move(single), std::move(pair), std::move(specials));
  if (!built && build_error) *build_error = built.error();
  return built;
}

R<pipe::PostProcessor> read_sequence_processing(Node n) {
  auto items = read_sequence_record(n, "processors", read_post_processor);
  if (!items) return std::unexpected(items.error());
  return pipe::PostProcessor(processors::Sequence{std::move(*items)});
}

// ---------------------------------------------------------------------------------------------
// Models.

constexpr std::string_view kModelTags[] = {"BPE", "WordPiece", "WordLevel", "Unigram"};

// A `type` key met by a model record: borrowed text holding the record's own name.
R<void> check_model_type(Node v, std::string_view name) {
  auto s = read_borrowed_str(v);
  if (!s) return std::unexpected(s.error());
  if (*s != name) return fail(invalid_value(*v.v, fmt::format("string \"{}\"", name)));
  return {};
}

R<Vocab> read_vocab(Node n) {
  Vocab vocab;
  if (n.kind() == K::Map) vocab.reserve(n.v->entries().size());
  auto r = read_map(n, [&](std::string_view key, Node v) -> R<void> {
    auto id = read_u32(v);
    if (!id) return std::unexpected(id.error());
    vocab.insert_or_assign(std::string(key), *id);
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return vocab;
}

struct MergeList {
  bool strings = false;
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  std::vector<std::string_view> lines;
};

R<MergeList> read_merges(Node n) {
  MergeList out;
  if (n.kind() == K::Seq) {
    const auto& items = n.v->items();
    bool pairs_ok = true;
    out.pairs.reserve(items.size());
    for (const auto& item : items) {
      std::string_view a, b;
      auto r = read_pair(
          n.child(item), [&](Node v) { return assign(read_str(v), a); }, [&](Node v) { return assign(read_str(v), b); });
      if (!r) {
        pairs_ok = false;
        break;
      }
      out.pairs.emplace_back(a, b);
    }
    if (pairs_ok) return out;
    out.pairs.clear();
    bool lines_ok = true;
    out.lines.reserve(items.size());
    for (const auto& item : items) {
      if (!item.is_string()) {
        lines_ok = false;
        break;
      }
      out.lines.push_back(item.text());
    }
    if (lines_ok) {
      out.strings = true;
      return out;
    }
  }
  return fail(untagged("MergeType"));
}

// With a continuing subword prefix, the merged token drops the prefix's length from the second
// token; a second token shorter than the prefix, or a cut inside a character, has no merged text.
R<void> check_prefix_cuts(const Vocab& vocab, const models::Merges& merges, const std::string& prefix) {
  for (const auto& [a, b] : merges) {
    if (!vocab.contains(a) || !vocab.contains(b)) return {};  // the build names the missing token
    if (b.size() < prefix.size())
      return fail(fmt::format("Merge `{} {}` is invalid: `{}` is shorter than the continuing subword prefix `{}`; "
                              "remove the merge or the prefix",
                              a, b, b, prefix));
    if (b.size() > prefix.size() && (static_cast<unsigned char>(b[prefix.size()]) & 0xC0) == 0x80)
      return fail(fmt::format("Merge `{} {}` is invalid: removing the continuing subword prefix `{}` from `{}` "
                              "cuts inside a character; remove the merge or the prefix",
                              a, b, prefix, b));
    if (!vocab.contains(a + b.substr(prefix.size()))) return {};
  }
  return {};
}

R<pipe::Model> read_bpe(Node n) {
  if (n.kind() != K::Map) return fail(invalid_type(*n.v, "struct BPE"));
  auto builder = models::BPE::builder();
  std::optional<Vocab> vocab;
  std::optional<MergeList> merges;
  std::optional<std::string> prefix;
  for (const auto& [key, value] : entries_of(n)) {
    Node v = n.child(*value);
    if (key == "vocab") {
      auto r = read_vocab(v);
      if (!r) return std::unexpected(r.error());
      vocab = std::move(*r);
    } else if (key == "merges") {
      auto r = read_merges(v);
      if (!r) return std::unexpected(r.error());
      merges = std::move(*r);
    } else if (key == "type") {
      if (auto r = check_model_type(v, "BPE"); !r) return std::unexpected(r.error());
    } else if (key == "dropout" || key == "unk_token" || key == "continuing_subword_prefix" ||
               key == "end_of_word_suffix" || key == "fuse_unk" || key == "byte_fallback" || key == "ignore_merges") {
      if (v.kind() == K::Null) continue;
      if (key == "dropout") {
        auto d = read_f32(v);
        if (!d) return std::unexpected(d.error());
        builder.dropout(*d);
      } else if (key == "unk_token" || key == "continuing_subword_prefix" || key == "end_of_word_suffix") {
        auto s = read_str(v);
        if (!s) return std::unexpected(s.error());
        if (key == "unk_token") {
          builder.unk_token(std::string(*s));
        } else if (key == "continuing_subword_prefix") {
          prefix = std::string(*s);
          builder.continuing_subword_prefix(std::string(*s));
        } else {
          builder.end_of_word_suffix(std::string(*s));
        }
      } else {
        auto b = read_bool(v);
        if (!b) return std::unexpected(b.error());
        if (key == "fuse_unk")
          builder.fuse_unk(*b);
        else if (key == "byte_fallback")
          builder.byte_fallback(*b);
        else
          builder.ignore_merges(*b);
      }
    }
  }
  if (!vocab || !merges) return fail("Missing vocab/merges");
  models::Merges pairs;
  if (merges->strings) {
    auto converted = convert_merge_strings(merges->lines);
    if (!converted) return std::unexpected(converted.error());
    pairs = std::move(*converted);
  } else {
    pairs.reserve(merges->pairs.size());
    for (const auto& [a, b] : merges->pairs) pairs.emplace_back(std::string(a), std::string(b));
  }
  if (prefix)
    if (auto r = check_prefix_cuts(*vocab, pairs, *prefix); !r) return std::unexpected(r.error());
  builder.vocab_and_merges(std::move(*vocab), std::move(pairs));
  auto model = builder.build();
  if (!model) return fail(model.error().display());
  return pipe::Model(std::move(*model));
}

// WordPiece and WordLevel: every listed key is required; a listed key is read and applied at once.
R<pipe::Model> read_wordpiece(Node n) {
  if (n.kind() != K::Map) return fail(invalid_type(*n.v, "struct WordPiece"));
  auto builder = models::WordPiece::builder();
  std::array<bool, 4> seen{};
  constexpr std::string_view keys[] = {"unk_token", "continuing_subword_prefix", "max_input_chars_per_word", "vocab"};
  for (const auto& [key, value] : entries_of(n)) {
    Node v = n.child(*value);
    if (key == "type") {
      if (auto r = check_model_type(v, "WordPiece"); !r) return std::unexpected(r.error());
    } else if (key == keys[0] || key == keys[1]) {
      auto s = read_str(v);
      if (!s) return std::unexpected(s.error());
      if (key == keys[0])
        builder.unk_token(std::string(*s));
      else
        builder.continuing_subword_prefix(std::string(*s));
    } else if (key == keys[2]) {
      auto m = read_usize(v);
      if (!m) return std::unexpected(m.error());
      builder.max_input_chars_per_word(static_cast<std::size_t>(*m));
    } else if (key == keys[3]) {
      auto vocab = read_vocab(v);
      if (!vocab) return std::unexpected(vocab.error());
      builder.vocab(std::move(*vocab));
    }
    for (std::size_t i = 0; i < 4; ++i)
      if (key == keys[i]) seen[i] = true;
  }
  for (std::size_t i = 0; i < 4; ++i)
    if (!seen[i]) return fail(missing_field(keys[i]));
  return pipe::Model(builder.build());
}

R<pipe::Model> read_wordlevel(Node n) {
  if (n.kind() != K::Map) return fail(invalid_type(*n.v, "struct WordLevel"));
  auto builder = models::WordLevel::builder();
  bool seen_vocab = false, seen_unk = false;
  for (const auto& [key, value] : entries_of(n)) {
    Node v = n.child(*value);
    if (key == "type") {
      if (auto r = check_model_type(v, "WordLevel"); !r) return std::unexpected(r.error());
    } else if (key == "vocab") {
      auto vocab = read_vocab(v);
      if (!vocab) return std::unexpected(vocab.error());
      builder.vocab(std::move(*vocab));
      seen_vocab = true;
    } else if (key == "unk_token") {
      auto s = read_str(v);
      if (!s) return std::unexpected(s.error());
      builder.unk_token(std::string(*s));
      seen_unk = true;
    }
  }
  if (!seen_vocab) return fail(missing_field("vocab"));
  if (!seen_unk) return fail(missing_field("unk_token"));
  return pipe::Model(builder.build());
}

std::string_view unigram_error_name(models::UnigramError::Kind k) {
  switch (k) {
    case models::UnigramError::Kind::EmptyVocabulary: return "EmptyVocabulary";
    case models::UnigramError::Kind::UnkIdNotInVocabulary: return "UnkIdNotInVocabulary";
    case models::UnigramError::Kind::MissingUnkId: return "MissingUnkId";
  }
  return "MissingUnkId";
}

R<pipe::Model> read_unigram(Node n) {
  if (n.kind() != K::Map) return fail(invalid_type(*n.v, "struct Unigram"));
  std::optional<std::vector<models::Unigram::Piece>> pieces;
  std::optional<std::size_t> unk_id;
  bool byte_fallback = false;
  for (const auto& [key, value] : entries_of(n)) {
    Node v = n.child(*value);
    if (key == "type") {
      if (auto r = check_model_type(v, "Unigram"); !r) return std::unexpected(r.error());
    } else if (key == "vocab") {
      auto seq = read_seq(v);
      if (!seq) return std::unexpected(seq.error());
      std::vector<models::Unigram::Piece> list;
      list.reserve(seq->size());
      for (const auto& item : *seq) {
        models::Unigram::Piece piece;
        auto r = read_pair(
            v.child(item), [&](Node p) { return assign_string(read_str(p), piece.first); },
            [&](Node p) { return assign(read_f64(p), piece.second); });
        if (!r) return std::unexpected(r.error());
        list.push_back(std::move(piece));
      }
      pieces = std::move(list);
    } else if (key == "unk_id") {
      if (v.kind() == K::Null) {
        unk_id.reset();
      } else {
        auto id = read_usize(v);
        if (!id) return std::unexpected(id.error());
        unk_id = static_cast<std::size_t>(*id);
      }
    } else if (key == "byte_fallback") {
      if (auto r = assign(read_bool(v), byte_fallback); !r) return std::unexpected(r.error());
    }
  }
  if (!pieces) return fail("Missing vocab");
  auto model = models::Unigram::from_vocab(std::move(*pieces), unk_id, byte_fallback);
  if (!model) return fail(fmt::format("Unable to load vocab {}", unigram_error_name(model.error().kind)));
  return pipe::Model(std::move(*model));
}

R<pipe::Model> read_model_kind(std::size_t kind, Node n) {
  switch (kind) {
    case 0: return read_bpe(n);
    case 1: return read_wordpiece(n);
    case 2: return read_wordlevel(n);
    default: return read_unigram(n);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

R<Built<pipe::Normalizer>> read_normalizer(Node n) {
  static const Family<Built<pipe::Normalizer>> family{
      "NormalizerUntagged", kNormalizerTags, [](std::size_t i) { return kNormalizerTags[i]; }, read_normalizer_kind};
  return read_component(n, family);
}

R<Built<pipe::PreTokenizer>> read_pre_tokenizer(Node n) {
  // The tag `Delimiter` selects the record whose own type name is `CharDelimiterSplit`; that name
  // is written back so that a description tagged `Delimiter` reads.
  static const Family<Built<pipe::PreTokenizer>> family{
      "PreTokenizerUntagged", kPreTokenizerTags,
      [](std::size_t i) { return i == 2 ? std::string_view("CharDelimiterSplit") : kPreTokenizerTags[i]; },
      read_pre_tokenizer_kind};
  return read_component(n, family);
}

R<pipe::Decoder> read_decoder(Node n) {
  static const Family<pipe::Decoder> family{
      "DecoderUntagged", kDecoderTags, [](std::size_t i) { return kDecoderTags[i]; }, read_decoder_kind};
  return read_component(n, family);
}

R<pipe::Model> read_model(Node n) {
  static const Family<pipe::Model> family{"ModelUntagged", kModelTags, nullptr, read_model_kind};
  return read_component(n, family);
}

R<pipe::PostProcessor> read_post_processor(Node n) {
  if (auto r = read_roberta(n)) return r;
  if (auto r = read_bert_processing(n)) return r;
  if (auto r = read_byte_level_processing(n)) return r;
  std::optional<Message> template_error;
  if (auto r = read_template_processing(n, &template_error)) return r;
  if (auto r = read_sequence_processing(n)) return r;
  // A template that reads but cannot be built says why, rather than that no kind matched.
  if (template_error) return fail(*template_error);
  return fail(untagged("PostProcessorWrapper"));
}

R<std::vector<std::pair<std::string, std::string>>> convert_merge_strings(const std::vector<std::string_view>& lines) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(lines.size());
  std::size_t line = 0;
  for (auto s : lines) {
    if (s.starts_with("#version")) continue;
    ++line;
    auto space = s.find(' ');
    if (space == std::string_view::npos || s.find(' ', space + 1) != std::string_view::npos)
      return fail(fmt::format("Merges text file invalid at line {}", line));
    out.emplace_back(std::string(s.substr(0, space)), std::string(s.substr(space + 1)));
  }
  return out;
}

R<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  auto value_of = [](unsigned char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::size_t n = text.size();
  std::size_t pads = 0;
  while (pads < 2 && pads < n && text[n - 1 - pads] == '=') ++pads;
  std::size_t data = n - pads;
  if (pads > 0 && data % 4 < 2)
    return fail(fmt::format("Invalid byte {}, offset {}.", static_cast<int>('='), data));
  for (std::size_t i = 0; i < data; ++i)
    if (value_of(static_cast<unsigned char>(text[i])) < 0)
      return fail(fmt::format("Invalid byte {}, offset {}.", static_cast<unsigned char>(text[i]), i));
  if (data % 4 == 1) return fail("Encoded text cannot have a 6-bit remainder.");
  std::vector<std::uint8_t> out;
  out.reserve(data / 4 * 3 + 2);
  std::size_t full = data / 4 * 4;
  for (std::size_t i = 0; i < full; i += 4) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) v = (v << 6) | static_cast<std::uint32_t>(value_of(static_cast<unsigned char>(text[i + k])));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  std::size_t rest = data - full;
  if (rest > 0) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < rest; ++k) v = (v << 6) | static_cast<std::uint32_t>(value_of(static_cast<unsigned char>(text[full + k])));
    std::size_t last = full + rest - 1;
    std::uint32_t spare_bits = rest == 2 ? 4 : 2;
    if (v & ((1u << spare_bits) - 1))
      return fail(fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[last]), last));
    v >>= spare_bits;
    if (rest == 2) {
      out.push_back(static_cast<std::uint8_t>(v));
    } else {
      out.push_back(static_cast<std::uint8_t>(v >> 8));
      out.push_back(static_cast<std::uint8_t>(v));
    }
  }
  return out;
}

}  // namespace lexmint::reader
