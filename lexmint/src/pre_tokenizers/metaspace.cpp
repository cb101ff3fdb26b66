/*
 * Turns spaces into a replacement marker, may prepend the marker, and may cut the text so that
 * each piece begins at a marker; decode_chain turns markers back into spaces.
 */
#include "lexmint/metaspace.hpp"
#include "vantro/base/try.hpp"

namespace lexmint {

using Piece = PreTokenizedString::Split;

Metaspace::Metaspace(char32_t replacement, PrependScheme prepend_scheme, bool split)
    : replacement_(replacement), str_rep_(unicode::to_utf8(replacement)), prepend_scheme_(prepend_scheme), split_(split) {}

Result<void> Metaspace::pre_tokenize(PreTokenizedString& pretokenized) const {
  return pretokenized.split([this](std::size_t, NormalizedString n) -> Result<std::vector<Piece>> {
    VANTRO_TRY(n.replace(Pattern::character(U' '), str_rep_));
    const bool wants_prefix = prepend_scheme_ == PrependScheme::Always ||
                              (prepend_scheme_ == PrependScheme::First && n.original_start() == 0);
    if (wants_prefix && !n.get().starts_with(str_rep_)) n.prepend(str_rep_);
    if (!split_) {
      std::vector<Piece> one;
      one.push_back(Piece{std::move(n), std::nullopt});
      return one;
    }
    // Each marker opens a new piece: "▁a▁b" becomes "▁a" and "▁b".
    VANTRO_TRY_ASSIGN(auto pieces, n.split(Pattern::character(replacement_), SplitDelimiterBehavior::MergedWithNext));
    return as_splits(std::move(pieces));
  });
}

Result<std::vector<std::string>> Metaspace::decode_chain(std::vector<std::string> tokens) const {
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string& token = tokens[i];
    std::string out;
    out.reserve(token.size());
    for (std::size_t b = 0, n = 0; b < token.size(); b += n) {
      char32_t c = unicode::decode(token, b, n);
      if (c == replacement_) {
        // In the first token every marker is dropped rather than turned into a space, unless the
        // scheme is Never.
        if (i == 0 && prepend_scheme_ != PrependScheme::Never) continue;
        out += ' ';
      } else {
        out.append(token, b, n);
      }
    }
    tokens[i] = std::move(out);
  }
  return tokens;
}

}  // namespace lexmint
