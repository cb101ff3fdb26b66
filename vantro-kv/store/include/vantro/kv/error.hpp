// The one error value of the KV cache, with its display and debug texts.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "vantro/memory_ledger/ledger.hpp"

namespace vantro::kv {

// Where a page lives.
struct PageResidency {
  // The order of the enumerators matters: operator< ranks Gpu before Cpu before Disk, and maps
  // keyed by PageResidency (such as the page table's free lists) iterate in that order.
  enum class Kind : std::uint8_t { Gpu, Cpu, Disk };
  Kind kind = Kind::Cpu;
  // Only Gpu uses this field. Equality and ordering ignore it for Cpu and Disk.
  std::uint64_t device = 0;  // Gpu only

  static PageResidency gpu(std::uint64_t device) { return {Kind::Gpu, device}; }
  static PageResidency cpu() { return {Kind::Cpu, 0}; }
  static PageResidency disk() { return {Kind::Disk, 0}; }
  bool is_gpu() const { return kind == Kind::Gpu; }

  friend bool operator==(const PageResidency& a, const PageResidency& b) {
    // For example, gpu(0) differs from gpu(1), while {Cpu, 5} equals cpu() because the device
    // field is skipped.
    return a.kind == b.kind && (a.kind != Kind::Gpu || a.device == b.device);
  }
  friend bool operator<(const PageResidency& a, const PageResidency& b) {
    if (a.kind != b.kind) return a.kind < b.kind;
    // Two Cpu values, or two Disk values, compare neither less nor greater, which agrees with ==.
    // This keeps the ordering strict and weak for use as a map key.
    return a.kind == Kind::Gpu && a.device < b.device;
  }
  std::string debug() const;  // "Gpu(0)", "Cpu", "Disk"
};

// Every KV failure is one alternative of this variant. Most alternatives carry the numbers that
// explain the failure, such as the needed and available counts of OutOfMemory.
struct KvError {
  using BudgetError = vantro::memory::BudgetError;
  struct PoolNotLeased { BudgetError error; };
  struct PoolSizeMismatch { std::uint64_t planned, actual; };
  struct MigrationPressure { BudgetError error; };
  // Only a pointer to the text is stored, so the pointed-to text must outlive the error.
  struct MigrationLeaseInvariant { const char* text; };
  struct SequenceNotFound { std::uint64_t seq; };
  struct OutOfMemory { std::uint64_t needed, available; };
  struct InvalidPosition { std::uint64_t position, length; };
  struct PositionEvicted { std::uint64_t position, retained_start; };
  struct RewindBelowSinkNotMaterializable { std::uint64_t position, sink_len; };
  struct InvalidWindowSize {};
  struct TensorStorageNotConfigured {};
  struct PageNotHostAddressable { std::uint32_t page; };
  struct PageStoreLayoutMismatch {};
  struct PageStoreCopyUnsupported { PageResidency from, to; };
  struct PageStoreWrongResidency { PageResidency requested, actual; };
  struct PageStoreAllocationFailed { std::string text; };
  struct StateMigrationFailed {
    std::uint32_t page_id;
    std::string storage_types;
    const char* backend;
    PageResidency from, to;
    std::string reason;
  };
  struct InvalidTensorShape { const char* text; };
  struct UnsupportedKvDType { std::string text; };
  struct UnsupportedQuantizationAxis { std::string text; };
  struct InvalidKvLayer { std::int32_t layer, num_layers; };
  struct InvalidQuantizationConfig { std::string text; };
  struct PageNotFound { std::uint32_t page; };
  struct PagedInvalidBlockSize { std::uint64_t block_size; };
  struct PagedNonContiguousSequence { std::uint64_t seq, start, sink_len; };
  struct PagedQueryExceedsContext { std::uint64_t seq, query_len, context_len; };
  struct PagedMissingPages { std::uint64_t seq, need_pages, have_pages; };
  struct PagedBlockIdOverflow { std::uint32_t page_id; };
  struct PagedSlotOverflow { std::int64_t slot; };
  struct LatentGeometryInvalid { std::string text; };

  std::variant<PoolNotLeased, PoolSizeMismatch, MigrationPressure, MigrationLeaseInvariant, SequenceNotFound,
               OutOfMemory, InvalidPosition, PositionEvicted, RewindBelowSinkNotMaterializable, InvalidWindowSize,
               TensorStorageNotConfigured, PageNotHostAddressable, PageStoreLayoutMismatch, PageStoreCopyUnsupported,
               PageStoreWrongResidency, PageStoreAllocationFailed, StateMigrationFailed, InvalidTensorShape,
               UnsupportedKvDType, UnsupportedQuantizationAxis, InvalidKvLayer, InvalidQuantizationConfig,
               PageNotFound, PagedInvalidBlockSize, PagedNonContiguousSequence, PagedQueryExceedsContext,
               PagedMissingPages, PagedBlockIdOverflow, PagedSlotOverflow, LatentGeometryInvalid>
      value;

  // The constructor is implicit and takes any alternative by value. A type that is not in the
  // variant fails to compile.
  template <class V>
  KvError(V v) : value(std::move(v)) {}

  std::string display() const;
  std::string debug() const;
  // Returns null when the error holds any other alternative, so callers can test for a single case
  // without std::visit.
  template <class V>
  const V* get() const {
    return std::get_if<V>(&value);
  }
};

}  // namespace vantro::kv
