/*
 * Tests PageTable: pool memory that becomes resident only when written, zeroing of pages on
 * release, allocation order, eviction to host when the device side is full, growth, migration,
 * copy rollback, leased pools, sequence maps, and refcount and free-list bookkeeping under random
 * operations. Helpers build small f32 tables, check that free pages are zeroed and counted once,
 * measure resident OS pages with mincore, and fill every row of a two-layer page.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <set>

#include "ledger_authority.hpp"
#include "vantro/kv/page_table.hpp"

using namespace vantro::kv;
namespace mem = vantro::memory;
using vantro::kv::testing::LedgerAuthority;

namespace {

const PageResidency kGpu0 = PageResidency::gpu(0);

PageTable f32_table(std::uint64_t pages, std::uint64_t page_size = 4) {
  // Each page has two tensors of page_size slots of 2-float f32 rows.
  return PageTable::create(page_size, pages, PageTensorConfig{1, 1, 2, page_size, kKindF32},
                           per_layer_kv_dtype_flags(kKindF32, 1))
      .value();
}

// Free pages are exactly those with refcount 0, zeroed and unfilled; the free lists together hold
// each of them once.
void check_invariants(const PageTable& t, std::uint32_t max_id) {
  std::uint64_t zero_ref = 0;
  for (std::uint32_t id = 0; id <= max_id; ++id) {
    const Page* p = t.page(id);
    if (!p || p->refcount != 0) continue;
    ++zero_ref;
    EXPECT_EQ(p->filled, 0u) << id;
    const PageHostView view = p->store->host_slices().value();
    // Only the f32 data is checked, which is all an f32 table holds.
    for (float x : view.data) ASSERT_EQ(x, 0.0f) << "free page " << id << " not zeroed";
  }
  // Free counts on the device and host sides together must equal the zero-refcount pages, so a
  // page on two lists or on none fails.
  EXPECT_EQ(t.free_page_count(kGpu0) + t.free_page_count(PageResidency::cpu()), zero_ref);
}

// Data and quantized bytes zero, scales 1.0: the contents of a page nobody has written.
bool reads_as_zeroed(const PageStore& store) {
  const PageHostView v = store.host_slices().value();
  // Compares every element of one span with a single value.
  auto all = [](auto span, auto value) { return std::all_of(span.begin(), span.end(), [&](auto x) { return x == value; }); };
  return all(v.data, 0.0f) && all(v.quantized_data, std::int8_t{0}) && all(v.fp8_data, std::uint8_t{0}) &&
         all(v.quant_scales, 1.0f);
}

// OS pages of [at, at + bytes) that are resident.
std::size_t resident_os_pages(const void* at, std::size_t bytes) {
  // The range is rounded out to whole OS pages before mincore; a set low bit in an entry marks
  // that page resident.
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(at) / page * page;
  const auto end = (reinterpret_cast<std::uintptr_t>(at) + bytes + page - 1) / page * page;
  std::vector<unsigned char> flags((end - start) / page);
  EXPECT_EQ(::mincore(reinterpret_cast<void*>(start), end - start, flags.data()), 0) << std::strerror(errno);
  return static_cast<std::size_t>(std::count_if(flags.begin(), flags.end(), [](unsigned char f) { return f & 1; }));
}

// Two layers of 4 heads of dimension 64, 16 tokens a page: 64 KiB of f32 per page.
const std::vector<LayerTensorConfig> kWideLayers = {{4, 64}, {4, 64}};

// Writes every row of every tensor of a page.
void fill_page(PageTable& t, std::uint32_t id) {
  std::vector<float> row(64);
  // Four descriptors: the two tensors of each of the two layers.
  for (std::size_t desc = 0; desc < 4; ++desc) {
    for (std::uint64_t head = 0; head < 4; ++head) {
      for (std::uint64_t slot = 0; slot < 16; ++slot) {
        // Values are shifted by -40 so rows mix signs and are mostly nonzero, making every write
        // visible.
        for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<float>(desc + head + slot + i) - 40.0f;
        ASSERT_TRUE(t.write_row(id, 16, 64, desc, head, slot, row).has_value());
      }
    }
  }
}

}  // namespace

// A pool's memory becomes resident as its pages are written and stops being resident when a page is
// released; a reused page reads as zeros.
TEST(PageTable, PoolMemoryIsResidentOnlyWhileWritten) {
  // Eight 64 KiB pages whose memory is not touched at creation.
  auto t = PageTable::with_layer_configs(16, kKindF32, kWideLayers, 8, per_layer_kv_dtype_flags(kKindF32, 2)).value();
  auto data_of = [&](std::uint32_t id) { return t.page(id)->store->host_slices().value().data; };
  auto resident = [&](std::uint32_t id) { return resident_os_pages(data_of(id).data(), data_of(id).size_bytes()); };
  for (std::uint32_t id = 0; id < 8; ++id) EXPECT_EQ(resident(id), 0u) << "page " << id << " resident at creation";

  const auto a = t.allocate(kGpu0).value();
  fill_page(t, a);
  // A fully written page has every OS page resident: 65536 bytes over 4096-byte OS pages is 16.
  EXPECT_EQ(resident(a), data_of(a).size_bytes() / static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)))
      << "every row written";
  for (std::uint32_t id = 0; id < 8; ++id) {
    if (id == a) continue;
    EXPECT_EQ(resident(id), 0u) << "page " << id << " resident without a write";
  }
  t.release(a);
  EXPECT_EQ(resident(a), 0u) << "a released page gives its memory back";
  // The released id is the first handed out again, and it reads as zeros.
  ASSERT_EQ(t.allocate(kGpu0), a);
  EXPECT_TRUE(reads_as_zeroed(*t.page(a)->store));
}

// Every storage kind reads as zeros (scales 1.0) before its first write and again when a written
// page is reused, whether rows were written or a copy landed; clones carry what was written.
TEST(PageTable, PagesReadZeroedBeforeFirstWriteAndWhenReused) {
  for (KvStorageKind kind : {kKindF32, kKindInt8, kKindFp8E4M3, kKindFp8E5M2}) {
    SCOPED_TRACE(storage_kind_name(kind));
    auto t = PageTable::with_layer_configs(16, kind, kWideLayers, 3, per_layer_kv_dtype_flags(kind, 2)).value();
    for (std::uint32_t id = 0; id < 3; ++id) EXPECT_TRUE(reads_as_zeroed(*t.page(id)->store)) << "fresh page " << id;

    const auto a = t.allocate(kGpu0).value();
    fill_page(t, a);
    ASSERT_FALSE(reads_as_zeroed(*t.page(a)->store));
    const auto b = t.allocate(kGpu0).value();
    // b gets a's contents by copy_into rather than by row writes, so zeroing on release must cover
    // copied-in data too.
    ASSERT_TRUE(t.page(a)->store->copy_into(*t.page_mut(b)->store).has_value());
    ASSERT_FALSE(reads_as_zeroed(*t.page(b)->store));
    const auto c = t.allocate(kGpu0).value();
    // A clone of a never-written page also reads as zeroed.
    EXPECT_TRUE(reads_as_zeroed(*t.page(c)->store->boxed_clone())) << "clone of an unwritten page";
    const PageHostView written = t.page(a)->store->host_slices().value();
    const auto clone = t.page(a)->store->boxed_clone();
    const PageHostView cloned = clone->host_slices().value();
    EXPECT_TRUE(std::ranges::equal(cloned.data, written.data) &&
                std::ranges::equal(cloned.quantized_data, written.quantized_data) &&
                std::ranges::equal(cloned.fp8_data, written.fp8_data) &&
                std::ranges::equal(cloned.quant_scales, written.quant_scales))
        << "clone of a written page";
    t.release(a);
    t.release(b);
    for (std::uint32_t id : {a, b}) EXPECT_TRUE(reads_as_zeroed(*t.page(id)->store)) << "released page " << id;
  }
}

TEST(PageTable, HandsOutHighestIdFirstAndReusesReleased) {
  auto t = f32_table(4);
  // Ids come off the free list from the highest down, and a released id is the next one handed
  // out.
  EXPECT_EQ(t.allocate(kGpu0), 3u);
  EXPECT_EQ(t.allocate(kGpu0), 2u);
  EXPECT_EQ(t.allocate(kGpu0), 1u);
  EXPECT_EQ(t.allocate(kGpu0), 0u);
  t.release(2);
  EXPECT_EQ(t.allocate(kGpu0), 2u);
  // Five allocations and one release.
  EXPECT_EQ(t.counters().allocations, 5u);
  EXPECT_EQ(t.counters().returned_pages, 1u);
}

TEST(PageTable, FullDeviceEvictsOldestThenGrows) {
  auto t = f32_table(2);
  const auto a = t.allocate(kGpu0).value();  // 1, stamped first
  const auto b = t.allocate(kGpu0).value();  // 0
  t.touch(a);                                // b is now the oldest
  // Both device pages are held, so allocation evicts b, the least recently touched, to host and,
  // with no free page left, adds id 2.
  const auto c = t.allocate(kGpu0);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*c, 2u) << "the next id";
  EXPECT_EQ(t.page_count(), 3u);
  EXPECT_EQ(t.page(b)->store->residency(), PageResidency::cpu());
  EXPECT_TRUE(t.page(a)->store->residency().is_gpu());
  EXPECT_EQ(t.counters().evictions, 1u);
}

TEST(PageTable, EnsureResidentNeverEvictsThePageItself) {
  auto t = f32_table(2);
  const auto a = t.allocate(kGpu0).value();
  const auto b = t.allocate(kGpu0).value();
  // Moving a to host frees a device slot, which the next allocation fills.
  ASSERT_TRUE(t.migrate_page(a, PageResidency::cpu()).has_value());
  t.allocate(kGpu0).value();  // device full again
  t.touch(b);
  // The device is full and b was just touched, so the slot for a must come from another page, not
  // from a itself.
  ASSERT_TRUE(t.ensure_resident(a).has_value());
  EXPECT_TRUE(t.page(a)->store->residency().is_gpu());
  EXPECT_EQ(t.page(a)->store->residency(), kGpu0);

  auto zero = f32_table(1);
  const auto z = zero.allocate(kGpu0).value();
  ASSERT_TRUE(zero.migrate_page(z, PageResidency::cpu()).has_value());
  // With device capacity 0 there is no slot to free or grow into, so the request fails with
  // out-of-memory.
  zero.set_device_capacity(0);
  auto r = zero.ensure_resident(z);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Out of memory: need 1 pages, have 0");
  // An unknown id fails with not-found, not out-of-memory.
  EXPECT_EQ(zero.ensure_resident(99).error().display(), "Page 99 not found");
}

TEST(PageTable, MigrationResultsAndRefusals) {
  auto t = f32_table(1);
  const auto a = t.allocate(kGpu0).value();
  // Arguments are page, page size 4, row width 2, tensor 1, head 0, slot 3.
  ASSERT_TRUE(t.write_row(a, 4, 2, 1, 0, 3, std::vector<float>{1.5f, -2.0f}).has_value());
  auto same = t.migrate_page(a, kGpu0).value();
  // Migrating to the residency a page already has moves no bytes.
  EXPECT_EQ(same.bytes, 0u);
  auto moved = t.migrate_page(a, PageResidency::cpu()).value();
  EXPECT_EQ(moved.bytes, 64u) << "2 tensors x 4 slots x 2 floats";
  EXPECT_EQ(t.read_element(a, 4, 2, 1, 0, 3, 1).value(), -2.0f) << "contents move with the page";

  // The host store has no disk form, so migration fails and the page keeps its host copy.
  auto disk = t.migrate_page(a, PageResidency::disk());
  ASSERT_FALSE(disk.has_value());
  EXPECT_EQ(disk.error().display(),
            "cannot migrate state page 0 (f32) from Cpu to Disk with backend 'host-page-store': KV page store "
            "allocation failed: host-page-store has no disk page representation; keep the current copy or "
            "configure a backend that supports this storage type and target");
  EXPECT_EQ(t.page(a)->store->residency(), PageResidency::cpu()) << "old store kept";

  // Without a tensor config the table is bookkeeping-only: its stores hold 0 bytes, and a failed
  // migration names that kind.
  auto book = PageTable::create(4, 1).value();
  const auto p = book.allocate(kGpu0).value();
  EXPECT_EQ(book.page(p)->store->byte_size(), 0u);
  EXPECT_NE(book.migrate_page(p, PageResidency::disk()).error().display().find("(bookkeeping-only)"),
            std::string::npos);
}

TEST(PageTable, PlannedPoolBytesAndConstructorRefusals) {
  const std::vector<LayerTensorConfig> layer = {{8, 64}};
  // Two pages of 16 tokens, 8 heads and 64 dims: f32 is 2 * 65536 = 131072, int8 with its scales
  // is 2 * 17408 = 34816.
  EXPECT_EQ(PageTable::planned_pool_bytes(16, 2, layer, per_layer_kv_dtype_flags(kKindF32, 1)), 131072u);
  EXPECT_EQ(PageTable::planned_pool_bytes(16, 2, layer, per_layer_kv_dtype_flags(kKindInt8, 1)), 34816u);
  // No layers, or no flags, plan no bytes.
  EXPECT_EQ(PageTable::planned_pool_bytes(16, 2, {}, per_layer_kv_dtype_flags(kKindF32, 1)), 0u);
  EXPECT_EQ(PageTable::planned_pool_bytes(16, 2, layer, std::nullopt), 0u);

  struct Case {
    std::expected<PageTable, KvError> result;
    const char* text;
  };
  // Each refusal's text must follow the common "Invalid KV tensor shape: " prefix.
  Case cases[] = {
      {PageTable::create(16, 1, PageTensorConfig{1, 1, 1, 8, kKindF32}), "page_size must match tensor config"},
      {PageTable::create(16, 1, PageTensorConfig{1, 0, 1, 16, kKindF32}), "invalid page tensor config"},
      {PageTable::with_layer_configs(16, kKindF32, {}, 1, std::nullopt), "layer_configs must be non-empty"},
      {PageTable::with_layer_configs(16, kKindF32, {{1, 0}}, 1, std::nullopt), "invalid per-layer tensor config"},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.text;
    EXPECT_EQ(c.result.error().display(), std::string("Invalid KV tensor shape: ") + c.text);
  }
}

TEST(PageTable, LeasedPoolMatchesItsLeaseAndGrowthStaysInside) {
  const std::vector<LayerTensorConfig> layer = {{2, 4}};
  // One page's bytes: the small authority cannot fit a two-page pool, so creation is refused and
  // nothing stays reserved.
  const std::uint64_t page_bytes = PageTable::planned_pool_bytes(4, 1, layer, per_layer_kv_dtype_flags(kKindF32, 1));
  LedgerAuthority small(page_bytes);
  auto refused = PageTable::with_layer_configs_leased(4, kKindF32, layer, 2, small, mem::MemoryTier::Device, 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display().rfind("cannot lease the KV page pool: cannot reserve", 0), 0u);
  EXPECT_EQ(small.used(mem::MemoryTier::Device), 0u);

  LedgerAuthority room(3 * page_bytes);
  {
    auto t = PageTable::with_layer_configs_leased(4, kKindF32, layer, 2, room, mem::MemoryTier::Device, 1).value();
    // The pool leases both pages' bytes up front.
    EXPECT_EQ(room.used(mem::MemoryTier::Device), 2 * page_bytes);
    t.allocate(kGpu0).value();
    t.allocate(kGpu0).value();
    // With both device pages held, the third allocation evicts one to host and grows by one more
    // page's lease, filling the three-page room.
    ASSERT_TRUE(t.allocate(kGpu0).has_value()) << "evicts, then grows with a sibling lease";
    EXPECT_EQ(room.used(mem::MemoryTier::Device), 3 * page_bytes);
    EXPECT_EQ(t.pool_lease()->bytes(), 3 * page_bytes);
    // A fourth page's lease would exceed the authority's limit, so allocation fails and the table
    // stays at three pages.
    EXPECT_FALSE(t.allocate(kGpu0).has_value()) << "no room for another page's lease";
    EXPECT_EQ(t.page_count(), 3u);
  }
  // Destroying the table returns every byte it leased.
  EXPECT_EQ(room.used(mem::MemoryTier::Device), 0u) << "dropping the table releases the pool";
}

TEST(PageTable, CopyRollbackRestoresEverything) {
  auto t = f32_table(2);
  const auto a = t.allocate(kGpu0).value();
  ASSERT_TRUE(t.write_row(a, 4, 2, 0, 0, 0, std::vector<float>{7.0f, 8.0f}).has_value());
  // Counters and clock are snapshotted before the plan; rollback after allocating the destination
  // must restore both, free the page with refcount 0 and hand out the same id next.
  const auto counters = t.counters();
  const auto clock = t.clock();
  auto plan = t.plan_copy(a, kGpu0).value();
  const auto fresh = t.allocate(kGpu0).value();
  ASSERT_TRUE(t.rollback_copy(std::move(plan), fresh).has_value());
  EXPECT_EQ(t.counters(), counters);
  EXPECT_EQ(t.clock(), clock);
  EXPECT_EQ(t.free_page_count(kGpu0), 1u);
  EXPECT_EQ(t.page(fresh)->refcount, 0u);
  EXPECT_EQ(t.allocate(kGpu0), fresh) << "the same page is handed out again";

  // Growth inside a copy: rollback removes the created page.
  auto g = f32_table(1);
  const auto only = g.allocate(kGpu0).value();
  // The only page is held, so the copy's destination allocation grows the table to id 1.
  ASSERT_TRUE(g.migrate_page(only, PageResidency::cpu()).has_value());
  auto plan2 = g.plan_copy(only, kGpu0).value();
  const auto grown = g.allocate(kGpu0).value();
  EXPECT_EQ(grown, 1u);
  ASSERT_TRUE(g.rollback_copy(std::move(plan2), grown).has_value());
  // Rollback deletes the grown page rather than freeing it, so the next allocation creates id 1
  // again.
  EXPECT_EQ(g.page(grown), nullptr);
  EXPECT_EQ(g.allocate(kGpu0), 1u) << "next id restored";
}

// A page handed out again reads zero whichever way its earlier holder filled it: rows written, or
// its contents copied in by a migration.
TEST(PageTable, ReusedPagesReadZeroAfterWritesAndCopies) {
  auto t = f32_table(2);
  auto all_zero = [&](std::uint32_t id) {
    const auto view = t.page(id)->store->host_slices().value();
    return std::all_of(view.data.begin(), view.data.end(), [](float x) { return x == 0.0f; });
  };
  const auto a = t.allocate(kGpu0).value();
  ASSERT_TRUE(t.write_row(a, 4, 2, 0, 1, 2, std::vector<float>{3.0f, 4.0f}).has_value());
  t.release(a);
  ASSERT_EQ(t.allocate(kGpu0), a);
  EXPECT_TRUE(all_zero(a)) << "written rows";
  ASSERT_TRUE(t.write_row(a, 4, 2, 0, 0, 3, std::vector<float>{5.0f, 6.0f}).has_value());
  // Migration copies a's rows into a new host store; releasing afterwards must zero that copied
  // data as well.
  ASSERT_TRUE(t.migrate_page(a, PageResidency::cpu()).has_value());
  EXPECT_FALSE(all_zero(a)) << "the migrated copy keeps the rows";
  t.release(a);
  // The released page is now on the host free list, so a host allocation returns it.
  ASSERT_EQ(t.allocate(PageResidency::cpu()), a);
  EXPECT_TRUE(all_zero(a)) << "copied-in contents";
}

TEST(PageTable, RandomOperationsKeepRefcountsAndFreeListsBalanced) {
  auto t = f32_table(6);
  // The attached stats count pages in use and shared, and each step checks them against the loop's
  // own count.
  auto stats = std::make_shared<PageTableStats>();
  t.attach_stats(stats);
  std::mt19937 rng(42);
  std::vector<std::uint32_t> held;  // one entry per holder
  for (int step = 0; step < 3000; ++step) {
    const int op = rng() % 4;
    // Allocates when chosen or when nothing is held, one time in five on host; a failed allocation
    // adds no holder.
    if (op == 0 || held.empty()) {
      if (auto id = t.allocate(rng() % 5 == 0 ? PageResidency::cpu() : kGpu0)) held.push_back(*id);
    } else if (op == 1) {
      const auto id = held[rng() % held.size()];
      // retain adds another holder to a page already held.
      ASSERT_TRUE(t.retain(id));
      held.push_back(id);
    } else if (op == 2) {
      const std::size_t i = rng() % held.size();
      t.release(held[i]);
      held.erase(held.begin() + static_cast<long>(i));
    } else {
      const auto id = held[rng() % held.size()];
      (void)t.migrate_page(id, rng() % 2 ? PageResidency::cpu() : kGpu0);
    }
    // A successful allocation gets a row written, so later releases have real data to zero.
    if (op == 0 && !held.empty()) {
      std::vector<float> row{float(step), 1.0f};
      ASSERT_TRUE(t.write_row(held.back(), 4, 2, 0, 0, 0, row).has_value());
    }
    // Holders per id recounted from held, the test's reference for every refcount.
    std::map<std::uint32_t, std::uint32_t> expected;
    for (auto id : held) ++expected[id];
    std::uint64_t in_use = 0, shared = 0;
    // Ids past page_count are scanned too; page returns null for them and they are skipped.
    for (std::uint32_t id = 0; id < t.page_count() + 8; ++id) {
      const Page* p = t.page(id);
      if (!p) continue;
      ASSERT_EQ(p->refcount, expected[id]) << "step " << step << " page " << id;
      in_use += p->refcount > 0;
      shared += p->refcount > 1;
    }
    ASSERT_EQ(stats->in_use_pages.load(), in_use) << step;
    ASSERT_EQ(stats->shared_pages.load(), shared) << step;
    check_invariants(t, static_cast<std::uint32_t>(t.page_count() + 8));
  }
  // Dropping every remaining holder must leave no page in use.
  for (auto id : held) t.release(id);
  EXPECT_EQ(stats->in_use_pages.load(), 0u);
}

TEST(PageTable, SequenceMapPrimitivesIgnoreAbsentSequences) {
  auto t = f32_table(1);
  // Appending to a sequence never created changes nothing, so it still reads as null.
  t.append_sequence_page(5, 0);
  EXPECT_EQ(t.sequence(5), nullptr);
  EXPECT_TRUE(t.remove_sequence(5).empty());
  t.create_sequence(5);
  t.append_sequence_page(5, 0);
  t.set_sequence_page(5, 3, 9);  // past the end: ignored
  // The length is set apart from the page list: 3 tokens over one page.
  t.set_sequence_length(5, 3);
  EXPECT_EQ(t.sequence(5)->pages, std::vector<std::uint32_t>{0});
  EXPECT_EQ(t.sequence(5)->length, 3u);
  // Removing a sequence returns its page ids.
  EXPECT_EQ(t.remove_sequence(5), std::vector<std::uint32_t>{0});
}
