// Smart constructors: every expression is built here, normalised as it is built.
#include <algorithm>

#include "internal.hpp"
#include "vexil/expr_set.hpp"

namespace vexil {

namespace {

// Flag masks handed to insert: NE sets only FLAG_NON_EMPTY, and NN sets FLAG_NULLABLE together
// with it.
constexpr std::uint32_t NE = FLAG_NON_EMPTY;
constexpr std::uint32_t NN = FLAG_NULLABLE | FLAG_NON_EMPTY;

}  // namespace

// Each constructor adds to cost_ before building. A single byte is stored as a one-word payload
// holding its value and is flagged NE only, since it matches exactly one one-byte string.
ExprRef ExprSet::mk_byte(std::uint8_t b) {
  cost_ += 1;
  std::uint32_t w = b;
  return insert(ExprTag::Byte, NE, std::span<const std::uint32_t>(&w, 1));
}

// Counts the members of the 256-bit set and records the lowest one. An empty set becomes NO_MATCH
// and a one-member set becomes a Byte node, so a ByteSet node is only built with two or more
// members. Example: if only bit 2 of words[1] is set, count is 1 and single = 1*32 + 2 = 34, so
// the result is mk_byte(34).
ExprRef ExprSet::mk_byte_set(const ByteSetWords& words) {
  cost_ += words.size();
  int count = 0, single = -1;
  for (unsigned i = 0; i < 8; ++i) {
    count += std::popcount(words[i]);
    if (words[i] && single < 0) single = static_cast<int>(i * 32 + std::countr_zero(words[i]));
  }
  if (count == 0) return ExprRef::NO_MATCH;
  if (count == 1) return mk_byte(static_cast<std::uint8_t>(single));
  return insert(ExprTag::ByteSet, NE, words);
}

// The order of checks matters. An empty literal is just the tail, a lone byte with nothing after
// it becomes a Byte node, and a NO_MATCH tail absorbs the literal. Only the tail's NE bit is kept,
// so a BytePrefix node is never flagged nullable.
ExprRef ExprSet::mk_byte_literal(std::string_view bytes, ExprRef tail) {
  if (bytes.empty()) return tail;
  if (bytes.size() == 1 && tail == ExprRef::EMPTY_STRING) return mk_byte(static_cast<std::uint8_t>(bytes[0]));
  if (tail == ExprRef::NO_MATCH) return ExprRef::NO_MATCH;
  cost_ += bytes.size() / ExprRef::MAX_BYTE_CONCAT + 2;
  const std::uint32_t fl = flags(tail) & NE;
  auto node = [&](std::string_view chunk, ExprRef t) {
    // Payload word 0 is the tail id. From word 1 on come a length byte and then the chunk's bytes,
    // zero-filled after them. The span covers 1 + size/4 + 1 words, enough for size + 1 bytes: a
    // 3-byte chunk needs one word after the tail, a 4-byte chunk two.
    std::uint32_t payload[1 + 8] = {};
    payload[0] = t.id;
    char* p = reinterpret_cast<char*>(payload + 1);
    p[0] = static_cast<char>(chunk.size());
    std::copy(chunk.begin(), chunk.end(), p + 1);
    return insert(ExprTag::BytePrefix, fl, std::span<const std::uint32_t>(payload, 1 + chunk.size() / 4 + 1));
  };
  // Chunks are cut from the end, so each node's tail is the node built for the bytes after it.
  // With 2*MAX_BYTE_CONCAT + 3 bytes, two full chunks are wrapped first and the outermost node
  // holds the first 3 bytes.
  while (bytes.size() > ExprRef::MAX_BYTE_CONCAT) {
    tail = node(bytes.substr(bytes.size() - ExprRef::MAX_BYTE_CONCAT), tail);
    bytes.remove_suffix(ExprRef::MAX_BYTE_CONCAT);
  }
  return node(bytes, tail);
}

ExprRef ExprSet::mk_lookahead(ExprRef e, std::uint32_t len) {
  cost_ += 2;
  if (e == ExprRef::NO_MATCH) return ExprRef::NO_MATCH;
  const std::uint32_t fl = flags(e);
  // A nullable body is stored as EMPTY_STRING, so every nullable lookahead with the same length
  // shares one node. len is the second payload word, which is read back as min.
  std::uint32_t payload[2] = {is_nullable(e) ? ExprRef::EMPTY_STRING.id : e.id, len};
  return insert(ExprTag::LookAhead, fl, payload);
}

ExprRef ExprSet::mk_not(ExprRef e) {
  cost_ += 2;
  // The four constant expressions have fixed complements, and a Not node is unwrapped, so
  // Not(Not(x)) gives x back.
  if (e == ExprRef::EMPTY_STRING) return ExprRef::NON_EMPTY_STRING;
  if (e == ExprRef::NO_MATCH) return ExprRef::ANY_STRING;
  if (e == ExprRef::ANY_STRING) return ExprRef::NO_MATCH;
  if (e == ExprRef::NON_EMPTY_STRING) return ExprRef::EMPTY_STRING;
  Expr x = get(e);
  if (x.tag == ExprTag::Not) return x.a;
  std::uint32_t payload[1] = {e.id};
  // The complement of a nullable expression excludes the empty string and gets no flags. The
  // complement of a non-nullable one matches it and is flagged NN.
  return insert(ExprTag::Not, is_nullable(e) ? 0 : NN, payload);
}

ExprRef ExprSet::mk_repeat(ExprRef e, std::uint32_t min, std::uint32_t max) {
  cost_ += 2;
  // Shortcuts run in this order. Repeating the empty string gives it back. NO_MATCH allows only
  // zero repetitions, so it yields EMPTY_STRING when min is 0. An empty range max < min fails. A
  // max of 0 allows only the empty string. {1,1} is the expression itself.
  if (e == ExprRef::EMPTY_STRING) return ExprRef::EMPTY_STRING;
  if (e == ExprRef::NO_MATCH) return min > 0 ? ExprRef::NO_MATCH : ExprRef::EMPTY_STRING;
  if (max < min) return ExprRef::NO_MATCH;
  if (max == 0) return ExprRef::EMPTY_STRING;
  if (min == 1 && max == 1) return e;
  const bool nullable = is_nullable(e);
  // Zero repetitions or a nullable body make the repeat nullable, flagged NN; otherwise only the
  // body's NE bit carries over.
  const std::uint32_t fl = (min == 0 || nullable) ? NN : (flags(e) & NE);
  // With a nullable body, extra repetitions can match nothing, so the minimum is stored as 0. For
  // a nullable x, x{3,5} and x{0,5} become one node.
  std::uint32_t payload[3] = {e.id, nullable ? 0u : min, max};
  return insert(ExprTag::Repeat, fl, payload);
}

// ---- concatenation ----------------------------------------------------------------------------

bool ExprSet::push_segment_expr(std::vector<Segment>& segs, ExprRef e) const {
  // A segment without a valid expr is a literal run. EMPTY_STRING adds nothing, and NO_MATCH makes
  // the caller give up with NO_MATCH. Only Byte nodes join the trailing literal, so adjacent bytes
  // collapse into one run.
  if (e == ExprRef::EMPTY_STRING) return true;
  if (e == ExprRef::NO_MATCH) return false;
  if (auto run = byte_run(e); run && get_tag(e) == ExprTag::Byte) {
    if (!segs.empty() && !segs.back().expr.is_valid()) {
      segs.back().literal += *run;
    } else {
      segs.push_back(Segment{std::string(*run), {}});
    }
    return true;
  }
  segs.push_back(Segment{{}, e});
  return true;
}

// Walks a concatenation chain into segments (literal runs merged).
bool ExprSet::push_chain(std::vector<Segment>& segs, ExprRef cur) const {
  // Follows the tail (b) of each Concat and BytePrefix. Concat heads and BytePrefix bytes go to
  // segs in order, and the first other node ends the chain as its last segment. Returns false as
  // soon as a NO_MATCH element is met.
  while (true) {
    Expr x = get(cur);
    if (x.tag == ExprTag::Concat) {
      if (!push_segment_expr(segs, x.a)) return false;
      cur = x.b;
    } else if (x.tag == ExprTag::BytePrefix) {
      if (!segs.empty() && !segs.back().expr.is_valid()) {
        segs.back().literal += x.bytes;
      } else {
        segs.push_back(Segment{std::string(x.bytes), {}});
      }
      cur = x.b;
    } else {
      return push_segment_expr(segs, cur);
    }
  }
}

ExprRef ExprSet::mk_concat_segments(std::vector<Segment> segs) {
  // Rebuilds right to left: the last segment becomes the innermost tail, and each earlier one
  // wraps it with mk_concat or mk_byte_literal. Example: segments ["ab", X, "c"] give Byte c, then
  // X followed by c, then a BytePrefix "ab" in front.
  if (segs.empty()) return ExprRef::EMPTY_STRING;
  ExprRef value = segs.back().expr.is_valid() ? segs.back().expr : mk_byte_literal(segs.back().literal, ExprRef::EMPTY_STRING);
  // The test i-- > 0 decrements before the body, so the body sees size-2 down to 0 and the last
  // segment is not used twice.
  for (std::size_t i = segs.size() - 1; i-- > 0;) {
    value = segs[i].expr.is_valid() ? mk_concat(segs[i].expr, value) : mk_byte_literal(segs[i].literal, value);
  }
  return value;
}

// The last element of a concatenation is not walked; only its literal head joins the runs before it.
static bool push_last(const ExprSet& set, std::vector<Segment>& segs, ExprRef e,
                      bool (ExprSet::*push)(std::vector<Segment>&, ExprRef) const) {
  // push is called either on the tail of a BytePrefix or on e itself; both callers pass
  // push_segment_expr.
  Expr x = set.get(e);
  if (x.tag == ExprTag::BytePrefix) {
    if (!segs.empty() && !segs.back().expr.is_valid()) {
      segs.back().literal += x.bytes;
    } else {
      segs.push_back(Segment{std::string(x.bytes), {}});
    }
    return (set.*push)(segs, x.b);
  }
  return (set.*push)(segs, e);
}

ExprRef ExprSet::mk_concat(ExprRef a, ExprRef b) {
  cost_ += 2;
  if (a == ExprRef::EMPTY_STRING) return b;
  if (b == ExprRef::EMPTY_STRING) return a;
  if (a == ExprRef::NO_MATCH || b == ExprRef::NO_MATCH) return ExprRef::NO_MATCH;
  // A Concat is inserted directly only when a is neither Concat nor BytePrefix, so every Concat
  // node built here has a plain head and chains nest to the right. Otherwise a's chain is
  // flattened, b is appended and the whole is rebuilt, merging literals across the join.
  const ExprTag ta = get_tag(a);
  if (ta != ExprTag::Concat && ta != ExprTag::BytePrefix) {
    const std::uint32_t fa = flags(a), fb = flags(b);
    std::uint32_t fl = 0;
    // The pair is nullable only if both halves are, and non-empty only if both halves are flagged
    // NE.
    if ((fa & FLAG_NULLABLE) && (fb & FLAG_NULLABLE)) fl |= FLAG_NULLABLE;
    if ((fa & NE) && (fb & NE)) fl |= NE;
    std::uint32_t payload[2] = {a.id, b.id};
    return insert(ExprTag::Concat, fl, payload);
  }
  // Example: a BytePrefix "ab" with tail EMPTY_STRING followed by Byte c walks to the run "ab",
  // takes c into "abc" and returns one BytePrefix.
  std::vector<Segment> segs;
  if (!push_chain(segs, a)) return ExprRef::NO_MATCH;
  if (!push_last(*this, segs, b, &ExprSet::push_segment_expr)) return ExprRef::NO_MATCH;
  return mk_concat_segments(std::move(segs));
}

ExprRef ExprSet::mk_concat_list(std::vector<ExprRef> list) {
  // Every element but the last is walked as a chain, and the last goes through push_last as b does
  // in mk_concat. Any NO_MATCH element makes the whole list NO_MATCH.
  if (list.empty()) return ExprRef::EMPTY_STRING;
  std::vector<Segment> segs;
  for (std::size_t i = 0; i + 1 < list.size(); ++i)
    if (!push_chain(segs, list[i])) return ExprRef::NO_MATCH;
  if (!push_last(*this, segs, list.back(), &ExprSet::push_segment_expr)) return ExprRef::NO_MATCH;
  return mk_concat_segments(std::move(segs));
}

// ---- alternation and intersection ------------------------------------------------------------

namespace {

// Splices the members of any element whose tag is kind into the list, one level deep. When no
// element has that tag, the list is left untouched and nothing is copied.
void flatten_into(const ExprSet& set, ExprTag kind, std::vector<ExprRef>& list) {
  bool any = false;
  for (ExprRef e : list) any = any || set.get_tag(e) == kind;
  if (!any) return;
  std::vector<ExprRef> out;
  out.reserve(list.size() * 2);
  for (ExprRef e : list) {
    if (set.get_tag(e) == kind) {
      for (std::uint32_t m : set.get_args(e)) out.push_back(ExprRef{m});
    } else {
      out.push_back(e);
    }
  }
  list = std::move(out);
}

// One step of an expression seen as a stream: kind 0 ends it, kind 1 carries a byte in value, and
// kind 2 carries an expression id. The defaulted equality compares both fields.
struct Element {
  int kind = 0;  // 0 end, 1 byte, 2 expression
  std::uint32_t value = 0;
  bool operator==(const Element&) const = default;
};

}  // namespace

// Reads an expression as a stream of Elements. Unread bytes wait in pending from off on, and rest
// is what follows them; rest is invalid once everything is read. peek reads from a copy and
// expr_elements_cmp takes cursors by value, so neither moves the caller's cursor.
struct ExprSet::Cursor {
  std::string pending;
  std::size_t off = 0;
  ExprRef rest{};

