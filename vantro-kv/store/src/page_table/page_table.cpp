/*
 * Manages a pool of KV pages keyed by 32-bit id, each with storage descriptors and a page store.
 * Building creates every page on device 0 and lists it free. allocate pops a free id or grows a
 * page up to device capacity, retain and release move a refcount, and the last release zeroes the
 * page and frees it under its current residency. Migration swaps a page's store for one at another
 * residency, LRU eviction demotes a referenced GPU page to CPU, and an optional pool lease
 * accounts for bytes. plan_copy, commit_copy and rollback_copy bracket a copy so state can be
 * restored, and sequence maps track each sequence's pages.
 */
#include "vantro/kv/page_table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "page_table/allocation_failure.hpp"
#include "vantro/base/saturating.hpp"
#include "vantro/base/try_context.hpp"

namespace vantro::kv {
namespace {

using base::saturating_add;
using base::saturating_mul;

// kMax seeds the LRU search; kMaxId caps page ids and refcounts.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kMaxId = std::numeric_limits<std::uint32_t>::max();

const PageResidency kDevice0 = PageResidency::gpu(0);

// Lists each storage kind once, in first-seen order, for migration error text; a page with no
// descriptors reads as bookkeeping-only.
std::string storage_types(const Page& p) {
  if (p.descriptors.empty()) return "bookkeeping-only";
  std::vector<KvStorageKind> seen;
  std::string out;
  for (const auto& d : p.descriptors) {
    if (std::find(seen.begin(), seen.end(), d.kind) != seen.end()) continue;
    seen.push_back(d.kind);
    if (!out.empty()) out += ',';
    out += storage_kind_name(d.kind);
  }
  return out;
}

// The budget refused a lease: for the pool, or while moving pages.
KvError pool_not_leased(KvError::BudgetError e) { return KvError(KvError::PoolNotLeased{std::move(e)}); }
KvError migration_pressure(KvError::BudgetError e) { return KvError(KvError::MigrationPressure{std::move(e)}); }

}  // namespace

// Lays out the page from the page size, layer shapes and optional storage flags, then creates its
// store at GPU residency on the given device; a store creation error is passed back to the caller.
std::expected<Page, KvError> Page::create(std::uint32_t id, std::uint64_t device, std::uint64_t page_size,
                                          std::span<const LayerTensorConfig> layers, const StorageFlags* flags) {
  Page p;
  PageGeometry g = page_geometry(page_size, layers, flags);
  p.descriptors = std::move(g.descriptors);
  p.layout = g.layout;
  p.id = id;
  VANTRO_TRY_ASSIGN(p.store, HostPageStoreFactory().create(PageResidency::gpu(device), p.layout));
  return p;
}

// ---- Construction ------------------------------------------------------------------------------

std::uint64_t PageTable::planned_pool_bytes(std::uint64_t page_size, std::uint64_t page_count,
                                            std::span<const LayerTensorConfig> layers,
                                            const std::optional<StorageFlags>& flags) {
  // Returns 0 without layers or flags. Per layer, key and value each cost 4 bytes per element when
  // F32, and otherwise 1 byte per element plus 4 bytes per row. For example, page size 16, 2 heads
  // and dim 64 give 2048 elements and 32 rows: 8192 bytes for F32, 2176 otherwise. Layers past the
  // flag count add nothing, and the saturating math caps the total at the 64-bit maximum.
  if (layers.empty() || !flags) return 0;
  std::uint64_t per_page = 0;
  for (std::size_t i = 0; i < layers.size() && i < flags->size(); ++i) {
    const std::uint64_t elements =
        saturating_mul(saturating_mul(page_size, layers[i].num_kv_heads), layers[i].head_dim);
    const std::uint64_t rows = saturating_mul(page_size, layers[i].num_kv_heads);
    for (KvStorageKind kind : {(*flags)[i].first, (*flags)[i].second}) {
      per_page = saturating_add(per_page, kind == kKindF32 ? saturating_mul(elements, 4)
                                                           : saturating_add(elements, saturating_mul(4, rows)));
    }
  }
  return saturating_mul(per_page, page_count);
}

std::expected<PageTable, KvError> PageTable::build(std::uint64_t page_size, std::uint64_t page_count,
                                                   std::vector<LayerTensorConfig> layers,
                                                   std::optional<StorageFlags> flags,
                                                   std::optional<PageTensorConfig> config) {
  // A table with tensor storage stores every layer in its element type unless told otherwise: a
  // page without storage descriptors has nowhere to hold its rows.
  if (config && !flags) flags = per_layer_kv_dtype_flags(config->dtype, layers.size());
  if (flags) {
    for (const auto& [k, v] : *flags) {
      // Kinds above kKindFp8E5M2 are refused; flags may list more layers than exist but never
      // fewer.
      if (k > kKindFp8E5M2 || v > kKindFp8E5M2)
        return std::unexpected(KvError(KvError::UnsupportedKvDType{fmt::format("storage kind {}", k > 3 ? k : v)}));
    }
    if (flags->size() < layers.size())
      return std::unexpected(KvError(KvError::InvalidTensorShape{"storage flags must cover every layer"}));
  }
  // Ids are 32-bit, so the count must fit; a count equal to kMaxId is still accepted.
  if (page_count > static_cast<std::uint64_t>(kMaxId))
    return std::unexpected(KvError(KvError::InvalidTensorShape{"page_count does not fit 32-bit page ids"}));
  // guard turns an exception thrown while creating pages into a PageStoreAllocationFailed error
  // instead of letting it escape.
  return vantro::base::guard(
      page_allocation_failure, [&]() -> std::expected<PageTable, KvError> {
        PageTable t;
        t.layer_configs_ = std::move(layers);
        t.storage_flags_ = std::move(flags);
        t.tensor_config_ = config;
        t.page_size_ = page_size;
        t.factory_ = std::make_shared<HostPageStoreFactory>();
        const StorageFlags* f = t.storage_flags_ ? &*t.storage_flags_ : nullptr;
        auto& free_list = t.free_lists_[kDevice0];
        free_list.reserve(page_count);
        t.pages_.reserve(page_count);
        for (std::uint64_t i = 0; i < page_count; ++i) {
          const auto id = static_cast<std::uint32_t>(i);
          // Every page starts on device 0 and on its free list, so the pool reaches full size
          // before any allocation.
          VANTRO_TRY_ASSIGN(Page p, Page::create(id, 0, page_size, t.layer_configs_, f));
          t.pages_.emplace(id, std::move(p));
          free_list.push_back(id);
        }
        // Device capacity equals the pool size, and ids for grown pages start after the last
        // pooled id.
        t.device_capacity_ = page_count;
        t.next_page_id_ = static_cast<std::uint32_t>(page_count);
        return t;
      });
}

std::expected<PageTable, KvError> PageTable::create(std::uint64_t page_size, std::uint64_t page_count,
                                                    std::optional<PageTensorConfig> config,
                                                    std::optional<StorageFlags> flags) {
  std::vector<LayerTensorConfig> layers;
  if (config) {
    if (page_size != config->page_size)
      return std::unexpected(KvError(KvError::InvalidTensorShape{"page_size must match tensor config"}));
    if (config->page_size == 0 || config->num_layers == 0 || config->num_kv_heads == 0 || config->head_dim == 0)
      return std::unexpected(KvError(KvError::InvalidTensorShape{"invalid page tensor config"}));
    // Caps the layer count at 2^20 before the layer vector is filled.
    if (config->num_layers > (1ull << 20))
      return std::unexpected(KvError(KvError::InvalidTensorShape{"invalid page tensor config"}));
    layers.assign(config->num_layers, LayerTensorConfig{config->num_kv_heads, config->head_dim});
  }
  return build(page_size, page_count, std::move(layers), std::move(flags), config);
}

std::expected<PageTable, KvError> PageTable::with_layer_configs(std::uint64_t page_size, KvStorageKind dtype,
                                                                std::vector<LayerTensorConfig> layers,
                                                                std::uint64_t page_count,
                                                                std::optional<StorageFlags> flags) {
  if (layers.empty())
    return std::unexpected(KvError(KvError::InvalidTensorShape{"layer_configs must be non-empty"}));
  for (const auto& l : layers) {
    if (l.num_kv_heads == 0 || l.head_dim == 0)
      return std::unexpected(KvError(KvError::InvalidTensorShape{"invalid per-layer tensor config"}));
  }
  // The summary config takes heads and head_dim from the first layer only; the per-layer list
  // still carries each layer's own shape.
  PageTensorConfig config{layers.size(), layers[0].num_kv_heads, layers[0].head_dim, page_size, dtype};
  return build(page_size, page_count, std::move(layers), std::move(flags), config);
}

std::expected<PageTable, KvError> PageTable::with_layer_configs_leased(
    std::uint64_t page_size, KvStorageKind dtype, std::vector<LayerTensorConfig> layers, std::uint64_t page_count,
    vantro::memory::MemoryAuthority& authority, vantro::memory::MemoryTier tier, std::uint64_t lease_arg) {
  // The lease is taken for the planned size before any page exists. The built table must then
  // match it byte for byte, and the table keeps the lease only when planned and actual bytes
  // agree.
  StorageFlags flags = per_layer_kv_dtype_flags(dtype, layers.size());
  const std::uint64_t planned = planned_pool_bytes(page_size, page_count, layers, flags);
  VANTRO_TRY_ASSIGN_CONTEXT(auto lease, authority.lease(tier, planned, vantro::memory::MemoryKind::kv_cache(), lease_arg),
                            pool_not_leased);
  VANTRO_TRY_ASSIGN(PageTable t, with_layer_configs(page_size, dtype, std::move(layers), page_count, std::move(flags)));
  std::uint64_t actual = 0;
  for (const auto& [id, p] : t.pages_) actual = saturating_add(actual, p.store->byte_size());
  if (actual != planned) return std::unexpected(KvError(KvError::PoolSizeMismatch{planned, actual}));
  t.pool_lease_.emplace(std::move(lease));
  return t;
}

// ---- Bookkeeping --------------------------------------------------------------------------------

const Page* PageTable::page(std::uint32_t id) const {
  auto it = pages_.find(id);
  return it == pages_.end() ? nullptr : &it->second;
}

Page* PageTable::page_mut(std::uint32_t id) {
  auto it = pages_.find(id);
  return it == pages_.end() ? nullptr : &it->second;
}

// The shared clock gives each stamp a larger value than any before it, so last_used orders pages
// by most recent use.
void PageTable::stamp(Page& p) {
  ++clock_;
  p.last_used = clock_;
}

// Recounts in-use and shared pages from the refcounts so stats attached after pages are in use
// start consistent, then copies the cumulative counters.
void PageTable::attach_stats(std::shared_ptr<PageTableStats> stats) {
  stats_ = std::move(stats);
  if (!stats_) return;
  std::uint64_t in_use = 0, shared = 0;
  for (const auto& [id, p] : pages_) {
    in_use += p.refcount > 0;
    shared += p.refcount > 1;
  }
  stats_->in_use_pages.store(in_use);
  stats_->shared_pages.store(shared);
  sync_stats();
}

void PageTable::sync_stats() {
  if (!stats_) return;
  stats_->allocations.store(counters_.allocations);
  stats_->failed_allocations.store(counters_.failed_allocations);
  stats_->returned_pages.store(counters_.returned_pages);
  stats_->evictions.store(counters_.evictions);
}

// Takes a member pointer so one helper can bump any gauge; without attached stats it does nothing.
void PageTable::stats_add(std::atomic<std::uint64_t> PageTableStats::*counter) {
  if (stats_) ((*stats_).*counter).fetch_add(1);
}

// Decrements with a compare-and-swap loop that stops at zero, so the gauge never wraps below 0.
void PageTable::stats_sub(std::atomic<std::uint64_t> PageTableStats::*counter) {
  if (!stats_) return;
  auto& c = (*stats_).*counter;
  std::uint64_t cur = c.load();
  while (cur > 0 && !c.compare_exchange_weak(cur, cur - 1)) {
  }
}

// Counts referenced GPU pages. This is the number device_capacity_ limits; free device pages do
// not count.
std::uint64_t PageTable::in_use_device_pages() const {
  std::uint64_t n = 0;
  for (const auto& [id, p] : pages_) n += p.refcount > 0 && p.store->residency().is_gpu();
  return n;
}

// Only referenced GPU pages are candidates; free pages and the excluded id are skipped. The oldest
// last_used wins, and ties go to the lower id.
std::optional<std::uint32_t> PageTable::lru_victim(std::optional<std::uint32_t> exclude) const {
  std::optional<std::uint32_t> best;
  std::uint64_t best_used = kMax;
  for (const auto& [id, p] : pages_) {
    if (p.refcount == 0 || (exclude && *exclude == id) || !p.store->residency().is_gpu()) continue;
    if (!best || p.last_used < best_used || (p.last_used == best_used && id < *best)) {
      best = id;
      best_used = p.last_used;
    }
  }
  return best;
}

std::uint64_t PageTable::free_page_count(const PageResidency& residency) const {
  auto it = free_lists_.find(residency);
  return it == free_lists_.end() ? 0 : it->second.size();
}

// ---- Page operations ----------------------------------------------------------------------------

std::optional<std::uint32_t> PageTable::allocate(const PageResidency& residency) {
  auto fail = [&]() -> std::optional<std::uint32_t> {
    ++counters_.failed_allocations;
    sync_stats();
    return std::nullopt;
  };
  auto succeed = [&](std::uint32_t id) -> std::optional<std::uint32_t> {
    ++counters_.allocations;
    stats_add(&PageTableStats::in_use_pages);
    sync_stats();
    return id;
  };
  // A device allocation with no free page and full capacity first demotes the LRU page to CPU.
  // That adds no id to the free list, but it lowers the in-use device count so the growth path
  // below can create a page.
  auto free_it = free_lists_.find(residency);
  const bool free_empty = free_it == free_lists_.end() || free_it->second.empty();
  if (residency.is_gpu() && free_empty && in_use_device_pages() >= device_capacity_) {
    if (!evict_lru(std::nullopt)) return fail();
    free_it = free_lists_.find(residency);
  }
  if (free_it != free_lists_.end() && !free_it->second.empty()) {
    // Free ids are reused last-in first-out; the page is reset to one reference, nothing filled
    // and zeroed storage.
    const std::uint32_t id = free_it->second.back();
    free_it->second.pop_back();
    Page& p = pages_.at(id);
    p.refcount = 1;
    p.filled = 0;
    p.store->zero();
    stamp(p);
    return succeed(id);
  }
  // CPU allocations never grow: they only reuse pages that were released while on CPU.
  if (!residency.is_gpu() || in_use_device_pages() >= device_capacity_) return fail();
  // Growth: a new page, never sharing a live id and never outside the leased pool.
  const std::uint32_t id = next_page_id_;
  // Once next_page_id_ reaches kMaxId it stops advancing, so later growth finds that id taken and
  // fails.
  if (pages_.contains(id)) return fail();
  const StorageFlags* f = storage_flags_ ? &*storage_flags_ : nullptr;
  auto created = vantro::base::guard(page_allocation_failure,
                                     [&] { return Page::create(id, residency.device, page_size_, layer_configs_, f); });
  if (!created) return fail();
  const std::uint64_t new_bytes = created->store->byte_size();
  // A credit set by plan_copy pays for one new page without a fresh lease. Otherwise, when a pool
  // lease exists, it grows by a sibling lease absorbed into it, and if that fails the new page is
  // dropped.
  if (growth_credit_ >= new_bytes) {
    growth_credit_ = 0;  // covered by the planned copy's growth lease, absorbed at commit
  } else if (pool_lease_ && new_bytes > 0) {
    auto growth = pool_lease_->sibling(new_bytes);
    if (!growth || !vantro::memory::Lease::absorb(*pool_lease_, std::move(*growth))) return fail();
  }
  created->refcount = 1;
  stamp(*created);
  pages_.emplace(id, std::move(*created));
  if (next_page_id_ < kMaxId) ++next_page_id_;
  return succeed(id);
}

// Refcounts saturate at kMaxId, and stats change only on the 0→1 and 1→2 transitions. An unknown
// id returns false.
bool PageTable::retain(std::uint32_t id) {
  Page* p = page_mut(id);
  if (!p) return false;
  const std::uint32_t before = p->refcount;
  if (p->refcount < kMaxId) ++p->refcount;
  stamp(*p);
  if (before == 0 && p->refcount == 1) stats_add(&PageTableStats::in_use_pages);
  if (before == 1 && p->refcount == 2) stats_add(&PageTableStats::shared_pages);
  return true;
}

void PageTable::release(std::uint32_t id) {
  Page* p = page_mut(id);
  // Releasing an unknown or already free page does nothing, so extra releases never push a count
  // below zero.
  if (!p || p->refcount == 0) return;
  const std::uint32_t before = p->refcount--;
  if (before >= 2) {
    if (p->refcount == 1) stats_sub(&PageTableStats::shared_pages);
    return;
  }
  // On the last reference the page is zeroed and listed free under its current residency, so a
  // page released while on CPU can only be reused by CPU allocations.
  p->filled = 0;
  p->store->zero();
  free_lists_[p->store->residency()].push_back(id);
  ++counters_.returned_pages;
  stats_sub(&PageTableStats::in_use_pages);
  sync_stats();
}

void PageTable::touch(std::uint32_t id) {
  if (Page* p = page_mut(id)) stamp(*p);
}

// The victim keeps its references and id; only its storage moves to CPU.
std::expected<std::uint32_t, KvError> PageTable::evict_lru(std::optional<std::uint32_t> exclude) {
  auto victim = lru_victim(exclude);
  if (!victim) return std::unexpected(KvError(KvError::OutOfMemory{1, 0}));
  VANTRO_TRY(migrate_page(*victim, PageResidency::cpu()));
  ++counters_.evictions;
  sync_stats();
  return *victim;
}

std::expected<void, KvError> PageTable::ensure_resident(std::uint32_t id) {
  Page* p = page_mut(id);
  if (!p) return std::unexpected(KvError(KvError::PageNotFound{id}));
  if (p->store->residency().is_gpu()) {
    stamp(*p);
    return {};
  }
  // With no device capacity a cold page can never be brought in. When the device is full, the LRU
  // victim is demoted first; this id is excluded, and being on CPU it is not a candidate anyway.
  if (device_capacity_ == 0) return std::unexpected(KvError(KvError::OutOfMemory{1, 0}));
  if (in_use_device_pages() >= device_capacity_) VANTRO_TRY(evict_lru(id));
  VANTRO_TRY(migrate_page(id, kDevice0));
  stamp(pages_.at(id));
  return {};
}

std::expected<PageMigration, KvError> PageTable::migrate_page(std::uint32_t id, const PageResidency& target) {
  Page* p = page_mut(id);
  if (!p) return std::unexpected(KvError(KvError::PageNotFound{id}));
  const PageResidency from = p->store->residency();
  // Same residency: nothing is copied and 0 bytes are reported.
  if (from == target) return PageMigration{target, target, 0};
  const std::uint64_t bytes = factory_->bytes_for(target, p->layout);
  std::optional<vantro::memory::Lease> transient;
  // A transient sibling lease covers the target copy while both stores exist, and is let go when
  // this function returns, whether or not the copy succeeds.
  if (pool_lease_) {
    VANTRO_TRY_ASSIGN_CONTEXT(auto l, pool_lease_->sibling(bytes), migration_pressure);
    transient.emplace(std::move(l));
  }
  auto attempt = [&]() -> std::expected<std::pair<std::unique_ptr<PageStore>, std::uint64_t>, KvError> {
    VANTRO_TRY(factory_->ensure_supported(target));
    VANTRO_TRY_ASSIGN(auto store, factory_->create(target, p->layout));
    if (!(store->residency() == target))
      return std::unexpected(KvError(KvError::PageStoreWrongResidency{target, store->residency()}));
    VANTRO_TRY_ASSIGN(std::uint64_t copied, p->store->copy_into(*store));
    return std::pair{std::move(store), copied};
  };
  auto done = attempt();
  // On failure the page keeps its old store, and the error names the page, its storage kinds, the
  // factory and both residencies.
  if (!done) {
    return std::unexpected(KvError(KvError::StateMigrationFailed{id, storage_types(*p), factory_->name(), from,
                                                                 target, done.error().display()}));
  }
  p->store = std::move(done->first);
  return PageMigration{from, target, done->second};
}

std::expected<void, KvError> PageTable::write_row(std::uint32_t id, std::uint64_t page_size, std::uint64_t head_dim,
                                                  std::size_t descriptor, std::uint64_t head, std::uint64_t slot,
                                                  std::span<const float> values) {
  Page* p = page_mut(id);
  if (!p) return std::unexpected(KvError(KvError::PageNotFound{id}));
  // Checks the descriptor index, that exactly head_dim values are given and that slot lies inside
  // the page. The store must expose host memory, or the call fails with PageNotHostAddressable.
  if (descriptor >= p->descriptors.size() || values.size() != head_dim || slot >= page_size)
    return std::unexpected(KvError(KvError::InvalidTensorShape{"row outside the page"}));
  auto view = p->store->host_slices_mut();
  if (!view) return std::unexpected(KvError(KvError::PageNotHostAddressable{id}));
  encode_row(*view, p->descriptors[descriptor], page_size, head_dim, head, slot, values);
  return {};
}

std::expected<float, KvError> PageTable::read_element(std::uint32_t id, std::uint64_t page_size,
                                                      std::uint64_t head_dim, std::size_t descriptor,
                                                      std::uint64_t head, std::uint64_t slot,
                                                      std::uint64_t element) const {
  const Page* p = page(id);
  if (!p) return std::unexpected(KvError(KvError::PageNotFound{id}));
  // Same bounds as write_row, with element checked against head_dim in place of the value count.
  if (descriptor >= p->descriptors.size() || element >= head_dim || slot >= page_size)
    return std::unexpected(KvError(KvError::InvalidTensorShape{"row outside the page"}));
  auto view = p->store->host_slices();
  if (!view) return std::unexpected(KvError(KvError::PageNotHostAddressable{id}));
  return decode_element(*view, p->descriptors[descriptor], page_size, head_dim, head, slot, element);
}

// ---- Copy-on-write transaction ------------------------------------------------------------------

std::expected<CopyPlan, KvError> PageTable::plan_copy(std::uint32_t source_page, const PageResidency& target) {
  // The reuse candidate is the free id that allocate would pop next. A victim is planned only for
  // GPU when nothing is free and capacity is full, matching allocate's eviction path.
  std::optional<std::uint32_t> reuse;
  if (auto it = free_lists_.find(target); it != free_lists_.end() && !it->second.empty()) reuse = it->second.back();
  std::optional<std::uint32_t> victim;
  if (target.is_gpu() && !reuse && in_use_device_pages() >= device_capacity_) victim = lru_victim(std::nullopt);
  const Page* src = page(source_page);
  if (!src) return std::unexpected(KvError(KvError::PageNotFound{source_page}));
  const std::uint64_t source_bytes = src->store->byte_size();
  // Transient bytes cover every page copy that can exist at once: source plus reuse snapshot plus
  // victim snapshot. For example, a 4096-byte source with a 4096-byte reuse page and no victim
  // gives 8192.
  std::uint64_t transient_bytes = source_bytes;
  if (reuse) transient_bytes = saturating_add(transient_bytes, pages_.at(*reuse).store->byte_size());
  if (victim) transient_bytes = saturating_add(transient_bytes, pages_.at(*victim).store->byte_size());

  CopyPlan plan;
  plan.target = target;
  if (pool_lease_) {
    // Growth is leased only when a new page will be made; growth_credit_ lets allocate's growth
    // path use this lease instead of taking another.
    VANTRO_TRY_ASSIGN_CONTEXT(auto growth, pool_lease_->sibling(reuse ? 0 : source_bytes), migration_pressure);
    VANTRO_TRY_ASSIGN_CONTEXT(auto transient, pool_lease_->sibling(transient_bytes), migration_pressure);
    growth_credit_ = growth.bytes();
    plan.growth_lease.emplace(std::move(growth));
    plan.transient_lease.emplace(std::move(transient));
  }
  if (reuse) {
    const Page& r = pages_.at(*reuse);
    // The clones of the reuse page and victim store, together with the free lists, counters, clock
    // and next id, are what rollback_copy restores.
    plan.reuse = CopyPlan::Snapshot{r.descriptors, r.store->boxed_clone(), r.filled, r.last_used, r.layout};
  }
  if (victim) plan.victim.emplace(*victim, pages_.at(*victim).store->boxed_clone());
  plan.free_lists = free_lists_;
  plan.counters = counters_;
  plan.clock = clock_;
  plan.next_page_id = next_page_id_;
  return plan;
}

// Clears the credit, folds the growth lease into the pool lease and drops the transient lease. A
// growth lease with no pool lease to absorb it is an error.
std::expected<void, KvError> PageTable::commit_copy(CopyPlan& plan) {
  growth_credit_ = 0;
  if (plan.growth_lease) {
    if (!pool_lease_)
      return std::unexpected(KvError(KvError::MigrationLeaseInvariant{"governed growth lost its owning pool lease"}));
    auto absorbed = vantro::memory::Lease::absorb(*pool_lease_, std::move(*plan.growth_lease));
    plan.growth_lease.reset();
    if (!absorbed) return std::unexpected(migration_pressure(std::move(absorbed.error())));
  }
  plan.transient_lease.reset();
  return {};
}

// Restores the reused page from its snapshot with no references, or erases a page that growth
// created. Then it restores the free lists, counters, clock, next id and the victim's store from
// before eviction, and lowers in_use_pages by one.
std::expected<void, KvError> PageTable::rollback_copy(CopyPlan plan, std::uint32_t new_page) {
  growth_credit_ = 0;
  if (plan.reuse) {
    Page& p = pages_[new_page];
    p.descriptors = std::move(plan.reuse->descriptors);
    p.store = std::move(plan.reuse->store);
    p.filled = plan.reuse->filled;
    p.last_used = plan.reuse->last_used;
    p.layout = plan.reuse->layout;
    p.id = new_page;
    p.refcount = 0;
  } else {
    pages_.erase(new_page);
  }
  free_lists_ = std::move(plan.free_lists);
  counters_ = plan.counters;
  clock_ = plan.clock;
  next_page_id_ = plan.next_page_id;
  if (plan.victim) {
    Page* v = page_mut(plan.victim->first);
    if (!v) return std::unexpected(KvError(KvError::PageNotFound{plan.victim->first}));
    v->store = std::move(plan.victim->second);
  }
  stats_sub(&PageTableStats::in_use_pages);
  sync_stats();
  return {};
}

// ---- Sequence maps -------------------------------------------------------------------------------

void PageTable::create_sequence(std::uint64_t seq) { sequences_[seq] = SequencePages{}; }

// Returns the page list without releasing any page references; that is left to the caller.
std::vector<std::uint32_t> PageTable::remove_sequence(std::uint64_t seq) {
  auto it = sequences_.find(seq);
  if (it == sequences_.end()) return {};
  auto pages = std::move(it->second.pages);
  sequences_.erase(it);
  return pages;
}

const SequencePages* PageTable::sequence(std::uint64_t seq) const {
  auto it = sequences_.find(seq);
  return it == sequences_.end() ? nullptr : &it->second;
}

// An unknown sequence or an index past the current list is ignored.
void PageTable::set_sequence_page(std::uint64_t seq, std::size_t index, std::uint32_t page) {
  auto it = sequences_.find(seq);
  if (it != sequences_.end() && index < it->second.pages.size()) it->second.pages[index] = page;
}

void PageTable::append_sequence_page(std::uint64_t seq, std::uint32_t page) {
  if (auto it = sequences_.find(seq); it != sequences_.end()) it->second.pages.push_back(page);
}

void PageTable::set_sequence_length(std::uint64_t seq, std::uint64_t length) {
  if (auto it = sequences_.find(seq); it != sequences_.end()) it->second.length = length;
}

void PageTable::set_retained_start(std::uint64_t seq, std::uint64_t start) {
  if (auto it = sequences_.find(seq); it != sequences_.end()) it->second.retained_start = start;
}

void PageTable::set_sink_len(std::uint64_t seq, std::uint64_t sink_len) {
  if (auto it = sequences_.find(seq); it != sequences_.end()) it->second.sink_len = sink_len;
}

// Keeps the first keep pages and returns the rest in order; keep at or past the list size returns
// nothing.
std::vector<std::uint32_t> PageTable::remove_sequence_pages_after(std::uint64_t seq, std::size_t keep) {
  auto it = sequences_.find(seq);
  if (it == sequences_.end() || keep >= it->second.pages.size()) return {};
  auto& pages = it->second.pages;
  std::vector<std::uint32_t> out(pages.begin() + static_cast<long>(keep), pages.end());
  pages.resize(keep);
  return out;
}

// n is clamped to the pages left after start: with 5 pages, start 3 and n 10, pages 3 and 4 are
// returned and removed.
std::vector<std::uint32_t> PageTable::remove_sequence_pages_range(std::uint64_t seq, std::size_t start,
                                                                  std::size_t n) {
  auto it = sequences_.find(seq);
  if (it == sequences_.end() || start >= it->second.pages.size()) return {};
  auto& pages = it->second.pages;
  n = std::min(n, pages.size() - start);
  const auto first = pages.begin() + static_cast<long>(start);
  std::vector<std::uint32_t> out(first, first + static_cast<long>(n));
  pages.erase(first, first + static_cast<long>(n));
  return out;
}

}  // namespace vantro::kv
