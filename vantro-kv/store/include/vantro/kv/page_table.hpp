// The KV page pool: pages with reference counts, per-residency free lists, least-recently-used
// eviction, migration between residencies, copy-on-write transactions and per-sequence page lists.
// One owner at a time; no internal lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "vantro/base/mapping.hpp"
#include "vantro/kv/error.hpp"
#include "vantro/kv/layout.hpp"
#include "vantro/memory_ledger/authority.hpp"

namespace vantro::kv {

class PageStore {
 public:
  virtual ~PageStore() = default;
  virtual std::string debug() const = 0;
  virtual PageResidency residency() const = 0;
  virtual std::uint64_t byte_size() const = 0;
  virtual void zero() = 0;
  virtual std::expected<PageHostView, KvError> host_slices() const = 0;
  virtual std::expected<PageHostViewMut, KvError> host_slices_mut() = 0;
  virtual std::expected<void, KvError> materialize() = 0;
  virtual std::expected<std::uint64_t, KvError> copy_into(PageStore& target) const = 0;
  virtual std::expected<void, KvError> copy_from_host(const PageHostView& view) = 0;
  virtual std::unique_ptr<PageStore> boxed_clone() const = 0;
};

// Every page in host memory; the residency is a label that drives accounting and eviction. The four
// buffers share one anonymous mapping, which the system hands out zeroed and makes resident only
// where it is written; zeroing a written store gives its memory back, so a free page costs no
// resident memory and reads as zeros. A store nothing has written since it was made or zeroed is
// already zero, so zeroing it again is free.
class HostPageStore final : public PageStore {
 public:
  // Throws std::bad_alloc when the system refuses the mapping.
  HostPageStore(PageResidency residency, const PageLayout& layout);
  HostPageStore(const HostPageStore& other);
  HostPageStore& operator=(const HostPageStore&) = delete;
  ~HostPageStore() override;
  std::string debug() const override;
  PageResidency residency() const override { return residency_; }
  std::uint64_t byte_size() const override { return layout_.byte_size(); }
  void zero() override;
  std::expected<PageHostView, KvError> host_slices() const override;
  std::expected<PageHostViewMut, KvError> host_slices_mut() override;
  std::expected<void, KvError> materialize() override { return {}; }
  std::expected<std::uint64_t, KvError> copy_into(PageStore& target) const override;
  std::expected<void, KvError> copy_from_host(const PageHostView& view) override;
  std::unique_ptr<PageStore> boxed_clone() const override;

 private:
  PageHostViewMut view() const;
  void set_scales();

  PageResidency residency_;
  PageLayout layout_;
  // f32 data, then the f32 scales, then the int8 and FP8 bytes; no memory for an empty layout.
  base::AnonymousMapping memory_;
  bool written_ = false;  // a mutable view was handed out or a copy landed since the last zero
};

class PageStoreFactory {
 public:
  virtual ~PageStoreFactory() = default;
  virtual std::string debug() const = 0;
  virtual const char* name() const = 0;
  virtual std::expected<void, KvError> ensure_supported(const PageResidency& residency) const = 0;
  virtual std::uint64_t bytes_for(const PageResidency& residency, const PageLayout& layout) const = 0;
  virtual std::expected<std::unique_ptr<PageStore>, KvError> create(const PageResidency& residency,
                                                                     const PageLayout& layout) const = 0;
};

class HostPageStoreFactory final : public PageStoreFactory {
 public:
  std::string debug() const override { return "HostPageStoreFactory"; }
  const char* name() const override { return "host-page-store"; }
  std::expected<void, KvError> ensure_supported(const PageResidency& residency) const override;
  std::uint64_t bytes_for(const PageResidency&, const PageLayout& layout) const override { return layout.byte_size(); }
  std::expected<std::unique_ptr<PageStore>, KvError> create(const PageResidency& residency,
                                                             const PageLayout& layout) const override;
};

struct PageTensorConfig {
  std::uint64_t num_layers = 0;
  std::uint64_t num_kv_heads = 0;
  std::uint64_t head_dim = 0;
  std::uint64_t page_size = 0;
  KvStorageKind dtype = kKindF32;
};

struct Page {
  std::vector<PageTensorDesc> descriptors;
  std::unique_ptr<PageStore> store;
  std::uint64_t filled = 0;
  std::uint64_t last_used = 0;
  PageLayout layout;
  std::uint32_t id = 0;
  std::uint32_t refcount = 0;

