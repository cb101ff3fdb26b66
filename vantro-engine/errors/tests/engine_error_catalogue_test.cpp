// Every entry of the engine's typed error catalogues with its exact display text.
#include <gtest/gtest.h>

#include "engine/errors/admission_errors.hpp"
#include "engine/errors/session_errors.hpp"

namespace vantro::engine {
namespace {

// Tests pin the exact user-facing text of every variant in the engine's typed error catalogues:
// workflow sessions, turn transactions, revision envelopes, tool output, speculative cancellation,
// scheduler admission and batch footprints. Each table row pairs an error value with its expected
// sentence, and expect_texts checks that text both on the typed error and after conversion into
// EngineError. Separate assertions cover the debug() form, where field names appear and strings
// are quoted, and the chained() form, where causes are appended after ": ". The tests share no
// state and can run in any order.
template <class E>
struct Entry {
  // Each row holds its own error by value, so braced table rows can build any variant inline.
  E error;
  // The full expected sentence, compared exactly, so any change in wording, punctuation or field
  // order fails the row.
  std::string text;
};

// Checks every row twice: the typed error's display(), and the plain() text of an EngineError
// built from a copy of it. A text that drifts only in the conversion path is therefore caught too.
// An empty table checks nothing.
template <class E>
void expect_texts(const std::vector<Entry<E>>& table) {
  // An index loop, not range-for, because rows have no names and the index is the only way a
  // failure message identifies which row broke.
  for (std::size_t i = 0; i < table.size(); ++i) {
    // The streamed index is attached only to the failure output; it does not take part in the
    // comparison.
    EXPECT_EQ(table[i].error.display(), table[i].text) << "entry " << i;
    // Converted into an engine error, the plain text is the display text.
    EXPECT_EQ(EngineError(E(table[i].error)).plain(), table[i].text) << "entry " << i;
  }
}

// Workflow session texts interpolate their fields verbatim. ConversationOverBound{"history", 5000,
// 4096}, for example, yields the cell name, then 5000 as the token count and 4096 as the bound.
// The version strings "2" and "3" appear after "@" in the package identifiers.
TEST(ErrorCatalogue, WorkflowSessionError) {
  using W = WorkflowSessionError;
  // The template argument is explicit because a braced initializer list cannot deduce E.
  expect_texts<W>({
      {{W::NoSessionState{}},
       "this package publishes a token stream but declares no session-scoped workflow state anything carries, so a "
       "session could not continue a conversation: every turn would restart from its own prompt. Declare the "
       "conversation in `pipeline.workflow.state` with `scope: session` — carried by the loop, held by a state service "
       "group, or with a `session.continuation` naming the prompt input it rejoins — and re-validate the package. Until "
       "then, use stateless generation and send the conversation in the prompt."},
      {{W::ConversationOverBound{"history", 5000, 4096}},
       "this turn would leave a conversation of 5000 tokens and 'history' declares a bound of 4096; reset or close the "
       "session to start a new one, or ask for fewer tokens"},
      {{W::ExclusiveLeaseConflict{"s-1"}},
       "session s-1 already has a turn in flight, and its workflow declares the conversation an exclusive lease; run "
       "the turns one after another so neither reads a conversation the other is about to replace"},
      {{W::CandidateTreeExecutionUnavailable{"2", "unknown topology"}},
       "package declares canonical candidate-tree speculation (vantro.speculative@2), but this runtime cannot execute "
       "the declared candidate-tree variant: unknown topology. Refusing before component/session/state/output mutation "
       "rather than silently running plain, MTP, or DFlash generation. Re-export the package with the exact version-1 "
       "ORT candidate-tree ABI or select a runtime that implements this variant."},
      {{W::CandidateTreeRawWorkflowApi{"run_component"}},
       "run_component cannot execute a canonical candidate-tree package directly: raw pipeline/component APIs cannot "
       "preserve target-verified accepted-path state and output semantics. Use Engine generation/session generation "
       "so the transaction-owned candidate-tree driver runs proposer, verifier, accepted-path recomputation, atomic "
       "commit, and publication."},
      {{W::DFlashExecutionUnavailable{"3"}},
       "package declares DFlash flat-block semantic extension (vantro.dflash-flat-block@3), but this runtime "
       "implements only the exact v1/base contract through the ORT component backend. Refusing before workflow "
       "mutation rather than silently running a different speculative mode. Re-export the package as v1/base for the "
       "ORT backend or use a runtime that implements this version/backend pair."},
      {{W::DFlashRawWorkflowApi{"run_pipeline"}},
       "public workflow operation 'run_pipeline' cannot execute a DFlash package because raw target/proposer execution "
       "would bypass verifier-owned acceptance and the S3 accepted-prefix transaction. Use `Engine::generate`, "
       "`Engine::generate_in_session`, or `Engine::generate_with_pipeline_request`; the runtime-owned DFlash driver is "
       "the only execution authority."},
  });
  // The outer parentheses are needed because EXPECT_EQ is a macro and would split its arguments at
  // the commas inside the braces. Debug form: the variant name, then named fields, with strings
  // quoted and numbers bare.
  EXPECT_EQ((W{W::ConversationOverBound{"h", 2, 1}}.debug()), "ConversationOverBound { cell: \"h\", requested: 2, bound: 1 }");
}

// Transaction and journal resolution texts, semantic snapshot texts, and how a resolution error
// passes through TurnOutcomeError.
TEST(ErrorCatalogue, TurnErrors) {
  // The fields are the transaction id {7}, the resolution it already reached, and the attempted
  // operation. The value is kept so later checks can compare the TurnOutcomeError wrapper against
  // it.
  const TurnTransactionResolutionError resolved{{7}, TurnResolution::Aborted, "stage an effect"};
  // The id renders as TurnTransactionId(7) and the resolution as a lowercase word ("aborted",
  // "committed"), followed by the operation after "cannot".
  expect_texts<TurnTransactionResolutionError>({
      {resolved,
       "turn transaction TurnTransactionId(7) is already aborted; cannot stage an effect. Admit a new turn before "
       "staging or resolving more work"},
      {{{8}, TurnResolution::Committed, "commit"},
       "turn transaction TurnTransactionId(8) is already committed; cannot commit. Admit a new turn before staging or "
       "resolving more work"},
  });
  // Same fields as the transaction error, but the advice ends in "publishing or resolving more
  // output" instead of "staging or resolving more work".
  expect_texts<OutputPublicationJournalResolutionError>({
      {{{3}, TurnResolution::Committed, "publish output"},
       "output publication journal for transaction TurnTransactionId(3) is already committed; cannot publish output. "
       "Admit a new turn before publishing or resolving more output"},
  });
  // Both snapshot variants share the "cannot admit an atomic turn:" prefix. StateSnapshot appends
  // its reason after the cell name.
  expect_texts<SemanticSnapshotError>({
      {{SemanticSnapshotError::MissingFinalWriter{"history"}},
       "cannot admit an atomic turn: semantic session state 'history' has no resolved final writer in the canonical "
       "state plan; join its writers before executing"},
      {{SemanticSnapshotError::StateSnapshot{"history", "tensor not host-readable"}},
       "cannot admit an atomic turn: failed to snapshot semantic session state 'history': tensor not host-readable"},
  });
  // Wraps the resolution error in TurnOutcomeError's Resolved variant.
  TurnOutcomeError from_resolution{TurnOutcomeError::Resolved{resolved}};
  // The wrapper adds no words of its own; its display is the inner error's text unchanged.
  EXPECT_EQ(from_resolution.display(), resolved.display());
  // A wrapped resolution error contributes no causes, so a chained rendering would add nothing
  // after it.
  EXPECT_TRUE(from_resolution.causes().empty());
  // In debug form the id keeps its TurnTransactionId(7) form, the resolution is shown by its
  // enumerator name Aborted, and the operation is quoted.
  EXPECT_EQ(resolved.debug(),
            "TurnTransactionResolutionError { transaction: TurnTransactionId(7), resolution: Aborted, operation: \"stage an effect\" }");
}

// Revision envelope texts, each built as a shared prefix followed by a variant-specific tail.
TEST(ErrorCatalogue, RevisionEnvelopeError) {
  using R = RevisionEnvelopeError;
  // The common prefix, so each expected string spells out only the part that differs.
  const std::string p = "typed revision envelope";
  // For the numeric variants the first number is the value found and the second the one expected:
  // Sequence{"text", "main", 4, 3} reads "has sequence 4, expected 3". UnknownVersion reports '1'
  // as the implemented version regardless of the declared '9'.
  expect_texts<R>({
      {{R::UnknownVersion{"text", "main", "9"}},
       p + " for output 'text' stream 'main' declares unknown protocol version '9'; this runtime implements version '1'"},
      {{R::UnknownOutput{"text"}}, p + " targets undeclared revision output 'text'"},
      {{R::FamilyMismatch{"text", {OutputFamily::Kind::Events, {}}}}, p + " targets output 'text' family Events, not typed revisions"},
      {{R::Sequence{"text", "main", 4, 3}}, p + " for output 'text' stream 'main' has sequence 4, expected 3"},
      {{R::Revision{"text", "main", 2, 1}}, p + " for output 'text' stream 'main' has revision 2, expected 1"},
      {{R::Base{"text", "main", 5, 6}}, p + " for output 'text' stream 'main' has base lineage 5, expected active lineage 6"},
      {{R::Closed{"text", "main"}}, p + " for output 'text' stream 'main' is post-finalize"},
      {{R::Payload{"text", "main", RevisionOperation::Replace}},
       p + " for output 'text' stream 'main' operation Replace has an invalid payload"},
      {{R::Finality{"text", "main", RevisionFinality::Final}},
       p + " for output 'text' stream 'main' has finality Final before its transaction commits; revision envelopes "
           "must remain provisional until a typed commit outcome"},
      {{R::Lineage{"text", "main", RevisionOperation::Retract, 3, 2}},
       p + " for output 'text' stream 'main' operation Retract has lineage 3, expected 2"},
      {{R::EmptyStream{"text"}}, p + " for output 'text' has an empty stream identity"},
      {{R::Exhausted{"text", "main", "sequence"}},
       p + " for output 'text' stream 'main' cannot advance because its sequence cursor is exhausted"},
  });
  // OutputFamily's debug shows the kind name with the version quoted. The FamilyMismatch row
  // above, with an empty version, shows only the kind "Events".
  EXPECT_EQ((OutputFamily{OutputFamily::Kind::Revisions, "1"}.debug()), "Revisions { version: \"1\" }");
}

// Cursor eligibility, generation control, tool protocol and staged output texts, plus the context
// and cause chains built on them.
TEST(ErrorCatalogue, GenerationControlAndToolOutput) {
  // The reason is inserted between the fixed prefix and the advice to use the generic workflow
  // path.
  expect_texts<PerTokenCursorIneligible>({
      {{"the workflow has a branch"},
       "the prioritized per-token cursor is ineligible: the workflow has a branch; execute the package through the "
       "generic workflow path"},
  });
  // The first field is the operation name that opens the sentence; the second names the runtime
  // after "for".
  expect_texts<GenerationControlUnsupported>({
      {{"generate_stream", "the island runtime"},
       "generate_stream cannot accept request-scoped generation control for the island runtime; use a "
       "cancellation-capable generation path rather than silently dropping the signal"},
  });
  // A ToolProtocolError displays its message and nothing else.
  expect_texts<ToolProtocolError>({{{"unterminated <tool_call>"}, "unterminated <tool_call>"}});
  // The debug form escapes the embedded quote: the message a"b prints as "a\"b", and the C++
  // literal doubles each backslash.
  EXPECT_EQ(ToolProtocolError{"a\"b"}.debug(), "ToolProtocolError(\"a\\\"b\")");

  using S = StagedOutputError;
  // Protocol name and version are joined as name@version. Decode embeds the wrapped OrtError's own
  // display, "Invalid argument: bad id", after its sentence.
  expect_texts<S>({
      {{"vantro.tools", "v1", S::Decode{ort::OrtError::invalid_argument("bad id")}},
       "failed to decode staged generated tokens for tool protocol vantro.tools@v1: Invalid argument: bad id"},
      {{"vantro.tools", "v1", S::Malformed{"missing name"}},
       "declared tool protocol vantro.tools@v1 produced malformed staged output: missing name"},
      {{"vantro.tools", "v1", S::Incomplete{"end of generation"}},
       "declared tool protocol vantro.tools@v1 produced incomplete staged output at end of generation"},
      {{"vantro.tools", "v1", S::Policy{"commit", "tool 'rm' is not allowed"}},
       "declared tool protocol vantro.tools@v1 violated the request tool policy at commit: tool 'rm' is not allowed"},
  });
  // Decode's runtime error follows in the chain; under a context the context comes first.
  auto chained = tool_protocol_error_with_context(S{"t", "v1", S::Decode{ort::OrtError::invalid_argument("bad id")}},
                                                  "while publishing");
  // With a context attached, plain() yields only the context string.
  EXPECT_EQ(chained.plain(), "while publishing");
  // chained() joins the context, the staged error's display (which already ends with the OrtError
  // text), and then the OrtError again as its cause. That is why "Invalid argument: bad id"
  // appears twice.
  EXPECT_EQ(chained.chained(),
            "while publishing: failed to decode staged generated tokens for tool protocol t@v1: Invalid argument: bad "
            "id: Invalid argument: bad id");
  // Malformed carries no runtime error, so its chained form is exactly its display text.
  EXPECT_EQ(staged_output_error(S{"t", "v1", S::Malformed{"m"}}).chained(),
            "declared tool protocol t@v1 produced malformed staged output: m");
  // A plain tool protocol message converts into an engine error with no context or cause added.
  EXPECT_EQ(engine_error_from_tool_protocol(ToolProtocolError{"x"}).chained(), "x");
}

// Every generation boundary maps to a phrase, and both speculative cancellation errors embed that
// phrase.
TEST(ErrorCatalogue, SpeculativeCancellation) {
  // Nine boundaries, each paired with the phrase that must appear in the cancellation texts.
  const std::vector<std::pair<GenerationBoundary, std::string>> words = {
      {GenerationBoundary::AfterLoopSetup, "after loop setup"},
      {GenerationBoundary::BeforeProposer, "before proposer execution"},
      {GenerationBoundary::AfterProposer, "after proposer execution"},
      {GenerationBoundary::AfterVerifier, "after verifier execution"},
      {GenerationBoundary::AfterBranch, "after branch join"},
      {GenerationBoundary::BeforeAcceptedPathCommit, "before accepted-path commit"},
      {GenerationBoundary::BeforeAcceptedPrefixCommit, "before accepted-prefix commit"},
      {GenerationBoundary::BeforeSemanticCommit, "before semantic commit"},
      {GenerationBoundary::BeforeOutputPublication, "before output publication"},
  };
  // For each boundary, the phrase is checked on its own and then inside both cancellation
  // sentences, between a fixed prefix and the same baseline-abort suffix.
  for (const auto& [boundary, word] : words) {
    // The phrases are lowercase and read as continuations, such as "after branch join", so they
    // fit mid-sentence.
    EXPECT_EQ(generation_boundary_word(boundary), word);
    // The empty braces leave the second field default-constructed; the display depends only on the
    // boundary here.
    EXPECT_EQ((CandidateTreeGenerationCancelled{boundary, {}}.display()),
              "candidate-tree generation cancelled " + word +
                  "; the admitted turn aborted to its explicit committed baseline");
    // Same suffix as the candidate-tree form; only the opening "DFlash" differs.
    EXPECT_EQ((DFlashGenerationCancelled{boundary, {}}.display()),
              "DFlash generation cancelled " + word + "; the admitted turn aborted to its explicit committed baseline");
  }
  // The checkpoint helper produces an EngineError whose plain text is the cancellation display for
  // that boundary.
  EXPECT_EQ(candidate_tree_checkpoint_error({GenerationBoundary::BeforeSemanticCommit, {}}).plain(),
            "candidate-tree generation cancelled before semantic commit; the admitted turn aborted to its explicit "
            "committed baseline");
  // The DFlash checkpoint conversion yields a Typed engine error.
  EXPECT_EQ(dflash_checkpoint_error({GenerationBoundary::AfterBranch, {}}).kind(), EngineError::Kind::Typed);
  // The count fills "for 3 token(s)", and the callback's reason ends the sentence after the note
  // that delivery is not replayed.
  expect_texts<CandidateTreeOutputDeliveryError>({
      {{3, "stream callback failed"},
       "candidate-tree output delivery failed after semantic commit for 3 token(s); committed state remains durable "
       "and this partial delivery will not be replayed automatically: stream callback failed"},
  });
  // Conversion of a delivery error also yields a Typed engine error.
  EXPECT_EQ(engine_error_from_output_delivery({1, "x"}).kind(), EngineError::Kind::Typed);
}

// BatchFull takes the running count, then the maximum batch size. ByteBudget's fields are, in
// order: request 11, sequence 12, 100 prompt tokens, 50 max_new_tokens, 64 B/token, 9600
// requested, 6464 minimum, 1000 used, 5000 limit, 4000 free, 2464 shortfall, and 3 of 8 running.
// The row's numbers are self-consistent: (100+50)*64=9600, (100+1)*64=6464, 5000-1000=4000,
// 6464-4000=2464.
TEST(ErrorCatalogue, SchedulerAdmissionError) {
  using S = SchedulerAdmissionError;
  expect_texts<S>({
      {{S::BatchFull{8, 8}},
       "scheduler admission failed: running batch is full (running 8 sequences, max_batch_size 8); wait for a running "
       "request to finish or raise SchedulerConfig::max_batch_size"},
      {{S::ByteBudget{11, 12, 100, 50, 64, 9600, 6464, 1000, 5000, 4000, 2464, 3, 8}},
       "scheduler admission failed: KV byte budget cannot reserve even one generated token for request 11 on sequence "
       "12: requested 9600 B for the full ceiling (100 prompt + 50 max_new_tokens at 64 B/token), minimum required "
       "6464 B (100 prompt + 1 generated token), but only 4000 B free (used 1000 B of 5000 B limit, shortfall 2464 B; "
       "running 3/8 sequences); raise --vram-limit, reduce concurrent requests, shorten the prompt, or lower "
       "--max-new-tokens"},
  });
}

// Batch footprint texts, several of which name a shape symbol or print a dimension map.
TEST(ErrorCatalogue, BatchFootprintError) {
  using F = BatchFootprintError;
  // Two named extents; the displays list them in the order given here, as {"patches": 40,
  // "images": 2}.
  const DimensionExtents dims = {{"patches", 40}, {"images", 2}};
  // BudgetExceeded{5, dims, 80, 64} reads as sequence 5 materializing 80 units against a limit of
  // 64. MaterializedBudgetExceeded has the same fields without the sequence.
  expect_texts<F>({
      {{F::MissingAggregation{"patches"}},
       "batch admission policy references shape symbol 'patches' but declares no aggregation; classify it as a summed "
       "packed/request count or a maximum padded/invariant extent"},
      {{F::MissingDimension{5, "patches"}},
       "batch contribution for sequence 5 does not resolve required shape symbol 'patches'; bind every capacity "
       "symbol from the component's typed input contracts"},
      {{F::MissingMaterializedDimension{"patches"}},
       "materialized batch does not resolve required shape symbol 'patches'; validate the assembled invocation against "
       "its typed component inputs before backend enqueue"},
      {{F::DimensionOverflow{"patches"}},
       "batch materialization overflowed while adding shape symbol 'patches'; reject the group rather than wrapping "
       "its packed/request extent"},
      {{F::FootprintOverflow{dims}},
       "batch materialized footprint for dimensions {\"patches\": 40, \"images\": 2} overflows usize; reduce the group "
       "before allocation"},
      {{F::BudgetExceeded{5, dims, 80, 64}},
       "batch contribution for sequence 5 materializes 80 units for dimensions {\"patches\": 40, \"images\": 2}, "
       "exceeding the component limit 64; reduce this request's item/padding extent or use an artifact with a larger "
       "declared capacity"},
      {{F::MaterializedBudgetExceeded{dims, 80, 64}},
       "assembled batch materializes 80 units for dimensions {\"patches\": 40, \"images\": 2}, exceeding the component "
       "limit 64; split or reject the group before backend enqueue"},
      {{F::ZeroContributionLimit{}},
       "batch policy max_contributions must be at least one when present; omit it for no scheduler row limit"},
  });
}

// Batch admission texts for packed axes, ownership chains, request counts and capacity, plus the
// nested footprint case.
TEST(ErrorCatalogue, BatchAdmissionError) {
  using B = BatchAdmissionError;
  // Identical to the ZeroContributionLimit text in the footprint catalogue, so the Admission row
  // checks that the nested text is embedded unchanged.
  const std::string zero_limit =
      "batch policy max_contributions must be at least one when present; omit it for no scheduler row limit";
  // OwnershipDepth{.., 3, 2} shows the second number as the top of the range "1..=2".
  // CompanionKind selects the wording: Offsets gives "offsets companion" and Owners gives "owner
  // companion". Admission appends the nested footprint error's display after "before backend
  // enqueue: ".
  expect_texts<B>({
      {{B::PackedAxis{"encoder", "pixel_values", 1}},
       "encoder value 'pixel_values' declares packed axis 1; this runtime only accepts axis zero so every request span "
       "is one contiguous no-copy window"},
      {{B::OwnershipDepth{"encoder", "pv", 3, 2}}, "encoder value 'pv' has ownership depth 3; supported depth is 1..=2"},
      {{B::MissingCompanion{"encoder", "pv", 0, CompanionKind::Offsets, "pv_offsets"}},
       "encoder value 'pv' ownership level 0 references missing offsets companion 'pv_offsets'"},
      {{B::InvalidCompanion{"encoder", "pv", 1, CompanionKind::Owners, "pv_owners", "dtype Float32"}},
       "encoder value 'pv' ownership level 1 owner companion 'pv_owners' must be a host-resident rank-1 Int64 "
       "tensor: dtype Float32"},
      {{B::InvalidOffset{"encoder", "pv", 0, 2, -3}},
       "encoder value 'pv' ownership level 0 offset 2 is -3; offsets must be non-negative, start at zero, and be "
       "monotonically non-decreasing"},
      {{B::TerminalExtent{"encoder", "pv", 0, 9, 10}},
       "encoder value 'pv' ownership level 0 terminal offset is 9, expected 10 from the level's unit extent"},
      {{B::OwnerExtent{"encoder", "pv", 1, 4, 5}}, "encoder value 'pv' ownership level 1 owner extent is 4, expected 5"},
      {{B::OwnerOutsideLevel{"encoder", "pv", 1, 3, 7, 2}},
       "encoder value 'pv' ownership level 1 unit 3 names owner 7, but this level has 2 parents"},
      {{B::OwnerOrder{"encoder", "pv", 1, 3, 0, 1}},
       "encoder value 'pv' ownership level 1 unit 3 names owner 0, but the offset spans require owner 1; owners must "
       "preserve contiguous item order"},
      {{B::RequestExtent{"encoder", "pv", 2, 3}}, "encoder value 'pv' ownership chain ends in 2 request spans, expected 3"},
      {{B::RequestCountMismatch{"encoder", "pv", 2, "mask", 3}},
       "component 'encoder' inputs disagree on logical request count: 'pv' carries 2, while 'mask' carries 3; refusing "
       "a batch that could leak one request's values into another"},
      {{B::MissingBatchInput{"encoder", "pixel_values"}},
       "component 'encoder' cannot validate batching before dispatch because required batched input port "
       "'pixel_values' is unavailable; expose the port to the generic runtime or execute this component without a "
       "batching contract"},
      {{B::UndeclaredCapacity{"encoder", 2}},
       "component 'encoder' carries 2 requests but declares no batch_capacity; absence permits exactly one request per "
       "invocation"},
      {{B::ContributionNotRequestLocal{"encoder", 9, 2}},
       "component 'encoder' batch contribution for sequence 9 carries 2 logical requests; the grouping API requires "
       "one request per contribution"},
      {{B::MissingCapacityDimension{"encoder", "patches"}},
       "component 'encoder' capacity references shape symbol 'patches', but no typed input dimension resolves it for "
       "runtime admission"},
      {{B::AmbiguousDimension{"encoder", "n"}},
       "component 'encoder' shape symbol 'n' has incompatible materialization modes across typed inputs; do not use "
       "one symbol for both a packed/request count and a padded or invariant extent"},
      {{B::Admission{"encoder", {BatchFootprintError::ZeroContributionLimit{}}}},
       "component 'encoder' batch admission failed before backend enqueue: " + zero_limit},
      {{B::RequestIndex{4, 3}}, "packed request index 4 is outside the ownership chain's 3 requests"},
      {{B::LengthExtent{1, 6, 8}}, "ownership level 1 length extent is 6, expected 8 units before slicing"},
      {{B::ArithmeticOverflow{"summing offsets"}}, "ownership arithmetic overflowed while summing offsets"},
      {{B::EmptyComposition{}}, "cannot compose zero ownership chains without a declared ownership depth"},
      {{B::CompositionDepth{2, 1}},
       "cannot compose ownership chains with different depths: first depth 2, found depth 1"},
      {{B::CompositionNotLocal{1, 2}},
       "cannot compose ownership chain 1: it describes 2 requests, expected one request-local chain"},
      {{B::PayloadExtent{10, 12}},
       "packed payload axis-zero extent is 10, but its ownership chain describes 12 physical items"},
  });
  // Admission repeats the footprint text after ": " in the chained form.
  EngineError admission(B{B::Admission{"encoder", {BatchFootprintError::ZeroContributionLimit{}}}});
  // The nested footprint error is also reported as a cause, so the chained form repeats zero_limit
  // once more after ": ".
  EXPECT_EQ(admission.chained(),
            "component 'encoder' batch admission failed before backend enqueue: " + zero_limit + ": " + zero_limit);
  // CompositionDepth's debug names its two numbers expected and actual, in that order.
  EXPECT_EQ((B{B::CompositionDepth{2, 1}}.debug()), "CompositionDepth { expected: 2, actual: 1 }");
}

}  // namespace
}  // namespace vantro::engine
