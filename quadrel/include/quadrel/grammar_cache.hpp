// Compiled grammars kept across requests over one token environment. An entry holds the compiled
// grammar and a lexer whose states earlier requests of the same grammar built. A request starts
// from a copy of that lexer (its own from then on, so requests never wait on each other) and, when
// it ends with a sound lexer that knows more states, leaves it behind for the next request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "lattix/tok_env.hpp"
#include "quadrel/api.hpp"
#include "quadrel/options.hpp"

namespace quadrel {

struct CGrammar;
class Lexer;

class GrammarCacheEntry {
 public:
  // `fuel_left` is the initial lexer fuel left once the grammar's lexer was created; a lexer is
  // kept only while it has at most `max_states` states.
  GrammarCacheEntry(std::shared_ptr<const CGrammar> grammar, std::uint64_t fuel_left, std::uint64_t max_states)
      : grammar_(std::move(grammar)), fuel_left_(fuel_left), max_states_(max_states) {}

  const std::shared_ptr<const CGrammar>& grammar() const { return grammar_; }
  std::uint64_t fuel_left() const { return fuel_left_; }
  // A copy of the lexer left behind, with the fuel its creation left and no state limit; none
  // before a request has left one.
  std::unique_ptr<Lexer> lexer_copy() const;
  // Keeps `lexer` for later requests when it is in no error state, has at most `max_states`
  // states and more than the lexer kept so far, and takes at most `kMaxKeptBytes`.
  void offer(std::unique_ptr<Lexer> lexer);
  static constexpr std::uint64_t kMaxKeptBytes = std::uint64_t{8} << 20;
  // States of the kept lexer (0: none kept).
  std::size_t kept_states() const;

 private:
  std::shared_ptr<const CGrammar> grammar_;
  std::uint64_t fuel_left_;
  std::uint64_t max_states_;
  mutable std::mutex mu_;
  std::shared_ptr<const Lexer> lexer_;
};

class GrammarCache {
 public:
  // Entries over `env`, at most `capacity` of them (the least recently used one goes first).
  explicit GrammarCache(lattix::TokEnvHandle env, std::size_t capacity = 16) : env_(std::move(env)), capacity_(capacity) {}

  const lattix::TokEnvHandle& env() const { return env_; }
  // The key of a request: the grammars (schema values with the kinds and bits of their numbers),
  // the limits and the extra lexemes; equal keys compile to the same grammar over one environment.
  static std::string key_of(const TopLevelGrammar& grammar, const EarleyLimits& limits,
                            std::span<const std::string> extra_lexemes);
  std::shared_ptr<GrammarCacheEntry> find(const std::string& key);
  // Adds `entry` under `key` unless an entry is there already; the entry now under the key.
  std::shared_ptr<GrammarCacheEntry> insert(const std::string& key, std::shared_ptr<GrammarCacheEntry> entry);
  std::size_t size() const;

 private:
  lattix::TokEnvHandle env_;
  std::size_t capacity_;
  mutable std::mutex mu_;
  std::list<std::string> order_;  // most recently used first
  struct Slot {
    std::shared_ptr<GrammarCacheEntry> entry;
    std::list<std::string>::iterator position;
  };
  std::unordered_map<std::string, Slot> entries_;
};

}  // namespace quadrel