  static std::expected<Page, KvError> create(std::uint32_t id, std::uint64_t device, std::uint64_t page_size,
                     std::span<const LayerTensorConfig> layers, const StorageFlags* flags);
};

struct PageMigration {
  PageResidency from, to;
  std::uint64_t bytes = 0;
};

// Shared counters a caller may attach to watch the table.
struct PageTableStats {
  std::atomic<std::uint64_t> in_use_pages{0};
  std::atomic<std::uint64_t> shared_pages{0};
  std::atomic<std::uint64_t> allocations{0};
  std::atomic<std::uint64_t> failed_allocations{0};
  std::atomic<std::uint64_t> returned_pages{0};
  std::atomic<std::uint64_t> evictions{0};
};

struct PageTableCounters {
  std::uint64_t allocations = 0;
  std::uint64_t failed_allocations = 0;
  std::uint64_t returned_pages = 0;
  std::uint64_t evictions = 0;
  friend bool operator==(const PageTableCounters&, const PageTableCounters&) = default;
};

// The undo image of a copy-on-write step: plan, allocate, copy, then commit or roll back.
struct CopyPlan {
  struct Snapshot {
    std::vector<PageTensorDesc> descriptors;
    std::unique_ptr<PageStore> store;
    std::uint64_t filled = 0;
    std::uint64_t last_used = 0;
    PageLayout layout;
  };
  PageResidency target;
  std::optional<Snapshot> reuse;
  std::optional<vantro::memory::Lease> growth_lease;
  std::optional<vantro::memory::Lease> transient_lease;
  std::optional<std::pair<std::uint32_t, std::unique_ptr<PageStore>>> victim;
  std::map<PageResidency, std::vector<std::uint32_t>> free_lists;
  PageTableCounters counters;
  std::uint64_t clock = 0;
  std::uint32_t next_page_id = 0;
};

struct SequencePages {
  std::vector<std::uint32_t> pages;
  std::uint64_t length = 0;
  std::uint64_t retained_start = 0;
  std::uint64_t sink_len = 0;
};

class PageTable {
 public:
  // Constructor argument errors (a mismatched or zero geometry) are refused with InvalidTensorShape.
  // With a tensor configuration and no storage flags, every layer stores keys and values in the
  // configuration's element type (`per_layer_kv_dtype_flags`).
  static std::expected<PageTable, KvError> create(std::uint64_t page_size, std::uint64_t page_count,
                                                  std::optional<PageTensorConfig> tensor_config = std::nullopt,
                                                  std::optional<StorageFlags> storage_flags = std::nullopt);
  static std::expected<PageTable, KvError> with_layer_configs(std::uint64_t page_size, KvStorageKind dtype,
                                                              std::vector<LayerTensorConfig> layer_configs,
                                                              std::uint64_t page_count,
                                                              std::optional<StorageFlags> storage_flags);
  static std::expected<PageTable, KvError> with_layer_configs_leased(
      std::uint64_t page_size, KvStorageKind dtype, std::vector<LayerTensorConfig> layer_configs,
      std::uint64_t page_count, vantro::memory::MemoryAuthority& authority, vantro::memory::MemoryTier tier,
      std::uint64_t lease_arg);
  static std::uint64_t planned_pool_bytes(std::uint64_t page_size, std::uint64_t page_count,
                                          std::span<const LayerTensorConfig> layer_configs,
                                          const std::optional<StorageFlags>& storage_flags);

  PageTable(PageTable&&) noexcept = default;
  PageTable& operator=(PageTable&&) noexcept = default;

