/*
 * Describes how each tokenizer component is read from a document. Value enums and pattern settings
 * get their own readers. Each component kind gets a record description listing its keys, which
 * ones are required, defaults and custom readers. Families tie a kind's `type` tag to that reader
 * and to a build step that can still fail, for example when a regex does not compile. The
 * normalizer, pre-tokenizer and decoder families are built once on first use and call back into
 * themselves for Sequence kinds. Post-processors have no tag and are found by trying each record
 * in a fixed order.
 */
#include "reader/components.hpp"

#include <fmt/format.h>

#include "lexmint/byte_level.hpp"
#include "lexmint/metaspace.hpp"
#include "lexmint/pattern.hpp"
#include "lexmint/replace.hpp"
#include "reader/fields.hpp"
#include "vantro/base/utf8.hpp"

// Value types of the component records, described for the document layer.
namespace lexmint {

// Maps each name a document may write to its behaviour, such as "MergedWithNext". The Split
// record's behavior key and the Punctuation reader's variant names both use it. Built once, on
// first call.
const vantro::document::EnumDesc<SplitDelimiterBehavior>& document_description(
    std::type_identity<SplitDelimiterBehavior>) {
  using B = SplitDelimiterBehavior;
  static const vantro::document::EnumDesc<B> d("SplitDelimiterBehavior",
                                               {{"Removed", B::Removed},
                                                {"Isolated", B::Isolated},
                                                {"MergedWithPrevious", B::MergedWithPrevious},
                                                {"MergedWithNext", B::MergedWithNext},
                                                {"Contiguous", B::Contiguous}});
  return d;
}

// These names are lowercase, unlike the behaviour names.
const vantro::document::EnumDesc<PrependScheme>& document_description(std::type_identity<PrependScheme>) {
  static const vantro::document::EnumDesc<PrependScheme> d(
      "PrependScheme", {{"first", PrependScheme::First}, {"never", PrependScheme::Never}, {"always", PrependScheme::Always}});
  return d;
}

namespace processors {
// Template pieces name their input as "A" or "B".
const vantro::document::EnumDesc<SequenceId>& document_description(std::type_identity<SequenceId>) {
  static const vantro::document::EnumDesc<SequenceId> d("Sequence", {{"A", SequenceId::A}, {"B", SequenceId::B}});
  return d;
}
}  // namespace processors

}  // namespace lexmint

// Patterns: {"String": text} or {"Regex": text}.
template <>
struct vantro::document::Reader<lexmint::PatternSetting> {
  // A bare name reads as a unit variant and is refused. The attached value must be a JSON string,
  // and index 0 of kNames means String.
  static std::expected<lexmint::PatternSetting, ReadError> read(Ctx& c, const FieldOptions&) {
    static constexpr std::string_view kNames[] = {"String", "Regex"};
    ContentSource* src = content_source(c);
    // Fails when the context has no buffered content source to read from.
    if (!src) return std::unexpected(detail::not_content());
    // read_external yields the index of the name found in kNames and, when written as a one-key
    // map, the attached value.
    VANTRO_TRY_ASSIGN(ContentVariant v, src->read_external(kNames));
    if (!v.attached) return std::unexpected(src->error("invalid type: unit variant, expected newtype variant"));
    if (!v.attached->is_string())
      return std::unexpected(src->error(msg::invalid_type(msg::describe(*v.attached, Syntax::Json), "a string")));
    // The text is copied out, so the setting owns it even when the source string was borrowed.
    std::string text(v.attached->text());
    // A String setting is escaped when compiled; a Regex one is compiled as written.
    return v.index == 0 ? lexmint::PatternSetting::string(std::move(text)) : lexmint::PatternSetting::regex(std::move(text));
  }
};