  Element next(const ExprSet& set) {
    if (off < pending.size()) return Element{1, static_cast<unsigned char>(pending[off++])};
    if (!rest.is_valid()) return Element{};
    Expr x = set.get(rest);
    ExprRef cand;
    // A Concat yields its head and moves on to its tail. A BytePrefix loads its bytes into pending
    // and yields the first. Any other node is the last element. A Byte candidate is spelled out as
    // bytes too, so a byte compares equal whether it came from a Byte or a BytePrefix.
    if (x.tag == ExprTag::Concat) {
      cand = x.a;
      rest = x.b;
    } else if (x.tag == ExprTag::BytePrefix) {
      pending.assign(x.bytes);
      off = 1;
      rest = x.b;
      return Element{1, static_cast<unsigned char>(pending[0])};
    } else {
      cand = rest;
      rest = ExprRef{};
    }
    if (set.get_tag(cand) == ExprTag::Byte) {
      pending.assign(*set.byte_run(cand));
      off = 1;
      return Element{1, static_cast<unsigned char>(pending[0])};
    }
    return Element{2, cand.id};
  }
  Element peek(const ExprSet& set) const {
    Cursor c = *this;
    return c.next(set);
  }
  ExprRef remaining(ExprSet& set) const {
    // Rebuilds what the cursor has not read yet: the unread bytes become a literal in front of
    // rest, or in front of EMPTY_STRING when nothing is left.
    return set.mk_byte_literal(std::string_view(pending).substr(off), rest.is_valid() ? rest : ExprRef::EMPTY_STRING);
  }
};

// Compares element streams in order, kind first and then value. An end (kind 0) ranks lowest, so a
// stream sorts before any longer stream it is a prefix of. Example: "ab" against "abc" agrees on a
// and b, then an end meets c and the result is -1.
int ExprSet::expr_elements_cmp(Cursor a, Cursor b) const {
  while (true) {
    Element x = a.next(*this), y = b.next(*this);
    if (x == y) {
      if (x.kind == 0) return 0;
      continue;
    }
    if (x.kind != y.kind) return x.kind < y.kind ? -1 : 1;
    return x.value < y.value ? -1 : 1;
  }
}

// Expects cursors in element order, so that equal heads sit next to each other. Elements shared by
// all cursors become a common prefix. The cursors are then split into runs with equal heads, each
// run is factored one level deeper, and the result is the prefix followed by the alternation of
// the runs. Example: "abc", "abd" and "ax" share a; the b run factors to b followed by c|d, which
// mk_or merges into one byte set, and x stands alone.
ExprRef ExprSet::factor_prefixes(std::vector<Cursor>& cursors, std::size_t depth) {
  if (cursors.size() == 1) return cursors[0].remaining(*this);
  // Past depth 100 the remainders are simply alternated, which bounds the recursion.
  if (depth > 100) {
    std::vector<ExprRef> alts;
    for (auto& c : cursors) alts.push_back(c.remaining(*this));
    return mk_or(std::move(alts));
  }
  std::vector<Segment> segs;
  while (true) {
    const Element first = cursors.front().peek(*this);
    if (first.kind == 0) break;
    bool same = true;
    for (std::size_t i = 1; i < cursors.size() && same; ++i) same = cursors[i].peek(*this) == first;
    if (!same) break;
    for (auto& c : cursors) c.next(*this);
    if (first.kind == 1) {
      if (!segs.empty() && !segs.back().expr.is_valid()) {
        segs.back().literal.push_back(static_cast<char>(first.value));
      } else {
        segs.push_back(Segment{std::string(1, static_cast<char>(first.value)), {}});
      }
    } else if (!push_segment_expr(segs, ExprRef{first.value})) {
      return ExprRef::NO_MATCH;
    }
  }
  std::vector<ExprRef> alts;
  for (std::size_t i = 0; i < cursors.size();) {
    const Element head = cursors[i].peek(*this);
    std::size_t j = i + 1;
    while (j < cursors.size() && cursors[j].peek(*this) == head) ++j;
    // A run whose cursors have all ended contributes EMPTY_STRING, a run of one cursor contributes
    // its unread remainder, and longer runs are factored again.
    if (head.kind == 0) {
      alts.push_back(ExprRef::EMPTY_STRING);
    } else if (j - i == 1) {
      alts.push_back(cursors[i].remaining(*this));
    } else {
      std::vector<Cursor> run(cursors.begin() + static_cast<std::ptrdiff_t>(i), cursors.begin() + static_cast<std::ptrdiff_t>(j));
      alts.push_back(factor_prefixes(run, depth + 1));
    }
    i = j;
  }
  const ExprRef alt = mk_or(std::move(alts));
  if (alt == ExprRef::NO_MATCH) return ExprRef::NO_MATCH;
  // An alternation that reduced to EMPTY_STRING adds nothing after the prefix.
  if (alt != ExprRef::EMPTY_STRING) segs.push_back(Segment{{}, alt});
  return mk_concat_segments(std::move(segs));
}

ExprRef ExprSet::mk_or(std::vector<ExprRef> list) {
  // Nested Or members are spliced in, then members are sorted by ExprRef order. This puts
  // duplicates next to each other, and equal inputs in any order give the same members.
  flatten_into(*this, ExprTag::Or, list);
  cost_ += 2 * list.size();
  std::sort(list.begin(), list.end());
  std::vector<ExprRef> kept;
  kept.reserve(list.size());
  bool nullable = false, non_empty = false;
  std::size_t lookaheads = 0, bytes = 0;
  for (ExprRef e : list) {
    // NO_MATCH and duplicates are dropped, and ANY_STRING absorbs everything. The flags of the
    // kept members decide the node's flags.
    if (e == ExprRef::NO_MATCH || (!kept.empty() && kept.back() == e)) continue;
    if (e == ExprRef::ANY_STRING) return ExprRef::ANY_STRING;
    const std::uint32_t f = flags(e);
    nullable = nullable || (f & FLAG_NULLABLE);
    non_empty = non_empty || (f & NE);
    const ExprTag t = get_tag(e);
    if (t == ExprTag::LookAhead) ++lookaheads;
    if (t == ExprTag::Byte || t == ExprTag::ByteSet) ++bytes;
    kept.push_back(e);
  }
  // Two or more Byte or ByteSet members merge into one set through mk_byte_set, which may hand
  // back a single Byte. The set is inserted at its sorted place so kept stays ordered. Example:
  // Byte a, Byte b and X become X with the set {a, b}.
  if (bytes >= 2) {
    cost_ += kept.size();
    ByteSetWords w{};
    std::vector<ExprRef> rest;
    for (ExprRef e : kept) {
      Expr x = get(e);
      if (x.tag == ExprTag::Byte) {
        byteset_add(w, x.byte);
      } else if (x.tag == ExprTag::ByteSet) {
        for (unsigned i = 0; i < 8; ++i) w[i] |= x.words[i];
      } else {
        rest.push_back(e);
      }
    }
    const ExprRef merged = mk_byte_set(w);
    rest.insert(std::lower_bound(rest.begin(), rest.end(), merged), merged);
    kept = std::move(rest);
  }
  // Lookaheads are ordered by body id and then length, and only the first for each body is kept.
  // Lookaheads on one body with lengths 3 and 5 leave only length 3.
  if (lookaheads >= 2) {
    cost_ += kept.size();
    std::vector<ExprRef> rest;
    std::vector<std::pair<std::pair<std::uint32_t, std::uint32_t>, ExprRef>> la;
    for (ExprRef e : kept) {
      Expr x = get(e);
      if (x.tag == ExprTag::LookAhead) {
        la.push_back({{x.a.id, x.min}, e});
      } else {
        rest.push_back(e);
      }
    }
    std::sort(la.begin(), la.end());
    for (std::size_t i = 0; i < la.size(); ++i)
      if (i == 0 || la[i].first.first != la[i - 1].first.first) rest.push_back(la[i].second);
    std::sort(rest.begin(), rest.end());
    kept = std::move(rest);
  }
  if (kept.empty()) return ExprRef::NO_MATCH;
  if (kept.size() == 1) return kept[0];
  // Flags were gathered before merging: NN if any member is nullable, otherwise NE if any member
  // is non-empty, otherwise none.
  const std::uint32_t fl = nullable ? NN : (non_empty ? NE : 0);
  auto build = [&](const std::vector<ExprRef>& ids) {
    std::vector<std::uint32_t> payload;
    payload.reserve(ids.size());
    for (ExprRef e : ids) payload.push_back(e.id);
    return insert(ExprTag::Or, fl, payload);
  };
  // Factoring runs only while factor_alternations_ is set, and only when two neighbouring members
  // in element order start with the same byte or expression. Otherwise a plain Or node of the
  // sorted members is built.
  if (!factor_alternations_) return build(kept);
  std::vector<Cursor> cursors;
  cursors.reserve(kept.size());
  for (ExprRef e : kept) cursors.push_back(Cursor{{}, 0, e});
  std::stable_sort(cursors.begin(), cursors.end(),
                   [&](const Cursor& a, const Cursor& b) { return expr_elements_cmp(a, b) < 0; });
  bool shared = false;
  for (std::size_t i = 1; i < cursors.size() && !shared; ++i) {
    const Element a = cursors[i - 1].peek(*this), b = cursors[i].peek(*this);
    shared = a.kind != 0 && a == b;
  }
  if (!shared) return build(kept);
  // The flag is cleared while factoring, so the mk_or calls made inside factor_prefixes build
  // plain nodes instead of factoring again.
  factor_alternations_ = false;
  const ExprRef r = factor_prefixes(cursors, 0);
  factor_alternations_ = true;
  return r;
}

ExprRef ExprSet::mk_or_of_literals(std::vector<std::pair<std::string, ExprRef>> items) {
  if (items.empty()) return ExprRef::NO_MATCH;
  // Each item is a literal followed by a tail. Items are sorted by unsigned byte order, stably, so
  // equal literals keep their input order. Factoring is switched off for the whole call and
  // restored afterwards, so the plain path's mk_or does not factor either.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    return std::lexicographical_compare(a.first.begin(), a.first.end(), b.first.begin(), b.first.end(),
                                        [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
  });
  const bool saved = factor_alternations_;
  factor_alternations_ = false;
  // Prefixes are factored when the first literal, which sorts lowest, is empty, or when two
  // neighbouring non-empty literals share their first byte. Otherwise each literal is joined to
  // its tail and the results are alternated.
  bool factor = items[0].first.empty();
  for (std::size_t i = 1; i < items.size() && !factor; ++i)
    factor = !items[i - 1].first.empty() && !items[i].first.empty() && items[i - 1].first[0] == items[i].first[0];
  ExprRef r;
  if (factor) {
    std::vector<Cursor> cursors;
    for (auto& [bytes, tail] : items) cursors.push_back(Cursor{bytes, 0, tail});
    r = factor_prefixes(cursors, 0);
  } else {
    std::vector<ExprRef> alts;
    for (auto& [bytes, tail] : items) alts.push_back(mk_byte_literal(bytes, tail));
    r = mk_or(std::move(alts));
  }
  factor_alternations_ = saved;
  return r;
}

