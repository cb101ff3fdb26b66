/*
 * Turns parsed regex syntax trees into ExprSet nodes. Unicode classes go through utf8_sequences,
 * which splits scalar ranges into byte-range sequences, and Utf8Trie, which shares common leading
 * ranges and emits a union of concatenations. The result is cached per range list. mk_from_regex
 * converts the tree with an explicit frame stack, tracking where ^ and $ may act as anchors. In
 * search mode it pads unanchored sides with any_unicode_star.
 */
#include "vexil/front_end.hpp"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "regex_syntax.hpp"
#include "vantro/base/try.hpp"
#include "vantro/base/utf8.hpp"

namespace vexil {

namespace {

using Ranges = std::vector<std::pair<char32_t, char32_t>>;
// Inclusive byte range; lo may equal hi.
struct ByteRange {
  std::uint8_t lo, hi;
  bool operator==(const ByteRange&) const = default;
};

// Splits a scalar range into sequences of byte ranges whose products are exactly its UTF-8 forms.
void utf8_sequences(char32_t start, char32_t end, std::vector<std::vector<ByteRange>>& out) {
  // Pieces are pushed high part first, so the low part is popped and emitted first and output
  // follows ascending scalar order.
  std::vector<std::pair<char32_t, char32_t>> work{{start, end}};
  while (!work.empty()) {
    auto [s, e] = work.back();
    work.pop_back();
    if (s > e) continue;
    // The surrogate block is cut out and only the parts on either side are kept.
    if (s <= 0xDFFF && e >= 0xD800) {  // surrogates are never encoded
      if (s < 0xD800) work.push_back({s, 0xD7FF});
      if (e > 0xDFFF) work.push_back({0xE000, e});
      continue;
    }
    bool split = false;
    // Splits at the ends of the 1-, 2- and 3-byte encodings, so each remaining piece has one
    // encoded length.
    for (char32_t boundary : {0x7Fu, 0x7FFu, 0xFFFFu}) {
      if (s <= boundary && e > boundary) {
        work.push_back({boundary + 1, e});
        work.push_back({s, boundary});
        split = true;
        break;
      }
    }
    if (split) continue;
    if (e <= 0x7F) {
      out.push_back({ByteRange{static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(e)}});
      continue;
    }
    const std::size_t n = vantro::utf8::encoded_len(s);
    for (std::size_t i = 1; i < n; ++i) {
      const char32_t m = (char32_t{1} << (6 * i)) - 1;
      // When s and e differ above their low 6*i bits, those low bits must run over the full 0..m
      // range. Otherwise the partial piece is split off at a continuation-byte boundary. Example:
      // U+0080..U+00FF with i = 1 and m = 0x3F: s&m is 0 and e&m is m, so no split is needed and
      // the bytes become [C2-C3][80-BF].
      if ((s & ~m) != (e & ~m)) {
        if ((s & m) != 0) {
          work.push_back({(s | m) + 1, e});
          work.push_back({s, s | m});
          split = true;
          break;
        }
        if ((e & m) != m) {
          work.push_back({e & ~m, e});
          work.push_back({s, (e & ~m) - 1});
          split = true;
          break;
        }
      }
    }
    if (split) continue;
    // After splitting, pairing the encodings of s and e byte by byte gives ranges whose product is
    // exactly the piece.
    char a[4], b[4];
    vantro::utf8::encode(s, a);
    vantro::utf8::encode(e, b);
    std::vector<ByteRange> seq;
    for (std::size_t i = 0; i < n; ++i)
      seq.push_back(ByteRange{static_cast<std::uint8_t>(a[i]), static_cast<std::uint8_t>(b[i])});
    out.push_back(std::move(seq));
  }
}

// Node 0 is the root. Because the root is never a child, index 0 can double as "no child found" in
// add.
struct Utf8Trie {
  struct Node {
    std::vector<std::pair<ByteRange, std::uint32_t>> children;
    bool terminal = false;
  };
  std::vector<Node> nodes{Node{}};

  void add(const std::vector<ByteRange>& seq) {
    std::uint32_t cur = 0;
    for (const ByteRange& r : seq) {
      std::uint32_t next = 0;
      // Children are matched by exact range equality; overlapping ranges are not merged.
      for (const auto& [key, child] : nodes[cur].children)
        if (key == r) next = child;
      if (!next) {
        next = static_cast<std::uint32_t>(nodes.size());
        nodes.emplace_back();
        nodes[cur].children.push_back({r, next});
      }
      cur = next;
    }
    nodes[cur].terminal = true;
  }

