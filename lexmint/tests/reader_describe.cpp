// Compact descriptions of built components, so that tests can state what a description built.
#include <fmt/format.h>

#include <string>

#include "lexmint/unicode.hpp"
#include "reader_support.hpp"
#include "vantro/base/display.hpp"

namespace lexmint::reader::testing {
namespace {

// Writes a boolean as the word true or false, the same spelling the tokenizer files use, so a
// description reads like the settings it came from.
std::string flag(bool b) { return b ? "true" : "false"; }
// Every string setting goes through this one helper, so all descriptions quote text the same way.
std::string text(std::string_view s) { return vantro::display::quoted(s); }

// Settings that hold a single code point (a replacement, a delimiter, Strip content) are turned
// into UTF-8 here before they are quoted.
std::string utf8(char32_t c) { return unicode::to_utf8(c); }

// Indexed by casting the behavior enum to int, so the entries must stay in the enum's declaration
// order with one name per enumerator, or a description prints the wrong name.
constexpr std::string_view kBehaviors[] = {"Removed", "Isolated", "MergedWithPrevious", "MergedWithNext", "Contiguous"};
// Indexed by the prepend scheme cast to int, in the enum's order; the names are the lowercase
// spellings the files use, such as "first".
constexpr std::string_view kSchemes[] = {"first", "never", "always"};

// Shared by the ByteLevel pre-tokenizer, post-processor and decoder, so all three describe
// overloads print the same three flags.
std::string byte_level(const ByteLevel& b) {
  return fmt::format("ByteLevel(add_prefix_space={}, trim_offsets={}, use_regex={})", flag(b.add_prefix_space),
                     flag(b.trim_offsets), flag(b.use_regex));
}
// Shared by the Metaspace pre-tokenizer and decoder; the replacement is a code point, so it passes
// through utf8 before quoting.
std::string metaspace(const Metaspace& m) {
  return fmt::format("Metaspace(replacement={}, prepend_scheme={}, split={})", text(utf8(m.replacement())),
                     kSchemes[static_cast<int>(m.prepend_scheme())], flag(m.split()));
}
// Kind::String prints as String and every other kind prints as Regex; for example the setting
// {"String": " "} prints as String followed by a quoted space.
std::string pattern(const PatternSetting& p) {
  return fmt::format("{}({})", p.kind == PatternSetting::Kind::String ? "String" : "Regex", text(p.value));
}
// Shared by the Replace normalizer and the Replace decoder.
std::string replace(const Replace& r) {
  return fmt::format("Replace(pattern={}, content={})", pattern(r.pattern()), text(r.content()));
}
// Joins fn's results with ", " inside brackets: an empty vector gives "[]" and three items give
// "[a, b, c]". fn must return std::string, because the separator is a plain string literal and
// needs a string on its right-hand side to concatenate.
template <typename T, typename F>
std::string list(const std::vector<T>& items, F&& fn) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + fn(items[i]);
  return out + "]";
}
// Passed to list, so the template is iterated as a vector of pieces. A sequence piece prints as A
// or B with its type id, such as "A:0"; a special token prints as its quoted id, a colon and its
// type id.
std::string pieces(const processors::Template& t) {
  return list(t, [](const processors::Piece& p) {
    if (auto s = std::get_if<processors::Piece::Sequence>(&p.value))
      return fmt::format("{}:{}", s->id == processors::SequenceId::A ? "A" : "B", s->type_id);
    // Any piece that is not a sequence is read as a special token; std::get throws
    // std::bad_variant_access if the piece holds any other alternative.
    const auto& t = std::get<processors::Piece::SpecialToken>(p.value);
    return fmt::format("{}:{}", text(t.id), t.type_id);
  });
}

}  // namespace

// std::visit with an if constexpr chain picks the branch for the held alternative at compile time.
// The final else prints "ByteLevel" with no settings for whatever alternative is left over.
// Sequence calls describe on each child, so nested sequences print nested brackets. Precompiled
// shows only the size of its character map, not its bytes. An absent strip_accents prints as
// "unset" rather than a flag.
std::string describe(const NormalizerWrapper& n) {
  using namespace normalizers;
  return std::visit(
      [](const auto& k) -> std::string {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, BertNormalizer>)
          return fmt::format("Bert(clean_text={}, handle_chinese_chars={}, strip_accents={}, lowercase={})",
                             flag(k.clean_text), flag(k.handle_chinese_chars),
                             k.strip_accents ? flag(*k.strip_accents) : "unset", flag(k.lowercase));
        else if constexpr (std::is_same_v<T, Strip>)
          return fmt::format("Strip(strip_left={}, strip_right={})", flag(k.strip_left), flag(k.strip_right));
        else if constexpr (std::is_same_v<T, StripAccents>) return "StripAccents";
        else if constexpr (std::is_same_v<T, NFC>) return "NFC";
        else if constexpr (std::is_same_v<T, NFD>) return "NFD";
        else if constexpr (std::is_same_v<T, NFKC>) return "NFKC";
        else if constexpr (std::is_same_v<T, NFKD>) return "NFKD";
        else if constexpr (std::is_same_v<T, Sequence>)
          return "Sequence" + list(k.normalizers, [](const NormalizerWrapper& c) { return describe(c); });
        else if constexpr (std::is_same_v<T, Lowercase>) return "Lowercase";
        else if constexpr (std::is_same_v<T, Nmt>) return "Nmt";
        else if constexpr (std::is_same_v<T, Precompiled>)
          return fmt::format("Precompiled(bytes={})", k.precompiled_charsmap().size());
        else if constexpr (std::is_same_v<T, Replace>) return replace(k);
        else if constexpr (std::is_same_v<T, Prepend>) return fmt::format("Prepend(prepend={})", text(k.prepend));
        else return "ByteLevel";
      },
      n.kind);
}