ExprRef ExprSet::mk_and(std::vector<ExprRef> list) {
  // Works like mk_or: nested And members are spliced in and sorted, ANY_STRING and duplicates are
  // dropped, and NO_MATCH absorbs everything.
  flatten_into(*this, ExprTag::And, list);
  cost_ += 2 * list.size();
  std::sort(list.begin(), list.end());
  std::vector<ExprRef> kept;
  bool has_empty = false, all_nullable = true;
  for (ExprRef e : list) {
    if (e == ExprRef::ANY_STRING || (!kept.empty() && kept.back() == e)) continue;
    if (e == ExprRef::NO_MATCH) return ExprRef::NO_MATCH;
    if (e == ExprRef::EMPTY_STRING) has_empty = true;
    all_nullable = all_nullable && is_nullable(e);
    kept.push_back(e);
  }
  if (kept.empty()) return ExprRef::ANY_STRING;
  if (kept.size() == 1) return kept[0];
  // With EMPTY_STRING among two or more members, the result is EMPTY_STRING when every kept member
  // is nullable and NO_MATCH otherwise. An empty list, or one made only of ANY_STRING, gives
  // ANY_STRING.
  if (has_empty) return all_nullable ? ExprRef::EMPTY_STRING : ExprRef::NO_MATCH;
  std::vector<std::uint32_t> payload;
  for (ExprRef e : kept) payload.push_back(e.id);
  return insert(ExprTag::And, all_nullable ? NN : 0, payload);
}

