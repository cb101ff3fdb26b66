/*
 * Manages per-sequence KV token storage on top of a PageTable, mapping logical token positions to
 * physical slots in fixed-size pages allocated on GPU 0. Each sequence keeps its first sink_len
 * slots in place and a retained window that begins at retained_start. Positions between the two
 * are evicted, and later positions shift down to slot position + sink_len - retained_start. Writes
 * go through page_for_write, which appends a page past the end of the list or copies a shared page
 * before handing it out. truncate and the slide_window calls release pages and move
 * retained_start, and materialize decodes the surviving slots back into per-layer float tensors.
 */
#include "vantro/kv/paged_cache.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <string_view>

#include "vantro/base/try.hpp"

namespace vantro::kv {
namespace {

// Every page this cache allocates, or copies into, uses this residency.
const PageResidency kGpu0 = PageResidency::gpu(0);

// Rounds up, e.g. ceil_div(10, 8) = 2; a zero divisor yields 0 instead of dividing.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return b == 0 ? 0 : a / b + (a % b != 0); }

}  // namespace

std::expected<PagedKvCache, KvError> PagedKvCache::create(std::uint64_t page_size, std::uint64_t page_count) {
  VANTRO_TRY_ASSIGN(PageTable t, PageTable::create(page_size, page_count));
  return PagedKvCache(std::move(t));
}

std::expected<PagedKvCache, KvError> PagedKvCache::with_layer_configs(
    std::uint64_t page_size, KvStorageKind dtype, std::vector<LayerTensorConfig> layer_configs,
    std::uint64_t page_count, vantro::memory::MemoryAuthority& authority, vantro::memory::MemoryTier tier,
    std::uint64_t lease_arg) {
  VANTRO_TRY_ASSIGN(PageTable t, PageTable::with_layer_configs_leased(page_size, dtype, std::move(layer_configs),
                                                                       page_count, authority, tier, lease_arg));
  return PagedKvCache(std::move(t));
}

// Every lookup by id goes through here, so an unknown sequence yields SequenceNotFound.
std::expected<const SequencePages*, KvError> PagedKvCache::find(std::uint64_t seq) const {
  const SequencePages* s = table_.sequence(seq);
  if (!s) return std::unexpected(KvError(KvError::SequenceNotFound{seq}));
  return s;
}

// Reports a request for one page against the number of pages still free on GPU 0.
KvError PagedKvCache::out_of_pages() const { return KvError::OutOfMemory{1, table_.free_page_count(kGpu0)}; }

std::uint64_t PagedKvCache::create_sequence() {
  // Ids come from a per-cache counter, so each call gets a new id.
  const std::uint64_t id = next_sequence_id_++;
  table_.create_sequence(id);
  return id;
}

std::expected<std::uint64_t, KvError> PagedKvCache::physical_slot(std::uint64_t seq, std::uint64_t position) const {
  VANTRO_TRY_ASSIGN(const SequencePages* s, find(seq));
  // Sink positions map to themselves, and later ones skip the evicted gap, e.g. sink_len 4,
  // retained_start 20, position 25 gives slot 9. Callers reject positions inside the gap before
  // calling.
  if (position < s->sink_len) return position;
  return position + s->sink_len - s->retained_start;
}

std::expected<std::uint32_t, KvError> PagedKvCache::page_for_write(std::uint64_t seq, std::uint64_t k) {
  VANTRO_TRY_ASSIGN(const SequencePages* s, find(seq));
  const std::uint64_t listed = s->pages.size();
  if (k < listed) {
    const std::uint32_t g = s->pages[k];
    const Page* page = table_.page(g);
    if (!page) return std::unexpected(KvError(KvError::PageNotFound{g}));
    // A page held by only this sequence is made resident and written in place.
    if (page->refcount < 2) {
      VANTRO_TRY(table_.ensure_resident(g));
      return g;
    }
    // Shared page: copy before writing.
    VANTRO_TRY_ASSIGN(CopyPlan plan, table_.plan_copy(g, kGpu0));
    auto fresh = table_.allocate(kGpu0);
    if (!fresh) return std::unexpected(out_of_pages());
    const Page& source = *table_.page(g);
    auto copied = [&]() -> std::expected<void, KvError> {
      // The source contents reach the fresh page through a clone and copy_into, and filled is
      // carried over so the new page ends where the old one did.
      std::unique_ptr<PageStore> clone = source.store->boxed_clone();
      const std::uint64_t filled = source.filled;
      Page& target = *table_.page_mut(*fresh);
      VANTRO_TRY(clone->copy_into(*target.store));
      target.filled = filled;
      return {};
    }();
    if (!copied) {
      VANTRO_TRY(table_.rollback_copy(std::move(plan), *fresh));
      return std::unexpected(std::move(copied.error()));
    }
    if (auto c = table_.commit_copy(plan); !c) {
      VANTRO_TRY(table_.rollback_copy(std::move(plan), *fresh));
      return std::unexpected(std::move(c.error()));
    }
    // Only after the commit succeeds does the sequence point at the fresh page and drop its
    // reference to the shared one.
    table_.set_sequence_page(seq, k, *fresh);
    table_.release(g);
    return *fresh;
  }
  // Asking for the page just past the list grows the sequence by one page. Any later index is an
  // error given in token offsets, e.g. k 5 with 3 pages of 16 reports 80 and 48.
  if (k == listed) {
    auto fresh = table_.allocate(kGpu0);
    if (!fresh) return std::unexpected(out_of_pages());
    table_.append_sequence_page(seq, *fresh);
    return *fresh;
  }
  const std::uint64_t ps = table_.page_size();
  return std::unexpected(KvError(KvError::InvalidPosition{k * ps, listed * ps}));
}

std::expected<void, KvError> PagedKvCache::append_tokens(std::uint64_t seq, std::uint64_t n) {
  VANTRO_TRY_ASSIGN(const SequencePages* s, find(seq));
  const std::uint64_t ps = table_.page_size();
  const std::uint64_t start = s->length;
  const std::uint64_t target = start + n;
  if (n > 0 && ps == 0) return std::unexpected(KvError(KvError::InvalidTensorShape{"page_size must be nonzero"}));
  // Read once up front, because fill_slots changes the table while it runs.
  const std::uint64_t sink_len = s->sink_len, retained_start = s->retained_start;
  // Positions below the sink keep their slot; the rest follow the retained window. Each part is a
  // run of consecutive slots, taken a page at a time.
  auto fill_slots = [&](std::uint64_t first, std::uint64_t end) -> std::expected<void, KvError> {
    while (first < end) {
      // With ps 8, slots 14 to 18 touch page 1 up to slot 15 (filled 8), then page 2 up to slot 18
      // (filled 3).
      const std::uint64_t k = first / ps;
      const std::uint64_t last = std::min(end, (k + 1) * ps) - 1;
      VANTRO_TRY_ASSIGN(std::uint32_t page, page_for_write(seq, k));
      VANTRO_TRY(table_.ensure_resident(page));
      Page& pg = *table_.page_mut(page);
      // filled only grows, so appending into a partly filled page never lowers its count.
      pg.filled = std::max(pg.filled, last % ps + 1);
      first = last + 1;
    }
    return {};
  };
  // The sink part ends at sink_len and is empty once start has passed it. E.g. sink_len 4,
  // retained_start 20, start 30, n 5 gives no sink slots, and fill_slots then covers physical
  // slots 14 up to 19.
  const std::uint64_t sink_end = std::min(target, std::max(start, sink_len));
  VANTRO_TRY(fill_slots(start, sink_end));
  if (sink_end < target) {
    VANTRO_TRY(fill_slots(sink_end + sink_len - retained_start, target + sink_len - retained_start));
  }
  // The length moves only after every page was obtained; a failure partway returns early with the
  // length unchanged.
  table_.set_sequence_length(seq, target);
  return {};
}

std::expected<void, KvError> PagedKvCache::write_token_kv(std::uint64_t seq, std::uint64_t position,
                                                           std::span<const TokenLayerKv> layers) {
  if (!table_.tensor_config()) return std::unexpected(KvError(KvError::TensorStorageNotConfigured{}));
  const auto& configs = table_.layer_configs();
  // Layers are matched by index with the table's layer configs.
  if (layers.size() != configs.size())
    return std::unexpected(KvError(KvError::InvalidTensorShape{"wrong number of layers"}));
  for (std::size_t l = 0; l < layers.size(); ++l) {
    const std::uint64_t want = configs[l].num_kv_heads * configs[l].head_dim;
    if (layers[l].key.size() != want || layers[l].value.size() != want)
      return std::unexpected(
          KvError(KvError::InvalidTensorShape{"layer key/value length must be num_kv_heads * head_dim"}));
  }
  VANTRO_TRY_ASSIGN(const SequencePages* s, find(seq));
  if (position >= s->sink_len && position < s->retained_start)
    return std::unexpected(KvError(KvError::PositionEvicted{position, s->retained_start}));
  // position == length is allowed and appends one token.
  if (position > s->length) return std::unexpected(KvError(KvError::InvalidPosition{position, s->length}));
  const std::uint64_t length = s->length;
  const std::uint64_t ps = table_.page_size();
  VANTRO_TRY_ASSIGN(std::uint64_t slot, physical_slot(seq, position));
  // The page index may equal the page count, in which case page_for_write appends a page.
  VANTRO_TRY_ASSIGN(std::uint32_t page, page_for_write(seq, slot / ps));
  VANTRO_TRY(table_.ensure_resident(page));
  if (!table_.page(page)) return std::unexpected(KvError(KvError::PageNotFound{page}));
  for (std::size_t l = 0; l < layers.size(); ++l) {
    const std::uint64_t heads = configs[l].num_kv_heads, dim = configs[l].head_dim;
    for (std::uint64_t h = 0; h < heads; ++h) {
      // Tensor 2l holds layer l's keys and 2l+1 its values, one row per head at the slot's row
      // within the page.
      VANTRO_TRY(table_.write_row(page, ps, dim, 2 * l, h, slot % ps, layers[l].key.subspan(h * dim, dim)));
      VANTRO_TRY(table_.write_row(page, ps, dim, 2 * l + 1, h, slot % ps, layers[l].value.subspan(h * dim, dim)));
    }
  }
  Page& pg = *table_.page_mut(page);
  pg.filled = std::max(pg.filled, slot % ps + 1);
  table_.touch(page);
  // Overwriting an earlier position leaves the length alone.
  if (position == length) table_.set_sequence_length(seq, position + 1);
  return {};
}

std::expected<std::uint64_t, KvError> PagedKvCache::append_token_kv(std::uint64_t seq,
                                                                    std::span<const TokenLayerKv> layers) {
  if (!table_.tensor_config()) return std::unexpected(KvError(KvError::TensorStorageNotConfigured{}));
  VANTRO_TRY_ASSIGN(const SequencePages* s, find(seq));
  const std::uint64_t position = s->length;
  VANTRO_TRY(write_token_kv(seq, position, layers));
  return position;
}

std::expected<void, KvError> PagedKvCache::check_position(std::uint64_t seq, std::uint64_t position) const {
  VANTRO_TRY_ASSIGN(const SequencePages* s, find(seq));
  if (position >= s->sink_len && position < s->retained_start)
    return std::unexpected(KvError(KvError::PositionEvicted{position, s->retained_start}));
  if (position > s->length) return std::unexpected(KvError(KvError::InvalidPosition{position, s->length}));
  return {};
}

std::expected<void, KvError> PagedKvCache::truncate(std::uint64_t seq, std::uint64_t position) {
  VANTRO_TRY(check_position(seq, position));
  VANTRO_TRY_ASSIGN(std::uint64_t slot, physical_slot(seq, position));
  const std::uint64_t ps = table_.page_size();
  // Only pages holding slots below slot are kept, e.g. ps 8, slot 10 keeps 2 pages and sets the
  // last one's filled to 2.
  const std::uint64_t keep = ceil_div(slot, ps);
  std::vector<std::uint32_t> pages = table_.remove_sequence_pages_after(seq, keep);
  for (std::uint32_t id : pages) table_.release(id);
  const SequencePages* s = table_.sequence(seq);
  // Slot 0 keeps no page, so there is no filled count to adjust.
  if (slot > 0 && ps > 0 && !s->pages.empty()) {
    if (Page* last = table_.page_mut(s->pages.back())) last->filled = (slot - 1) % ps + 1;
  }
  table_.set_sequence_length(seq, position);
  // Cutting into the sink clears both sink_len and retained_start, so positions map one to one to
  // slots again.
  if (position < s->sink_len) {
    table_.set_sink_len(seq, 0);
    table_.set_retained_start(seq, 0);
  }
  return {};
}

std::expected<std::uint64_t, KvError> PagedKvCache::slide_window(std::uint64_t seq, std::uint64_t window) {
  if (window == 0) return std::unexpected(KvError(KvError::InvalidWindowSize{}));
  VANTRO_TRY_ASSIGN(const SequencePages* s, find(seq));
  const std::uint64_t ps = table_.page_size();
  if (ps == 0) return 0;
  // Only whole pages past the current retained_start are evicted. E.g. length 100, window 40,
  // retained_start 0, ps 16 gives excess 60, drops 3 pages and sets retained_start to 48.
  const std::uint64_t excess = s->length > window ? s->length - window : 0;
  const std::uint64_t evictable = excess > s->retained_start ? excess - s->retained_start : 0;
  if (evictable < ps) return 0;
  // Pages are taken from the front of the list, capped by how many it holds.
  const std::uint64_t n = std::min<std::uint64_t>(evictable / ps, s->pages.size());
  const std::uint64_t start = s->retained_start;
  for (std::uint32_t id : table_.remove_sequence_pages_range(seq, 0, n)) table_.release(id);
  table_.set_retained_start(seq, start + n * ps);
  return n;
}

std::expected<std::uint64_t, KvError> PagedKvCache::slide_window_with_sinks(std::uint64_t seq, std::uint64_t window,
                                                                            std::uint64_t sink_tokens) {
  if (window == 0) return std::unexpected(KvError(KvError::InvalidWindowSize{}));
  if (sink_tokens == 0) return slide_window(seq, window);
  const std::uint64_t ps = table_.page_size();
  if (ps == 0) return 0;
  // Sinks are rounded up to whole pages, e.g. 5 sink tokens with ps 16 keep one page of 16 slots.
  const std::uint64_t sink_pages = ceil_div(sink_tokens, ps);
  const std::uint64_t sink = sink_pages * ps;
  VANTRO_TRY_ASSIGN(const SequencePages* s, find(seq));
  const std::uint64_t excess = s->length > window ? s->length - window : 0;
  if (sink >= excess) return 0;
  // On the first call with sinks the retained window begins right after the sink pages; later
  // calls continue from the recorded retained_start.
  const std::uint64_t start = s->sink_len != 0 ? s->retained_start : sink;
  const std::uint64_t excess_pages = excess / ps;
  // There is no whole page to evict yet, but sink_len and retained_start are still recorded so
  // later positions map past the sink.
  if (start >= excess_pages * ps) {
    table_.set_sink_len(seq, sink);
    table_.set_retained_start(seq, start);
    return 0;
  }
  const std::uint64_t listed = s->pages.size();
  // n never exceeds limit, so when the list reaches past the sink pages, at least one page after
  // them stays.
  const std::uint64_t limit = listed > sink_pages ? listed - sink_pages - 1 : 0;
  // E.g. ps 16, 5 sink tokens, length 100, window 40 on a first call: excess 60, start 16, 3
  // excess pages, n = min(7 - 2, 2) = 2. Pages 1 and 2 go, retained_start becomes 48, and position
  // 48 then maps to slot 16 in page 1.
  const std::uint64_t n = std::min(limit, (excess_pages * ps - start) / ps);
  for (std::uint32_t id : table_.remove_sequence_pages_range(seq, sink_pages, n)) table_.release(id);
  table_.set_sink_len(seq, sink);
  table_.set_retained_start(seq, start + n * ps);
  return n;
}

std::expected<MaterializedKv, KvError> PagedKvCache::materialize(std::uint64_t seq, std::uint64_t end) const {
  const auto& config = table_.tensor_config();
  if (!config) return std::unexpected(KvError(KvError::TensorStorageNotConfigured{}));
  VANTRO_TRY_ASSIGN(const SequencePages* s, find(seq));
  if (end > s->length) return std::unexpected(KvError(KvError::InvalidPosition{end, s->length}));
  // An end inside the sink has its own error, distinct from an end inside the evicted gap.
  if (end < s->sink_len) return std::unexpected(KvError(KvError::RewindBelowSinkNotMaterializable{end, s->sink_len}));
  if (end < s->retained_start) return std::unexpected(KvError(KvError::PositionEvicted{end, s->retained_start}));
  const std::uint64_t ps = table_.page_size();
  // count is the number of physical slots before end, sinks plus retained positions; with no sink
  // and no eviction it equals end.
  const std::uint64_t count = end + s->sink_len - s->retained_start;
  if (ceil_div(count, ps) > s->pages.size())
    return std::unexpected(KvError(KvError::InvalidPosition{end, s->length}));
  MaterializedKv out;
  out.retained_start = s->retained_start;
  out.sink_len = s->sink_len;
  out.token_count = count;
  const auto& configs = table_.layer_configs();
  out.layers.reserve(configs.size());
  for (const auto& c : configs) {
    // Each layer's buffers are head-major: head h's rows for all count slots are contiguous, at
    // index h * count * dim + t * dim + d.
    out.layers.push_back({std::vector<float>(c.num_kv_heads * count * c.head_dim),
                          std::vector<float>(c.num_kv_heads * count * c.head_dim), c.num_kv_heads, c.head_dim});
  }
  for (std::uint64_t t = 0; t < count; ++t) {
    // Slot t lives in list page t / ps at row t % ps; descriptors 2l and 2l+1 hold keys and
    // values, matching write_token_kv.
    const std::uint32_t id = s->pages[t / ps];
    const Page* page = table_.page(id);
    if (!page) return std::unexpected(KvError(KvError::PageNotFound{id}));
    auto view = page->store->host_slices();
    if (!view) return std::unexpected(KvError(KvError::PageNotHostAddressable{id}));
    for (std::size_t l = 0; l < configs.size(); ++l) {
      const std::uint64_t heads = configs[l].num_kv_heads, dim = configs[l].head_dim;
      // A layer with no heads or zero width has empty buffers and is skipped.
      if (heads == 0 || dim == 0) continue;
      auto& layer = out.layers[l];
      for (std::uint64_t h = 0; h < heads; ++h) {
        for (std::uint64_t d = 0; d < dim; ++d) {
          const std::uint64_t at = h * (count * dim) + t * dim + d;
          layer.key[at] = decode_element(*view, page->descriptors[2 * l], ps, dim, h, t % ps, d);
          layer.value[at] = decode_element(*view, page->descriptors[2 * l + 1], ps, dim, h, t % ps, d);
        }
      }
    }
  }
  return out;
}

std::expected<MaterializedKv, KvError> PagedKvCache::materialize_all(std::uint64_t seq) const {
  VANTRO_TRY_ASSIGN(const SequencePages* s, find(seq));
  return materialize(seq, s->length);
}

void PagedKvCache::drop_sequence(std::uint64_t seq) {
  // Every page id listed for the sequence is released.
  for (std::uint32_t id : table_.remove_sequence(seq)) table_.release(id);
}

std::uint64_t kv_capacity_bucket(std::uint64_t needed, std::uint64_t max_len) {
  if (max_len == 0) return 0;
  // The floor can be set through VANTRO_KV_MIN_BUCKET as a plain decimal with an optional '+'.
  // Empty text, any other character, overflow or 0 keep 256.
  std::uint64_t min_bucket = 256;
  if (const char* env = std::getenv("VANTRO_KV_MIN_BUCKET")) {
    std::string_view text(env);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::uint64_t v = 0;
    bool ok = !text.empty();
    for (char c : text) {
      if (c < '0' || c > '9' || __builtin_mul_overflow(v, 10, &v) ||
          __builtin_add_overflow(v, static_cast<std::uint64_t>(c - '0'), &v)) {
        ok = false;
        break;
      }
    }
    if (ok && v != 0) min_bucket = v;
  }
  std::uint64_t p = 1;
  // needed 0 and 1 give 1, and above 2^63 bit_ceil has no 64-bit result.
  if (needed > (1ull << 63)) {
    p = ~0ull;  // no power of two above needed fits
  } else if (needed > 1) {
    p = std::bit_ceil(needed);
  }
  // E.g. needed 300 with max_len 4096 gives 512, and needed 10 gives 256. max_len 200 caps any
  // result at 200, even below needed.
  return std::min(max_len, std::max(p, min_bucket));
}

}  // namespace vantro::kv
