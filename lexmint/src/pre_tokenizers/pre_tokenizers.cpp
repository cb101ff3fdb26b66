/*
 * Implements the simpler pre-tokenizers, most as one or two split passes that cut each current
 * piece with a pattern under a delimiter behaviour. UnicodeScripts and FixedLength compute their
 * own cut points instead, and PreTokenizerWrapper calls whichever kind it holds. Each pass
 * replaces the pieces of the shared PreTokenizedString, so later passes see earlier cuts.
 */
#include "lexmint/pre_tokenizer.hpp"
#include "vantro/base/try.hpp"

namespace lexmint {

using Piece = PreTokenizedString::Split;

namespace pre_tokenizers {

namespace {

// One split pass cutting every piece with `pattern` under `behavior`.
Result<void> split_pass(PreTokenizedString& p, const Pattern& pattern, SplitDelimiterBehavior behavior) {
  return p.split([&](std::size_t, NormalizedString n) -> Result<std::vector<Piece>> {
    VANTRO_TRY_ASSIGN(auto pieces, n.split(pattern, behavior));
    return as_splits(std::move(pieces));
  });
}

}  // namespace

Result<void> BertPreTokenizer::pre_tokenize(PreTokenizedString& p) const {
  // Whitespace is removed first, so the punctuation pass sees only the words: "hi, you" becomes
  // "hi", ",", "you".
  if (auto r = split_pass(p, Pattern::predicate(unicode::is_white_space), SplitDelimiterBehavior::Removed); !r) {
    return r;
  }
  return split_pass(p, Pattern::predicate(unicode::is_punctuation_v8), SplitDelimiterBehavior::Isolated);
}

Result<void> CharDelimiterSplit::pre_tokenize(PreTokenizedString& p) const {
  return split_pass(p, Pattern::character(delimiter), SplitDelimiterBehavior::Removed);
}

Result<void> Whitespace::pre_tokenize(PreTokenizedString& p) const {
  return split_pass(p, Pattern::word_runs().inverted(), SplitDelimiterBehavior::Removed);
}

Result<void> Sequence::pre_tokenize(PreTokenizedString& p) const {
  for (const auto& member : pre_tokenizers) {
    // Members run in order on the same string. An error stops the chain and leaves the cuts made
    // so far in place.
    VANTRO_TRY(member.pre_tokenize(p));
  }
  return {};
}

Result<Split> Split::create(SplitPattern pattern, SplitDelimiterBehavior behavior, bool invert) {
  VANTRO_TRY_ASSIGN(auto regex, compile_pattern_setting(pattern));
  return Split(std::move(pattern), std::move(regex), behavior, invert);
}

Result<void> Split::pre_tokenize(PreTokenizedString& p) const {
  Pattern pattern = Pattern::regex(regex_);
  return split_pass(p, invert_ ? pattern.inverted() : pattern, behavior_);
}

Result<void> Punctuation::pre_tokenize(PreTokenizedString& p) const {
  return split_pass(p, Pattern::predicate(unicode::is_punctuation_v8), behavior);
}

Result<void> WhitespaceSplit::pre_tokenize(PreTokenizedString& p) const {
  return split_pass(p, Pattern::predicate(unicode::is_white_space), SplitDelimiterBehavior::Removed);
}

Result<void> Digits::pre_tokenize(PreTokenizedString& p) const {
  // individual_digits selects Isolated, giving each digit its own piece; otherwise the behaviour
  // is Contiguous.
  return split_pass(p, Pattern::predicate(unicode::is_numeric),
                    individual_digits ? SplitDelimiterBehavior::Isolated : SplitDelimiterBehavior::Contiguous);
}

Result<void> UnicodeScripts::pre_tokenize(PreTokenizedString& p) const {
  return p.split([](std::size_t, NormalizedString n) -> Result<std::vector<Piece>> {
    const std::string& text = n.get();
    std::vector<std::size_t> bounds;
    bool have_last = false;
    int last = 0;
    for (std::size_t i = 0, len = 0; i < text.size(); i += len) {
      int script = unicode::script_class(unicode::decode(text, i, len));
      // kScriptAny characters never open a piece, so they join the run before them. Any that come
      // before the first other character lie before bounds[0] and fall outside every slice.
      if (script == unicode::kScriptAny) continue;
      if (!have_last || script != last) bounds.push_back(i);
      have_last = true;
      last = script;
    }
    std::vector<Piece> out;
    // A piece that is empty or made only of kScriptAny characters is dropped: there are no bounds
    // and no output.
    if (bounds.empty()) return out;
    // The closing bound makes the last run reach the end of the text.
    bounds.push_back(text.size());
    for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
      auto piece = n.slice(bounds[k], bounds[k + 1]);
      if (!piece) return make_error(ErrorKind::PreTokenizer, "Failed to slice normalized text");
      out.push_back(Piece{std::move(*piece), std::nullopt});
    }
    return out;
  });
}

Result<FixedLength> FixedLength::create(std::size_t length) {
  if (length == 0) return make_error(ErrorKind::PreTokenizer, "FixedLength length must be at least 1");
  return FixedLength(length);
}

Result<void> FixedLength::pre_tokenize(PreTokenizedString& p) const {
  if (length_ == 0) return make_error(ErrorKind::PreTokenizer, "FixedLength length must be at least 1");
  return p.split([this](std::size_t, NormalizedString n) -> Result<std::vector<Piece>> {
    const std::string& text = n.get();
    std::vector<Piece> out;
    std::size_t start = 0, count = 0;
    for (std::size_t i = 0, len = 0; i < text.size(); i += len) {
      unicode::decode(text, i, len);
      // A piece closes after length_ code points or at the end of the text. Example: "abcdefg"
      // with length 3 gives "abc", "def", "g"; an empty piece gives no output.
      if (++count == length_ || i + len == text.size()) {
        auto piece = n.slice(start, i + len);
        if (!piece) return make_error(ErrorKind::PreTokenizer, "Failed to slice normalized text");
        out.push_back(Piece{std::move(*piece), std::nullopt});
        start = i + len;
        count = 0;
      }
    }
    return out;
  });
}

}  // namespace pre_tokenizers

Result<void> PreTokenizerWrapper::pre_tokenize(PreTokenizedString& p) const {
  return std::visit([&p](const auto& k) -> Result<void> { return k.pre_tokenize(p); }, kind);
}

}  // namespace lexmint