ExprRef ExprSet::mk_and_pair(ExprRef a, ExprRef b) {
  cost_ += 2;
  // Builds a two-member And without simplifying. Ordering the pair makes (a, b) and (b, a) give
  // the same payload.
  if (b < a) std::swap(a, b);
  const bool nullable = is_nullable(a) && is_nullable(b);
  std::uint32_t payload[2] = {a.id, b.id};
  return insert(ExprTag::And, nullable ? NN : 0, payload);
}

// ---- decimal remainder --------------------------------------------------------------------------

// Arithmetic is exact: 64-bit values and powers of ten reduced modulo the divisor, so large
// divisors and scales cannot overflow. Fraction digits past the scale add nothing to a multiple but
// zeros, so a finished fraction goes on with any number of zeros ("2.5", "2.50" and "2.500" alike).
// A fractional remainder equal to the divisor means a point read before any digit: that node stays,
// so that a digit is still required.
ExprRef ExprSet::mk_decimal_remainder(std::uint32_t divisor, std::uint32_t remainder, std::uint32_t scale, bool fractional) {
  // A divisor of 0, or a remainder above the divisor, yields NO_MATCH. A remainder equal to the
  // divisor is the marker for a point read before any digit.
  if (divisor == 0 || remainder > divisor) return ExprRef::NO_MATCH;
  cost_ += 1;
  if (fractional && remainder != divisor) {
    const std::uint64_t p = detail::pow10_sat(scale);
    // need is what the unread fraction digits must still add, modulo the divisor. The remaining
    // scale digits add a value from 0 to p - 1, so need >= p cannot be met.
    const std::uint64_t need = (std::uint64_t{divisor} - remainder) % divisor;
    if (need >= p) return ExprRef::NO_MATCH;
    if (divisor >= p) {
      // p <= divisor < 2^32, so scale <= 9 here: the digits still needed are unique.
      const ExprRef zeros = mk_repeat(mk_byte(digits_[0]), 0, UNBOUNDED);
      if (need == 0) return zeros;
      // Example: divisor 100, remainder 95 and scale 2 give p = 100 and need 5. That is padded to
      // "05", with no trailing zero to strip, so the result reads digits 0 and 5 and then any
      // zeros.
      std::string text = std::to_string(need);
      text.insert(0, scale - text.size(), '0');
      while (text.back() == '0') text.pop_back();
      std::string lit;
      // digits_ maps each digit value to the byte that spells it, so the literal uses the set's
      // own digit bytes.
      for (char c : text) lit.push_back(static_cast<char>(digits_[c - '0']));
      return mk_byte_literal(lit, zeros);
    }
  }
  std::uint32_t payload[4] = {divisor, remainder, scale, fractional ? 1u : 0u};
  // Any other state becomes a node of the four parameters. Remainder 0 is nullable (NN); any other
  // remainder is flagged NE.
  return insert(ExprTag::DecimalRemainder, remainder == 0 ? NN : NE, payload);
}

