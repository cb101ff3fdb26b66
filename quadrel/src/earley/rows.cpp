// Row building: scan, predict and complete to closure, nested-grammar frames, skip rows, the
// lexer state of a new row and the hidden lookahead bytes of lazily matched stop lexemes.
#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "quadrel/earley.hpp"

namespace quadrel {

std::vector<LexemeIdx> EarleyParser::lexemes_of(LexemeMatch m) const {
  switch (m.kind) {
    // Single carries a lexeme index. Greedy and the remaining kind carry a raw state id, whose
    // greedy or lazy list is returned; the lazy one is empty when absent.
    case LexemeMatch::Single: return {m.payload};
    case LexemeMatch::Greedy: return lx().dfa().state_desc(StateID{m.payload}).greedy_accepting;
    default: {
      const auto& d = lx().dfa().state_desc(StateID{m.payload});
      return d.lazy_accepting ? *d.lazy_accepting : std::vector<LexemeIdx>{};
    }
  }
}

void EarleyParser::add_item(Item it, std::uint64_t param) {
  // Rows can be rebuilt over items_ already in use, so a slot below its size is overwritten
  // instead of appended.
  if (row_end_ == items_.size()) {
    items_.push_back(it);
  } else {
    items_[row_end_] = it;
  }
  if (parametric_) {
    // item_params_ runs parallel to items_ and grows only for parametric grammars.
    if (row_end_ >= item_params_.size()) item_params_.resize(row_end_ + 1);
    item_params_[row_end_] = param;
  }
  ++row_end_;
}

std::optional<std::size_t> EarleyParser::add_if_new(Item it, std::uint64_t param) {
  // Linear scan of the row being built. It returns the index of an equal item, with an equal
  // parameter when parametric. Otherwise it adds the item at row_end_ - 1 and returns nullopt.
  for (std::uint64_t i = row_start_; i < row_end_; ++i)
    if (items_[i] == it && (!parametric_ || item_params_[i] == param)) return i;
  add_item(it, param);
  return std::nullopt;
}

GrammarFrame EarleyParser::frame_for_nested(CSymIdx b, std::uint32_t n) {
  const CGrammar& g = *grammar_;
  const CSymbol& sym = g.symbols[b];
  // A nested-grammar symbol must have exactly one rule, whose right side is a single symbol
  // followed by the 0 end marker.
  if (sym.rules.size() != 1) throw InternalFailure("assertion failed: sym_data.rules.len() == 1");
  const RuleIdx r = sym.rules[0];
  if (r + 1 >= g.rules.size() || g.rules[r + 1] != 0)
    throw InternalFailure(
        "assertion failed: self.grammar.sym_idx_dot(start_item.advance_dot().rhs_ptr()) == CSymIdx::NULL");
  GrammarFrame f;
  f.start_item = Item::make(r, n);
  f.parent = current_frame_;
  const std::uint64_t mt = sym.props.max_tokens;
  // token_limit is token_index_ plus the symbol's max_tokens, saturated at 32 bits. E.g. 10 + 5
  // gives 15, while a sum past 0xFFFFFFFF gives 0xFFFFFFFF.
  const std::uint64_t limit = mt > 0xFFFFFFFFull - std::min<std::uint64_t>(token_index_, 0xFFFFFFFFull)
                                  ? 0xFFFFFFFFull
                                  : token_index_ + mt;
  f.token_limit = static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, 0xFFFFFFFFull));
  f.cls = g.symbols[g.rules[r]].props.grammar_class;
  return f;
}

