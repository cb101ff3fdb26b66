/*
 * Keeps KV chunks in a map keyed by chunk key. Each entry holds its tokens, a payload in memory or
 * on disk, and ids of pages in a PageTable where GPU residency means hot. store shares pages
 * through a prefix cache or allocates them, then spills write-back payloads whose pages are all
 * cold and evicts entries over the byte budget. fetch and promote move cold pages back to device
 * 0, demoting a referenced hot page to CPU when the hot-page budget is full. One mutex guards the
 * map, pins and page table in the public calls that touch them, and the private helpers run under
 * it.
 */
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "vantro/kv/connector.hpp"

namespace vantro::kv {
namespace {

// Device 0 is the hot tier: pages allocated or migrated here count against hot_pages, while
// demoted pages go to CPU.
const PageResidency kHot = PageResidency::gpu(0);

// Builds an already-failed future from an error, so error paths return without doing any work.
template <class T>
KvFuture<T> fail(ConnectorError e) {
  return KvFuture<T>(std::unexpected(std::move(e)));
}

ConnectorError not_found() { return {ConnectorError::NotFound{}}; }

}  // namespace

LocalTiered::LocalTiered(LocalTieredConfig config, PageTable table)
    : config_(std::move(config)), table_(std::move(table)) {}

std::expected<std::shared_ptr<LocalTiered>, ConnectorError> LocalTiered::create(LocalTieredConfig config) {
  if (config.compression == 2) return std::unexpected(ConnectorError{ConnectorError::Unsupported{"CacheGen compression"}});
  if (config.compression == 3) return std::unexpected(ConnectorError{ConnectorError::Unsupported{"Zstd compression"}});
  // A page size of 0 becomes 1 and 1 stays 1, so the ceiling division in store never divides by
  // zero.
  if (config.page_size < 2) config.page_size = 1;
  auto table = PageTable::create(config.page_size, config.hot_pages);
  if (!table) return std::unexpected(ConnectorError::backend(table.error().display()));
  auto connector = std::make_shared<LocalTiered>(config, std::move(*table));
  // The disk tier exists only when a path is configured. Without it no payload is ever spilled,
  // and fetching an entry with no in-memory payload fails.
  if (config.disk_path) {
    auto store = Store::create(*config.disk_path);
    if (!store) {
      return std::unexpected(ConnectorError::backend(fmt::format("cannot initialize lossless F32 disk tier at '{}': {}",
                                                                 config.disk_path->string(), store.error())));
    }
    connector->disk_.emplace(std::move(*store));
  }
  return connector;
}

// Returns a pointer into entries_, valid only until that entry is erased.
LocalTiered::Entry* LocalTiered::find(const KvChunkKey& key) {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

bool LocalTiered::is_pinned(const KvChunkKey& key) const { return pinned_.contains(key); }

// A page id missing from the table counts as cold.
bool LocalTiered::page_hot(std::uint32_t page) const {
  const Page* p = table_.page(page);
  return p && p->store->residency().is_gpu();
}

// Counts only referenced GPU pages, so free device pages do not use up the hot budget; each call
// rescans every page id.
std::uint64_t LocalTiered::hot_in_use() const {
  std::uint64_t n = 0;
  for (std::uint32_t id = 0; id < table_.page_count(); ++id) {
    const Page* p = table_.page(id);
    n += p && p->refcount > 0 && p->store->residency().is_gpu();
  }
  return n;
}

// Demotes at most one referenced hot page to CPU, drawn from unpinned entries whose eviction class
// is at least cls: highest class first, then the oldest last_used tick. Entries are scanned in
// insertion order with strict comparisons, so full ties go to the earliest-stored entry. Finding
// no candidate still returns success, so callers recheck hot_in_use afterwards.
std::expected<void, std::string> LocalTiered::demote_one(std::uint8_t cls) {
  // Owner entry of each page, for its class and pin state.
  std::optional<std::uint32_t> victim;
  std::uint8_t victim_class = 0;
  std::uint64_t victim_tick = 0;
  std::vector<std::pair<std::uint64_t, std::pair<const KvChunkKey*, const Entry*>>> ordered;
  for (const auto& [key, e] : entries_) ordered.push_back({e.order, {&key, &e}});
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [order, ke] : ordered) {
    const auto& [key, e] = ke;
    if (is_pinned(*key) || e->options.eviction_class < cls) continue;
    for (std::uint32_t id : e->pages) {
      const Page* p = table_.page(id);
      if (!p || p->refcount == 0 || !p->store->residency().is_gpu()) continue;
      const std::uint8_t c = e->options.eviction_class;
      if (!victim || c > victim_class || (c == victim_class && p->last_used < victim_tick)) {
        victim = id;
        victim_class = c;
        victim_tick = p->last_used;
      }
    }
  }
  if (!victim) return {};
  if (auto m = table_.migrate_page(*victim, PageResidency::cpu()); !m) return std::unexpected(m.error().display());
  return {};
}

// Spills each write-back entry whose pages are all cold and whose payload is still in memory, then
// drops the in-memory copy so fetch reads it from disk. It stops at the first spill error; entries
// spilled before it stay spilled.
std::expected<void, std::string> LocalTiered::write_back() {
  if (!disk_) return {};
  for (auto& [key, e] : entries_) {
    if (!e.options.write_back || !e.payload) continue;
    if (std::any_of(e.pages.begin(), e.pages.end(), [&](std::uint32_t p) { return page_hot(p); })) continue;
    if (auto r = disk_->spill(key, *e.payload); !r) return r;
    e.payload.reset();
  }
  return {};
}

std::uint64_t LocalTiered::stored_bytes() const {
  std::lock_guard lock(mutex_);
  std::uint64_t sum = 0;
  for (const auto& [key, e] : entries_) sum += e.bytes;
  return sum;
}

std::size_t LocalTiered::entry_count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// Repeats until the summed entry bytes fit max_bytes. Each round removes one unpinned, evictable
// entry, preferring the highest eviction class, then the oldest stored time, then the lowest
// insertion order. If only pinned or non-evictable entries remain, it returns still over budget.
void LocalTiered::enforce_budget() {
  for (;;) {
    std::uint64_t sum = 0;
    for (const auto& [key, e] : entries_) sum += e.bytes;
    if (sum <= config_.max_bytes) return;
    const KvChunkKey* victim = nullptr;
    const Entry* best = nullptr;
    for (const auto& [key, e] : entries_) {
      if (is_pinned(key) || !e.options.evictable) continue;
      if (!best || e.options.eviction_class > best->options.eviction_class ||
          (e.options.eviction_class == best->options.eviction_class &&
           (e.stored < best->stored || (e.stored == best->stored && e.order < best->order)))) {
        victim = &key;
        best = &e;
      }
    }
    if (!victim) return;
    // The key is copied because victim points into the map node that remove_entry erases before it
    // uses the key again.
    remove_entry(KvChunkKey(*victim));
  }
}

// Moves the entry out before erasing so its page ids outlive the erase. The entry's own references
// are released, then those the prefix cache held for its synthetic tokens, so a page shared with
// another entry stays allocated until its last holder lets go.
void LocalTiered::remove_entry(const KvChunkKey& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  Entry e = std::move(it->second);
  entries_.erase(it);
  pinned_.erase(key);
  const auto published = prefix_.take(e.synthetic);
  if (disk_) disk_->remove(key);
  for (std::uint32_t p : e.pages) table_.release(p);
  for (std::uint32_t p : published) table_.release(p);  // the prefix cache's own references
}

void LocalTiered::expire(const KvChunkKey& key) {
  const Entry* e = find(key);
  // Entries without a TTL never expire. The clock starts at stored, which store resets for an
  // existing key, so storing again extends the entry's life; pins do not stop expiry.
  if (!e || !e->options.ttl) return;
  if (std::chrono::steady_clock::now() - e->stored >= *e->options.ttl) remove_entry(key);
}

// Reports Hot with the page ids only when every page is on GPU. Otherwise cost grows with the cold
// page count, e.g. cost_per_page 0.5 with 3 of 4 pages cold gives 1.5, and the kind tells whether
// the payload is still in memory (Cold) or only on disk.
std::optional<KvLocation> LocalTiered::location(const Entry& e) const {
  std::uint64_t cold = 0;
  for (std::uint32_t p : e.pages) cold += !page_hot(p);
  if (cold == 0) return KvLocation{KvLocation::Hot{e.pages}};
  const double cost = config_.cost_per_page * static_cast<double>(cold);
  if (e.payload) return KvLocation{KvLocation::Cold{cost, e.bytes}};
  return KvLocation{KvLocation::Disk{cost, e.bytes}};
}

// Migrates each cold page of the entry to device 0 in order and touches every page, demoting a
// page whose entry class is at least this entry's when the hot budget is full. With
// stop_on_no_room it gives up when demotion freed nothing; otherwise it migrates anyway. Pages
// moved before an error stay hot.
std::expected<void, std::string> LocalTiered::rehot(Entry& e, bool stop_on_no_room) {
  for (std::uint32_t p : e.pages) {
    if (page_hot(p)) {
      table_.touch(p);
      continue;
    }
    if (hot_in_use() + 1 > config_.hot_pages) {
      if (auto d = demote_one(e.options.eviction_class); !d) return d;
      if (stop_on_no_room && hot_in_use() + 1 > config_.hot_pages) return std::unexpected(std::string("no room"));
    }
    if (auto m = table_.migrate_page(p, kHot); !m) return std::unexpected(m.error().display());
    table_.touch(p);
  }
  return {};
}

KvFuture<std::optional<KvLocation>> LocalTiered::lookup(const KvChunkKey& key) {
  std::lock_guard lock(mutex_);
  // Expiring first makes an entry past its TTL report as absent and gives up its pages.
  expire(key);
  const Entry* e = find(key);
  if (!e) return std::optional<KvLocation>{};
  return location(*e);
}

KvFuture<std::vector<std::optional<KvLocation>>> LocalTiered::lookup_batch(const std::vector<KvChunkKey>& keys) {
  std::lock_guard lock(mutex_);
  std::vector<std::optional<KvLocation>> out;
  out.reserve(keys.size());
  for (const auto& key : keys) {
    expire(key);
    const Entry* e = find(key);
    out.push_back(e ? location(*e) : std::nullopt);
  }
  return out;
}

KvFuture<std::vector<std::optional<KvLocation>>> LocalTiered::lookup_batch_matching(
    const std::vector<KvChunkKey>& keys, const std::vector<std::vector<std::uint32_t>>& tokens) {
  // The size check runs before the lock. A key whose stored token list differs from the given list
  // reports absent, as if missing.
  if (tokens.size() != keys.size())
    return fail<std::vector<std::optional<KvLocation>>>(
        ConnectorError::backend("lookup needs one token list per chunk key"));
  std::lock_guard lock(mutex_);
  std::vector<std::optional<KvLocation>> out;
  out.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    expire(keys[i]);
    const Entry* e = find(keys[i]);
    out.push_back(e && e->tokens == tokens[i] ? location(*e) : std::nullopt);
  }
  return out;
}