// ---- byte-set algebra ---------------------------------------------------------------------------

ByteSetWords ExprSet::byte_set_words(ExprRef e) const {
  // Turns a Byte or ByteSet into its 256-bit set; any other node gives the empty set.
  ByteSetWords w{};
  Expr x = get(e);
  if (x.tag == ExprTag::Byte) byteset_add(w, x.byte);
  if (x.tag == ExprTag::ByteSet) std::copy(x.words.begin(), x.words.end(), w.begin());
  return w;
}

ExprRef ExprSet::byte_set_and(ExprRef a, ExprRef b) {
  if (a == b) return a;
  ByteSetWords x = byte_set_words(a), y = byte_set_words(b);
  for (unsigned i = 0; i < 8; ++i) x[i] &= y[i];
  // When either side is a single Byte and the intersection is non-empty, that Byte node itself is
  // returned, so no new node is built.
  if (get_tag(a) == ExprTag::Byte) return x == ByteSetWords{} ? ExprRef::NO_MATCH : a;
  if (get_tag(b) == ExprTag::Byte) return x == ByteSetWords{} ? ExprRef::NO_MATCH : b;
  return mk_byte_set(x);
}

ExprRef ExprSet::byte_set_sub(ExprRef a, ExprRef b) {
  ByteSetWords x = byte_set_words(a), y = byte_set_words(b);
  ByteSetWords r;
  for (unsigned i = 0; i < 8; ++i) r[i] = x[i] & ~y[i];
  // If b removes nothing, a is returned unchanged. Otherwise mk_byte_set can still shrink the
  // result to a Byte or NO_MATCH.
  if (r == x) return a;
  return mk_byte_set(r);
}