void EarleyParser::run_agenda(std::optional<std::uint32_t> t, std::uint32_t n) {
  const CGrammar& g = *grammar_;
  // row_end_ grows while the loop runs, so items added by prediction and completion are processed
  // in turn until the row is closed.
  for (std::uint64_t i = row_start_; i < row_end_; ++i) {
    const Item x = items_[i];
    const std::uint64_t p = parametric_ ? item_params_[i] : 0;
    const CSymIdx sym = g.rules[x.rhs_ptr()];
    if (sym == 0) {
      // Completion. It is skipped when no earlier row is given, or when the item began in the row
      // being built, whose Row is not stored yet. Nullable symbols are advanced directly below
      // instead.
      if (!t || x.origin() > *t) continue;
      const CSymIdx a = g.lhs_of(x.rhs_ptr());
      const Row ro = rows_[x.origin()];
      for (std::uint32_t j = ro.item_start; j < ro.item_end; ++j) {
        const Item y = items_[j];
        if (g.rules[y.rhs_ptr()] == a) add_if_new(y.advance_dot(), parametric_ ? item_params_[j] : 0);
      }
      continue;
    }
    const CSymbol& b = g.symbols[sym];
    // A lexeme at the dot is allowed, along with its class, for this row's lexer state.
    if (b.lexeme) {
      allowed_classes_.allow(spec().lexeme(*b.lexeme).lexeme_class);
      allowed_lexemes_.allow(*b.lexeme);
    }
    if (!b.nested_grammar) {
      bool nullable = b.is_nullable;
      if (parametric_) {
        // The rule's parameter expression maps the item's parameter to q. q decides nullability
        // through the symbol's conditions, which rules are predicted, and the parameter those
        // rules carry.
        const std::uint64_t q = g.rule_params[x.rhs_ptr()].apply(p);
        for (const ParamCond& c : b.cond_nullable) nullable = nullable || c.eval(q);
        for (std::size_t k = 0; k < b.rules.size(); ++k)
          if (b.rules_cond[k].eval(q)) add_if_new(Item::make(b.rules[k], n), q);
      } else {
        for (RuleIdx r : b.rules) add_if_new(Item::make(r, n), 0);
      }
      if (nullable) add_if_new(x.advance_dot(), p);
    } else {
      GrammarFrame f = frame_for_nested(sym, n);
      // The start item's index is kept so close_frame can read its parameter; a newly added item
      // sits at row_end_ - 1.
      const auto existing = add_if_new(f.start_item, p);
      f.start_item_index = existing ? *existing : row_end_ - 1;
      grammar_stack_.push_back(f);
      // The new frame becomes current for the rest of this row, and store_row records it in the
      // row.
      current_frame_ = static_cast<std::uint32_t>(grammar_stack_.size() - 1);
      if (b.is_nullable) add_if_new(x.advance_dot(), p);
    }
  }
}

void EarleyParser::close_frame(std::uint32_t f, std::optional<std::uint32_t> t, std::uint32_t n) {
  const GrammarFrame frame = grammar_stack_[f];
  current_frame_ = frame.parent;
  // Closing discards the row built so far and rebuilds it from the nested start item with its dot
  // advanced, as if the nested grammar had completed.
  row_end_ = row_start_;
  add_item(frame.start_item.advance_dot(), parametric_ ? item_params_[frame.start_item_index] : 0);
  allowed_lexemes_.set_all(false);
  allowed_classes_.set_all(false);
  run_agenda(t, n);
}

void EarleyParser::store_row(std::uint32_t n, StateID lexer_start, std::uint64_t start_byte) {
  const Row r{row_lexeme_, static_cast<std::uint32_t>(row_start_), static_cast<std::uint32_t>(row_end_), current_frame_,
              lexer_start};
  if (rows_.size() > n) {
    rows_[n] = r;
  } else {
    rows_.push_back(r);
  }
  // Rows past n are stale from here on, and push_lexeme's cache will not reuse them.
  reusable_rows_end_ = n + 1;
  if (definitive_) {
    row_infos_.resize(n);
    row_infos_.push_back(RowInfo{start_byte, token_index_, token_index_});
  }
}

bool EarleyParser::push_via_temporary(std::uint32_t n, StateID s, LexemeEnd e) {
  // A temporary lexer state for row n lets push_lexeme start from s. On success the entry below
  // the new top is removed; on failure the temporary is popped.
  lexer_stack_.push_back(LexerState{n, s, std::nullopt});
  const bool ok = push_lexeme(e);
  if (ok) {
    lexer_stack_.erase(lexer_stack_.end() - 2);
  } else {
    lexer_stack_.pop_back();
  }
  return ok;
}

