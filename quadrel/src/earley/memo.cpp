// The memo of lexer-only subtree walks: an open-addressing table over (trie slot, lexer state,
// node) with the runs of all entries in one array and the bitmaps of all entries in another.
#include <algorithm>

#include "quadrel/regexvec.hpp"
#include "vantro/base/hash.hpp"

namespace quadrel {

namespace {

// Evenly spaced nodes of a trie, with its size: tells two tries at one address apart.
std::uint64_t sample_of(const lattix::TokenTrie& trie) {
  // Hashes only samples, so building it does not scale with the trie's size.
  const auto nodes = trie.nodes();
  vantro::base::Hasher h(nodes.size());
  // Below 122 nodes the step is 1 and every node is hashed; with 1000 nodes the step is 16, giving
  // 63 samples.
  const std::size_t step = std::max<std::size_t>(1, nodes.size() / 61);
  for (std::size_t i = 0; i < nodes.size(); i += step) h.add(nodes[i].bits).add(nodes[i].bits2);
  // The last node and the number of tokens across all nodes are mixed in as well, so a change at
  // the end is noticed.
  if (!nodes.empty()) h.add(nodes.back().bits).add(trie.tokens_of_nodes(0, nodes.size()).size());
  return h.finish();
}

}  // namespace

std::size_t SubtreeMemo::hash(std::uint32_t slot, std::uint32_t state, std::uint32_t node) {
  // Packs the state into the high 32 bits and the node into the low 32, then combines that with
  // slot and mixes, so neighbouring keys spread across the table.
  return vantro::base::hash_mix(vantro::base::hash_combine(std::uint64_t{state} << 32 | node, slot));
}

// Trie slots handed out earlier are meaningless afterwards, since tries_ is emptied too.
void SubtreeMemo::clear() {
  tries_.clear();
  table_.clear();
  runs_.clear();
  words_.clear();
  stored_states_.clear();
  used_ = 0;
}

// A trie is recognised by the address of its node array; size and sample then confirm it is the
// same trie. Returns nullopt once kMaxTries slots are in use, and callers then get no slot to memo
// under.
std::optional<std::uint32_t> SubtreeMemo::trie_slot(const lattix::TokenTrie& trie) {
  const void* data = trie.nodes().data();
  const std::size_t count = trie.nodes().size();
  const std::uint64_t sample = sample_of(trie);
  for (std::size_t i = 0; i < tries_.size(); ++i) {
    if (tries_[i].nodes != data) continue;
    if (tries_[i].count == count && tries_[i].sample == sample) return static_cast<std::uint32_t>(i);
    // Clearing drops the entries of every slot, and the loop then breaks so the new trie takes
    // slot 0.
    clear();  // the trie that was here is gone
    break;
  }
  if (tries_.size() >= kMaxTries) return std::nullopt;
  tries_.push_back(TrieSig{data, count, sample});
  return static_cast<std::uint32_t>(tries_.size() - 1);
}

std::optional<SubtreeMemo::Hit> SubtreeMemo::find(std::uint32_t slot, StateID x, std::uint32_t node) const {
  // stored_states_ rejects states that were never stored before any probing; a state that has an
  // entry also guarantees the table is non-empty, so mask is valid.
  if (x.index() >= stored_states_.size() || !stored_states_[x.index()]) return std::nullopt;
  const std::size_t mask = table_.size() - 1;
  // Linear probing stops at the first unused entry; the table size is always a power of two,
  // starting at 64 and doubling.
  for (std::size_t i = hash(slot, x.raw, node) & mask;; i = (i + 1) & mask) {
    const Entry& e = table_[i];
    if (!e.used) return std::nullopt;
    if (e.slot != slot || e.state != x.raw || e.node != node) continue;
    if (e.bitmap) return Hit{{}, std::span<const std::uint64_t>(words_).subspan(e.begin, e.count), e.origin};
    return Hit{std::span<const Run>(runs_).subspan(e.begin, e.count), {}, 0};
  }
}

// Drops the result silently when kMaxEntries or kMaxRuns would be exceeded. A key that is already
// present keeps its first stored result.
void SubtreeMemo::store(std::uint32_t slot, StateID x, std::uint32_t node, std::span<const Run> runs) {
  if (used_ >= kMaxEntries) return;
  // Keeps the load at or below half. For example, with 64 entries and 32 used, storing the 33rd
  // needs 66 > 64, so the table grows to 128 and every entry is reinserted by probing.
  if (2 * (used_ + 1) > table_.size()) {
    std::vector<Entry> old = std::move(table_);
    table_.assign(std::max<std::size_t>(64, 2 * old.size()), Entry{});
    const std::size_t mask = table_.size() - 1;
    for (const Entry& e : old) {
      if (!e.used) continue;
      std::size_t i = hash(e.slot, e.state, e.node) & mask;
      while (table_[i].used) i = (i + 1) & mask;
      table_[i] = e;
    }
  }
  const std::size_t mask = table_.size() - 1;
  std::size_t i = hash(slot, x.raw, node) & mask;
  while (table_[i].used) {
    if (table_[i].slot == slot && table_[i].state == x.raw && table_[i].node == node) return;
    i = (i + 1) & mask;
  }
  Entry entry{slot, x.raw, node, 0, 0, 0, true, false};
  // A bitmap is used when the span in 64-bit words is at most twice the run count. For example,
  // runs [100,110) and [200,300) span (300 − 100 + 63) / 64 = 4 words, and 4 ≤ 4, so bits 0–10 and
  // 100–200 are set from origin 100.
  const std::size_t span_words = runs.empty() ? 0 : (std::size_t{runs.back().end} - runs.front().begin + 63) / 64;
  if (!runs.empty() && span_words <= 2 * runs.size() && words_.size() + span_words <= kMaxWords) {
    const std::uint32_t origin = runs.front().begin;
    entry.bitmap = true;
    entry.origin = origin;
    entry.begin = static_cast<std::uint32_t>(words_.size());
    entry.count = static_cast<std::uint32_t>(span_words);
    words_.resize(words_.size() + span_words, 0);
    std::uint64_t* const bits = words_.data() + entry.begin;
    for (const Run& r : runs) set_bit_range(bits, r.begin - origin, r.end - origin);
  } else {
    // Returns before writing the slot, so a result that fits neither store is not memoised at all.
    if (runs_.size() + runs.size() > kMaxRuns) return;
    entry.begin = static_cast<std::uint32_t>(runs_.size());
    entry.count = static_cast<std::uint32_t>(runs.size());
    runs_.insert(runs_.end(), runs.begin(), runs.end());
  }
  table_[i] = entry;
  ++used_;
  if (x.index() >= stored_states_.size()) stored_states_.resize(x.index() + 1);
  stored_states_[x.index()] = true;
}

}  // namespace quadrel