ExprRef ExprSet::mk_byte_set_union(std::span<const ExprRef> items, bool negate) {
  ByteSetWords w{};
  for (ExprRef e : items) {
    ByteSetWords x = byte_set_words(e);
    for (unsigned i = 0; i < 8; ++i) w[i] |= x[i];
  }
  // Negation complements all 256 bits after the union, giving every byte outside the items.
  // mk_byte_set turns an empty result into NO_MATCH.
  if (negate)
    for (auto& v : w) v = ~v;
  return mk_byte_set(w);
}

// ---- bounded horizons --------------------------------------------------------------------------

std::uint32_t ExprSet::largest_count(ExprRef e) {
  // Finds the largest finite repetition bound carried by a non-nullable body, looking only through
  // Repeat, Concat, Or and BytePrefix; other nodes give 0.
  const ExprTag tag = get_tag(e);
  if (tag != ExprTag::Repeat && tag != ExprTag::Concat && tag != ExprTag::Or && tag != ExprTag::BytePrefix) return 0;
  // largest_count_ grows with 100 spare slots and stores the answer plus one, so 0 marks an id
  // that is not computed yet.
  if (largest_count_.size() <= e.id) largest_count_.resize(std::size_t{e.id} + 100, 0);
  if (largest_count_[e.id]) return static_cast<std::uint32_t>(largest_count_[e.id] - 1);
  // Copied out before recursing, as in `cap_repeats`.
  const Expr x = get(e);
  std::uint32_t out = 0;
  switch (tag) {
    case ExprTag::Repeat: {
      const ExprRef inner = x.a;
      const std::uint32_t min = x.min, max = x.max;
      out = largest_count(inner);
      // Bounds count only over a non-nullable body, and an unbounded max adds nothing. Example:
      // (ab){2,7} gives 7 and (ab){3,} gives 3.
      if (!is_nullable(inner)) out = std::max({out, min, max == UNBOUNDED ? 0u : max});
      break;
    }
    case ExprTag::Concat: {
      const ExprRef a = x.a, b = x.b;
      out = std::max(largest_count(a), largest_count(b));
      break;
    }
    case ExprTag::Or: {
      std::vector<ExprRef> members;
      for (std::size_t i = 0; i < x.member_count(); ++i) members.push_back(x.member(i));
      for (ExprRef m : members) out = std::max(out, largest_count(m));
      break;
    }
    case ExprTag::BytePrefix:
      out = largest_count(x.b);
      break;
    default: break;
  }
  largest_count_[e.id] = std::uint64_t{out} + 1;
  return out;
}

