// Typed revision envelopes: the numbered revisions of a typed-revision output stream, and the
// per-stream cursor every accepted envelope advances.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/errors/session_errors.hpp"
#include "pipeline/workflow/value_env.hpp"
#include "vantro/engine/error.hpp"
#include "vantro/metadata/types.hpp"

namespace vantro::engine::workflow {

// The revision protocol version this runtime implements.
inline constexpr std::string_view kRevisionProtocolVersion = "1";

struct RevisionCursor {
  std::uint64_t sequence = 0;
  std::uint64_t revision = 0;
  std::uint64_t lineage = 0;  // 0: no active lineage
  bool closed = false;
  friend bool operator==(const RevisionCursor&, const RevisionCursor&) = default;
};

struct TypedRevisionEnvelope {
  std::string version;
  std::string output;
  std::string stream;
  std::optional<WorkflowValue> payload;
  TurnTransactionId transaction;
  std::uint64_t sequence = 0;
  std::uint64_t revision = 0;
  std::uint64_t lineage = 0;
  std::uint64_t base_lineage = 0;
  RevisionFinality finality = RevisionFinality::Provisional;
  RevisionOperation operation = RevisionOperation::Append;
};

using RevisionCursors = std::map<std::pair<std::string, std::string>, RevisionCursor>;

// The zero cursor when the stream has none.
RevisionCursor revision_cursor_of(const RevisionCursors& cursors, std::string_view output, std::string_view stream);

// Checks one envelope against the stream's cursor and the output's family; on success advances
// (or inserts) the cursor. A refusal changes nothing.
std::expected<void, EngineError> advance_revision_cursor(
    const std::map<std::string, metadata::WorkflowOutputFamily>& families, RevisionCursors& cursors,
    const TypedRevisionEnvelope& envelope);

// `Materialized`, `Events` or `Revisions { version: "1" }`.
std::string output_family_text(const metadata::WorkflowOutputFamily& family);

}  // namespace vantro::engine::workflow
