// Token texts: special tokens, token references, decoders and display forms.
#include <charconv>

#include <fmt/format.h>

#include "lattix/token_trie.hpp"
#include "vantro/base/display.hpp"
#include "vantro/base/utf8.hpp"

namespace lattix {

namespace {

bool starts_with_marker(BytesView s) { return !s.empty() && static_cast<unsigned char>(s[0]) == SPECIAL_TOKEN_MARKER; }

// Digit count of v, giving 1 for 0. For example, 1234 gives 4, so token_len reports a reference of
// 3 + 4 bytes.
std::size_t decimal_digits(std::uint32_t v) {
  std::size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

// Text with invalid UTF-8 replaced by U+FFFD.
std::string lossy(BytesView bytes) { return *vantro::utf8::to_valid(bytes, vantro::utf8::Policy::ReplaceEachByte); }

}  // namespace

bool TokenTrie::is_special_token(TokenId id) const {
  return id < info_.vocab_size && starts_with_marker(token_bytes(id));
}

// Byte length of the text decode_raw writes for id. That is the token's bytes, or the
// marker-bracket reference for an out-of-range, empty or special token.
std::size_t TokenTrie::token_len(TokenId id) const {
  BytesView b = token_bytes(id);
  if (id >= info_.vocab_size || b.empty() || starts_with_marker(b)) return 3 + decimal_digits(id);
  return b.size();
}

Bytes TokenTrie::token_reference_bytes(TokenId id) { return fmt::format("\xFF[{}]", id); }

// Plain tokens are copied, while special, empty and out-of-range ids become marker-plus-"[id]"
// references. tokenize_bytes_marker reads such a reference back as the same id when it is below
// vocab_size.
Bytes TokenTrie::decode_raw(std::span<const TokenId> ids) const {
  Bytes out;
  out.reserve(6 * ids.size() + 32);
  for (TokenId id : ids) {
    BytesView b = id < info_.vocab_size ? token_bytes(id) : BytesView{};
    if (!b.empty() && !starts_with_marker(b)) {
      out += b;
    } else {
      out += token_reference_bytes(id);
    }
  }
  return out;
}

// Special tokens lose their marker, and empty or out-of-range ids are shown as "<[id]>". Both
// appear only when include_special is set; otherwise they are dropped.
Bytes TokenTrie::decode_with_specials(std::span<const TokenId> ids, bool include_special) const {
  Bytes out;
  out.reserve(6 * ids.size() + 32);
  for (TokenId id : ids) {
    BytesView b = id < info_.vocab_size ? token_bytes(id) : BytesView{};
    if (!b.empty() && !starts_with_marker(b)) {
      out += b;
    } else if (!b.empty()) {
      if (include_special) out += b.substr(1);
    } else if (include_special) {
      out += fmt::format("<[{}]>", id);
    }
  }
  return out;
}

// Only the first 20 bytes are searched for ']', so at most 18 digit bytes (after an optional '+')
// are read, and from_chars rejects values above 2^32 - 1. For example, "[+42]x" gives (5, 42).
std::optional<std::pair<std::size_t, TokenId>> parse_bracketed_token_id(BytesView b) {
  const std::size_t close = b.substr(0, 20).find(']');
  if (close == BytesView::npos || b.empty() || b[0] != '[') return std::nullopt;
  BytesView inner = b.substr(1, close - 1);
  if (inner.empty()) return std::nullopt;
  if (inner[0] == '+') inner.remove_prefix(1);
  if (inner.empty()) return std::nullopt;
  for (char c : inner)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(inner.data(), inner.data() + inner.size(), value);
  if (ec != std::errc() || ptr != inner.data() + inner.size()) return std::nullopt;
  return std::make_pair(close + 1, value);
}

// `name` is the text after the marker, such as "<|end|>". The walk goes from the root to the
// marker child and then through each name byte; the node it ends on may hold no token.
std::optional<TokenId> TokenTrie::special_token_id(BytesView name) const {
  auto marker = child_at_byte(root(), SPECIAL_TOKEN_MARKER);
  if (!marker) return std::nullopt;
  auto n = child_at_bytes(*marker, name);
  if (!n) return std::nullopt;
  return nodes_[*n].token_id();
}

Result<std::vector<TokenId>> TokenTrie::special_token_ids() const {
  auto marker = child_at_byte(root(), SPECIAL_TOKEN_MARKER);
  if (!marker)
    return TrieError::fail(TrieError::Kind::MissingSpecialPrefix, "missing special token prefix");
  std::vector<TokenId> out;
  // Depth-first from the marker node, which is not itself listed. Each node's children are reached
  // by jumping over their subtrees with size(), and the stack lists later siblings' subtrees
  // before earlier ones.
  std::vector<std::size_t> stack{*marker};
  while (!stack.empty()) {
    const std::size_t n = stack.back();
    stack.pop_back();
    const std::size_t end = n + nodes_[n].size();
    for (std::size_t c = n + 1; c < end; c += nodes_[c].size()) {
      if (auto tok = nodes_[c].token_id()) {
        // Once more than 200 ids are listed, a node stops scanning its children at its next token,
        // after listing it, and that child's subtree is not pushed.
        const bool full = out.size() > 200;
        out.push_back(*tok);
        if (full) break;
      }
      stack.push_back(c);
    }
  }
  // The lone marker byte may be a token of its own; the listing is of named special tokens.
  return out;
}

// Checks run in this order: the EOS id (even beyond the vocabulary), out-of-range ids, and marked
// names shown without their marker (a lone marker byte falls through). Then come empty tokens, and
// finally bytes that decode lossily, which are shown as hex.
std::string TokenTrie::token_display(TokenId id, bool quoted) const {
  if (id == info_.eos_id) return "\u227AEOS\u227B";
  if (id >= info_.vocab_size) return fmt::format("\u227AOOB[{}]\u227B", id);
  BytesView b = token_bytes(id);
  if (b.size() > 1 && starts_with_marker(b)) return lossy(b.substr(1));
  const std::string text = lossy(b);
  if (text.empty()) return fmt::format("\u227AEMPTY[{}]\u227B", id);
  // A token whose valid UTF-8 itself contains U+FFFD also takes the hex form.
  if (text.find("\uFFFD") != std::string::npos) {
    std::string hex;
    for (char c : b) hex += fmt::format("{:02x}", static_cast<unsigned char>(c));
    return fmt::format("\u227AHEX[{}]\u227B", hex);
  }
  const std::string q = vantro::display::quoted(text);
  // Undoes the escaping of double quotes, then drops the first and last characters of the quoted
  // form.
  std::string un;
  un.reserve(q.size());
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (q[i] == '\\' && i + 1 < q.size() && q[i + 1] == '"') {
      un.push_back('"');
      ++i;
    } else {
      un.push_back(q[i]);
    }
  }
  std::string body = un.size() >= 2 ? un.substr(1, un.size() - 2) : std::string();
  if (quoted) return fmt::format("\u27E8{}\u27E9", body);
  return body;
}

std::string TokenTrie::describe_tokens(std::span<const TokenId> ids, bool bracketed) const {
  std::string prefix;
  // Only the last 200 ids are shown, after an ellipsis.
  if (ids.size() > 200) {
    ids = ids.subspan(ids.size() - 200);
    prefix = "\u2026";
  }
  std::string joined;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) joined += "\u2027";
    joined += token_display(ids[i], false);
  }
  if (bracketed) return fmt::format("\u27E6{}{}\u27E7", prefix, joined);
  return prefix + joined;
}