ExprRef ExprSet::cap_repeats(ExprRef e, std::uint32_t horizon, IdMap<ExprRef>& memo) {
  // Children are capped first, and a node is rebuilt only when a child or a bound changed;
  // otherwise e itself is returned. Results are memoised per (id, horizon).
  const ExprTag tag = get_tag(e);
  if (tag != ExprTag::Repeat && tag != ExprTag::Concat && tag != ExprTag::Or && tag != ExprTag::BytePrefix) return e;
  // Nothing in `e` counts past the horizon, so nothing is capped.
  if (horizon == UNBOUNDED || largest_count(e) <= horizon) return e;
  // The id fills the high 32 bits and the horizon the low 32, so each pair has its own key.
  const std::uint64_t key = (std::uint64_t{e.id} << 32) | horizon;
  if (const ExprRef* hit = memo.find(key)) return *hit;
  // Copied out before recursing: building new nodes moves the store under the views of `get`.
  const Expr x = get(e);
  ExprRef out = e;
  switch (tag) {
    case ExprTag::Repeat: {
      const ExprRef inner = x.a;
      std::uint32_t min = x.min, max = x.max;
      const ExprRef capped = cap_repeats(inner, horizon, memo);
      if (!is_nullable(inner)) {
        // Each repetition takes a byte, so `horizon` bytes finish at most `horizon` of them and
        // begin at most `horizon` + 1: a larger minimum is as far out of reach as that one, and a
        // maximum past the horizon leaves at least one more repetition open after any of them,
        // as no maximum does. Dropping such a maximum (rather than lowering it) makes every
        // count past the horizon the same expression, whose derivatives lead back to itself.
        if (max != UNBOUNDED && max > horizon) max = UNBOUNDED;
        // Example with horizon 5: x{2,9} becomes x{2,}, and x{7,9} becomes x{6,}.
        min = std::min(min, horizon + 1);
      }
      if (capped != inner || min != x.min || max != x.max) out = mk_repeat(capped, min, max);
      break;
    }
    case ExprTag::Concat: {
      const ExprRef a = x.a, b = x.b;
      const ExprRef ca = cap_repeats(a, horizon, memo);
      const ExprRef cb = cap_repeats(b, horizon, memo);
      if (ca != a || cb != b) out = mk_concat(ca, cb);
      break;
    }
    case ExprTag::Or: {
      std::vector<ExprRef> members;
      for (std::size_t i = 0; i < x.member_count(); ++i) members.push_back(x.member(i));
      bool changed = false;
      for (ExprRef& m : members) {
        const ExprRef c = cap_repeats(m, horizon, memo);
        changed = changed || c != m;
        m = c;
      }
      // mk_or may merge, drop or reorder the capped members, so the result need not keep the
      // original shape.
      if (changed) out = mk_or(std::move(members));
      break;
    }
    case ExprTag::BytePrefix: {
      // The bytes are copied for the same reason as x itself: the calls below may build nodes.
      const std::string bytes(x.bytes);
      const ExprRef tail = x.b;
      const ExprRef capped = cap_repeats(tail, horizon, memo);
      if (capped != tail) out = mk_byte_literal(bytes, capped);
      break;
    }
    default: break;
  }
  memo.put(key, out);
  return out;
}

}  // namespace vexil