KvFuture<std::monostate> LocalTiered::store(KvStoreRequest request) {
  // Only compression values 0 and 1 get past this point.
  if (config_.compression > 1) return fail<std::monostate>({ConnectorError::Unsupported{"configured compression"}});
  if (!request.payload.well_formed())
    return fail<std::monostate>(ConnectorError::backend("KV payload dimensions are inconsistent with its buffers"));
  const std::uint64_t ps = config_.page_size;
  // Pages needed is the token count rounded up to whole pages and never below one: 10 tokens with
  // page size 4 need 3 pages, and 0 tokens need 1.
  const std::uint64_t needed = std::max<std::uint64_t>(1, (request.key.num_tokens + ps - 1) / ps);
  std::lock_guard lock(mutex_);
  // A repeated key keeps its payload, tokens and pages. Only the options and stored time change,
  // and write_back and evictable can only turn from true to false.
  if (Entry* e = find(request.key)) {
    e->options.ttl = request.options.ttl;
    e->options.eviction_class = request.options.eviction_class;
    e->options.write_back = e->options.write_back && request.options.write_back;
    e->options.evictable = e->options.evictable && request.options.evictable;
    e->stored = std::chrono::steady_clock::now();
    return std::monostate{};
  }
  Entry entry;
  entry.synthetic = synthetic_tokens(request.key);
  auto match = prefix_.peek(entry.synthetic);
  // When the prefix cache holds the whole synthetic token list, the entry shares those pages by
  // taking one reference each instead of allocating.
  if (match.matched == entry.synthetic.size() && !match.pages.empty()) {
    for (std::uint32_t p : match.pages) table_.retain(p);
    entry.pages = match.pages;
  } else {
    for (std::uint64_t i = 0; i < needed; ++i) {
      if (hot_in_use() + 1 > config_.hot_pages) {
        if (auto d = demote_one(request.options.eviction_class); !d) {
          // Gives back the pages taken in earlier iterations before failing.
          for (std::uint32_t p : entry.pages) table_.release(p);
          return fail<std::monostate>(ConnectorError::backend(d.error()));
        }
      }
      auto page = table_.allocate(kHot);
      if (!page) {
        for (std::uint32_t p : entry.pages) table_.release(p);
        return fail<std::monostate>(ConnectorError::backend("hot-tier allocation failed"));
      }
      entry.pages.push_back(*page);
    }
    // Publishing lets later keys with the same synthetic tokens share these pages; remove_entry
    // releases the references the prefix cache keeps for them.
    prefix_.publish(entry.synthetic, entry.pages, table_);
  }
  entry.tokens = std::move(request.tokens);
  entry.bytes = request.payload.byte_size();
  entry.payload = std::move(request.payload);
  entry.stored = std::chrono::steady_clock::now();
  entry.options = request.options;
  // order grows with each new entry. It sets the scan order in demote_one and breaks the last tie
  // in enforce_budget.
  entry.order = next_order_++;
  entries_.emplace(request.key, std::move(entry));
  // The entry is already in the map here, so on a write-back error it stays stored while the call
  // fails. enforce_budget runs afterwards and may evict the new entry itself.
  if (auto w = write_back(); !w) return fail<std::monostate>(ConnectorError::backend(w.error()));
  enforce_budget();
  return std::monostate{};
}

