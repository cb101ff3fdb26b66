/*
 * Renders page residencies, memory-budget errors and every KvError alternative as text in two
 * styles. display() gives a sentence for users, often with a suggested next step. debug() gives a
 * Rust-like variant name followed by its fields. Each style is a visitor struct, Display or Debug,
 * with one overload per alternative, applied through std::visit. Nested budget errors appear
 * through their own display() in the user text and through budget_debug in the debug text.
 */
#include <fmt/format.h>

#include "vantro/kv/error.hpp"

namespace vantro::kv {

std::string PageResidency::debug() const {
  // Gpu carries its device number, while Cpu and Disk print bare names. The return after the
  // switch catches a kind value outside the three enumerators and prints it as Cpu.
  switch (kind) {
    case Kind::Gpu: return fmt::format("Gpu({})", device);
    case Kind::Cpu: return "Cpu";
    case Kind::Disk: return "Disk";
  }
  return "Cpu";
}

namespace {

using E = KvError;

// Rust-like debug text of a budget error: the variant name and its fields.
std::string budget_debug(const vantro::memory::BudgetError& b) {
  using B = vantro::memory::BudgetError;
  // There is one overload per BudgetError alternative. The doubled braces are fmt escapes for
  // literal braces, tier and text fields are wrapped in quotes, and the role is printed through
  // its own debug().
  struct V {
    std::string operator()(const B::TierExhausted& e) const {
      return fmt::format("TierExhausted {{ tier: \"{}\", requested: {}, used: {}, limit: {}, available: {}, role: {} }}",
                         e.tier, e.requested, e.used, e.limit, e.available, e.role.debug());
    }
    std::string operator()(const B::InvalidRequest& e) const {
      return fmt::format("InvalidRequest {{ tier: \"{}\", requested: {}, reason: \"{}\" }}", e.tier, e.requested,
                         e.reason);
    }
    std::string operator()(const B::AllocationFailed& e) const {
      return fmt::format("AllocationFailed {{ tier: \"{}\", requested: {}, reason: \"{}\" }}", e.tier, e.requested,
                         e.reason);
    }
    std::string operator()(const B::CapacityUnavailable& e) const {
      return fmt::format(
          "CapacityUnavailable {{ tier: \"{}\", requested: {}, available: {}, role: {}, detail: \"{}\" }}", e.tier,
          e.requested, e.available, e.role.debug(), e.detail);
    }
  };
  return std::visit(V{}, b.value);
}

// Every message opens with a plain statement of the failure. Several then give the cause or the
// call order the caller should use instead, as the rewind, pool-size and paged-emission cases do.
struct Display {
  std::string operator()(const E::PoolNotLeased& e) const {
    // Here the budget error is shown through its own display(), while Debug wraps the same field
    // with budget_debug.
    return fmt::format("cannot lease the KV page pool: {}", e.error.display());
  }
  std::string operator()(const E::PoolSizeMismatch& e) const {
    // planned is what the pool leased and actual is what it allocated; the message reads them in
    // that order.
    return fmt::format(
        "the KV page pool leased {} bytes but allocated {}; the pool size planner and the page allocator have "
        "diverged, so the pool would occupy memory outside its grant. Fix by updating PageTable::planned_pool_bytes "
        "to match Page::new's layout",
        e.planned, e.actual);
  }
  // This carries the same budget error as PoolNotLeased, but the lead-in names transient migration
  // memory instead of the page pool.
  std::string operator()(const E::MigrationPressure& e) const {
    return fmt::format("cannot reserve transient KV migration memory: {}", e.error.display());
  }
  std::string operator()(const E::MigrationLeaseInvariant& e) const {
    return fmt::format("KV migration lease invariant failed: {}", e.text);
  }
  std::string operator()(const E::SequenceNotFound& e) const { return fmt::format("Sequence {} not found", e.seq); }
  std::string operator()(const E::OutOfMemory& e) const {
    return fmt::format("Out of memory: need {} pages, have {}", e.needed, e.available);
  }
  std::string operator()(const E::InvalidPosition& e) const {
    return fmt::format("Invalid position {} for sequence length {}", e.position, e.length);
  }
  std::string operator()(const E::PositionEvicted& e) const {
    return fmt::format("Position {} was evicted; first retained position is {}", e.position, e.retained_start);
  }
  std::string operator()(const E::RewindBelowSinkNotMaterializable& e) const {
    // sink_len is printed twice: once as the size of the pinned sink, and once as the lowest
    // position the message suggests.
    return fmt::format(
        "cannot materialize sequence at position {} without rewinding: it is inside the {} pinned attention-sink "
        "tokens, and rewinding there resets the window bookkeeping this read cannot reproduce. Fix by rewinding "
        "first and then materializing, or by choosing a position at or above {}",
        e.position, e.sink_len, e.sink_len);
  }
  std::string operator()(const E::InvalidWindowSize&) const {
    return "Sliding-window size must be greater than zero";
  }
  std::string operator()(const E::TensorStorageNotConfigured&) const {
    return "Tensor storage is not configured for this cache";
  }
  std::string operator()(const E::PageNotHostAddressable& e) const {
    return fmt::format(
        "Page {} is not host-addressable; explicitly materialize it before requesting host slices", e.page);
  }
  std::string operator()(const E::PageStoreLayoutMismatch&) const {
    return "KV page stores have incompatible storage layouts";
  }
  std::string operator()(const E::PageStoreCopyUnsupported& e) const {
    // from and to are page residencies printed through PageResidency::debug, giving text such as
    // Gpu(0) or Cpu.
    return fmt::format("KV page store cannot copy from {} to {}", e.from.debug(), e.to.debug());
  }
  std::string operator()(const E::PageStoreWrongResidency& e) const {
    // The factory's actual residency is printed before the requested one here; Debug lists them
    // the other way round.
    return fmt::format("KV page store factory returned residency {} when {} was requested", e.actual.debug(),
                       e.requested.debug());
  }
  std::string operator()(const E::PageStoreAllocationFailed& e) const {
    return fmt::format("KV page store allocation failed: {}", e.text);
  }
  std::string operator()(const E::StateMigrationFailed& e) const {
    // storage_types and backend go in raw here, while Debug wraps them with q.
    return fmt::format(
        "cannot migrate state page {} ({}) from {} to {} with backend '{}': {}; keep the current copy or configure "
        "a backend that supports this storage type and target",
        e.page_id, e.storage_types, e.from.debug(), e.to.debug(), e.backend, e.reason);
  }
  std::string operator()(const E::InvalidTensorShape& e) const {
    return fmt::format("Invalid KV tensor shape: {}", e.text);
  }
  std::string operator()(const E::UnsupportedKvDType& e) const {
    return fmt::format("Unsupported KV dtype: {}", e.text);
  }
  std::string operator()(const E::UnsupportedQuantizationAxis& e) const {
    // The message names the one axis the text accepts, per-token, so the reader knows what to use
    // in place of the rejected value.
    return fmt::format(
        "Unsupported KV quantization axis '{}': only per-token quantization preserves the append-without-requantize "
        "invariant",
        e.text);
  }
  std::string operator()(const E::InvalidKvLayer& e) const {
    return fmt::format("Invalid KV layer {} for model with {} layers", e.layer, e.num_layers);
  }
  std::string operator()(const E::InvalidQuantizationConfig& e) const {
    return fmt::format("Invalid KV quantization config: {}", e.text);
  }
  std::string operator()(const E::PageNotFound& e) const { return fmt::format("Page {} not found", e.page); }
  std::string operator()(const E::PagedInvalidBlockSize& e) const {
    // Only the rejected page_size is carried; the requirement text is fixed in the message.
    return fmt::format("page_size {} cannot be a PagedAttention block_size (need power of two >= 16)", e.block_size);
  }
  std::string operator()(const E::PagedNonContiguousSequence& e) const {
    return fmt::format(
        "sequence {} is not contiguous (start {}, sink_len {}); paged index emission for windowed/attention-sink "
        "sequences is not implemented in this slice",
        e.seq, e.start, e.sink_len);
  }
  std::string operator()(const E::PagedQueryExceedsContext& e) const {
    // Both fields are token counts, and the hint to append first is how context_len reaches
    // query_len.
    return fmt::format(
        "sequence {} query_len {} exceeds its context length {}; append the tokens before emitting their slots",
        e.seq, e.query_len, e.context_len);
  }
  std::string operator()(const E::PagedMissingPages& e) const {
    return fmt::format(
        "sequence {} needs {} pages for its context but only {} are allocated; emission never allocates, so append "
        "the tokens first",
        e.seq, e.need_pages, e.have_pages);
  }
  std::string operator()(const E::PagedBlockIdOverflow& e) const {
    // The int32 range named by this message and the next one tops out at 2147483647.
    return fmt::format("page id {} does not fit in an int32 block_table entry", e.page_id);
  }
  std::string operator()(const E::PagedSlotOverflow& e) const {
    return fmt::format("paged index value {} does not fit in an int32 index tensor", e.slot);
  }
  std::string operator()(const E::LatentGeometryInvalid& e) const {
    return fmt::format("invalid LATENT cache geometry: {}", e.text);
  }
};

// Wraps a string in double quotes, so text fields in the debug form read like Rust string fields.
std::string q(std::string_view s) { return fmt::format("\"{}\"", s); }

// Names follow the KvError alternatives. Text fields go through q, numbers print bare and
// residencies use their own debug().
struct Debug {
  std::string operator()(const E::PoolNotLeased& e) const {
    // Budget errors nest their own variant text, giving PoolNotLeased(TierExhausted { ... }) with
    // the inner fields spelled out.
    return fmt::format("PoolNotLeased({})", budget_debug(e.error));
  }
  std::string operator()(const E::PoolSizeMismatch& e) const {
    return fmt::format("PoolSizeMismatch {{ planned: {}, actual: {} }}", e.planned, e.actual);
  }
  std::string operator()(const E::MigrationPressure& e) const {
    return fmt::format("MigrationPressure({})", budget_debug(e.error));
  }
  std::string operator()(const E::MigrationLeaseInvariant& e) const {
    return fmt::format("MigrationLeaseInvariant({})", q(e.text));
  }
  std::string operator()(const E::SequenceNotFound& e) const { return fmt::format("SequenceNotFound({})", e.seq); }
  std::string operator()(const E::OutOfMemory& e) const {
    return fmt::format("OutOfMemory {{ needed: {}, available: {} }}", e.needed, e.available);
  }
  std::string operator()(const E::InvalidPosition& e) const {
    return fmt::format("InvalidPosition {{ position: {}, length: {} }}", e.position, e.length);
  }
  std::string operator()(const E::PositionEvicted& e) const {
    return fmt::format("PositionEvicted {{ position: {}, retained_start: {} }}", e.position, e.retained_start);
  }
  std::string operator()(const E::RewindBelowSinkNotMaterializable& e) const {
    return fmt::format("RewindBelowSinkNotMaterializable {{ position: {}, sink_len: {} }}", e.position, e.sink_len);
  }
  // Alternatives without fields print only their name, with no braces or parentheses.
  std::string operator()(const E::InvalidWindowSize&) const { return "InvalidWindowSize"; }
  std::string operator()(const E::TensorStorageNotConfigured&) const { return "TensorStorageNotConfigured"; }
  std::string operator()(const E::PageNotHostAddressable& e) const {
    return fmt::format("PageNotHostAddressable({})", e.page);
  }
  std::string operator()(const E::PageStoreLayoutMismatch&) const { return "PageStoreLayoutMismatch"; }
  std::string operator()(const E::PageStoreCopyUnsupported& e) const {
    return fmt::format("PageStoreCopyUnsupported {{ from: {}, to: {} }}", e.from.debug(), e.to.debug());
  }
  std::string operator()(const E::PageStoreWrongResidency& e) const {
    return fmt::format("PageStoreWrongResidency {{ requested: {}, actual: {} }}", e.requested.debug(),
                       e.actual.debug());
  }
  std::string operator()(const E::PageStoreAllocationFailed& e) const {
    return fmt::format("PageStoreAllocationFailed({})", q(e.text));
  }
  std::string operator()(const E::StateMigrationFailed& e) const {
    return fmt::format(
        "StateMigrationFailed {{ page_id: {}, storage_types: {}, backend: {}, from: {}, to: {}, reason: {} }}",
        e.page_id, q(e.storage_types), q(e.backend), e.from.debug(), e.to.debug(), q(e.reason));
  }
  std::string operator()(const E::InvalidTensorShape& e) const {
    return fmt::format("InvalidTensorShape({})", q(e.text));
  }
  std::string operator()(const E::UnsupportedKvDType& e) const {
    return fmt::format("UnsupportedKvDType({})", q(e.text));
  }
  std::string operator()(const E::UnsupportedQuantizationAxis& e) const {
    return fmt::format("UnsupportedQuantizationAxis({})", q(e.text));
  }
  std::string operator()(const E::InvalidKvLayer& e) const {
    return fmt::format("InvalidKvLayer {{ layer: {}, num_layers: {} }}", e.layer, e.num_layers);
  }
  std::string operator()(const E::InvalidQuantizationConfig& e) const {
    return fmt::format("InvalidQuantizationConfig({})", q(e.text));
  }
  std::string operator()(const E::PageNotFound& e) const { return fmt::format("PageNotFound({})", e.page); }
  std::string operator()(const E::PagedInvalidBlockSize& e) const {
    return fmt::format("PagedInvalidBlockSize {{ block_size: {} }}", e.block_size);
  }
  std::string operator()(const E::PagedNonContiguousSequence& e) const {
    return fmt::format("PagedNonContiguousSequence {{ seq: {}, start: {}, sink_len: {} }}", e.seq, e.start,
                       e.sink_len);
  }
  std::string operator()(const E::PagedQueryExceedsContext& e) const {
    return fmt::format("PagedQueryExceedsContext {{ seq: {}, query_len: {}, context_len: {} }}", e.seq, e.query_len,
                       e.context_len);
  }
  std::string operator()(const E::PagedMissingPages& e) const {
    return fmt::format("PagedMissingPages {{ seq: {}, need_pages: {}, have_pages: {} }}", e.seq, e.need_pages,
                       e.have_pages);
  }
  std::string operator()(const E::PagedBlockIdOverflow& e) const {
    return fmt::format("PagedBlockIdOverflow {{ page_id: {} }}", e.page_id);
  }
  std::string operator()(const E::PagedSlotOverflow& e) const {
    return fmt::format("PagedSlotOverflow {{ slot: {} }}", e.slot);
  }
  std::string operator()(const E::LatentGeometryInvalid& e) const {
    return fmt::format("LatentGeometryInvalid({})", q(e.text));
  }
};

}  // namespace

// std::visit needs an overload in both Display and Debug for every KvError alternative, so a new
// alternative fails to compile until both visitors handle it.
std::string KvError::display() const { return std::visit(Display{}, value); }
std::string KvError::debug() const { return std::visit(Debug{}, value); }

}  // namespace vantro::kv
