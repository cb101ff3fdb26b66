/*
 * Caches grammar entries in a bounded least-recently-used map, keyed by a byte encoding of the
 * request's grammars, its limits and its extra lexemes. key_of writes that encoding; find moves a
 * hit to the front of the recency list; insert keeps an existing entry for the key, or evicts from
 * the back until there is room. Each entry can also hold one shared lexer. That lexer is replaced
 * only by an offered one with more DFA states, and callers receive private copies of it with fresh
 * fuel. The cache and each entry guard their state with separate mutexes.
 */
#include "quadrel/grammar_cache.hpp"

#include <bit>
#include <limits>

#include "quadrel/regexvec.hpp"

namespace quadrel {

namespace {

using vantro::document::Value;

// Each piece starts with a tag byte; texts carry their length, so no two different requests
// write the same key.
void put_u64(std::string& out, std::uint64_t v) {
  // Always eight bytes, least significant first; for example, 258 is written as 02 01 followed by
  // six zero bytes.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

void put_text(std::string& out, std::string_view s) {
  put_u64(out, s.size());
  out.append(s);
}

void put_value(std::string& out, const Value& v) {
  // The tag is '0' plus the kind's enum value, so Str and String values with the same text still
  // produce different keys.
  out.push_back(static_cast<char>('0' + static_cast<int>(v.kind())));
  switch (v.kind()) {
    case Value::Kind::Null: break;
    case Value::Kind::Bool: out.push_back(v.as_bool() ? '1' : '0'); break;
    case Value::Kind::U64: put_u64(out, v.as_u64()); break;
    // Written through its two's-complement bits, so -1 becomes eight 0xFF bytes.
    case Value::Kind::I64: put_u64(out, static_cast<std::uint64_t>(v.as_i64())); break;
    case Value::Kind::F64: {
      // The exact bit pattern is written, so 0.0 and -0.0 produce different keys.
      put_u64(out, std::bit_cast<std::uint64_t>(v.as_f64()));
      // Texts of one double may stand for different integers.
      const auto i = v.exact_integer();
      out.push_back(i ? (i->negative ? '-' : '+') : '.');
      if (i) put_u64(out, i->magnitude);
      break;
    }
    case Value::Kind::Str:
    case Value::Kind::String: put_text(out, v.text()); break;
    case Value::Kind::Seq:
      put_u64(out, v.items().size());
      for (const Value& item : v.items()) put_value(out, item);
      break;
    // Entries are written in their stored order, so one map held in two different orders gives two
    // keys.
    case Value::Kind::Map:
      put_u64(out, v.entries().size());
      for (const auto& e : v.entries()) {
        put_value(out, e.key);
        put_value(out, e.value);
      }
      break;
  }
}

template <class T, class F>
void put_optional(std::string& out, const std::optional<T>& v, F&& put) {
  // The 'y'/'n' flag keeps an absent value apart from an empty one.
  out.push_back(v ? 'y' : 'n');
  if (v) put(*v);
}

}  // namespace

// Only the shared pointer is copied under the lock; the Lexer itself is copied afterwards. Each
// copy gets fuel_left_ as its fuel and no limit on DFA states. Returns null when no lexer has been
// kept.
std::unique_ptr<Lexer> GrammarCacheEntry::lexer_copy() const {
  std::shared_ptr<const Lexer> kept;
  {
    std::lock_guard lock(mu_);
    kept = lexer_;
  }
  if (!kept) return nullptr;
  // The kept lexer is never changed again, so copies need no lock.
  auto copy = std::make_unique<Lexer>(*kept);
  copy->dfa().set_fuel(fuel_left_);
  copy->dfa().set_max_states(std::numeric_limits<std::uint64_t>::max());
  return copy;
}

// Lexers are refused if they are null, hit a DFA limit, exceed max_states_ states, or exceed
// kMaxKeptBytes bytes.
void GrammarCacheEntry::offer(std::unique_ptr<Lexer> lexer) {
  if (!lexer || lexer->dfa().limit_error() || lexer->dfa().num_states() > max_states_ ||
      lexer->dfa().stats().num_bytes > kMaxKeptBytes)
    return;
  std::shared_ptr<const Lexer> offered(std::move(lexer));
  std::lock_guard lock(mu_);
  // On a tie in state count the lexer already kept stays.
  if (lexer_ && lexer_->dfa().num_states() >= offered->dfa().num_states()) return;
  lexer_ = std::move(offered);
}

std::size_t GrammarCacheEntry::kept_states() const {
  std::lock_guard lock(mu_);
  return lexer_ ? lexer_->dfa().num_states() : 0;
}

std::string GrammarCache::key_of(const TopLevelGrammar& grammar, const EarleyLimits& limits,
                                 std::span<const std::string> extra_lexemes) {
  std::string out;
  put_u64(out, grammar.grammars.size());
  for (const GrammarWithLexer& g : grammar.grammars) {
    put_optional(out, g.name, [&](const std::string& s) { put_text(out, s); });
    put_optional(out, g.json_schema, [&](const Value& v) { put_value(out, v); });
    put_optional(out, g.lark_grammar, [&](const std::string& s) { put_text(out, s); });
  }
  put_optional(out, grammar.max_tokens, [&](std::uint64_t v) { put_u64(out, v); });
  // The six limits are written in this fixed order, with no tags, so the order must stay the same
  // for keys to remain comparable.
  for (const std::uint64_t v : {limits.row_item_limit, limits.initial_lexer_fuel, limits.lexer_fuel_per_step,
                                limits.items_per_step, limits.lexer_state_limit, limits.grammar_size_limit})
    put_u64(out, v);
  out.push_back(limits.precompute_large_lexemes ? '1' : '0');
  out.push_back(limits.detailed_errors ? '1' : '0');
  put_u64(out, extra_lexemes.size());
  for (const std::string& s : extra_lexemes) put_text(out, s);
  return out;
}

std::shared_ptr<GrammarCacheEntry> GrammarCache::find(const std::string& key) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  // splice moves the key to the front without invalidating the list iterator stored in the slot.
  order_.splice(order_.begin(), order_, it->second.position);
  return it->second.entry;
}

// If the key is already present, the stored entry is returned, the given one is dropped, and
// recency is not refreshed. With capacity 0 nothing is stored and the caller's entry is returned
// as is.
std::shared_ptr<GrammarCacheEntry> GrammarCache::insert(const std::string& key, std::shared_ptr<GrammarCacheEntry> entry) {
  std::lock_guard lock(mu_);
  if (const auto it = entries_.find(key); it != entries_.end()) return it->second.entry;
  if (capacity_ == 0) return entry;
  while (entries_.size() >= capacity_) {
    // The back of the list holds the key least recently found or inserted.
    entries_.erase(order_.back());
    order_.pop_back();
  }
  order_.push_front(key);
  entries_.emplace(key, Slot{entry, order_.begin()});
  return entry;
}

std::size_t GrammarCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace quadrel