KvFuture<KvFetchResult> LocalTiered::fetch(const KvChunkKey& key, const KvFetchOptions& options) {
  // Timed before the lock is taken, so elapsed includes waiting for it.
  const auto start = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  expire(key);
  Entry* e = find(key);
  if (!e) return fail<KvFetchResult>(not_found());
  KvFetchResult out;
  out.key = key;
  out.tokens = e->tokens;
  if (e->payload) {
    out.payload = *e->payload;
  } else if (disk_) {
    auto loaded = disk_->load(key);
    if (!loaded) return fail<KvFetchResult>(ConnectorError::backend(loaded.error()));
    out.payload = std::move(*loaded);
  } else {
    return fail<KvFetchResult>(ConnectorError::backend("cold payload has no backing store"));
  }
  // Only flag 0 brings the pages back to device 0; the page ids returned are the entry's in either
  // case.
  if (options.flag == 0) {
    if (auto r = rehot(*e, false); !r) return fail<KvFetchResult>(ConnectorError::backend(r.error()));
  }
  out.page_ids = e->pages;
  out.elapsed = std::chrono::steady_clock::now() - start;
  return out;
}

// Errors from rehot and write_back are dropped. Promotion stops instead of migrating past the hot
// budget.
void LocalTiered::promote(const KvChunkKey& key, bool skip) {
  if (skip) return;
  std::lock_guard lock(mutex_);
  Entry* e = find(key);
  if (!e) return;
  (void)rehot(*e, true);
  (void)write_back();
}