  // Pages.
  std::optional<std::uint32_t> allocate(const PageResidency& residency);
  bool retain(std::uint32_t page);
  void release(std::uint32_t page);
  void touch(std::uint32_t page);
  std::uint64_t free_page_count(const PageResidency& residency) const;
  std::expected<void, KvError> ensure_resident(std::uint32_t page);
  std::expected<std::uint32_t, KvError> evict_lru(std::optional<std::uint32_t> exclude = std::nullopt);
  std::expected<PageMigration, KvError> migrate_page(std::uint32_t page, const PageResidency& target);
  std::expected<void, KvError> write_row(std::uint32_t page, std::uint64_t page_size, std::uint64_t head_dim,
                                         std::size_t descriptor, std::uint64_t head, std::uint64_t slot,
                                         std::span<const float> values);
  std::expected<float, KvError> read_element(std::uint32_t page, std::uint64_t page_size, std::uint64_t head_dim,
                                             std::size_t descriptor, std::uint64_t head, std::uint64_t slot,
                                             std::uint64_t element) const;
  std::expected<CopyPlan, KvError> plan_copy(std::uint32_t source_page, const PageResidency& target);
  // A failed commit leaves the plan intact for rollback_copy.
  std::expected<void, KvError> commit_copy(CopyPlan& plan);
  std::expected<void, KvError> rollback_copy(CopyPlan plan, std::uint32_t new_page);

  const Page* page(std::uint32_t id) const;
  Page* page_mut(std::uint32_t id);
  std::size_t page_count() const { return pages_.size(); }
  const PageTableCounters& counters() const { return counters_; }
  std::uint64_t clock() const { return clock_; }
  std::uint64_t page_size() const { return page_size_; }
  std::uint64_t device_capacity() const { return device_capacity_; }
  void set_device_capacity(std::uint64_t pages) { device_capacity_ = pages; }
  const std::optional<PageTensorConfig>& tensor_config() const { return tensor_config_; }
  const std::vector<LayerTensorConfig>& layer_configs() const { return layer_configs_; }
  const std::optional<vantro::memory::Lease>& pool_lease() const { return pool_lease_; }
  void attach_stats(std::shared_ptr<PageTableStats> stats);

  // Sequence maps.
  void create_sequence(std::uint64_t seq);
  std::vector<std::uint32_t> remove_sequence(std::uint64_t seq);
  const SequencePages* sequence(std::uint64_t seq) const;
  void set_sequence_page(std::uint64_t seq, std::size_t index, std::uint32_t page);
  void append_sequence_page(std::uint64_t seq, std::uint32_t page);
  void set_sequence_length(std::uint64_t seq, std::uint64_t length);
  void set_retained_start(std::uint64_t seq, std::uint64_t start);
  void set_sink_len(std::uint64_t seq, std::uint64_t sink_len);
  // Cut entries [keep, end) or [start, start + n) out of a page list and return them (list order).
  std::vector<std::uint32_t> remove_sequence_pages_after(std::uint64_t seq, std::size_t keep);
  std::vector<std::uint32_t> remove_sequence_pages_range(std::uint64_t seq, std::size_t start, std::size_t n);

 private:
  PageTable() = default;
  static std::expected<PageTable, KvError> build(std::uint64_t page_size, std::uint64_t page_count,
                                                 std::vector<LayerTensorConfig> layers,
                                                 std::optional<StorageFlags> flags,
                                                 std::optional<PageTensorConfig> config);
  std::uint64_t in_use_device_pages() const;
  std::optional<std::uint32_t> lru_victim(std::optional<std::uint32_t> exclude) const;
  void stamp(Page& p);
  void sync_stats();
  void stats_add(std::atomic<std::uint64_t> PageTableStats::*counter);
  void stats_sub(std::atomic<std::uint64_t> PageTableStats::*counter);

  std::vector<LayerTensorConfig> layer_configs_;
  std::optional<StorageFlags> storage_flags_;
  std::optional<vantro::memory::Lease> pool_lease_;
  std::optional<PageTensorConfig> tensor_config_;
  std::unordered_map<std::uint64_t, SequencePages> sequences_;
  std::unordered_map<std::uint32_t, Page> pages_;
  std::map<PageResidency, std::vector<std::uint32_t>> free_lists_;
  std::shared_ptr<const PageStoreFactory> factory_;
  std::uint64_t page_size_ = 0;
  std::uint64_t clock_ = 0;
  std::uint64_t device_capacity_ = 0;
  PageTableCounters counters_;
  std::shared_ptr<PageTableStats> stats_;
  std::uint32_t next_page_id_ = 0;
  // Bytes of a planned copy's growth lease that the next page growth may use instead of its own.
  std::uint64_t growth_credit_ = 0;
};

}  // namespace vantro::kv
