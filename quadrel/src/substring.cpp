// Substring grammars: a suffix automaton over a list of chunks, turned into one expression that
// matches every contiguous run of chunks.
#include <map>
#include <string_view>

#include <unicode/uchar.h>

#include "lark/lark.hpp"
#include "vantro/base/utf8.hpp"

namespace quadrel::lark {

namespace {

// 0 whitespace, 1 word character (alphabetic, numeric or "_"), 2 anything else.
int char_class(char32_t c) {
  // Whitespace is tested first, and then "_" or alphabetic. Digits and other numeric categories
  // count as word characters, so "x2" falls into a single class-1 run.
  const auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_WHITE_SPACE)) return 0;
  if (c == U'_' || u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return 1;
  const auto t = u_charType(u);
  if (t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER) return 1;
  return 2;
}

// A suffix-automaton state. len is the longest chunk sequence reaching it, link is the suffix link
// (empty only for the root), and next keys transitions by views into the caller's chunk strings,
// which outlive the function call.
struct SamState {
  std::size_t len = 0;
  std::optional<std::size_t> link;
  std::map<std::string_view, std::size_t> next;
};

}  // namespace

// Cuts the text wherever the class changes between code points. For example, "ab  12," gives "ab",
// "  ", "12" and ",". The at != 0 test keeps an empty first piece out.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0, start = 0;
  int cls = -1;
  while (i < text.size()) {
    const std::size_t at = i;
    const int c = char_class(vantro::utf8::next(text, i));
    if (c != cls && at != 0) {
      out.emplace_back(text.substr(start, at - start));
      start = at;
    }
    cls = c;
  }
  // Emits the final run. Empty text yields an empty vector.
  if (start < text.size()) out.emplace_back(text.substr(start));
  return out;
}

// Yields one string per UTF-8 sequence, as stepped over by utf8::next.
std::vector<std::string> split_chars(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t at = i;
    vantro::utf8::next(text, i);
    out.emplace_back(text.substr(at, i - at));
  }
  return out;
}

// Builds the automaton online, with each chunk as one symbol. Then each state becomes an
// alternation of "chunk then target's expression" plus the empty string, so the root's expression
// accepts every contiguous run of chunks, including none.
vexil::ExprRef substring_regex(vexil::RegexBuilder& builder, const std::vector<std::string>& chunks) {
  std::vector<SamState> st(1);
  // A suffix automaton over n symbols has at most 2n states, counting the root.
  st.reserve(2 * chunks.size() + 1);
  std::size_t last = 0;
  for (const std::string& chunk : chunks) {
    const std::string_view c = chunk;
    const std::size_t cur = st.size();
    st.push_back(SamState{st[last].len + 1, std::nullopt, {}});
    std::optional<std::size_t> p = last;
    // Adds an edge to cur on each suffix-link ancestor lacking one. The walk stops at the first
    // state that already has an edge on c.
    while (p && !st[*p].next.contains(c)) {
      st[*p].next[c] = cur;
      p = st[*p].link;
    }
    if (!p) {
      st[cur].link = 0;
    } else {
      const std::size_t q = st[*p].next[c];
      // If q's length is exactly one more than p's, it can be cur's suffix link. Otherwise q is
      // split: a clone with the shorter length takes over the edges into q along the link chain.
      if (st[*p].len + 1 == st[q].len) {
        st[cur].link = q;
      } else {
        const std::size_t clone = st.size();
        SamState copy = st[q];
        copy.len = st[*p].len + 1;
        st.push_back(std::move(copy));
        while (p && st[*p].next.contains(c) && st[*p].next[c] == q) {
          st[*p].next[c] = clone;
          p = st[*p].link;
        }
        st[q].link = clone;
        st[cur].link = clone;
      }
    }
    last = cur;
  }

  // An iterative post-order walk. A state's expression is built only after all its targets have
  // theirs, which terminates because the automaton has no cycles.
  std::vector<std::optional<vexil::ExprRef>> expr(st.size());
  std::vector<std::size_t> stack{0};
  while (!stack.empty()) {
    const std::size_t s = stack.back();
    if (expr[s]) {
      stack.pop_back();
      continue;
    }
    if (st[s].next.empty()) {
      expr[s] = vexil::ExprRef::EMPTY_STRING;
      stack.pop_back();
      continue;
    }
    bool pushed = false;
    for (const auto& [text, target] : st[s].next)
      if (!expr[target]) {
        stack.push_back(target);
        pushed = true;
      }
    if (pushed) continue;
    std::vector<std::pair<std::string, vexil::ExprRef>> items;
    for (const auto& [text, target] : st[s].next) items.emplace_back(std::string(text), *expr[target]);
    // The empty alternative lets a match stop at any state. For chunks ["a","b"], the root gives
    // a(b|ε) | b | ε.
    items.emplace_back(std::string(), vexil::ExprRef::EMPTY_STRING);
    expr[s] = builder.mk_or_of_literals(std::move(items));
    stack.pop_back();
  }
  return *expr[0];
}

}  // namespace quadrel::lark