bool EarleyParser::push_lexeme(LexemeEnd e) {
  // Refuses once the running item count has passed the budget.
  if (stats_.all_items > item_budget_end_) return false;
  const std::uint32_t t = top().row_idx;
  const std::uint32_t n = t + 1;
  // Index in `bytes` of the new row's first lexeme byte; the current byte is not appended yet.
  std::uint64_t start_byte = bytes_.size() + (e.byte && !e.byte_next_row ? 1 : 0);
  std::uint32_t hidden = 0;
  if (e.matched.kind == LexemeMatch::Lazy) {
    const StateDesc& d = dfa().state_desc(StateID{e.matched.payload});
    if (d.lazy_lookahead_len > 0 && d.lazy_accepting && !d.lazy_accepting->empty() &&
        !spec().lexeme((*d.lazy_accepting)[0]).is_suffix)
      hidden = d.lazy_lookahead_len;
  }
  // The hidden bytes belong to the next lexeme, so its start moves back by that many, never below
  // 0. E.g. 20 buffered bytes plus a byte ending this lexeme give 21, and 3 hidden bytes then give
  // 18.
  start_byte = start_byte > hidden ? start_byte - hidden : 0;

  // Row n is reused when it is still valid and was built for the same match; only its info is
  // refreshed.
  if (n < reusable_rows_end_ && n < rows_.size() && rows_[n].matched == e.matched) {
    ++stats_.cached_rows;
    if (definitive_) {
      row_infos_.resize(n);
      row_infos_.push_back(RowInfo{start_byte, token_index_, token_index_});
    }
  } else {
    const std::vector<LexemeIdx> L = lexemes_of(e.matched);
    const bool skip = std::any_of(L.begin(), L.end(), [&](LexemeIdx l) { return spec().lexeme(l).is_skip; });
    const Row rt = rows_[t];
    row_start_ = row_end_ = rt.item_end;
    row_lexeme_ = e.matched;
    items_.reserve(rt.item_end + (rt.item_end - rt.item_start) + 10);
    const CGrammar& g = *grammar_;
    // Scan: every item of the top row whose dot lexeme is among the matched ones is advanced. A
    // skip lexeme instead copies the top row's items unchanged.
    if (!skip) {
      for (std::uint32_t i = rt.item_start; i < rt.item_end; ++i) {
        const CSymIdx s = g.rules[items_[i].rhs_ptr()];
        if (s == 0 || !g.symbols[s].lexeme) continue;
        if (std::find(L.begin(), L.end(), *g.symbols[s].lexeme) != L.end())
          add_item(items_[i].advance_dot(), parametric_ ? item_params_[i] : 0);
      }
    } else {
      for (std::uint32_t i = rt.item_start; i < rt.item_end; ++i) add_item(items_[i], parametric_ ? item_params_[i] : 0);
    }
    // The frame of the lexeme's class, from the top row's innermost frame outwards.
    std::vector<LexemeClass> classes;
    for (LexemeIdx l : L) classes.push_back(spec().lexeme(l).lexeme_class);
    auto has_class = [&](LexemeClass c) { return std::find(classes.begin(), classes.end(), c) != classes.end(); };
    std::uint32_t f = rt.grammar_frame;
    bool found = false;
    while (f != 0) {
      if (has_class(grammar_stack_[f].cls)) {
        found = true;
        break;
      }
      f = grammar_stack_[f].parent;
    }
    // Class 0 is allowed without a frame; any other class must have a frame on the chain.
    if (!found && !has_class(0)) {
      std::sort(classes.begin(), classes.end());
      throw InternalFailure(fmt::format("grammar stack empty for non-root grammar: [{}]", fmt::join(classes, ", ")));
    }
    // The frame's budget is spent once token_index_ reaches its token_limit, and the frame is then
    // closed for this row.
    const bool expired = found && f != 0 && static_cast<std::uint32_t>(token_index_) >= grammar_stack_[f].token_limit;
    current_frame_ = f;
    const LexemeClass c = grammar_stack_[f].cls;
    StateID lexer_start;
    auto finish_row = [&]() {
      // When the frame's class was allowed, its skip lexeme joins the allowed set before the row's
      // lexer start state is built.
      if (allowed_classes_.contains(c) && c < spec().num_classes()) allowed_lexemes_.allow(spec().skip_lexeme(c));
      lexer_start = dfa().state_for_lexeme_set(allowed_lexemes_);
    };
    if (!skip) {
      allowed_lexemes_.set_all(false);
      allowed_classes_.set_all(false);
      run_agenda(t, n);
      if (expired) close_frame(f, t, n);
      ++stats_.rows;
      // An empty row means no item accepted the lexeme, so the push fails before anything is
      // stored.
      if (row_start_ == row_end_) return false;
      stats_.all_items += row_end_ - row_start_;
      finish_row();
    } else if (expired) {
      close_frame(f, t, n);
      ++stats_.rows;
      if (row_start_ == row_end_) throw InternalFailure("assertion failed: push_res");
      stats_.all_items += row_end_ - row_start_;
      finish_row();
    } else {
      ++stats_.rows;
      if (row_start_ == row_end_) throw InternalFailure("assertion failed: push_res");
      stats_.all_items += row_end_ - row_start_;
      // An unexpired skip row holds the top row's items, so the top row's lexer start state is
      // reused.
      lexer_start = rt.lexer_start;
    }
    store_row(n, lexer_start, start_byte);
  }

  StateID s = rows_[n].lexer_start;
  // A byte that belongs to the new row is fed to its start state here.
  if (e.byte && e.byte_next_row) s = dfa().transition(s, *e.byte);
  if (hidden > 0) return hidden_bytes(n, e, hidden);
  if (s.is_dead() && e.byte_next_row) {
    if (definitive_) row_infos_.resize(n);
    return false;
  }
  // If after that byte the lexer can only end the lexeme, that lexeme is pushed at once as a
  // greedy match of s.
  if (e.byte && e.byte_next_row && dfa().next_byte_of_state(s).tag() == vexil::NextByte::Tag::ForcedEnd)
    return push_via_temporary(n, s, LexemeEnd{LexemeMatch{LexemeMatch::Greedy, s.raw}, e.byte, false});
  // The byte is recorded only when it was consumed in the new row.
  lexer_stack_.push_back(LexerState{n, s, e.byte_next_row ? e.byte : std::nullopt});
  if (definitive_) check_definitive();
  return true;
}

