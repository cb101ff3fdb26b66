// A test-side recognizer for compiled Lark grammars: Earley over the grammar's symbols where a
// terminal covers any substring its lexeme matches whole and skip matches may stand between
// terminals and at both ends (the reading of a scannerless parser with complete lexing).
#pragma once

#include <array>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "quadrel/grammar.hpp"
#include "quadrel/lexerspec.hpp"
#include "vexil/regex.hpp"

namespace quadrel::lark_testing {

class Acceptor {
 public:
  // Computes which symbols can derive the empty string by repeating passes until nothing changes;
  // a rule counts when every right-hand symbol is already nullable, so a rule with an empty right
  // side makes its symbol nullable on the first pass.
  Acceptor(const Grammar& g, const LexerSpec& spec, SymIdx start) : g_(g), spec_(spec), start_(start) {
    nullable_.assign(g.symbols().size(), false);
    for (bool changed = true; changed;) {
      changed = false;
      for (const Symbol& s : g.symbols()) {
        if (nullable_[s.idx]) continue;
        for (const GrammarRule& r : s.rules) {
          bool all = true;
          for (const auto& [x, e] : r.rhs) all = all && nullable_[x];
          if (all) {
            nullable_[s.idx] = changed = true;
            break;
          }
        }
      }
    }
    // Stays null if the skip regex cannot be built, and then no skip match is ever applied.
    skip_ = regex_of(spec.skip_lexeme(g.symbol(start).props.grammar_class));
  }

  bool accepts(std::string_view s) {
    const std::size_t n = s.size();
    // skip_reach[i]: positions reachable from i through zero or more skip matches.
    std::vector<std::set<std::size_t>> skip_reach(n + 1);
    // Runs from the end backward so that each skip_reach[j] with j > i is complete before it is
    // merged in; j starts at i + 1, so empty skip matches add nothing.
    for (std::size_t i = n + 1; i-- > 0;) {
      skip_reach[i].insert(i);
      for (std::size_t j = i + 1; j <= n; ++j)
        if (skip_ && skip_->is_match(s.substr(i, j - i))) skip_reach[i].insert(skip_reach[j].begin(), skip_reach[j].end());
    }
    using Item = std::array<std::uint32_t, 4>;  // lhs, rule, dot, origin
    std::vector<std::set<Item>> sets(n + 1);
    std::vector<std::vector<Item>> work(n + 1);
    // Each set holds an item only once, and only new items are queued, so every item is processed
    // exactly once.
    auto add = [&](std::size_t pos, Item it) {
      if (sets[pos].insert(it).second) work[pos].push_back(it);
    };
    for (std::uint32_t r = 0; r < g_.symbol(start_).rules.size(); ++r) add(0, {start_, r, 0, 0});
    for (std::size_t i = 0; i <= n; ++i) {
      while (!work[i].empty()) {
        const Item it = work[i].back();
        work[i].pop_back();
        const GrammarRule& rule = g_.symbol(it[0]).rules[it[1]];
        if (it[2] == rule.rhs.size()) {
          // Copied first because add may insert into this same set when the origin equals i.
          const std::vector<Item> origin(sets[it[3]].begin(), sets[it[3]].end());
          for (const Item& p : origin) {
            const GrammarRule& pr = g_.symbol(p[0]).rules[p[1]];
            if (p[2] < pr.rhs.size() && pr.rhs[p[2]].first == it[0]) add(i, {p[0], p[1], p[2] + 1, p[3]});
          }
          continue;
        }
        const Symbol& next = g_.symbol(rule.rhs[it[2]].first);
        const Item advanced{it[0], it[1], it[2] + 1, it[3]};
        // Scans a terminal starting after any run of skips, at every end where the lexeme matches
        // the whole slice. For example, if skips are single spaces and s is "a  b", skip_reach[1]
        // is {1, 2, 3}. A lexeme whose regex failed to build never advances.
        if (next.lexeme) {
          vexil::Regex* rx = regex_of(*next.lexeme);
          for (std::size_t k : skip_reach[i])
            for (std::size_t j = k; j <= n; ++j)
              if (rx && rx->is_match(s.substr(k, j - k))) add(j, advanced);
          continue;
        }
        for (std::uint32_t r = 0; r < next.rules.size(); ++r) add(i, {next.idx, r, 0, static_cast<std::uint32_t>(i)});
        // Advances over a nullable symbol directly, since its empty completion at i may have been
        // processed before this item existed.
        if (nullable_[next.idx]) add(i, advanced);
      }
    }
    // Accepts when a complete start rule from origin 0 ends at p and trailing skips reach the end.
    for (std::size_t p = 0; p <= n; ++p) {
      if (!skip_reach[p].contains(n)) continue;
      for (const Item& it : sets[p])
        if (it[0] == start_ && it[3] == 0 && it[2] == g_.symbol(start_).rules[it[1]].rhs.size()) return true;
    }
    return false;
  }

 private:
  vexil::Regex* regex_of(LexemeIdx l) {
    auto it = regexes_.find(l);
    if (it == regexes_.end()) {
      // Failures are cached as nullopt, so they are not retried.
      auto r = vexil::Regex::new_with_fuel(spec_.exprset(), spec_.lexeme(l).compiled_expr, 10'000'000);
      it = regexes_.emplace(l, r ? std::optional<vexil::Regex>(std::move(*r)) : std::nullopt).first;
    }
    return it->second ? &*it->second : nullptr;
  }

  const Grammar& g_;
  const LexerSpec& spec_;
  SymIdx start_;
  std::vector<bool> nullable_;
  // std::map keeps its values in place as it grows, so skip_ and the returned pointers stay valid.
  std::map<LexemeIdx, std::optional<vexil::Regex>> regexes_;
  vexil::Regex* skip_ = nullptr;
};

}  // namespace quadrel::lark_testing
