// The typed errors of the workflow runtime's sessions, turn transactions, output publication,
// staged tool-call output and speculative cancellation, as they reach the engine's callers.
// Each offers `display()` (its text), `debug()` (its structural form) and converts into an
// EngineError (with its underlying error as the next cause where it has one).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vantro/engine/error.hpp"
#include "vantro/ort/error.hpp"

namespace vantro::engine {

// Structural form "TurnTransactionId(7)".
struct TurnTransactionId {
  // Compared through the defaulted <=> below, so ids order and compare equal purely by this
  // number; a default-constructed id holds zero.
  std::uint64_t value = 0;
  std::string debug() const;
  // A defaulted <=> also brings a defaulted ==, so ids can be ordered and tested for equality
  // without writing any further operators.
  friend auto operator<=>(const TurnTransactionId&, const TurnTransactionId&) = default;
};

// Both resolutions have a fixed one-byte encoding. Display sentences use turn_resolution_word,
// which gives lower-case words, while the structural forms spell the enumerator names.
enum class TurnResolution : std::uint8_t { Committed = 0, Aborted = 1 };
// "committed" or "aborted".
std::string_view turn_resolution_word(TurnResolution resolution);

// Holds exactly one refusal reason in value. display() renders a sentence with a remedy for each
// alternative, and debug() renders the alternative's name and fields. Both visit every
// alternative, so a new alternative needs a case in each.
struct WorkflowSessionError {
  struct NoSessionState {};
  // A turn that would grow the conversation held in cell to requested tokens, which is past the
  // bound declared for that cell.
  struct ConversationOverBound {
    std::string cell;
    std::uint64_t requested = 0;
    std::uint64_t bound = 0;
  };
  struct ExclusiveLeaseConflict {
    std::string session;
  };
  struct CandidateTreeExecutionUnavailable {
    std::string version;
    std::string reason;
  };
  struct CandidateTreeRawWorkflowApi {
    // A string_view does not own its text, so whatever it views must outlive the error. The same
    // holds for every string_view field further down.
    std::string_view operation;
  };
  struct DFlashExecutionUnavailable {
    std::string version;
  };
  struct DFlashRawWorkflowApi {
    std::string_view operation;
  };
  std::variant<NoSessionState, ConversationOverBound, ExclusiveLeaseConflict, CandidateTreeExecutionUnavailable,
               CandidateTreeRawWorkflowApi, DFlashExecutionUnavailable, DFlashRawWorkflowApi>
      value;
  std::string display() const;
  std::string debug() const;
};

// Reports an operation attempted on a turn transaction that is already resolved. resolution says
// which way the transaction went, and operation names the step that was refused.
struct TurnTransactionResolutionError {
  TurnTransactionId transaction;
  TurnResolution resolution = TurnResolution::Committed;
  std::string_view operation;
  std::string display() const;
  std::string debug() const;
};

// Same fields as TurnTransactionResolutionError, but it concerns the transaction's output
// publication journal; the two types differ only in their text and structural name.
struct OutputPublicationJournalResolutionError {
  TurnTransactionId transaction;
  TurnResolution resolution = TurnResolution::Committed;
  std::string_view operation;
  std::string display() const;
  std::string debug() const;
};

// Prepare: the inner error's plain text (its further causes follow in a chain); Resolved: the
// resolution error's text.
struct TurnOutcomeError {
  struct Prepare {
    // Held through a shared_ptr, so copies of a TurnOutcomeError share one EngineError instead of
    // each holding their own.
    std::shared_ptr<EngineError> error;
  };
  struct Resolved {
    TurnTransactionResolutionError error;
  };
  std::variant<Prepare, Resolved> value;
  // Moves the given error into a new shared allocation and selects the Prepare alternative.
  static TurnOutcomeError prepare(EngineError error) {
    return {Prepare{std::make_shared<EngineError>(std::move(error))}};
  }
  std::string display() const;
  std::string debug() const;
  // For Prepare, returns the inner error's causes after its first entry; Resolved returns none.
  std::vector<std::string> causes() const;
};

// Refusals to admit an atomic turn: either a session state has no resolved final writer, or taking
// its snapshot failed, in which case the failure's message is kept as text.
struct SemanticSnapshotError {
  struct MissingFinalWriter {
    std::string state;
  };
  struct StateSnapshot {
    std::string state;
    std::string message;
  };
  std::variant<MissingFinalWriter, StateSnapshot> value;
  std::string display() const;
  std::string debug() const;
};

// revision_operation_name spells these by their enumerator names, in both display sentences and
// structural forms.
enum class RevisionOperation : std::uint8_t { Append, Replace, Retract, Finalize };
std::string_view revision_operation_name(RevisionOperation op);  // "Append", ...
// The Finality error reports an envelope that carried Final before its transaction committed.
enum class RevisionFinality : std::uint8_t { Provisional, Final };
// `Materialized`, `Events`, or `Revisions { version: "..." }`.
struct OutputFamily {
  enum class Kind : std::uint8_t { Materialized, Events, Revisions };
  Kind kind = Kind::Materialized;
  // Read only when kind is Revisions; debug() ignores it for the other two kinds.
  std::string version;  // Revisions
  std::string debug() const;
};

// One alternative per way a typed revision envelope can be rejected. Most alternatives name the
// output and the stream. The counter alternatives Sequence, Revision and Base carry both the value
// found and the value required.
struct RevisionEnvelopeError {
  struct UnknownVersion {
    std::string output, stream, version;
  };
  struct UnknownOutput {
    std::string output;
  };
  struct FamilyMismatch {
    std::string output;
    OutputFamily family;
  };
  struct Sequence {
    std::string output, stream;
    std::uint64_t actual = 0, expected = 0;
  };
  struct Revision {
    std::string output, stream;
    std::uint64_t actual = 0, expected = 0;
  };
  struct Base {
    std::string output, stream;
    std::uint64_t actual = 0, expected = 0;
  };
  struct Closed {
    std::string output, stream;
  };
  struct Payload {
    std::string output, stream;
    RevisionOperation operation = RevisionOperation::Append;
  };
  struct Finality {
    std::string output, stream;
    RevisionFinality actual = RevisionFinality::Provisional;
  };
  struct Lineage {
    std::string output, stream;
    RevisionOperation operation = RevisionOperation::Append;
    // lineage is the value the envelope carried for operation, and expected is the value the
    // stream required.
    std::uint64_t lineage = 0, expected = 0;
  };
  struct EmptyStream {
    std::string output;
  };
  struct Exhausted {
    std::string output, stream;
    // Names which of the stream's cursors ran out; it is a borrowed view.
    std::string_view field;
  };
  std::variant<UnknownVersion, UnknownOutput, FamilyMismatch, Sequence, Revision, Base, Closed, Payload, Finality,
               Lineage, EmptyStream, Exhausted>
      value;
  std::string display() const;
  std::string debug() const;
};

// reason is a borrowed view; the sentence pairs it with advice to fall back to the generic
// workflow path.
struct PerTokenCursorIneligible {
  std::string_view reason;
  std::string display() const;
  std::string debug() const;
};

// operation leads the sentence and runtime names where the control signal was refused; both are
// borrowed views.
struct GenerationControlUnsupported {
  std::string_view operation;
  std::string_view runtime;
  std::string display() const;
  std::string debug() const;
};

// Displays its text alone; structural form `ToolProtocolError("...")`.
struct ToolProtocolError {
  std::string text;
  std::string display() const { return text; }
  std::string debug() const;
};

// identity and version are shared by every alternative and appear as identity@version in the text.
// Only Decode carries an underlying error, which causes() exposes.
struct StagedOutputError {
  struct Decode {
    ort::OrtError source;
  };
  struct Malformed {
    std::string reason;
  };
  struct Incomplete {
    std::string_view boundary;
  };
  struct Policy {
    std::string_view boundary;
    std::string reason;
  };
  std::string identity;
  std::string version;
  std::variant<Decode, Malformed, Incomplete, Policy> value;
  std::string display() const;
  std::string debug() const;
  std::vector<std::string> causes() const;
};

// Points in a speculative generation loop at which a cancellation is reported.
// generation_boundary_word gives the prose phrase used in sentences, and generation_boundary_name
// gives the enumerator spelling used in structural forms.
enum class GenerationBoundary : std::uint8_t {
  AfterLoopSetup,
  BeforeProposer,
  AfterProposer,
  AfterVerifier,
  AfterBranch,
  BeforeAcceptedPathCommit,
  BeforeAcceptedPrefixCommit,
  BeforeSemanticCommit,
  BeforeOutputPublication
};
// "after loop setup", "before proposer execution", ...
std::string_view generation_boundary_word(GenerationBoundary boundary);
std::string_view generation_boundary_name(GenerationBoundary boundary);

// The record of a turn aborted to its committed baseline.
struct AbortToBaseline {
  // Only the transaction id is recorded. The cancellation errors show it in their structural form
  // only, not in their display text.
  TurnTransactionId transaction;
};

// Reports the boundary at which candidate-tree generation stopped. Until filled in, it reads as
// AfterLoopSetup with the zero transaction.
struct CandidateTreeGenerationCancelled {
  GenerationBoundary boundary = GenerationBoundary::AfterLoopSetup;
  AbortToBaseline outcome;
  std::string display() const;
  std::string debug() const;
};

// Same fields and layout as CandidateTreeGenerationCancelled; only the mode named in the text
// differs.
struct DFlashGenerationCancelled {
  GenerationBoundary boundary = GenerationBoundary::AfterLoopSetup;
  AbortToBaseline outcome;
  std::string display() const;
  std::string debug() const;
};

struct CandidateTreeOutputDeliveryError {
  // Tokens that were already committed when delivery failed; the display text states that these
  // stay committed and are not replayed.
  std::uint64_t committed_tokens = 0;
  std::string message;
  std::string display() const;
  std::string debug() const;
};

// Conversions with the names the engine's callers use.
EngineError engine_error_from_tool_protocol(ToolProtocolError error);
EngineError staged_output_error(StagedOutputError error);
// Works like staged_output_error, but also attaches context to the resulting EngineError as static
// context.
EngineError tool_protocol_error_with_context(StagedOutputError error, StaticText context);
EngineError dflash_checkpoint_error(DFlashGenerationCancelled error);
EngineError candidate_tree_checkpoint_error(CandidateTreeGenerationCancelled error);
EngineError engine_error_from_output_delivery(CandidateTreeOutputDeliveryError error);

// Types whose display and structural form are members, converted into EngineError.
template <class T>
concept CatalogueError = requires(const T& t) {
  { t.display() } -> std::convertible_to<std::string>;
  { t.debug() } -> std::convertible_to<std::string>;
};
// Adapts any type that has display() and debug() members to the traits shape. causes() is
// forwarded when the type has one, and is empty otherwise.
template <CatalogueError T>
struct CatalogueTraits {
  static constexpr bool enabled = true;
  static std::string display(const T& e) { return e.display(); }
  static std::string debug(const T& e) { return e.debug(); }
  static std::vector<std::string> causes(const T& e) {
    // Checked at compile time, so types without causes() still instantiate; for them the discarded
    // branch is never compiled.
    if constexpr (requires { e.causes(); }) return e.causes();
    else return {};
  }
};

// Each specialization connects one error type to TypedErrorTraits through CatalogueTraits, so a
// new catalogue type needs its own line here.
template <> struct TypedErrorTraits<WorkflowSessionError> : CatalogueTraits<WorkflowSessionError> {};
template <> struct TypedErrorTraits<TurnTransactionResolutionError> : CatalogueTraits<TurnTransactionResolutionError> {};
template <>
struct TypedErrorTraits<OutputPublicationJournalResolutionError>
    : CatalogueTraits<OutputPublicationJournalResolutionError> {};
template <> struct TypedErrorTraits<TurnOutcomeError> : CatalogueTraits<TurnOutcomeError> {};
template <> struct TypedErrorTraits<SemanticSnapshotError> : CatalogueTraits<SemanticSnapshotError> {};
template <> struct TypedErrorTraits<RevisionEnvelopeError> : CatalogueTraits<RevisionEnvelopeError> {};
template <> struct TypedErrorTraits<PerTokenCursorIneligible> : CatalogueTraits<PerTokenCursorIneligible> {};
template <> struct TypedErrorTraits<GenerationControlUnsupported> : CatalogueTraits<GenerationControlUnsupported> {};
template <> struct TypedErrorTraits<ToolProtocolError> : CatalogueTraits<ToolProtocolError> {};
template <> struct TypedErrorTraits<StagedOutputError> : CatalogueTraits<StagedOutputError> {};
template <>
struct TypedErrorTraits<CandidateTreeGenerationCancelled> : CatalogueTraits<CandidateTreeGenerationCancelled> {};
template <> struct TypedErrorTraits<DFlashGenerationCancelled> : CatalogueTraits<DFlashGenerationCancelled> {};
template <>
struct TypedErrorTraits<CandidateTreeOutputDeliveryError> : CatalogueTraits<CandidateTreeOutputDeliveryError> {};

}  // namespace vantro::engine