std::string TokenTrie::describe_token_set(const TokenSet& set) const {
  const std::size_t n = set.count();
  const TokenSet neg = set.negated();
  const std::size_t m = neg.count();
  // The complement is listed when fewer than a tenth as many tokens are missing as are present.
  // For example, 950 of 1000 allowed gives 10 * 50 < 950, so the 50 missing ones are shown after
  // "ALL EXCEPT".
  const bool complement = 10 * m < n;
  const TokenSet& listed = complement ? neg : set;
  const std::string prefix = complement ? "ALL EXCEPT " : "";
  const std::size_t e = listed.count();
  const std::size_t limit = std::min<std::size_t>(e, 50);
  std::vector<std::string> entries;
  // EOS leads the list and is skipped in the scan. At most 50 entries are shown, followed by "..."
  // if any listed tokens were left out.
  if (info_.eos_id != 0xFFFFFFFFu && listed.contains(info_.eos_id)) entries.push_back("EOS");
  for (TokenId id = 0; id < info_.vocab_size && entries.size() < limit; ++id) {
    if (id == info_.eos_id || !listed.contains(id)) continue;
    entries.push_back(token_display(id, true));
  }
  if (entries.size() < e) entries.push_back("...");
  return fmt::format("TokenSet: {}/{}; {}{}", n, info_.vocab_size, prefix, fmt::join(entries, " "));
}

// For example, "a<|end|>b" gives tokenize("a"), then the marked <|end|> id, then tokenize("b"). A
// "<...>" that names no special token stays in the text and is tokenized together with what
// precedes it.
std::vector<TokenId> TokenTrie::tokenize_special_text(
    BytesView text, const std::function<std::vector<TokenId>(BytesView)>& tokenize) const {
  std::vector<TokenId> out;
  auto append = [&](BytesView piece) {
    if (piece.empty()) return;
    auto ids = tokenize(piece);
    out.insert(out.end(), ids.begin(), ids.end());
  };
  std::size_t piece_start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '<') {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < text.size() && j - i - 1 < 101 && text[j] != '<' && text[j] != '>') ++j;
    const std::size_t name_len = j - i - 1;
    if (j >= text.size() || text[j] != '>' || name_len < 1 || name_len > 100) {
      ++i;
      continue;
    }
    BytesView candidate = text.substr(i, j + 1 - i);
    if (auto tok = special_token_id(candidate)) {
      append(text.substr(piece_start, i - piece_start));
      out.push_back(*tok);
    } else {
      append(text.substr(piece_start, j + 1 - piece_start));
    }
    piece_start = j + 1;
    i = j + 1;
  }
  append(text.substr(piece_start));
  return out;
}

}  // namespace lattix
