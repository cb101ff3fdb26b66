/*
 * Thin constructors that turn plain settings into pipeline components for the file reader. setting
 * makes a pattern either a string or a regex setting, and replace builds the Replace that the
 * normalizer and decoder paths share. Each fallible constructor hands the component's error
 * display text to fail. Successful normalizers and pre-tokenizers come back inside Built, so the
 * result converts from the wrapper alone.
 */
#include "reader/pipeline.hpp"

#include "lexmint/regex.hpp"
#include "lexmint/replace.hpp"

namespace lexmint::reader::pipe {
namespace {

PatternSetting setting(PatternKind kind, std::string pattern) {
  return kind == PatternKind::String ? PatternSetting::string(std::move(pattern))
                                     : PatternSetting::regex(std::move(pattern));
}

R<Replace> replace(PatternKind kind, std::string pattern, std::string content) {
  auto r = Replace::create(setting(kind, std::move(pattern)), std::move(content));
  if (!r) return fail(r.error().display());
  return std::move(*r);
}

}  // namespace

// The numbered cases pick field-less normalizers. Every other index, including unlisted ones,
// falls to the default and gives ByteLevel.
Normalizer simple_normalizer(std::size_t kind) {
  switch (kind) {
    case 2: return normalizers::StripAccents{};
    case 3: return normalizers::NFC{};
    case 4: return normalizers::NFD{};
    case 5: return normalizers::NFKC{};
    case 6: return normalizers::NFKD{};
    case 8: return normalizers::Lowercase{};
    case 9: return normalizers::Nmt{};
    default: return ByteLevel{};
  }
}

// The failure from replace is passed on unchanged because it already carries the Replace display
// text.
R<Built<Normalizer>> replace_normalizer(PatternKind kind, std::string pattern, std::string content) {
  auto r = replace(kind, std::move(pattern), std::move(content));
  if (!r) return std::unexpected(r.error());
  return Normalizer(std::move(*r));
}

// The charsmap bytes are moved into precompiled_from_charsmap. If that fails, its display text
// becomes the failure.
R<Built<Normalizer>> precompiled_normalizer(std::vector<std::uint8_t> charsmap) {
  auto p = normalizers::precompiled_from_charsmap(std::move(charsmap));
  if (!p) return fail(p.error().display());
  return Normalizer(std::move(*p));
}

// Any index other than 0, 4 and 8 gives UnicodeScripts.
PreTokenizer simple_pre_tokenizer(std::size_t kind) {
  switch (kind) {
    case 0: return pre_tokenizers::BertPreTokenizer{};
    case 4: return pre_tokenizers::Whitespace{};
    case 8: return pre_tokenizers::WhitespaceSplit{};
    default: return pre_tokenizers::UnicodeScripts{};
  }
}

R<Built<PreTokenizer>> split_pre_tokenizer(PatternKind kind, std::string pattern, Behavior behavior, bool invert) {
  auto s = pre_tokenizers::Split::create(setting(kind, std::move(pattern)), behavior, invert);
  if (!s) return fail(s.error().display());
  return PreTokenizer(std::move(*s));
}

// The length is narrowed from u64 to size_t before FixedLength::create. The display text of a
// create error becomes the failure.
R<Built<PreTokenizer>> fixed_length_pre_tokenizer(std::uint64_t length) {
  auto f = pre_tokenizers::FixedLength::create(static_cast<std::size_t>(length));
  if (!f) return fail(f.error().display());
  return PreTokenizer(std::move(*f));
}

// The three parts are moved into the deserializer record. from_deserializer builds the processor
// from it, and a rejection becomes a failure with its display text.
R<PostProcessor> template_processing(processors::Template single, processors::Template pair,
                                     processors::SpecialTokens special_tokens) {
  auto t = processors::TemplateProcessing::from_deserializer(
      processors::TemplateProcessingDeserializer{std::move(single), std::move(pair), std::move(special_tokens)});
  if (!t) return fail(t.error().display());
  return PostProcessor(std::move(*t));
}

// Copies the replacement character, prepend scheme and split flag into the constructor. This step
// has no failure path.
Metaspace metaspace(MetaspaceSettings s) { return Metaspace(s.replacement, s.scheme, s.split); }

R<Decoder> replace_decoder(PatternKind kind, std::string pattern, std::string content) {
  auto r = replace(kind, std::move(pattern), std::move(content));
  if (!r) return std::unexpected(r.error());
  return Decoder(std::move(*r));
}

}  // namespace lexmint::reader::pipe