// Same visit pattern as for normalizers; the final else is the FixedLength branch. Split and
// Punctuation print their behavior by name through kBehaviors.
std::string describe(const PreTokenizerWrapper& p) {
  using namespace pre_tokenizers;
  return std::visit(
      [](const auto& k) -> std::string {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, BertPreTokenizer>) return "BertPreTokenizer";
        else if constexpr (std::is_same_v<T, ByteLevel>) return byte_level(k);
        else if constexpr (std::is_same_v<T, CharDelimiterSplit>)
          return fmt::format("Delimiter(delimiter={})", text(utf8(k.delimiter)));
        else if constexpr (std::is_same_v<T, Metaspace>) return metaspace(k);
        else if constexpr (std::is_same_v<T, Whitespace>) return "Whitespace";
        else if constexpr (std::is_same_v<T, Sequence>)
          return "Sequence" + list(k.pre_tokenizers, [](const PreTokenizerWrapper& c) { return describe(c); });
        else if constexpr (std::is_same_v<T, Split>)
          return fmt::format("Split(pattern={}, behavior={}, invert={})", pattern(k.pattern()),
                             kBehaviors[static_cast<int>(k.behavior())], flag(k.invert()));
        else if constexpr (std::is_same_v<T, Punctuation>)
          return fmt::format("Punctuation(behavior={})", kBehaviors[static_cast<int>(k.behavior)]);
        else if constexpr (std::is_same_v<T, WhitespaceSplit>) return "WhitespaceSplit";
        else if constexpr (std::is_same_v<T, Digits>)
          return fmt::format("Digits(individual_digits={})", flag(k.individual_digits));
        else if constexpr (std::is_same_v<T, UnicodeScripts>) return "UnicodeScripts";
        else return fmt::format("FixedLength(length={})", k.length());
      },
      p.kind);
}

// sep and cls are token and id pairs, printed as a quoted token, a colon and the id.
// TemplateProcessing shows both templates piece by piece but only the number of special tokens,
// followed by the added counts for single and pair inputs. The final else handles Sequence and
// recurses. Here the variant is reached through kind() rather than a field.
std::string describe(const PostProcessorWrapper& p) {
  using namespace processors;
  return std::visit(
      [](const auto& k) -> std::string {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, RobertaProcessing>)
          return fmt::format("RobertaProcessing(sep={}:{}, cls={}:{}, trim_offsets={}, add_prefix_space={})",
                             text(k.sep.first), k.sep.second, text(k.cls.first), k.cls.second, flag(k.trim_offsets),
                             flag(k.add_prefix_space));
        else if constexpr (std::is_same_v<T, BertProcessing>)
          return fmt::format("BertProcessing(sep={}:{}, cls={}:{})", text(k.sep.first), k.sep.second,
                             text(k.cls.first), k.cls.second);
        else if constexpr (std::is_same_v<T, ByteLevel>) return byte_level(k);
        else if constexpr (std::is_same_v<T, TemplateProcessing>)
          return fmt::format("TemplateProcessing(single={}, pair={}, special_tokens={}, single_added={}, pair_added={})",
                             pieces(k.single()), pieces(k.pair()), k.special_tokens().size(), k.added_single(),
                             k.added_pair());
        else
          return "Sequence" + list(k.processors, [](const PostProcessorWrapper& c) { return describe(c); });
      },
      p.kind());
}

// Strip's content is a code point and start and stop print as plain numbers; the final else prints
// "ByteFallback", which carries no settings.
std::string describe(const DecoderWrapper& d) {
  using namespace decoders;
  return std::visit(
      [](const auto& k) -> std::string {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, BPEDecoder>) return fmt::format("BPEDecoder(suffix={})", text(k.suffix));
        else if constexpr (std::is_same_v<T, ByteLevel>) return byte_level(k);
        else if constexpr (std::is_same_v<T, WordPiece>)
          return fmt::format("WordPiece(prefix={}, cleanup={})", text(k.prefix), flag(k.cleanup));
        else if constexpr (std::is_same_v<T, Metaspace>) return metaspace(k);
        else if constexpr (std::is_same_v<T, CTC>)
          return fmt::format("CTC(pad_token={}, word_delimiter_token={}, cleanup={})", text(k.pad_token),
                             text(k.word_delimiter_token), flag(k.cleanup));
        else if constexpr (std::is_same_v<T, Sequence>)
          return "Sequence" + list(k.decoders, [](const DecoderWrapper& c) { return describe(c); });
        else if constexpr (std::is_same_v<T, Replace>) return replace(k);
        else if constexpr (std::is_same_v<T, Fuse>) return "Fuse";
        else if constexpr (std::is_same_v<T, Strip>)
          return fmt::format("Strip(content={}, start={}, stop={})", text(utf8(k.content)), k.start, k.stop);
        else return "ByteFallback";
      },
      d.kind());
}

}  // namespace lexmint::reader::testing
