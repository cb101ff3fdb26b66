// The sequence-level view of the KV cache: per-sequence block tables over the page table, sliding
// windows with attention sinks, copy-on-write of shared pages and materialisation to tensors.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "vantro/kv/page_table.hpp"

namespace vantro::kv {

// One layer's key and value rows of one token: num_kv_heads * head_dim floats each, head after head.
struct TokenLayerKv {
  std::span<const float> key;
  std::span<const float> value;
};

struct MaterializedLayer {
  std::vector<float> key;    // [num_kv_heads, token_count, head_dim]
  std::vector<float> value;
  std::uint64_t num_kv_heads = 0;
  std::uint64_t head_dim = 0;
};

struct MaterializedKv {
  std::vector<MaterializedLayer> layers;
  std::uint64_t retained_start = 0;
  std::uint64_t sink_len = 0;
  std::uint64_t token_count = 0;
};

class PagedKvCache {
 public:
  // Bookkeeping-only: pages without storage.
  static std::expected<PagedKvCache, KvError> create(std::uint64_t page_size, std::uint64_t page_count);
  static std::expected<PagedKvCache, KvError> with_layer_configs(
      std::uint64_t page_size, KvStorageKind dtype, std::vector<LayerTensorConfig> layer_configs,
      std::uint64_t page_count, vantro::memory::MemoryAuthority& authority, vantro::memory::MemoryTier tier,
      std::uint64_t lease_arg);
  explicit PagedKvCache(PageTable table) : table_(std::move(table)) {}

  std::uint64_t create_sequence();
  std::expected<void, KvError> append_tokens(std::uint64_t seq, std::uint64_t n);
  std::expected<void, KvError> write_token_kv(std::uint64_t seq, std::uint64_t position,
                                              std::span<const TokenLayerKv> layers);
  std::expected<std::uint64_t, KvError> append_token_kv(std::uint64_t seq, std::span<const TokenLayerKv> layers);
  std::expected<void, KvError> check_position(std::uint64_t seq, std::uint64_t position) const;
  std::expected<void, KvError> truncate(std::uint64_t seq, std::uint64_t position);
  std::expected<std::uint64_t, KvError> slide_window(std::uint64_t seq, std::uint64_t window);
  std::expected<std::uint64_t, KvError> slide_window_with_sinks(std::uint64_t seq, std::uint64_t window,
                                                                std::uint64_t sink_tokens);
  std::expected<MaterializedKv, KvError> materialize(std::uint64_t seq, std::uint64_t end) const;
  std::expected<MaterializedKv, KvError> materialize_all(std::uint64_t seq) const;
  void drop_sequence(std::uint64_t seq);
  std::expected<std::uint64_t, KvError> physical_slot(std::uint64_t seq, std::uint64_t position) const;
  std::expected<std::uint32_t, KvError> page_for_write(std::uint64_t seq, std::uint64_t logical_page);

  PageTable& table() { return table_; }
  const PageTable& table() const { return table_; }
  std::uint64_t page_size() const { return table_.page_size(); }

 private:
  std::expected<const SequencePages*, KvError> find(std::uint64_t seq) const;
  KvError out_of_pages() const;

  PageTable table_;
  std::uint64_t next_sequence_id_ = 0;
};

// Capacity for KV buffers holding `needed` tokens: a power of two, at least VANTRO_KV_MIN_BUCKET
// (default 256), at most max_len.
std::uint64_t kv_capacity_bucket(std::uint64_t needed, std::uint64_t max_len);

}  // namespace vantro::kv