namespace lexmint::reader {

using doc::EnumDesc;
using doc::Presence;
using doc::RecordDesc;
using doc::TypeFamilyDesc;

// ---------------------------------------------------------------------------------------------
// Shared value readers.

std::expected<ContentSource*, ReadError> content_of(Ctx& c) {
  if (ContentSource* src = doc::content_source(c)) return src;
  return std::unexpected(doc::detail::not_content());
}

std::expected<char32_t, ReadError> read_character(Ctx& c) {
  VANTRO_TRY_ASSIGN(std::string s, c.src.read_string("a character"));
  std::size_t len = 0;
  char32_t ch = s.empty() ? 0 : vantro::utf8::next(s, len);
  // Exactly one code point is accepted. "" and "ab" both fail: in "ab" the first code point takes
  // 1 of 2 bytes.
  if (s.empty() || len != s.size())
    return std::unexpected(c.src.error(doc::msg::invalid_value(doc::msg::describe_string(s), "a character")));
  return ch;
}

Status read_pair(Ctx& c, const std::function<Status(Ctx&)>& first, const std::function<Status(Ctx&)>& second) {
  constexpr std::string_view kExpected = "a tuple of size 2";
  VANTRO_TRY_ASSIGN(ContentSource * src, content_of(c));
  const Value& v = src->current();
  if (v.kind() != Value::Kind::Seq) return std::unexpected(src->invalid_type(kExpected));
  const auto& items = v.items();
  auto element = [&](std::size_t i, const std::function<Status(Ctx&)>& read) {
    // Each element is read in its own context over that item, with the same view as the array.
    ContentSource inner(items[i], src->view());
    Ctx ic(inner, false);
    return read(ic);
  };
  // Length is checked as reading goes, so a bad first element is reported before a missing second.
  // [x] gives invalid length 1, and three elements give a surplus error.
  if (items.empty()) return std::unexpected(src->error(doc::msg::invalid_length(0, kExpected)));
  VANTRO_TRY(element(0, first));
  if (items.size() < 2) return std::unexpected(src->error(doc::msg::invalid_length(1, kExpected)));
  VANTRO_TRY(element(1, second));
  if (items.size() > 2) return std::unexpected(src->surplus(items.size(), 2));
  // The elements were read through inner sources, so the outer source skips the whole array to
  // move on.
  return src->skip();
}

namespace {

// A field-less kind: a record whose only key `type` holds the kind's name ("{Name}Helper").
struct Unit {};
RecordDesc<Unit> field_less(std::string_view name) {
  // Example: "NFC" gives a record named "NFCHelper" that needs `type` to be "NFC" and ignores
  // other keys.
  return std::move(RecordDesc<Unit>(fmt::format("{}Helper", name)).tag_key("type", name).skip_unknown());
}

// A record whose only key `type` holds exactly the JSON string `name`.
RecordDesc<Unit> exact_type_text(std::string_view name) {
  return std::move(
      RecordDesc<Unit>(name)
          .custom("type", Presence::Required,
                  [name = std::string(name)](Ctx& c, Unit&) -> Status {
                    // A non-string `type` is an invalid type and a different string is an invalid
                    // value; both messages name the expected text, such as string "Fuse".
                    auto expected = fmt::format("string \"{}\"", name);
                    VANTRO_TRY_ASSIGN(ContentSource * src, content_of(c));
                    const Value& v = src->current();
                    if (!v.is_string()) return std::unexpected(src->invalid_type(expected));
                    if (v.text() != name)
                      return std::unexpected(
                          src->error(doc::msg::invalid_value(doc::msg::describe(v, doc::Syntax::Json), expected)));
                    // The checked string is consumed so the record reader can move to the next
                    // key.
                    return src->skip();
                  })
          .skip_unknown());
}

// The family reader of a kind described by `desc`; `build` makes the family's value.
template <class T, class V, class Build>
typename TypeFamilyDesc<T>::KindReader record_kind(const RecordDesc<V>& desc, Build build) {
  // desc is captured by reference, so it must outlive the reader; every caller here passes a
  // function-local static. A read failure passes through untouched, while build may still fail for
  // values that read.
  return [&desc, build](Ctx& c) -> std::expected<T, ReadError> {
    VANTRO_TRY_ASSIGN(V v, desc.read(c));
    return build(std::move(v));
  };
}

// A list of components of one family.
template <class T>
std::expected<std::vector<T>, ReadError> read_components(Ctx& c, const TypeFamilyDesc<Built<T>>& family) {
  std::vector<T> items;
  VANTRO_TRY(doc::read_sequence(c, [&](std::uint64_t) -> Status {
    // Only the built value of each item is kept.
    VANTRO_TRY_ASSIGN(Built<T> item, family.read(c));
    items.push_back(std::move(item.value));
    return {};
  }));
  return items;
}

// ---------------------------------------------------------------------------------------------
// Records shared by several families.

const RecordDesc<ByteLevel>& byte_level_desc() {
  // Shared by the pre-tokenizer, decoder and post-processor readers. Only use_regex may be left
  // out, and it defaults to true.
  static const auto d = std::move(RecordDesc<ByteLevel>("ByteLevelDeserializer")
                                      .tag_key("type", "ByteLevel")
                                      .required("add_prefix_space", &ByteLevel::add_prefix_space)
                                      .required("trim_offsets", &ByteLevel::trim_offsets)
                                      .defaulted("use_regex", &ByteLevel::use_regex, true)
                                      .skip_unknown()
                                      .mapping_only());
  return d;
}

struct ReplaceDef {
  PatternSetting pattern;
  std::string content;
};
// Shared by the Replace normalizer and decoder kinds. Both keys are required, and `type` is not
// checked in the record itself.
const RecordDesc<ReplaceDef>& replace_desc() {
  static const auto d = std::move(RecordDesc<ReplaceDef>("ReplaceDeserializer")
                                      .required("pattern", &ReplaceDef::pattern)
                                      .required("content", &ReplaceDef::content)
                                      .skip_unknown());
  return d;
}
std::expected<Replace, ReadError> build_replace(ReplaceDef d) {
  // Building compiles the pattern, so a bad regex fails here as a build failure carrying the regex
  // error's text, not while reading.
  auto r = Replace::create(std::move(d.pattern), std::move(d.content));
  if (!r) return build_failure(r.error().display());
  return std::move(*r);
}

struct MetaspaceDef {
  char32_t replacement = U'\u2581';
  // add_prefix_space and split stay empty when absent, so build_metaspace can tell a missing value
  // from false.
  std::optional<bool> add_prefix_space;
  PrependScheme prepend_scheme = PrependScheme::Always;
  std::optional<bool> split;
};
const RecordDesc<MetaspaceDef>& metaspace_desc() {
  static const auto d = std::move(
      RecordDesc<MetaspaceDef>("MetaspaceHelper")
          .tag_key("type", "Metaspace")
          .custom("replacement", Presence::Required,
                  [](Ctx& c, MetaspaceDef& m) -> Status {
                    // The replacement must be a single character.
                    VANTRO_TRY_ASSIGN(m.replacement, read_character(c));
                    return {};
                  })
          .optional("add_prefix_space", &MetaspaceDef::add_prefix_space)
          .needs_position()
          .defaulted("prepend_scheme", &MetaspaceDef::prepend_scheme, PrependScheme::Always)
          .optional("split", &MetaspaceDef::split)
          .needs_position()
          // Kept for older files: a string or null, not used.
          .custom("str_rep", Presence::Optional,
                  [](Ctx& c, MetaspaceDef&) -> Status {
                    // When take_absent reports no value, nothing more is read; otherwise the value
                    // must be a string, which is then discarded.
                    VANTRO_TRY_ASSIGN(bool absent, c.src.take_absent());
                    if (!absent) VANTRO_TRY(c.src.read_string("a string"));
                    return {};
                  })
          .needs_position()
          .skip_unknown());
  return d;
}
std::expected<Metaspace, ReadError> build_metaspace(MetaspaceDef d) {
  // add_prefix_space false contradicts every scheme but Never. True or missing is accepted with
  // any scheme and otherwise has no effect.
  if (d.add_prefix_space == false && d.prepend_scheme != PrependScheme::Never)
    return build_failure("add_prefix_space does not match declared prepend_scheme");
  // split defaults to true when missing.
  return Metaspace(d.replacement, d.prepend_scheme, d.split.value_or(true));
}

// ---------------------------------------------------------------------------------------------
// Normalizers.

using NormalizerFamily = TypeFamilyDesc<Built<NormalizerWrapper>>;
// Declared ahead because the Sequence kind reads its members through this family.
const NormalizerFamily& normalizer_family();

struct PrecompiledDef {
  std::string charsmap;
};

template <class N>
NormalizerFamily::KindReader simple_normalizer(std::string_view tag) {
  // The static is per N, so the tag from the first call for a given N is the one kept; each N here
  // is used with a single tag.
  static const auto d = field_less(tag);
  return record_kind<Built<NormalizerWrapper>>(d, [](Unit) { return NormalizerWrapper(N{}); });
}

NormalizerFamily make_normalizer_family() {
  // All keys but strip_accents are required.
  static const auto bert = std::move(RecordDesc<normalizers::BertNormalizer>("BertNormalizer")
                                         .required("clean_text", &normalizers::BertNormalizer::clean_text)
                                         .required("handle_chinese_chars", &normalizers::BertNormalizer::handle_chinese_chars)
                                         .optional("strip_accents", &normalizers::BertNormalizer::strip_accents)
                                         .needs_position()
                                         .required("lowercase", &normalizers::BertNormalizer::lowercase)
                                         .skip_unknown());
  static const auto strip = std::move(RecordDesc<normalizers::Strip>("Strip")
                                          .required("strip_left", &normalizers::Strip::strip_left)
                                          .required("strip_right", &normalizers::Strip::strip_right)
                                          .skip_unknown());
  static const auto sequence = std::move(RecordDesc<normalizers::Sequence>("Sequence")
                                             .custom("normalizers", Presence::Required,
                                                     [](Ctx& c, normalizers::Sequence& s) -> Status {
                                                       // Members go through the whole normalizer family, so
                                                       // sequences nest. The call happens only at read
                                                       // time, after the family static exists.
                                                       VANTRO_TRY_ASSIGN(s.normalizers, read_components(c, normalizer_family()));
                                                       return {};
                                                     })
                                             .skip_unknown());
  // Under the tagged reading the record is read back from compact JSON text, where a string is
  // borrowed unless the writer escaped one of its characters; the legacy reading takes any string.
  static const auto precompiled =
      std::move(RecordDesc<PrecompiledDef>("PrecompiledDeserializer")
                    .custom("precompiled_charsmap", Presence::Required,
                            [](Ctx& c, PrecompiledDef& p) -> Status {
                              VANTRO_TRY_ASSIGN(ContentSource * src, content_of(c));
                              if (src->view() == ContentView::Tree || !src->current().is_string()) {
                                VANTRO_TRY_ASSIGN(p.charsmap, src->read_borrowed_str());
                              } else {
                                VANTRO_TRY_ASSIGN(p.charsmap, src->read_str("a string"));
                              }
                              return {};
                            })
                    .skip_unknown()
                    .mapping_only());
  static const auto prepend = std::move(
      RecordDesc<normalizers::Prepend>("Prepend").required("prepend", &normalizers::Prepend::prepend).skip_unknown());
  using B = Built<NormalizerWrapper>;
  NormalizerFamily f("NormalizerUntagged");
  // The first name is the tag matched in documents; the second is the type name written back, as
  // the Delimiter kind below shows.
  f.kind("Bert", "Bert", record_kind<B>(bert, [](normalizers::BertNormalizer n) { return NormalizerWrapper(n); }))
      .kind("Strip", "Strip", record_kind<B>(strip, [](normalizers::Strip n) { return NormalizerWrapper(n); }))
      .kind("StripAccents", "StripAccents", simple_normalizer<normalizers::StripAccents>("StripAccents"))
      .kind("NFC", "NFC", simple_normalizer<normalizers::NFC>("NFC"))
      .kind("NFD", "NFD", simple_normalizer<normalizers::NFD>("NFD"))
      .kind("NFKC", "NFKC", simple_normalizer<normalizers::NFKC>("NFKC"))
      .kind("NFKD", "NFKD", simple_normalizer<normalizers::NFKD>("NFKD"))
      .kind("Sequence", "Sequence",
            record_kind<B>(sequence, [](normalizers::Sequence s) { return NormalizerWrapper(std::move(s)); }))
      .kind("Lowercase", "Lowercase", simple_normalizer<normalizers::Lowercase>("Lowercase"))
      .kind("Nmt", "Nmt", simple_normalizer<normalizers::Nmt>("Nmt"))
      .kind("Precompiled", "Precompiled",
            record_kind<B>(precompiled,
                           [](PrecompiledDef p) -> std::expected<B, ReadError> {
                             // The charsmap text is Base64. A decoding error and an invalid
                             // decoded map both become build failures carrying their message.
                             auto bytes = decode_base64(p.charsmap);
                             if (!bytes)
                               return build_failure(
                                   fmt::format("precompiled_charsmap is not valid Base64: {}", bytes.error()));
                             auto n = normalizers::precompiled_from_charsmap(std::move(*bytes));
                             if (!n) return build_failure(n.error().display());
                             return NormalizerWrapper(std::move(*n));
                           }))
      .kind("Replace", "Replace",
            record_kind<B>(replace_desc(),
                           [](ReplaceDef d) -> std::expected<B, ReadError> {
                             // Built by the same helper as the Replace decoder, so both report a
                             // bad pattern the same way.
                             VANTRO_TRY_ASSIGN(Replace r, build_replace(std::move(d)));
                             return NormalizerWrapper(std::move(r));
                           }))
      .kind("Prepend", "Prepend", record_kind<B>(prepend, [](normalizers::Prepend p) { return NormalizerWrapper(std::move(p)); }))
      .kind("ByteLevel", "ByteLevel", simple_normalizer<ByteLevel>("ByteLevel"));
  return f;
}

const NormalizerFamily& normalizer_family() {
  // Built on the first call; the language makes concurrent first calls wait for it.
  static const NormalizerFamily f = make_normalizer_family();
  return f;
}

// ---------------------------------------------------------------------------------------------
// Pre-tokenizers.

using PreTokenizerFamily = TypeFamilyDesc<Built<PreTokenizerWrapper>>;
const PreTokenizerFamily& pre_tokenizer_family();

template <class P>
PreTokenizerFamily::KindReader simple_pre_tokenizer(std::string_view tag) {
  // As with simple_normalizer, there is one static per P.
  static const auto d = field_less(tag);
  return record_kind<Built<PreTokenizerWrapper>>(d, [](Unit) { return PreTokenizerWrapper(P{}); });
}

struct SplitDef {
  PatternSetting pattern;
  SplitDelimiterBehavior behavior = SplitDelimiterBehavior::Removed;
  bool invert = false;
};
struct FixedLengthDef {
  std::uint64_t length = 5;
};

PreTokenizerFamily make_pre_tokenizer_family() {
  using B = Built<PreTokenizerWrapper>;
  static const auto delimiter = std::move(RecordDesc<pre_tokenizers::CharDelimiterSplit>("CharDelimiterSplitDeserializer")
                                              .tag_key("type", "CharDelimiterSplit")
                                              .custom("delimiter", Presence::Required,
                                                      [](Ctx& c, pre_tokenizers::CharDelimiterSplit& d) -> Status {
                                                        // The delimiter must be exactly one character; "ab"
                                                        // is refused by read_character.
                                                        VANTRO_TRY_ASSIGN(d.delimiter, read_character(c));
                                                        return {};
                                                      })
                                              .skip_unknown()
                                              .mapping_only());
  static const auto sequence = std::move(RecordDesc<pre_tokenizers::Sequence>("SequenceDeserializer")
                                             .tag_key("type", "Sequence")
                                             .custom("pretokenizers", Presence::Required,
                                                     [](Ctx& c, pre_tokenizers::Sequence& s) -> Status {
                                                       // Members are read through the full pre-tokenizer
                                                       // family, so sequences can nest.
                                                       VANTRO_TRY_ASSIGN(s.pre_tokenizers,
                                                                         read_components(c, pre_tokenizer_family()));
                                                       return {};
                                                     })
                                             .skip_unknown()
                                             .mapping_only());
  // All three keys are required; behavior is read by name through the SplitDelimiterBehavior
  // description.
  static const auto split = std::move(RecordDesc<SplitDef>("SplitHelper")
                                          .tag_key("type", "Split")
                                          .required("pattern", &SplitDef::pattern)
                                          .required("behavior", &SplitDef::behavior)
                                          .required("invert", &SplitDef::invert)
                                          .skip_unknown());
  // The behavior may also be written {"Name": {}}.
  static const auto punctuation = std::move(
      RecordDesc<pre_tokenizers::Punctuation>("PunctuationDeserializer")
          .tag_key("type", "Punctuation")
          .custom(
              "behavior", Presence::Default,
              [](Ctx& c, pre_tokenizers::Punctuation& p) -> Status {
                VANTRO_TRY_ASSIGN(ContentSource * src, content_of(c));
                const auto& behaviors = document_description(std::type_identity<SplitDelimiterBehavior>{});
                VANTRO_TRY_ASSIGN(doc::ContentVariant v, src->read_external(behaviors.names()));
                // Accepted forms are "Isolated", {"Isolated": null} and {"Isolated": {}}; any
                // other attached value is a type error. When the key is absent, the default lambda
                // sets Isolated.
                if (v.attached && !v.attached->is_null() &&
                    !(v.attached->kind() == Value::Kind::Map && v.attached->entries().empty())) {
                  return std::unexpected(
                      src->error(doc::msg::invalid_type(doc::msg::describe(*v.attached, doc::Syntax::Json), "unit")));
                }
                // values() is indexed by the same position that read_external found in names().
                p.behavior = behaviors.values()[v.index];
                return {};
              },
              [](pre_tokenizers::Punctuation& p) { p.behavior = SplitDelimiterBehavior::Isolated; })
          .skip_unknown()
          .mapping_only());
  static const auto digits = std::move(RecordDesc<pre_tokenizers::Digits>("DigitsDeserializer")
                                           .tag_key("type", "Digits")
                                           .required("individual_digits", &pre_tokenizers::Digits::individual_digits)
                                           .skip_unknown()
                                           .mapping_only());
  static const auto fixed_length =
      std::move(RecordDesc<FixedLengthDef>("FixedLengthDeserializer")
                    .tag_key("type", "FixedLength")
                    .defaulted("length", &FixedLengthDef::length, 5, {doc::NumberType::Usize})
                    .skip_unknown()
                    .mapping_only());
  PreTokenizerFamily f("PreTokenizerUntagged");
  // Kinds are registered in this chain; each tag is also the name written back, except for
  // Delimiter.
  f.kind("BertPreTokenizer", "BertPreTokenizer", simple_pre_tokenizer<pre_tokenizers::BertPreTokenizer>("BertPreTokenizer"))
      .kind("ByteLevel", "ByteLevel", record_kind<B>(byte_level_desc(), [](ByteLevel b) { return PreTokenizerWrapper(b); }))
      // The tag `Delimiter` selects the record whose own type name is `CharDelimiterSplit`; that
      // name is written back so that a description tagged `Delimiter` reads.
      .kind("Delimiter", "CharDelimiterSplit",
            record_kind<B>(delimiter, [](pre_tokenizers::CharDelimiterSplit d) { return PreTokenizerWrapper(d); }))
      .kind("Metaspace", "Metaspace",
            record_kind<B>(metaspace_desc(),
                           [](MetaspaceDef d) -> std::expected<B, ReadError> {
                             // Built by the helper shared with the decoder family, so the
                             // add_prefix_space and prepend_scheme check applies to both.
                             VANTRO_TRY_ASSIGN(Metaspace m, build_metaspace(d));
                             return PreTokenizerWrapper(std::move(m));
                           }))
      .kind("Whitespace", "Whitespace", simple_pre_tokenizer<pre_tokenizers::Whitespace>("Whitespace"))
      .kind("Sequence", "Sequence",
            record_kind<B>(sequence, [](pre_tokenizers::Sequence s) { return PreTokenizerWrapper(std::move(s)); }))
      .kind("Split", "Split",
            record_kind<B>(split,
                           [](SplitDef d) -> std::expected<B, ReadError> {
                             // An invalid regex in the pattern fails here with its error text.
                             auto s = pre_tokenizers::Split::create(std::move(d.pattern), d.behavior, d.invert);
                             if (!s) return build_failure(s.error().display());
                             return PreTokenizerWrapper(std::move(*s));
                           }))
      .kind("Punctuation", "Punctuation",
            record_kind<B>(punctuation, [](pre_tokenizers::Punctuation p) { return PreTokenizerWrapper(p); }))
      .kind("WhitespaceSplit", "WhitespaceSplit", simple_pre_tokenizer<pre_tokenizers::WhitespaceSplit>("WhitespaceSplit"))
      .kind("Digits", "Digits", record_kind<B>(digits, [](pre_tokenizers::Digits d) { return PreTokenizerWrapper(d); }))
      .kind("UnicodeScripts", "UnicodeScripts", simple_pre_tokenizer<pre_tokenizers::UnicodeScripts>("UnicodeScripts"))
      .kind("FixedLength", "FixedLength",
            record_kind<B>(fixed_length, [](FixedLengthDef d) -> std::expected<B, ReadError> {
              auto f = pre_tokenizers::FixedLength::create(static_cast<std::size_t>(d.length));
              if (!f) return build_failure(f.error().display());
              return PreTokenizerWrapper(std::move(*f));
            }));
  return f;
}

const PreTokenizerFamily& pre_tokenizer_family() {
  static const PreTokenizerFamily f = make_pre_tokenizer_family();
  return f;
}

// ---------------------------------------------------------------------------------------------
// Decoders.

using DecoderFamily = TypeFamilyDesc<DecoderWrapper>;
const DecoderFamily& decoder_family();

// The Strip decoder's fields as read; start and stop become size_t when built.
struct DecoderStripDef {
  char32_t content = 0;
  std::uint64_t start = 0;
  std::uint64_t stop = 0;
};

DecoderFamily make_decoder_family() {
  static const auto bpe = std::move(
      RecordDesc<decoders::BPEDecoder>("BPEDecoder").required("suffix", &decoders::BPEDecoder::suffix).skip_unknown());
  static const auto wordpiece = std::move(RecordDesc<decoders::WordPiece>("WordPiece")
                                              .required("prefix", &decoders::WordPiece::prefix)
                                              .required("cleanup", &decoders::WordPiece::cleanup)
                                              .skip_unknown());
  static const auto ctc = std::move(RecordDesc<decoders::CTC>("CTC")
                                        .required("pad_token", &decoders::CTC::pad_token)
                                        .required("word_delimiter_token", &decoders::CTC::word_delimiter_token)
                                        .required("cleanup", &decoders::CTC::cleanup)
                                        .skip_unknown());
  static const auto sequence = std::move(
      RecordDesc<decoders::Sequence>("SequenceDeserializer")
          .tag_key("type", "Sequence")
          .custom("decoders", Presence::Required,
                  [](Ctx& c, decoders::Sequence& s) -> Status {
                    // Cleared first so the list holds only this document's members.
                    s.decoders.clear();
                    // Each element goes through decoder_family, so decoder sequences can nest.
                    return doc::read_sequence(c, [&](std::uint64_t) -> Status {
                      VANTRO_TRY_ASSIGN(DecoderWrapper d, decoder_family().read(c));
                      s.decoders.push_back(std::move(d));
                      return {};
                    });
                  })
          .skip_unknown()
          .mapping_only());
  // Fuse has no fields; its record only checks that `type` is exactly "Fuse".
  static const auto fuse = exact_type_text("Fuse");
  static const auto strip = std::move(RecordDesc<DecoderStripDef>("Strip")
                                          .custom("content", Presence::Required,
                                                  [](Ctx& c, DecoderStripDef& s) -> Status {
                                                    // content must be a single character.
                                                    VANTRO_TRY_ASSIGN(s.content, read_character(c));
                                                    return {};
                                                  })
                                          .required("start", &DecoderStripDef::start, {doc::NumberType::Usize})
                                          .required("stop", &DecoderStripDef::stop, {doc::NumberType::Usize})
                                          .skip_unknown());
  // Like Fuse, ByteFallback only checks its `type` string and skips other keys.
  static const auto byte_fallback = exact_type_text("ByteFallback");
  using D = DecoderWrapper;
  DecoderFamily f("DecoderUntagged");
  // Decoder kinds return the DecoderWrapper directly, with no Built wrapper as the other two
  // families use.
  f.kind("BPEDecoder", "BPEDecoder", record_kind<D>(bpe, [](decoders::BPEDecoder d) { return D(std::move(d)); }))
      .kind("ByteLevel", "ByteLevel", record_kind<D>(byte_level_desc(), [](ByteLevel b) { return D(b); }))
      .kind("WordPiece", "WordPiece", record_kind<D>(wordpiece, [](decoders::WordPiece d) { return D(std::move(d)); }))
      .kind("Metaspace", "Metaspace",
            record_kind<D>(metaspace_desc(),
                           [](MetaspaceDef d) -> std::expected<D, ReadError> {
                             VANTRO_TRY_ASSIGN(Metaspace m, build_metaspace(d));
                             return D(std::move(m));
                           }))
      .kind("CTC", "CTC", record_kind<D>(ctc, [](decoders::CTC d) { return D(std::move(d)); }))
      .kind("Sequence", "Sequence", record_kind<D>(sequence, [](decoders::Sequence s) { return D(std::move(s)); }))
      .kind("Replace", "Replace",
            record_kind<D>(replace_desc(),
                           [](ReplaceDef d) -> std::expected<D, ReadError> {
                             VANTRO_TRY_ASSIGN(Replace r, build_replace(std::move(d)));
                             return D(std::move(r));
                           }))
      .kind("Fuse", "Fuse", record_kind<D>(fuse, [](Unit) { return D(decoders::Fuse{}); }))
      .kind("Strip", "Strip",
            record_kind<D>(strip,
                           [](DecoderStripDef s) {
                             return D(decoders::Strip{s.content, static_cast<std::size_t>(s.start),
                                                      static_cast<std::size_t>(s.stop)});
                           }))
      .kind("ByteFallback", "ByteFallback", record_kind<D>(byte_fallback, [](Unit) { return D(decoders::ByteFallback{}); }));
  return f;
}

const DecoderFamily& decoder_family() {
  static const DecoderFamily f = make_decoder_family();
  return f;
}

// ---------------------------------------------------------------------------------------------
// Post-processors (no family tag: the kinds are tried in order on the value).

// A special token as [text, id].
Status token_pair_field(Ctx& c, processors::TokenWithId& p) { return read_pair(c, into(p.first), into(p.second)); }

// The order sets the variant index that read_template tests: 0 is Sequence, 1 is SpecialToken.
constexpr std::string_view kPieceNames[] = {"Sequence", "SpecialToken"};

std::expected<processors::Template, ReadError> read_template(Ctx& c) {
  // Both piece records require id and type_id. For a sequence piece the id is "A" or "B"; for a
  // special token it is the key into special_tokens.
  static const auto sequence_piece = std::move(
      RecordDesc<processors::Piece::Sequence>("variant Piece::Sequence")
          .required("id", &processors::Piece::Sequence::id)
          .required("type_id", &processors::Piece::Sequence::type_id)
          .skip_unknown());
  static const auto special_piece = std::move(RecordDesc<processors::Piece::SpecialToken>("variant Piece::SpecialToken")
                                                  .required("id", &processors::Piece::SpecialToken::id)
                                                  .required("type_id", &processors::Piece::SpecialToken::type_id)
                                                  .skip_unknown());
  processors::Template out;
  // Pieces are kept in document order, which is the order process_encodings emits them.
  VANTRO_TRY(doc::read_sequence(c, [&](std::uint64_t) -> Status {
    VANTRO_TRY_ASSIGN(ContentSource * src, content_of(c));
    VANTRO_TRY_ASSIGN(doc::ContentVariant v, src->read_external(kPieceNames));
    // A bare "Sequence" string is a unit variant and is refused; each piece needs its body object.
    if (!v.attached) return std::unexpected(src->error("invalid type: unit variant, expected struct variant"));
    // The body is read in a context of its own, with the same view as the list.
    ContentSource body(*v.attached, src->view());
    Ctx bc(body, false);
    processors::Piece piece;
    // Example: {"SpecialToken": {"id": "[CLS]", "type_id": 0}} yields a special-token piece of
    // type 0.
    if (v.index == 0) {
      VANTRO_TRY_ASSIGN(piece.value, sequence_piece.read(bc));
    } else {
      VANTRO_TRY_ASSIGN(piece.value, special_piece.read(bc));
    }
    out.push_back(std::move(piece));
    return {};
  }));
  return out;
}

const RecordDesc<processors::RobertaProcessing>& roberta_desc() {
  // There is no `type` check, so Roberta is recognised by its four required keys: sep and cls as
  // [text, id] pairs, plus trim_offsets and add_prefix_space.
  static const auto d = std::move(RecordDesc<processors::RobertaProcessing>("RobertaProcessing")
                                      .custom("sep", Presence::Required,
                                              [](Ctx& c, processors::RobertaProcessing& r) { return token_pair_field(c, r.sep); })
                                      .custom("cls", Presence::Required,
                                              [](Ctx& c, processors::RobertaProcessing& r) { return token_pair_field(c, r.cls); })
                                      .required("trim_offsets", &processors::RobertaProcessing::trim_offsets)
                                      .required("add_prefix_space", &processors::RobertaProcessing::add_prefix_space)
                                      .skip_unknown());
  return d;
}

const RecordDesc<processors::BertProcessing>& bert_processing_desc() {
  // Only sep and cls are required and other keys are skipped, so any Roberta-shaped value also
  // reads as Bert.
  static const auto d = std::move(RecordDesc<processors::BertProcessing>("BertProcessing")
                                      .custom("sep", Presence::Required,
                                              [](Ctx& c, processors::BertProcessing& r) { return token_pair_field(c, r.sep); })
                                      .custom("cls", Presence::Required,
                                              [](Ctx& c, processors::BertProcessing& r) { return token_pair_field(c, r.cls); })
                                      .skip_unknown());
  return d;
}

const RecordDesc<processors::TemplateProcessingDeserializer>& template_desc() {
  using TD = processors::TemplateProcessingDeserializer;
  // Each special token's own id is stored as read; templates look tokens up by the map key.
  static const auto special_token = std::move(RecordDesc<processors::SpecialToken>("SpecialToken")
                                                  .required("id", &processors::SpecialToken::id)
                                                  .required("ids", &processors::SpecialToken::ids)
                                                  .required("tokens", &processors::SpecialToken::tokens)
                                                  .skip_unknown());
  // single, pair and special_tokens are all required; the cross-checks between them happen later,
  // in from_deserializer.
  static const auto d = std::move(
      RecordDesc<TD>("TemplateProcessingDeserializer")
          .custom("single", Presence::Required,
                  [](Ctx& c, TD& t) -> Status {
                    VANTRO_TRY_ASSIGN(t.single, read_template(c));
                    return {};
                  })
          .custom("pair", Presence::Required,
                  [](Ctx& c, TD& t) -> Status {
                    VANTRO_TRY_ASSIGN(t.pair, read_template(c));
                    return {};
                  })
          .custom("special_tokens", Presence::Required,
                  // Every entry as written, a later key replacing an earlier one.
                  [](Ctx& c, TD& t) -> Status {
                    VANTRO_TRY_ASSIGN(ContentSource * src, content_of(c));
                    const Value& map = src->current();
                    if (map.kind() != Value::Kind::Map) return std::unexpected(src->invalid_type("a map"));
                    // Cleared first so only this map's entries remain; one entry that fails to
                    // read fails the whole field.
                    t.special_tokens.clear();
                    for (const doc::Entry& e : map.entries()) {
                      ContentSource value(e.value, src->view());
                      Ctx vc(value, false);
                      VANTRO_TRY_ASSIGN(auto token, special_token.read(vc));
                      t.special_tokens.insert_or_assign(std::string(e.key.text()), std::move(token));
                    }
                    // The entries were read through inner sources, so the outer source skips the
                    // map to move on.
                    return src->skip();
                  })
          .skip_unknown());
  return d;
}

const RecordDesc<processors::Sequence>& processor_sequence_desc() {
  static const auto d = std::move(RecordDesc<processors::Sequence>("SequenceDeserializer")
                                      .tag_key("type", "Sequence")
                                      .custom("processors", Presence::Required,
                                              [](Ctx& c, processors::Sequence& s) -> Status {
                                                // Cleared first so only this document's processors
                                                // remain.
                                                s.processors.clear();
                                                return doc::read_sequence(c, [&](std::uint64_t) -> Status {
                                                  VANTRO_TRY_ASSIGN(ContentSource * src, content_of(c));
                                                  VANTRO_TRY_ASSIGN(PostProcessorWrapper p,
                                                                    read_post_processor(src->current(), doc::inner_view(src->view())));
                                                  s.processors.push_back(std::move(p));
                                                  return src->skip();
                                                });
                                              })
                                      .skip_unknown()
                                      .mapping_only());
  return d;
}

template <class V>
std::expected<V, ReadError> read_as(const RecordDesc<V>& desc, const Value& value, ContentView view) {
  ContentSource src(value, view);
  Ctx c(src, false);
  return desc.read(c);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::expected<Built<NormalizerWrapper>, ReadError> read_normalizer(const Value& value, ContentView view) {
  return normalizer_family().read(value, view);
}

std::expected<Built<PreTokenizerWrapper>, ReadError> read_pre_tokenizer(const Value& value, ContentView view) {
  return pre_tokenizer_family().read(value, view);
}

std::expected<DecoderWrapper, ReadError> read_decoder(const Value& value, ContentView view) {
  return decoder_family().read(value, view);
}

// Kinds are tried in a fixed order and the first that reads wins; errors from failed trials are
// dropped. Roberta must come before Bert, because a Roberta value also satisfies Bert's two keys.
std::expected<PostProcessorWrapper, ReadError> read_post_processor(const Value& value, ContentView view) {
  if (auto r = read_as(roberta_desc(), value, view)) return PostProcessorWrapper(std::move(*r));
  if (auto r = read_as(bert_processing_desc(), value, view)) return PostProcessorWrapper(std::move(*r));
  // ByteLevel is recognised by its `type` tag.
  if (auto r = read_as(byte_level_desc(), value, view)) return PostProcessorWrapper(*r);
  // A template that reads but cannot be built says why, rather than that no kind matched.
  std::optional<std::string> template_error;
  // Reading checks only the template's shape; from_deserializer then checks its special tokens and
  // templates.
  if (auto r = read_as(template_desc(), value, view)) {
    auto t = processors::TemplateProcessing::from_deserializer(std::move(*r));
    if (t) return PostProcessorWrapper(std::move(*t));
    // A template that reads but fails its checks does not return at once: Sequence is still tried,
    // and the template's reason is reported only if that also fails.
    template_error = t.error().display();
  }
  // Sequence needs `type` "Sequence" and a processors list; each member is read by this same
  // function.
  if (auto r = read_as(processor_sequence_desc(), value, view)) return PostProcessorWrapper(std::move(*r));
  if (template_error) return build_failure(std::move(*template_error));
  // This message names no cause, because no kind read at all.
  return build_failure("data did not match any variant of untagged enum PostProcessorWrapper");
}

}  // namespace lexmint::reader