bool EarleyParser::hidden_bytes(std::uint32_t n, const LexemeEnd& e, std::uint32_t h) {
  std::string all = pending_lexeme_bytes();
  if (e.byte && !e.byte_next_row) all.push_back(static_cast<char>(*e.byte));
  // H is the last h bytes of the lexeme just matched, or all of them when there are fewer.
  const std::string H = all.size() > h ? all.substr(all.size() - h) : all;
  const StateID s0 = rows_[n].lexer_start;
  const StateDesc& d0 = dfa().state_desc(s0);
  std::size_t tested = 0;
  bool all_pass = true;
  // Every lexeme possible in the new row's start state, except skip lexemes whose expression is
  // NO_MATCH, must have a literal prefix that starts with H.
  for (std::size_t l = 0; l < spec().lexemes().size(); ++l) {
    if (!d0.possible.contains(static_cast<TokenId>(l))) continue;
    const LexemeInfo& info = spec().lexeme(static_cast<LexemeIdx>(l));
    if (info.is_skip && dfa().rx_list()[l] == vexil::ExprRef::NO_MATCH) continue;
    ++tested;
    if (!spec().exprset().literal_prefix_starts_with(info.compiled_expr, H)) {
      all_pass = false;
      break;
    }
  }
  if (tested > 0 && all_pass) {
    // The next row reads H anyway: feed it again instead of giving it back.
    for (std::uint32_t k = 0; k + 1 < h && lexer_stack_.size() > 1; ++k) lexer_stack_.pop_back();
    StateID cur = s0;
    // Each hidden byte is fed again. A live, non-accepting state pushes a lexer state, and a lazy
    // acceptance ends a lexeme with the byte. A dead state ends the greedy match in cur, with the
    // byte starting the next row, if some lexeme can begin with it. Anything else fails, and a
    // lexeme may end only at the last hidden byte.
    for (std::size_t k = 0; k < H.size(); ++k) {
      const auto b = static_cast<std::uint8_t>(H[k]);
      const StateID x = dfa().transition(cur, b);
      std::optional<LexemeEnd> end;
      if (!x.is_dead() && !x.flag()) {
        lexer_stack_.push_back(LexerState{n, x, b});
        cur = x;
        continue;
      }
      if (x.flag()) {
        const StateDesc& dx = dfa().state_desc(x);
        if (!dx.lazy_accepting) throw InternalFailure("assertion failed: info.lazy_accepting.is_some()");
        if (dx.token_ref_accepting) throw InternalFailure("hidden byte resulted in special token");
        end = LexemeEnd{LexemeMatch{LexemeMatch::Lazy, x.raw}, b, false};
      } else if (lx().first_bytes().contains(b) && !dfa().state_desc(cur).greedy_accepting.empty()) {
        end = LexemeEnd{LexemeMatch{LexemeMatch::Greedy, cur.raw}, b, true};
      } else {
        std::vector<unsigned> list;
        for (unsigned char c : all) list.push_back(c);
        throw InternalFailure(fmt::format("hidden byte failed; [{}]", fmt::join(list, ", ")));
      }
      if (k + 1 != H.size()) throw InternalFailure("lexeme in the middle of hidden bytes");
      return push_via_temporary(n, cur, *end);
    }
    if (definitive_) check_definitive();
    return true;
  }
  // Otherwise the hidden bytes are not fed again. In definitive mode the new row starts from its
  // start state and backtrack_byte_count_ records h; outside it, the row gets a DEAD lexer state.
  if (definitive_) {
    lexer_stack_.push_back(LexerState{n, s0, std::nullopt});
    check_definitive();
    backtrack_byte_count_ = h;
  } else {
    lexer_stack_.push_back(LexerState{n, StateID::DEAD, std::nullopt});
  }
  return true;
}

}  // namespace quadrel
