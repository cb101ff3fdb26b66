/*
 * Renders the session, turn-transaction, revision-envelope, staged tool-output and cancellation
 * errors as text. display() builds a sentence with the refused values, most often followed by a
 * remedy. debug() builds a DebugForm of named fields, nesting inner errors through their own
 * debug(). Errors with many alternatives visit every case, while two-alternative ones test the
 * first with get_if and read the second with std::get. Local helpers give enumerator spellings for
 * structural forms, the public word helpers give lower-case phrases for sentences, and the
 * conversion functions at the end move each error into an EngineError.
 */
#include "engine/errors/session_errors.hpp"

#include <fmt/format.h>

#include "engine/errors/debug_form.hpp"

#include "vantro/base/overloaded.hpp"

namespace vantro::engine {
namespace {

using base::Overloaded;

using errors::DebugForm;

// Gives the enumerator spelling for structural forms; anything that is not Final reads as
// Provisional.
std::string_view finality_name(RevisionFinality f) { return f == RevisionFinality::Final ? "Final" : "Provisional"; }

// Anything that is not Aborted reads as Committed.
std::string_view resolution_name(TurnResolution r) { return r == TurnResolution::Aborted ? "Aborted" : "Committed"; }

// The version the UnknownVersion text quotes as the one this runtime implements.
constexpr std::string_view kImplementedRevisionVersion = "1";

}  // namespace

// Both display and debug of the resolution errors call this, so their sentences show the id in
// this structural form.
std::string TurnTransactionId::debug() const { return fmt::format("TurnTransactionId({})", value); }

// Any value other than Aborted, including one outside the enum, reads as committed.
std::string_view turn_resolution_word(TurnResolution resolution) {
  return resolution == TurnResolution::Aborted ? "aborted" : "committed";
}

// Every alternative yields text that names what the caller should do instead. The two Unavailable
// cases refuse package variants this runtime cannot execute, and the two RawWorkflowApi cases
// refuse execution through a raw API.
std::string WorkflowSessionError::display() const {
  return std::visit(
      Overloaded{
          [](const NoSessionState&) {
            // Wrapped in std::string so this payload-free case matches the return type of the
            // other cases.
            return std::string(
                "this package publishes a token stream but declares no session-scoped workflow state anything "
                "carries, so a session could not continue a conversation: every turn would restart from its own "
                "prompt. Declare the conversation in `pipeline.workflow.state` with `scope: session` — carried by "
                "the loop, held by a state service group, or with a `session.continuation` naming the prompt input "
                "it rejoins — and re-validate the package. Until then, use stateless generation and send the "
                "conversation in the prompt.");
          },
          [](const ConversationOverBound& e) {
            // Arguments are taken in the sentence's order: requested, then cell, then bound, which
            // differs from the order the fields are declared in.
            return fmt::format(
                "this turn would leave a conversation of {} tokens and '{}' declares a bound of {}; reset or close "
                "the session to start a new one, or ask for fewer tokens",
                e.requested, e.cell, e.bound);
          },
          [](const ExclusiveLeaseConflict& e) {
            return fmt::format(
                "session {} already has a turn in flight, and its workflow declares the conversation an exclusive "
                "lease; run the turns one after another so neither reads a conversation the other is about to "
                "replace",
                e.session);
          },
          [](const CandidateTreeExecutionUnavailable& e) {
            return fmt::format(
                "package declares canonical candidate-tree speculation (vantro.speculative@{}), but this runtime "
                "cannot execute the declared candidate-tree variant: {}. Refusing before "
                "component/session/state/output mutation rather than silently running plain, MTP, or DFlash "
                "generation. Re-export the package with the exact version-1 ORT candidate-tree ABI or select a "
                "runtime that implements this variant.",
                e.version, e.reason);
          },
          [](const CandidateTreeRawWorkflowApi& e) {
            return fmt::format(
                "{} cannot execute a canonical candidate-tree package directly: raw pipeline/component APIs cannot "
                "preserve target-verified accepted-path state and output semantics. Use Engine generation/session "
                "generation so the transaction-owned candidate-tree driver runs proposer, verifier, accepted-path "
                "recomputation, atomic commit, and publication.",
                e.operation);
          },
          [](const DFlashExecutionUnavailable& e) {
            return fmt::format(
                "package declares DFlash flat-block semantic extension (vantro.dflash-flat-block@{}), but this "
                "runtime implements only the exact v1/base contract through the ORT component backend. Refusing "
                "before workflow mutation rather than silently running a different speculative mode. Re-export the "
                "package as v1/base for the ORT backend or use a runtime that implements this version/backend pair.",
                e.version);
          },
          [](const DFlashRawWorkflowApi& e) {
            return fmt::format(
                "public workflow operation '{}' cannot execute a DFlash package because raw target/proposer "
                "execution would bypass verifier-owned acceptance and the S3 accepted-prefix transaction. Use "
                "`Engine::generate`, `Engine::generate_in_session`, or `Engine::generate_with_pipeline_request`; the "
                "runtime-owned DFlash driver is the only execution authority.",
                e.operation);
          },
      },
      value);
}

// The payload-free NoSessionState prints as its bare name; the other cases list their fields
// through DebugForm.
std::string WorkflowSessionError::debug() const {
  return std::visit(
      Overloaded{
          [](const NoSessionState&) { return std::string("NoSessionState"); },
          [](const ConversationOverBound& e) {
            return DebugForm("ConversationOverBound").text("cell", e.cell).number("requested", e.requested).number("bound", e.bound).finish();
          },
          [](const ExclusiveLeaseConflict& e) { return DebugForm("ExclusiveLeaseConflict").text("session", e.session).finish(); },
          [](const CandidateTreeExecutionUnavailable& e) {
            return DebugForm("CandidateTreeExecutionUnavailable").text("version", e.version).text("reason", e.reason).finish();
          },
          [](const CandidateTreeRawWorkflowApi& e) {
            return DebugForm("CandidateTreeRawWorkflowApi").text("operation", e.operation).finish();
          },
          [](const DFlashExecutionUnavailable& e) {
            return DebugForm("DFlashExecutionUnavailable").text("version", e.version).finish();
          },
          [](const DFlashRawWorkflowApi& e) { return DebugForm("DFlashRawWorkflowApi").text("operation", e.operation).finish(); },
      },
      value);
}

// With transaction 7, resolution Aborted and operation "stage output", this gives: turn
// transaction TurnTransactionId(7) is already aborted; cannot stage output, followed by the remedy
// sentence.
std::string TurnTransactionResolutionError::display() const {
  return fmt::format("turn transaction {} is already {}; cannot {}. Admit a new turn before staging or resolving more work",
                     transaction.debug(), turn_resolution_word(resolution), operation);
}

std::string TurnTransactionResolutionError::debug() const {
  // resolution goes through resolution_name for the enumerator spelling, unlike the lower-case
  // word display() uses.
  return DebugForm("TurnTransactionResolutionError")
      .raw("transaction", transaction.debug())
      .raw("resolution", resolution_name(resolution))
      .text("operation", operation)
      .finish();
}

// Same shape and arguments as TurnTransactionResolutionError::display, but the sentence speaks of
// the output publication journal.
std::string OutputPublicationJournalResolutionError::display() const {
  return fmt::format(
      "output publication journal for transaction {} is already {}; cannot {}. Admit a new turn before publishing or "
      "resolving more output",
      transaction.debug(), turn_resolution_word(resolution), operation);
}

std::string OutputPublicationJournalResolutionError::debug() const {
  return DebugForm("OutputPublicationJournalResolutionError")
      .raw("transaction", transaction.debug())
      .raw("resolution", resolution_name(resolution))
      .text("operation", operation)
      .finish();
}

std::string TurnOutcomeError::display() const {
  // Prepare shows only the inner error's plain text; its deeper causes come from causes() rather
  // than being folded in here.
  if (const auto* p = std::get_if<Prepare>(&value)) return p->error->plain();
  return std::get<Resolved>(value).error.display();
}

std::string TurnOutcomeError::debug() const {
  // Prepare quotes the inner error's chained text as a tuple field, while Resolved nests the
  // resolution error's structural form unquoted.
  if (const auto* p = std::get_if<Prepare>(&value)) return errors::debug_tuple("Prepare", display::quoted(p->error->chained()));
  return errors::debug_tuple("Resolved", std::get<Resolved>(value).error.debug());
}

std::vector<std::string> TurnOutcomeError::causes() const {
  // Resolved carries no cause chain of its own.
  const auto* p = std::get_if<Prepare>(&value);
  if (!p) return {};
  auto chain = p->error->causes();
  // Drops the head of the inner chain and keeps the rest as this error's causes; the emptiness
  // check keeps erase from running on an empty vector.
  if (!chain.empty()) chain.erase(chain.begin());
  return chain;
}

// Any value that is not MissingFinalWriter is read as StateSnapshot, whose message is appended
// after the state name.
std::string SemanticSnapshotError::display() const {
  if (const auto* m = std::get_if<MissingFinalWriter>(&value))
    return fmt::format(
        "cannot admit an atomic turn: semantic session state '{}' has no resolved final writer in the canonical state "
        "plan; join its writers before executing",
        m->state);
  const auto& s = std::get<StateSnapshot>(value);
  return fmt::format("cannot admit an atomic turn: failed to snapshot semantic session state '{}': {}", s.state, s.message);
}

std::string SemanticSnapshotError::debug() const {
  if (const auto* m = std::get_if<MissingFinalWriter>(&value)) return DebugForm("MissingFinalWriter").text("state", m->state).finish();
  const auto& s = std::get<StateSnapshot>(value);
  return DebugForm("StateSnapshot").text("state", s.state).text("message", s.message).finish();
}

// Only Revisions has a field, its version, which is formatted as a DebugForm; the other kinds
// print as bare names.
std::string OutputFamily::debug() const {
  switch (kind) {
    case Kind::Materialized: return "Materialized";
    case Kind::Events: return "Events";
    case Kind::Revisions: return DebugForm("Revisions").text("version", version).finish();
  }
  // Reached only for a kind outside the enumerators.
  return "Materialized";
}

std::string RevisionEnvelopeError::display() const {
  // A shared sentence prefix that every case below captures by reference.
  constexpr std::string_view p = "typed revision envelope";
  return std::visit(
      Overloaded{
          [&](const UnknownVersion& e) {
            return fmt::format("{} for output '{}' stream '{}' declares unknown protocol version '{}'; this runtime "
                               "implements version '{}'",
                               p, e.output, e.stream, e.version, kImplementedRevisionVersion);
          },
          [&](const UnknownOutput& e) { return fmt::format("{} targets undeclared revision output '{}'", p, e.output); },
          [&](const FamilyMismatch& e) {
            // The family is shown in its structural form, such as Materialized or Events, because
            // OutputFamily has only debug() to render it.
            return fmt::format("{} targets output '{}' family {}, not typed revisions", p, e.output, e.family.debug());
          },
          [&](const Sequence& e) {
            return fmt::format("{} for output '{}' stream '{}' has sequence {}, expected {}", p, e.output, e.stream,
                               e.actual, e.expected);
          },
          [&](const Revision& e) {
            return fmt::format("{} for output '{}' stream '{}' has revision {}, expected {}", p, e.output, e.stream,
                               e.actual, e.expected);
          },
          [&](const Base& e) {
            return fmt::format("{} for output '{}' stream '{}' has base lineage {}, expected active lineage {}", p,
                               e.output, e.stream, e.actual, e.expected);
          },
          [&](const Closed& e) { return fmt::format("{} for output '{}' stream '{}' is post-finalize", p, e.output, e.stream); },
          [&](const Payload& e) {
            return fmt::format("{} for output '{}' stream '{}' operation {} has an invalid payload", p, e.output,
                               e.stream, revision_operation_name(e.operation));
          },
          [&](const Finality& e) {
            // actual is the finality the envelope carried; the text states that it must stay
            // Provisional until the commit.
            return fmt::format("{} for output '{}' stream '{}' has finality {} before its transaction commits; "
                               "revision envelopes must remain provisional until a typed commit outcome",
                               p, e.output, e.stream, finality_name(e.actual));
          },
          [&](const Lineage& e) {
            return fmt::format("{} for output '{}' stream '{}' operation {} has lineage {}, expected {}", p, e.output,
                               e.stream, revision_operation_name(e.operation), e.lineage, e.expected);
          },
          [&](const EmptyStream& e) { return fmt::format("{} for output '{}' has an empty stream identity", p, e.output); },
          [&](const Exhausted& e) {
            // field names the exhausted cursor and is printed without quotes.
            return fmt::format("{} for output '{}' stream '{}' cannot advance because its {} cursor is exhausted", p,
                               e.output, e.stream, e.field);
          },
      },
      value);
}

// Field sets mirror display(); enumerations are nested through raw() using their enumerator
// spellings.
std::string RevisionEnvelopeError::debug() const {
  return std::visit(
      Overloaded{
          [](const UnknownVersion& e) {
            return DebugForm("UnknownVersion").text("output", e.output).text("stream", e.stream).text("version", e.version).finish();
          },
          [](const UnknownOutput& e) { return DebugForm("UnknownOutput").text("output", e.output).finish(); },
          [](const FamilyMismatch& e) {
            return DebugForm("FamilyMismatch").text("output", e.output).raw("family", e.family.debug()).finish();
          },
          [](const Sequence& e) {
            return DebugForm("Sequence").text("output", e.output).text("stream", e.stream).number("actual", e.actual).number("expected", e.expected).finish();
          },
          [](const Revision& e) {
            return DebugForm("Revision").text("output", e.output).text("stream", e.stream).number("actual", e.actual).number("expected", e.expected).finish();
          },
          [](const Base& e) {
            return DebugForm("Base").text("output", e.output).text("stream", e.stream).number("actual", e.actual).number("expected", e.expected).finish();
          },
          [](const Closed& e) { return DebugForm("Closed").text("output", e.output).text("stream", e.stream).finish(); },
          [](const Payload& e) {
            return DebugForm("Payload").text("output", e.output).text("stream", e.stream).raw("operation", revision_operation_name(e.operation)).finish();
          },
          [](const Finality& e) {
            return DebugForm("Finality").text("output", e.output).text("stream", e.stream).raw("actual", finality_name(e.actual)).finish();
          },
          [](const Lineage& e) {
            return DebugForm("Lineage")
                .text("output", e.output)
                .text("stream", e.stream)
                .raw("operation", revision_operation_name(e.operation))
                .number("lineage", e.lineage)
                .number("expected", e.expected)
                .finish();
          },
          [](const EmptyStream& e) { return DebugForm("EmptyStream").text("output", e.output).finish(); },
          [](const Exhausted& e) {
            return DebugForm("Exhausted").text("output", e.output).text("stream", e.stream).text("field", e.field).finish();
          },
      },
      value);
}

// reason is printed verbatim between the ineligibility clause and the fallback advice.
std::string PerTokenCursorIneligible::display() const {
  return fmt::format("the prioritized per-token cursor is ineligible: {}; execute the package through the generic "
                     "workflow path",
                     reason);
}
std::string PerTokenCursorIneligible::debug() const {
  return DebugForm("PerTokenCursorIneligible").text("reason", reason).finish();
}

std::string GenerationControlUnsupported::display() const {
  return fmt::format("{} cannot accept request-scoped generation control for {}; use a cancellation-capable "
                     "generation path rather than silently dropping the signal",
                     operation, runtime);
}
std::string GenerationControlUnsupported::debug() const {
  return DebugForm("GenerationControlUnsupported").text("operation", operation).text("runtime", runtime).finish();
}

// The text is quoted inside the tuple, while display() returns it bare.
std::string ToolProtocolError::debug() const { return errors::debug_tuple("ToolProtocolError", display::quoted(text)); }

// The lambdas capture by reference to read identity and version, which sit outside the variant.
// With identity x, version 2 and Incomplete at boundary b, this gives: declared tool protocol x@2
// produced incomplete staged output at b.
std::string StagedOutputError::display() const {
  return std::visit(
      Overloaded{
          [&](const Decode& d) {
            return fmt::format("failed to decode staged generated tokens for tool protocol {}@{}: {}", identity, version,
                               d.source.display());
          },
          [&](const Malformed& m) {
            return fmt::format("declared tool protocol {}@{} produced malformed staged output: {}", identity, version, m.reason);
          },
          [&](const Incomplete& i) {
            return fmt::format("declared tool protocol {}@{} produced incomplete staged output at {}", identity, version,
                               i.boundary);
          },
          [&](const Policy& p) {
            return fmt::format("declared tool protocol {}@{} violated the request tool policy at {}: {}", identity,
                               version, p.boundary, p.reason);
          },
      },
      value);
}

std::string StagedOutputError::debug() const {
  return std::visit(
      Overloaded{
          [&](const Decode& d) {
            // The ORT error's own structural form is nested unquoted under source.
            return DebugForm("Decode").text("identity", identity).text("version", version).raw("source", d.source.debug()).finish();
          },
          [&](const Malformed& m) {
            return DebugForm("Malformed").text("identity", identity).text("version", version).text("reason", m.reason).finish();
          },
          [&](const Incomplete& i) {
            return DebugForm("Incomplete").text("identity", identity).text("version", version).text("boundary", i.boundary).finish();
          },
          [&](const Policy& p) {
            return DebugForm("Policy")
                .text("identity", identity)
                .text("version", version)
                .text("boundary", p.boundary)
                .text("reason", p.reason)
                .finish();
          },
      },
      value);
}

// Only Decode has causes: the ORT error's display text, and for an Io-kind error also its raw
// message as a second entry.
std::vector<std::string> StagedOutputError::causes() const {
  const auto* d = std::get_if<Decode>(&value);
  if (!d) return {};
  std::vector<std::string> out{d->source.display()};
  if (d->source.kind() == ort::OrtError::Kind::Io) out.push_back(d->source.message());
  return out;
}

// Gives the prose phrase slotted after the word cancelled in cancellation sentences, as in DFlash
// generation cancelled before proposer execution.
std::string_view generation_boundary_word(GenerationBoundary boundary) {
  switch (boundary) {
    case GenerationBoundary::AfterLoopSetup: return "after loop setup";
    case GenerationBoundary::BeforeProposer: return "before proposer execution";
    case GenerationBoundary::AfterProposer: return "after proposer execution";
    case GenerationBoundary::AfterVerifier: return "after verifier execution";
    case GenerationBoundary::AfterBranch: return "after branch join";
    case GenerationBoundary::BeforeAcceptedPathCommit: return "before accepted-path commit";
    case GenerationBoundary::BeforeAcceptedPrefixCommit: return "before accepted-prefix commit";
    case GenerationBoundary::BeforeSemanticCommit: return "before semantic commit";
    case GenerationBoundary::BeforeOutputPublication: return "before output publication";
  }
  // A fallback for a value outside the enumerators.
  return "after loop setup";
}

// Gives the enumerator spelling for structural forms. Keep this switch and
// generation_boundary_word in step when adding a boundary.
std::string_view generation_boundary_name(GenerationBoundary boundary) {
  switch (boundary) {
    case GenerationBoundary::AfterLoopSetup: return "AfterLoopSetup";
    case GenerationBoundary::BeforeProposer: return "BeforeProposer";
    case GenerationBoundary::AfterProposer: return "AfterProposer";
    case GenerationBoundary::AfterVerifier: return "AfterVerifier";
    case GenerationBoundary::AfterBranch: return "AfterBranch";
    case GenerationBoundary::BeforeAcceptedPathCommit: return "BeforeAcceptedPathCommit";
    case GenerationBoundary::BeforeAcceptedPrefixCommit: return "BeforeAcceptedPrefixCommit";
    case GenerationBoundary::BeforeSemanticCommit: return "BeforeSemanticCommit";
    case GenerationBoundary::BeforeOutputPublication: return "BeforeOutputPublication";
  }
  return "AfterLoopSetup";
}

std::string CandidateTreeGenerationCancelled::display() const {
  return fmt::format("candidate-tree generation cancelled {}; the admitted turn aborted to its explicit committed baseline",
                     generation_boundary_word(boundary));
}
// The outcome is nested as an AbortToBaseline form that holds the transaction's structural id.
std::string CandidateTreeGenerationCancelled::debug() const {
  return DebugForm("CandidateTreeGenerationCancelled")
      .raw("boundary", generation_boundary_name(boundary))
      .raw("outcome", DebugForm("AbortToBaseline").raw("transaction", outcome.transaction.debug()).finish())
      .finish();
}

std::string DFlashGenerationCancelled::display() const {
  // Identical to the candidate-tree text apart from the mode it names.
  return fmt::format("DFlash generation cancelled {}; the admitted turn aborted to its explicit committed baseline",
                     generation_boundary_word(boundary));
}
std::string DFlashGenerationCancelled::debug() const {
  return DebugForm("DFlashGenerationCancelled")
      .raw("boundary", generation_boundary_name(boundary))
      .raw("outcome", DebugForm("AbortToBaseline").raw("transaction", outcome.transaction.debug()).finish())
      .finish();
}

// committed_tokens fills in the token count, and message ends the sentence verbatim.
std::string CandidateTreeOutputDeliveryError::display() const {
  return fmt::format(
      "candidate-tree output delivery failed after semantic commit for {} token(s); committed state remains durable "
      "and this partial delivery will not be replayed automatically: {}",
      committed_tokens, message);
}
std::string CandidateTreeOutputDeliveryError::debug() const {
  return DebugForm("CandidateTreeOutputDeliveryError").number("committed_tokens", committed_tokens).text("message", message).finish();
}

// Each conversion moves its error by value into a new EngineError.
EngineError engine_error_from_tool_protocol(ToolProtocolError error) { return EngineError(std::move(error)); }
EngineError staged_output_error(StagedOutputError error) { return EngineError(std::move(error)); }
EngineError tool_protocol_error_with_context(StagedOutputError error, StaticText context) {
  // The context is attached after construction, through with_static_context on the new
  // EngineError.
  return EngineError(std::move(error)).with_static_context(context);
}
EngineError dflash_checkpoint_error(DFlashGenerationCancelled error) { return EngineError(std::move(error)); }
EngineError candidate_tree_checkpoint_error(CandidateTreeGenerationCancelled error) { return EngineError(std::move(error)); }
EngineError engine_error_from_output_delivery(CandidateTreeOutputDeliveryError error) { return EngineError(std::move(error)); }

// Gives the enumerator spelling used in both display sentences and structural forms of revision
// envelope errors.
std::string_view revision_operation_name(RevisionOperation op) {
  switch (op) {
    case RevisionOperation::Append: return "Append";
    case RevisionOperation::Replace: return "Replace";
    case RevisionOperation::Retract: return "Retract";
    case RevisionOperation::Finalize: return "Finalize";
  }
  // A fallback for a value outside the enumerators.
  return "Append";
}

}  // namespace vantro::engine