  // Depth is at most four, so the recursion is bounded.
  ExprRef to_expr(ExprSet& set, std::uint32_t n) const {
    // Each edge becomes a byte or byte set concatenated with its subtree, and a terminal node adds
    // the empty string as one more alternative. A single alternative is returned without an Or.
    std::vector<ExprRef> alts;
    for (const auto& [key, child] : nodes[n].children) {
      ExprRef k;
      if (key.lo == key.hi) {
        k = set.mk_byte(key.lo);
      } else {
        ByteSetWords w{};
        for (unsigned b = key.lo; b <= key.hi; ++b) byteset_add(w, b);
        k = set.mk_byte_set(w);
      }
      alts.push_back(set.mk_concat(k, to_expr(set, child)));
    }
    if (nodes[n].terminal) alts.push_back(ExprRef::EMPTY_STRING);
    if (alts.size() == 1) return alts[0];
    return set.mk_or(std::move(alts));
  }
};

}  // namespace

// Results are cached by the exact range list. Ranges are clipped at U+10FFFF before encoding.
ExprRef ExprSet::mk_unicode_class(const Ranges& ranges) {
  if (auto it = unicode_class_cache_.find(ranges); it != unicode_class_cache_.end()) return it->second;
  Utf8Trie trie;
  for (const auto& [s, e] : ranges) {
    std::vector<std::vector<ByteRange>> seqs;
    utf8_sequences(s, std::min<char32_t>(e, 0x10FFFF), seqs);
    for (const auto& seq : seqs) trie.add(seq);
  }
  // factor_alternations_ is switched off while the trie becomes nodes, then the caller's setting
  // is put back.
  const bool saved = factor_alternations_;
  factor_alternations_ = false;
  // An empty range list, or one holding only surrogates or inverted ranges, leaves the trie empty
  // and yields NO_MATCH.
  const ExprRef r = trie.nodes[0].children.empty() && !trie.nodes[0].terminal ? ExprRef::NO_MATCH : trie.to_expr(*this, 0);
  factor_alternations_ = saved;
  // Remembers the nodes for all scalars and for all scalars but newline the first time they are
  // built; the printer shows them as "_" and ".".
  if (ranges == Ranges{{0, 0x10FFFF}} && !any_unicode_.is_valid()) any_unicode_ = r;
  if (ranges == Ranges{{0, 9}, {0xB, 0x10FFFF}} && !any_unicode_except_newline_.is_valid()) any_unicode_except_newline_ = r;
  unicode_class_cache_.emplace(ranges, r);
  return r;
}

// Built once and then returned from the member.
ExprRef ExprSet::any_unicode_star() {
  if (any_unicode_star_.is_valid()) return any_unicode_star_;
  const ExprRef any = mk_unicode_class({{0, 0x10FFFF}});
  any_unicode_star_ = mk_repeat(any, 0, UNBOUNDED);
  return any_unicode_star_;
}

// Wraps the pattern in slashes. Control bytes become \t, \n, \r or \xHH, slashes become \/, and
// other escapes are kept. For example, a/b followed by a newline renders as /a\/b\n/.
std::string regex_text_form(std::string_view p) {
  std::string out = "/";
  auto ctl = [&](unsigned char c) {
    if (c == '\t') return std::string("\\t");
    if (c == '\n') return std::string("\\n");
    if (c == '\r') return std::string("\\r");
    return fmt::format("\\x{:02X}", c);
  };
  for (std::size_t i = 0; i < p.size(); ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == '\\') {
      // A lone trailing backslash is doubled so the closing slash is not read as escaped.
      if (i + 1 == p.size()) {
        out += "\\\\";
        continue;
      }
      const auto d = static_cast<unsigned char>(p[i + 1]);
      ++i;
      // An escaped control byte is rendered by ctl alone; the original backslash is not emitted.
      if (d < 0x20) {
        out += ctl(d);
      } else if (d == '/') {
        out += "\\/";
      } else {
        out.push_back('\\');
        out.push_back(static_cast<char>(d));
      }
    } else if (c < 0x20) {
      out += ctl(c);
    } else if (c == '/') {
      out += "\\/";
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('/');
  return out;
}

// Each frame is visited twice when it has children: once to push its children, and once, with
// expanded set, to combine their results. Leaves finish on their first visit. Results and anchor
// flags go into the parent's slot.
Result<ExprRef> mk_from_regex(ExprSet& set, const ParserConfig& config, std::string_view pattern, bool search_mode) {
  VANTRO_TRY_ASSIGN(auto parsed, syntax::parse(pattern, config));
  const syntax::Tree& tree = parsed;
  using Kind = syntax::Node::Kind;

  struct Frame {
    std::uint32_t node;
    bool allow_start, allow_end;
    std::size_t parent, slot;
    std::vector<ExprRef> results;
    std::vector<std::pair<bool, bool>> anchors;
    bool expanded = false;
  };
  struct Done {
    ExprRef e;
    bool start, end;
  };
  std::vector<Frame> stack;
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  stack.push_back(Frame{tree.root, true, true, kNone, 0, {}, {}});
  Done root_done{};
  auto unsupported = [&](syntax::Look l) {
    return std::unexpected(VexilError(VexilError::Kind::Unsupported,
                                      fmt::format("lookarounds not supported yet; {} in regex {}", syntax::look_name(l),
                                                  regex_text_form(pattern))));
  };
  while (!stack.empty()) {
    Frame& f = stack.back();
    const syntax::Node& node = tree.nodes[f.node];
    if (!f.expanded && !node.children.empty()) {
      f.expanded = true;
      const std::size_t k = node.children.size();
      // These values are copied first because push_back may reallocate the stack and invalidate f.
      const bool as = f.allow_start, ae = f.allow_end;
      const std::uint32_t parent_node = f.node;
      const std::size_t parent_index = stack.size() - 1;
      f.results.assign(k, ExprRef{});
      f.anchors.assign(k, {false, false});
      // The last child is pushed first, so the first child is converted first.
      for (std::size_t i = k; i-- > 0;) {
        bool s = as, e = ae;
        // Inside a repetition ^ and $ are never anchors. In a concatenation only the first child
        // keeps the start permission and only the last keeps the end permission. Other kinds pass
        // both through.
        if (node.kind == Kind::Repetition) s = e = false;
        if (node.kind == Kind::Concat) {
          s = as && i == 0;
          e = ae && i + 1 == k;
        }
        stack.push_back(Frame{tree.nodes[parent_node].children[i], s, e, parent_index, i, {}, {}});
      }
      continue;
    }
    // Default result: the empty string with no anchor. An accepted ^ or $ keeps the empty string
    // and sets only its flag.
    Done d{ExprRef::EMPTY_STRING, false, false};
    switch (node.kind) {
      case Kind::Empty:
        break;
      case Kind::Literal:
        d.e = set.mk_byte_literal(node.literal, ExprRef::EMPTY_STRING);
        break;
      case Kind::ClassBytes: {
        ByteSetWords w{};
        for (auto [lo, hi] : node.ranges)
          for (char32_t b = lo; b <= hi && b < 256; ++b) byteset_add(w, static_cast<unsigned>(b));
        d.e = set.mk_byte_set(w);
        break;
      }
      case Kind::ClassUnicode:
        d.e = set.mk_unicode_class(node.ranges);
        break;
      case Kind::Look:
        if (node.look == syntax::Look::Start && f.allow_start) {
          d.start = true;
        } else if (node.look == syntax::Look::End && f.allow_end) {
          d.end = true;
        } else {
          // A ^ or $ in a position without permission, or any other look, is rejected.
          return unsupported(node.look);
        }
        break;
      case Kind::Repetition:
        // A repetition with no upper bound uses UNBOUNDED.
        d.e = set.mk_repeat(f.results[0], node.min, node.max ? *node.max : UNBOUNDED);
        break;
      case Kind::Capture:
        // A capture named "stop" becomes a look-ahead with min 0. Its anchors pass through either
        // way.
        d.e = node.name && *node.name == "stop" ? set.mk_lookahead(f.results[0], 0) : f.results[0];
        d.start = f.anchors[0].first;
        d.end = f.anchors[0].second;
        break;
      case Kind::Concat:
        d.e = set.mk_concat_list(f.results);
        d.start = f.anchors.front().first;
        d.end = f.anchors.back().second;
        break;
      case Kind::Alternation: {
        std::vector<ExprRef> alts = f.results;
        // When some branches are anchored on a side and not every branch is anchored at both ends,
        // each branch lacking that anchor is padded with M. The whole alternation can then report
        // the anchor. Example: (^a|b) in search mode turns b into M b, sets start, and the root
        // later appends M for the missing end.
        if (search_mode && (f.allow_start || f.allow_end)) {
          bool S = false, E = false, all_both = true;
          for (auto [s, e] : f.anchors) {
            S = S || s;
            E = E || e;
            all_both = all_both && s && e;
          }
          if ((S || E) && !all_both) {
            const ExprRef M = set.any_unicode_star();
            if (E)
              for (std::size_t i = 0; i < alts.size(); ++i)
                if (!f.anchors[i].second) alts[i] = set.mk_concat(alts[i], M);
            if (S)
              for (std::size_t i = 0; i < alts.size(); ++i)
                if (!f.anchors[i].first) alts[i] = set.mk_concat(M, alts[i]);
          }
          d.start = S;
          d.end = E;
        }
        d.e = set.mk_or(std::move(alts));
        break;
      }
    }
    // Copied before pop_back, since f refers to the frame being removed.
    const std::size_t parent = f.parent, slot = f.slot;
    stack.pop_back();
    if (parent == kNone) {
      root_done = d;
    } else {
      stack[parent].results[slot] = d.e;
      stack[parent].anchors[slot] = {d.start, d.end};
    }
  }
  ExprRef r = root_done.e;
  // Search mode lets the match begin and end anywhere by adding any-scalar runs on each unanchored
  // side; outside it, anchor flags have no effect.
  if (search_mode) {
    const ExprRef M = set.any_unicode_star();
    if (!root_done.end) r = set.mk_concat(r, M);
    if (!root_done.start) r = set.mk_concat(M, r);
  }
  return r;
}

}  // namespace vexil