KvFuture<std::monostate> LocalTiered::pin(const KvChunkKey& key) {
  std::lock_guard lock(mutex_);
  if (!find(key)) return fail<std::monostate>(not_found());
  // Pinned keys are skipped by enforce_budget and demote_one; the pin is dropped when the entry is
  // removed.
  pinned_.insert(key);
  return std::monostate{};
}

KvFuture<std::monostate> LocalTiered::unpin(const KvChunkKey& key) {
  std::lock_guard lock(mutex_);
  if (!find(key)) return fail<std::monostate>(not_found());
  pinned_.erase(key);
  return std::monostate{};
}

KvFuture<std::monostate> LocalTiered::evict(const KvChunkKey& key) {
  std::lock_guard lock(mutex_);
  if (!find(key)) return fail<std::monostate>(not_found());
  remove_entry(key);
  return std::monostate{};
}

KvFuture<std::optional<std::string>> LocalTiered::health_check() {
  // Runs without the lock and only checks that the configured directory exists. The error_code
  // form reports failure instead of throwing, and an empty optional means healthy.
  if (config_.disk_path) {
    std::error_code ec;
    if (!std::filesystem::is_directory(*config_.disk_path, ec))
      return std::optional<std::string>(fmt::format("disk tier configured at {} but unavailable", config_.disk_path->string()));
  }
  return std::optional<std::string>{};
}

ConnectorCapabilities LocalTiered::capabilities() const { return {{0, 1}, config_.limit, false, true, true}; }

}  // namespace vantro::kv
