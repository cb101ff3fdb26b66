/*
 * Decoding steps that turn the token strings of decoded ids back into text. Each step takes the
 * list by value and returns a new list, so steps can be chained. Sequence runs its wrapped
 * decoders in order, and DecoderWrapper picks the step through std::visit. replace_text and
 * cleanup_text are the string helpers behind BPEDecoder, WordPiece and CTC. ByteFallback uses
 * fallback_byte to spot byte tokens of the form "<0xHH>".
 */
#include "lexmint/decoders.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "lexmint/stages.hpp"
#include "lexmint/unicode.hpp"

namespace lexmint::decoders {

std::string replace_text(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  // An empty `from` puts `to` before every character and once at the end: "ab" with `to` "-" gives
  // "-a-b-".
  if (from.empty()) {
    for (std::size_t i = 0; i < text.size();) {
      // The character length read from the lead byte is clamped to the bytes left, so a cut-off
      // sequence at the end cannot read past the text.
      const std::size_t n = std::min(unicode::utf8_len(static_cast<unsigned char>(text[i])), text.size() - i);
      out.append(to);
      out.append(text.substr(i, n));
      i += n;
    }
    out.append(to);
    return out;
  }
  std::size_t pos = 0;
  // The search resumes after each match, so matches never overlap: "aaa" with `from` "aa" is
  // replaced once and keeps its last "a".
  for (std::size_t hit; (hit = text.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(text.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(text.substr(pos));
  return out;
}

std::string cleanup_text(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kRules = {{
      {" .", "."},
      {" ?", "?"},
      {" !", "!"},
      {" ,", ","},
      {" ' ", "'"},
      {" n't", "n't"},
      {" 'm", "'m"},
      {" do not", " don't"},
      {" 's", "'s"},
      {" 've", "'ve"},
      {" 're", "'re"},
  }};
  std::string out(text);
  // Rules run in table order, each over the whole result of the previous one, so a later rule sees
  // text the earlier rules already changed.
  for (const auto& [from, to] : kRules) out = replace_text(out, from, to);
  return out;
}

Tokens BPEDecoder::decode_chain(Tokens tokens) const {
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    // The suffix marks a word end: it becomes a space, except in the last token, where it is
    // removed. With suffix "</w>", ["lo</w>", "you</w>"] gives ["lo ", "you"].
    tokens[i] = replace_text(tokens[i], suffix, i + 1 == tokens.size() ? "" : " ");
  }
  return tokens;
}

Tokens WordPiece::decode_chain(Tokens tokens) const {
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    std::string& t = tokens[i];
    // The first token stays as it is. A later token that carries the prefix is glued to the
    // previous one, and any other later token gets a leading space: ["un", "##able", "me"] gives
    // ["un", "able", " me"].
    if (i > 0) {
      if (t.starts_with(prefix)) {
        t.erase(0, prefix.size());
      } else {
        t.insert(0, 1, ' ');
      }
    }
    if (cleanup) t = cleanup_text(t);
  }
  return tokens;
}

Tokens CTC::decode_chain(Tokens tokens) const {
  Tokens out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    // Runs are collapsed on the raw tokens, before pads are removed, so a pad between repeats
    // keeps both: ["a", "a", "<pad>", "a"] gives ["a", "a"].
    if (i > 0 && tokens[i] == tokens[i - 1]) continue;
    std::string t = replace_text(tokens[i], pad_token, "");
    if (cleanup) t = replace_text(cleanup_text(t), word_delimiter_token, " ");
    // Tokens left empty, such as pure pads, are dropped, so the output can be shorter than the
    // input.
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

Result<Tokens> Sequence::decode_chain(Tokens tokens) const {
  for (const DecoderWrapper& d : decoders) {
    auto r = d.decode_chain(std::move(tokens));
    // The first failing decoder's error is returned as it is, and the decoders after it do not
    // run.
    if (!r) return r;
    tokens = std::move(*r);
  }
  return tokens;
}

// Always returns a list of exactly one string, which is [""] for an empty input.
Tokens Fuse::decode_chain(Tokens tokens) const {
  std::string joined;
  for (const std::string& t : tokens) joined += t;
  return Tokens{std::move(joined)};
}

// Works on code points. It removes at most `start` leading and at most `stop` trailing `content`
// characters: with content '_', start 1 and stop 0, "__a" becomes "_a".
Tokens Strip::decode_chain(Tokens tokens) const {
  for (std::string& token : tokens) {
    const std::u32string chars = unicode::to_u32(token);
    const std::size_t len = chars.size();
    std::size_t start_cut = 0;
    while (start_cut < start && start_cut < len && chars[start_cut] == content) ++start_cut;
    std::size_t trailing = 0;
    while (trailing < stop && trailing < len && chars[len - 1 - trailing] == content) ++trailing;
    // A token made only of `content` can have cuts that cross: nothing of it remains.
    const std::size_t stop_cut = std::max(start_cut, len - trailing);
    std::string out;
    for (std::size_t i = start_cut; i < stop_cut; ++i) unicode::append_utf8(out, chars[i]);
    token = std::move(out);
  }
  return tokens;
}

namespace {

std::optional<int> hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

}  // namespace

// Consecutive byte tokens are collected in `pending`. A run that forms valid UTF-8 becomes one
// string; otherwise each of its bytes becomes one replacement-character string. Other tokens pass
// through unchanged and keep their order.
Tokens ByteFallback::decode_chain(Tokens tokens) const {
  Tokens out;
  out.reserve(tokens.size());
  std::string pending;
  auto flush = [&] {
    if (pending.empty()) return;
    if (unicode::is_valid_utf8(pending)) {
      out.push_back(std::move(pending));
    } else {
      for (std::size_t i = 0; i < pending.size(); ++i) out.emplace_back("\xEF\xBF\xBD");
    }
    pending.clear();
  };
  for (std::string& t : tokens) {
    if (auto b = fallback_byte(t)) {
      pending.push_back(static_cast<char>(*b));
      continue;
    }
    // The pending run is flushed before an ordinary token is added, so bytes stay in front of the
    // token that followed them.
    flush();
    out.push_back(std::move(t));
  }
  flush();
  return out;
}

}  // namespace lexmint::decoders

namespace lexmint {

// Each alternative's decode_chain returns either a plain list or a Result, and both convert to the
// Result returned here.
Result<std::vector<std::string>> DecoderWrapper::decode_chain(std::vector<std::string> tokens) const {
  return std::visit(
      [&](const auto& d) -> Result<std::vector<std::string>> { return d.decode_chain(std::move(tokens)); }, kind_);
}

// Accepts only six-character names "<0x..>". When the character after "0x" is '+', the last hex
// digit alone is the byte; otherwise two hex digits give high*16+low, so "<0x1F>" gives 31.
std::optional<unsigned char> fallback_byte(std::string_view name) {
  if (name.size() != 6 || !name.starts_with("<0x") || name[5] != '>') return std::nullopt;
  auto low = decoders::hex_digit(name[4]);
  if (!low) return std::nullopt;
  if (name[3] == '+') return static_cast<unsigned char>(*low);
  auto high = decoders::hex_digit(name[3]);
  if (!high) return std::nullopt;
  return static_cast<unsigned char>(*high * 16 + *low);
}

}  // namespace lexmint
