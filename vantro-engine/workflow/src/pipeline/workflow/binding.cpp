/*
 * Turns a workflow request into the bound value environment of one pass. prepare_pass first finds
 * the values that only hosted components read. It may prepend a session's stored conversation to
 * the prompt, then bind_request_inputs fills each declared input from supplied values, request
 * roles, defaults or serving-control seeds. Bound values are checked against their contracts in
 * two rounds: application and request values first, so their extents fix the shape symbols, then
 * literals resized to those extents. Batch row counts, padding companions and the continued
 * conversation's bound are checked last.
 */
#include "pipeline/workflow/binding.hpp"

#include "engine/errors/component_errors.hpp"
#include "pipeline/turns/batching.hpp"
#include "pipeline/turns/component_overrides.hpp"
#include "pipeline/turns/request_values.hpp"
#include "pipeline/values/list_conversions.hpp"
#include "vantro/base/try_context.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>

namespace vantro::engine::workflow {
namespace {

std::expected<WorkflowValue, EngineError> i64_tensor(std::vector<std::int64_t> values, std::vector<std::int64_t> shape) {
  VANTRO_TRY_ASSIGN(auto t, ort::OrtTensor::from_vec_i64(std::move(values), std::move(shape)));
  return t;
}

// The contract's shape length is passed as the rank of the scalar tensor; the rest of the contract
// is not used.
std::expected<WorkflowValue, EngineError> scalar_i64(std::int64_t v, const metadata::TensorContract& contract) {
  return turns::request_scalar_i64_tensor(contract.shape.size(), v);
}

std::expected<WorkflowValue, EngineError> scalar_f32(float v, const metadata::TensorContract& contract) {
  return turns::request_scalar_f32_tensor(contract.shape.size(), v);
}

// Counts, per value name, the Invokes reading it and how many of those are hosted.
void count_readers(const WorkflowPipeline& pipeline, const metadata::WorkflowNode& node,
                   const std::vector<std::string>& hosted, std::map<std::string, std::pair<int, int>>& out) {
  // Each Invoke port adds one reader to its value, so an Invoke reading a value on two ports
  // counts twice; the second number counts only readers from hosted components.
  std::visit(
      [&](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, metadata::SequenceNode>) {
          for (const auto& child : n.nodes) count_readers(pipeline, child, hosted, out);
        } else if constexpr (std::is_same_v<N, metadata::LoopNode>) {
          count_readers(pipeline, *n.setup, hosted, out);
          count_readers(pipeline, *n.body, hosted, out);
        } else if constexpr (std::is_same_v<N, metadata::BranchNode>) {
          for (const auto& [key, child] : n.cases) count_readers(pipeline, child, hosted, out);
          if (n.default_node) count_readers(pipeline, **n.default_node, hosted, out);
        } else if constexpr (std::is_same_v<N, metadata::InvokeNode>) {
          bool is_hosted = false;
          // An Invoke is hosted when its component exists and has a contract whose id is in
          // hosted; a component without a contract never counts as hosted.
          if (auto it = pipeline.spec.components.find(n.component); it != pipeline.spec.components.end() && it->second.contract) {
            is_hosted = std::find(hosted.begin(), hosted.end(), it->second.contract->id) != hosted.end();
          }
          for (const auto& [port, value] : n.inputs) {
            auto& c = out[value];
            c.first += 1;
            c.second += is_hosted ? 1 : 0;
          }
        }
      },
      static_cast<const metadata::WorkflowNode::variant&>(node));
}

// The request's end-of-sequence ids, or the default id alone when the list is empty.
std::vector<std::int64_t> eos_ids_in_effect(const GenerateOptions& o) {
  if (!o.eos_token_ids.empty()) return {o.eos_token_ids.begin(), o.eos_token_ids.end()};
  // With neither request ids nor a fallback id the list is empty, and EosTokenIds then binds no
  // value.
  if (o.fallback_eos_token_id) return {static_cast<std::int64_t>(*o.fallback_eos_token_id)};
  return {};
}

std::size_t prompt_rows(const WorkflowPrompt& prompt) {
  // Any prompt other than PromptTokenRows counts as one row.
  if (const auto* rows = std::get_if<PromptTokenRows>(&prompt)) return rows->rows.size();
  return 1;
}

std::expected<std::optional<WorkflowValue>, EngineError> some(std::expected<WorkflowValue, EngineError> value) {
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<WorkflowValue>(std::move(*value));
}

}  // namespace

// Only the request is given; every other field starts empty or null.
PassContext new_pass_context(WorkflowRequest request) { return PassContext{std::move(request), std::nullopt, {}, {}, {}, nullptr}; }

// Returns an error for a role this binding cannot serve, an empty optional for a role with no
// request value, or a tensor shaped for the contract's rank.
std::expected<std::optional<WorkflowValue>, EngineError> request_value_for_role(metadata::RuntimeInputRole role,
                                                                                const WorkflowRequest& request,
                                                                                const metadata::TensorContract& contract) {
  using R = metadata::RuntimeInputRole;
  const auto& o = request.options;
  const auto rank = contract.shape.size();
  switch (role) {
    case R::PromptText: return std::unexpected(workflow_error("prompt_text request binding requires a versioned tokenizer adapter"));
    case R::PromptTokens: {
      if (const auto* ids = std::get_if<PromptTokenIds>(&request.prompt)) {
        // Token ids widen to int64; rank 1 gives shape {n} and rank 2 a single batch row {1, n}.
        std::vector<std::int64_t> wide(ids->ids.begin(), ids->ids.end());
        const auto n = static_cast<std::int64_t>(wide.size());
        if (rank == 1) return some(i64_tensor(std::move(wide), {n}));
        if (rank == 2) return some(i64_tensor(std::move(wide), {1, n}));
        return std::unexpected(workflow_error(fmt::format("prompt token workflow input must have rank 1 or 2, got {}", rank)));
      }
      if (const auto* rows = std::get_if<PromptTokenRows>(&request.prompt)) {
        if (rank != 2) return std::unexpected(workflow_error("multi-row prompt token workflow input must have rank 2"));
        if (rows->rows.empty()) return std::unexpected(workflow_error("multi-row prompt must not be empty"));
        // Rows must all have the first row's length and are concatenated row-major; e.g. rows
        // [[1,2],[3,4]] give shape {2, 2} with data 1,2,3,4.
        const auto len = rows->rows[0].size();
        std::vector<std::int64_t> wide;
        for (const auto& row : rows->rows) {
          if (row.size() != len) {
            return std::unexpected(workflow_error(
                "multi-row prompt token rows must have equal lengths; padded or ragged prompt execution requires a "
                "rectangular token tensor plus an explicit padding.valid_lengths companion"));
          }
          wide.insert(wide.end(), row.begin(), row.end());
        }
        return some(i64_tensor(std::move(wide), {static_cast<std::int64_t>(rows->rows.size()), static_cast<std::int64_t>(len)}));
      }
      return std::unexpected(workflow_error("prompt_tokens request binding requires token ids; use a tokenizer adapter for text"));
    }
    case R::MaxIterations:
    case R::MaxOutputTokens: {
      // A bound past the int64 range bounds nothing more than the int64 maximum does.
      constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      // Both roles bind max_new_tokens; e.g. a bound of 2^64-1 binds 2^63-1.
      return some(scalar_i64(static_cast<std::int64_t>(std::min(o.max_new_tokens, kMax)), contract));
    }
    // An unset seed binds 0.
    case R::Seed: return some(scalar_i64(static_cast<std::int64_t>(o.seed.value_or(0)), contract));
    // Greedy requests replace the sampling settings with fixed values: temperature 0, top-k 1,
    // top-p 1, min-p 0.
    case R::SamplingTemperature: return some(scalar_f32(o.greedy ? 0.0f : o.temperature, contract));
    case R::SamplingTopK: return some(scalar_i64(o.greedy ? 1 : static_cast<std::int64_t>(o.top_k), contract));
    case R::SamplingTopP: return some(scalar_f32(o.greedy ? 1.0f : o.top_p, contract));
    case R::SamplingMinP: return some(scalar_f32(o.greedy ? 0.0f : o.min_p, contract));
    case R::EosTokenIds: {
      const auto ids = eos_ids_in_effect(o);
      // No EOS ids means no value, so the input falls to serving-control seeding or stays unbound.
      if (ids.empty()) return std::optional<WorkflowValue>();
      const auto n = static_cast<std::int64_t>(ids.size());
      if (rank == 1) return some(i64_tensor(ids, {n}));
      if (rank == 2) {
        const auto rows = prompt_rows(request.prompt);
        std::vector<std::int64_t> repeated;
        repeated.reserve(ids.size() * rows);
        // Rank 2 repeats the id list once per prompt row; e.g. ids [2,7] and 3 rows give shape {3,
        // 2} with data 2,7,2,7,2,7.
        for (std::size_t r = 0; r < rows; ++r) repeated.insert(repeated.end(), ids.begin(), ids.end());
        return some(i64_tensor(std::move(repeated), {static_cast<std::int64_t>(rows), n}));
      }
      return std::unexpected(workflow_error(fmt::format("EOS token-id workflow input must have rank 1 or 2, got {}", rank)));
    }
    case R::EosTokenLengths: {
      if (rank != 1) return std::unexpected(workflow_error(fmt::format("EOS length workflow input must have rank 1, got {}", rank)));
      const auto rows = prompt_rows(request.prompt);
      // Each row's length is the number of EOS ids in effect, or 0 when stop_on_eos is off; e.g. 2
      // ids and 3 rows give [2,2,2].
      const auto length = o.stop_on_eos ? static_cast<std::int64_t>(eos_ids_in_effect(o).size()) : 0;
      return some(i64_tensor(std::vector<std::int64_t>(rows, length), {static_cast<std::int64_t>(rows)}));
    }
    default: return std::optional<WorkflowValue>();
  }
}

// Matching entries of supplied are moved out and erased, by input name first and then by the
// application source name, so any entries left at the end were supplied but never declared and
// fail the call. literals records each input bound from a literal so prepare_pass can reshape it
// once the symbols are known.
std::expected<std::pair<ValueEnv, LiteralBindings>, EngineError> bind_request_inputs(
    const metadata::WorkflowSpecWire& spec, const WorkflowRequest& request,
    std::unordered_map<std::string, WorkflowValue, ValueNameHash, std::equal_to<>>& supplied,
    const std::set<std::string, std::less<>>& bound_elsewhere, const std::set<std::string, std::less<>>& may_be_absent,
    const std::map<std::string, ServingControl>& serving_controls) {
  ValueEnv env;
  LiteralBindings literals;
  for (const auto& [name, input] : spec.inputs) {
    std::optional<WorkflowValue> value;
    if (auto it = supplied.find(name); it != supplied.end()) {
      value.emplace(std::move(it->second));
      supplied.erase(it);
    } else if (const auto* app = std::get_if<metadata::ApplicationSource>(&input.source)) {
      if (auto it2 = supplied.find(app->name); it2 != supplied.end()) {
        value.emplace(std::move(it2->second));
        supplied.erase(it2);
      }
    }
    // An input bound elsewhere and not supplied is skipped entirely, including its presence flag
    // and required check.
    if (!value && bound_elsewhere.contains(name)) continue;
    if (!value) {
      if (const auto* artifact = std::get_if<metadata::ArtifactSource>(&input.source)) {
        return std::unexpected(workflow_error(fmt::format(
            "workflow input '{}' requires artifact binding '{}', which is not a tensor request input", name, artifact->path)));
      }
      // A request source never falls back to the input's default literal: when its role yields no
      // value the input stays unbound here.
      if (std::holds_alternative<metadata::RequestSource>(input.source)) {
        const auto* role = std::get_if<metadata::RuntimeRole>(&input.role);
        if (!role) return std::unexpected(workflow_error(fmt::format("workflow request input '{}' must declare a versioned runtime role", name)));
        auto bound = request_value_for_role(role->role, request, input.contract);
        if (!bound) return std::unexpected(std::move(bound.error()).with_context(fmt::format("binding workflow request input '{}'", name)));
        if (*bound) value.emplace(std::move(**bound));
      } else if (input.default_value) {
        literals.insert_or_assign(name, *input.default_value);
        VANTRO_TRY_ASSIGN(auto literal, materialize_literal_for_contract(*input.default_value, input.contract));
        value.emplace(std::move(literal));
      }
    }
    if (!value) {
      // A serving control still unbound is seeded (Active true, Done false, AcceptedLength 0),
      // shaped by the input's contract and recorded as a literal.
      if (auto control = serving_controls.find(name); control != serving_controls.end()) {
        metadata::LiteralValue seed = metadata::ScalarValue(true);
        if (control->second == ServingControl::Done) seed = metadata::ScalarValue(false);
        if (control->second == ServingControl::AcceptedLength) seed = metadata::ScalarValue(std::int64_t{0});
        auto seeded = materialize_literal_for_contract(seed, input.contract);
        if (!seeded) {
          return std::unexpected(std::move(seeded.error())
                                     .with_context(fmt::format("failed to seed serving control '{}' from its declared contract", name)));
        }
        literals.insert_or_assign(name, seed);
        value.emplace(std::move(*seeded));
      }
    }
    if (input.present_as) {
      // The presence flag is a Bool scalar of shape {} holding 1 or 0, inserted whether or not the
      // input got a value.
      VANTRO_TRY_ASSIGN(auto flag, ort::OrtTensor::from_raw_bytes({static_cast<std::uint8_t>(value ? 1 : 0)}, {},
                                                                   ort::TensorElementType::Bool));
      env.insert(*input.present_as, std::move(flag));
    }
    // A missing required input fails unless only hosted components read it; a missing optional
    // input is simply left out of the env.
    if (value) {
      env.insert(name, std::move(*value));
    } else if (input.required && !may_be_absent.contains(name)) {
      return std::unexpected(workflow_error(fmt::format("{}'{}' was not supplied", "required workflow package input ", name)));
    }
  }
  // All leftover supplied names are reported together, each one quoted.
  if (!supplied.empty()) {
    std::vector<std::string> names;
    for (const auto& [name, value] : supplied) names.push_back(fmt::format("\"{}\"", name));
    return std::unexpected(workflow_error(fmt::format("workflow request supplied undeclared application inputs: [{}]", fmt::join(names, ", "))));
  }
  return std::pair<ValueEnv, LiteralBindings>(std::move(env), std::move(literals));
}

namespace {
std::map<std::string, metadata::TensorContract> spec_input_contracts(const metadata::WorkflowSpecWire& spec) {
  std::map<std::string, metadata::TensorContract> contracts;
  for (const auto& [name, input] : spec.inputs) contracts.emplace(name, input.contract);
  return contracts;
}
}  // namespace

// Returns the first lowered cell, in map order, that is session scoped, finalised by a
// continuation writer and declared as workflow state. The result points into spec.state, so spec
// must outlive it.
std::optional<ContinuationCell> find_state_plan_cell(const metadata::LoweredWorkflow& lowered,
                                                     const metadata::WorkflowSpecWire& spec) {
  for (const auto& [name, cell] : lowered.cells) {
    if (!cell.session_scoped) continue;
    const auto* writer = std::get_if<metadata::ContinuationFinalWriter>(&cell.final_writer);
    if (!writer) continue;
    auto declared = spec.state.find(name);
    if (declared == spec.state.end()) continue;
    return ContinuationCell{name, *writer, &declared->second};
  }
  return std::nullopt;
}

namespace {

std::expected<std::vector<std::int64_t>, EngineError> one_conversation(const WorkflowValue& value) {
  const auto& shape = value.shape();
  // A state of rank 2 or more must have exactly one batch row; a rank 0 or 1 value is flattened as
  // it is.
  if (shape.size() >= 2 && shape[0] != 1) {
    return std::unexpected(workflow_error(fmt::format("a session continues one conversation, but its state holds {} batch rows", shape[0])));
  }
  VANTRO_TRY_ASSIGN(auto ids, value.to_vec_i64());
  return ids;
}

}  // namespace

// Without a continuation cell or a session the request passes through untouched. Otherwise any
// stored ids are prepended to the prompt; e.g. stored [5,6] and prompt [7] give prompt [5,6,7],
// also kept in int64 as request.conversation.
std::expected<WorkflowRequest, EngineError> continue_session_conversation(const WorkflowPipeline& pipeline,
                                                                          WorkflowRequest request,
                                                                          const std::optional<std::string>& session) {
  const auto cell = find_state_plan_cell(pipeline.plan.lowered, pipeline.spec);
  if (!cell || !session) return request;
  std::vector<std::int64_t> stored;
  VANTRO_TRY_ASSIGN(const auto stores, pipeline.state.stores.read());
  // A missing or empty store entry leaves the stored list empty, so the conversation starts with
  // this prompt.
  if (auto it = stores->state.find({*session, cell->name}); it != stores->state.end() && it->second) {
    auto ids = one_conversation(*it->second);
    if (!ids) {
      return std::unexpected(std::move(ids.error()).with_context(fmt::format("session state '{}' is not a conversation", cell->name)));
    }
    stored = std::move(*ids);
  }
  std::vector<TokenId> prompt;
  if (const auto* ids = std::get_if<PromptTokenIds>(&request.prompt)) {
    prompt = ids->ids;
  } else if (const auto* rows = std::get_if<PromptTokenRows>(&request.prompt)) {
    if (rows->rows.size() != 1) {
      return std::unexpected(workflow_error(fmt::format(
          "a session continues one conversation, but this request carries {} prompt rows; batch several requests instead "
          "of several rows in a session",
          rows->rows.size())));
    }
    prompt = rows->rows[0];
  } else {
    // A text prompt is refused even when nothing is stored.
    return std::unexpected(workflow_error("a session-continued prompt must reach the workflow as token ids; this request still carries text"));
  }
  std::vector<std::int64_t> conversation = std::move(stored);
  conversation.insert(conversation.end(), prompt.begin(), prompt.end());
  // Every id must fit the prompt's TokenId type, or the whole request fails.
  auto ids = values::try_collect_u32(conversation);
  if (!ids) return std::unexpected(workflow_error("a conversation token id does not fit the prompt token type"));
  request.prompt = PromptTokenIds{std::move(*ids)};
  request.conversation = std::move(conversation);
  return request;
}

// An empty env is not checked. For each padded dimension of each bound input, the axis is the
// first shape entry naming that symbol or whose number prints as the same text. Every companion
// row must lie in 0..extent; e.g. extent 8 accepts lengths [3,8] and rejects [9].
std::expected<void, EngineError> check_padding_valid_lengths(const metadata::WorkflowSpecWire& spec, const ValueEnv& env) {
  if (env.empty()) return {};
  for (const auto& [name, input] : spec.inputs) {
    const auto* value = env.get(name);
    if (!value) continue;
    for (const auto& padded : input.contract.padding) {
      std::optional<std::size_t> axis;
      for (std::size_t i = 0; i < input.contract.shape.size() && !axis; ++i) {
        const auto& dim = input.contract.shape[i];
        if (const auto* s = std::get_if<std::string>(&dim); s && *s == padded.dimension) axis = i;
        if (const auto* n = std::get_if<std::uint64_t>(&dim); n && fmt::format("{}", *n) == padded.dimension) axis = i;
      }
      // The axis must exist in both the contract and the bound value's actual rank.
      if (!axis || *axis >= value->shape().size()) {
        return std::unexpected(workflow_error(
            fmt::format("workflow input '{}' padding dimension '{}' is not present in its shape", name, padded.dimension)));
      }
      const auto extent = value->shape()[*axis];
      const auto* lengths = env.get(padded.valid_lengths);
      if (!lengths) {
        return std::unexpected(workflow_error(
            fmt::format("workflow input '{}' requires padding.valid_lengths companion '{}'", name, padded.valid_lengths)));
      }
      VANTRO_TRY_ASSIGN(const auto rows, lengths->to_vec_i64());
      for (std::size_t r = 0; r < rows.size(); ++r) {
        if (rows[r] < 0 || rows[r] > extent) {
          return std::unexpected(workflow_error(fmt::format(
              "workflow input '{}' padding.valid_lengths companion '{}' row {} is {}, expected an explicit logical extent "
              "in 0..={} for padded dimension '{}'",
              name, padded.valid_lengths, r, rows[r], extent, padded.dimension)));
        }
      }
    }
  }
  return {};
}

std::expected<std::uint64_t, EngineError> check_continuation_bound(std::string_view state,
                                                                   const metadata::WorkflowStateCell& cell,
                                                                   const ValueEnv& env) {
  std::string max;
  // Only growing or bounded recurrences carry a maximum. The named control is read from env, and
  // when it holds several values the smallest is the bound; e.g. limits [512,256] give 256.
  if (const auto* g = std::get_if<metadata::GrowingShape>(&cell.recurrence)) {
    max = g->max;
  } else if (const auto* b = std::get_if<metadata::BoundedShape>(&cell.recurrence)) {
    max = b->max;
  } else {
    return std::unexpected(workflow_error(fmt::format(
        "session continuation state '{}' declares no growth bound, but a conversation grows with every turn", state)));
  }
  VANTRO_TRY_ASSIGN(const auto limits, read_integer_control(env, max));
  return *std::min_element(limits.begin(), limits.end());
}

std::expected<std::vector<std::int64_t>, EngineError> check_single_conversation(
    const ValueEnv& env, const std::map<std::string, std::vector<std::optional<std::string>>, std::less<>>& row_names,
    std::string_view tokens_output) {
  // A bound output is used directly. Otherwise the single request row published under that name is
  // used; more than one published row fails, and nothing bound gives an empty list.
  if (const auto* value = env.get(tokens_output)) return one_conversation(*value);
  if (auto rows = row_names.find(tokens_output); rows != row_names.end()) {
    std::vector<std::string> published;
    for (const auto& row : rows->second) {
      if (row) published.push_back(*row);
    }
    if (published.size() > 1) {
      return std::unexpected(workflow_error(fmt::format(
          "a session continues one conversation, but this pass published {} request rows to '{}'", published.size(), tokens_output)));
    }
    if (published.size() == 1) {
      if (const auto* value = env.get(published[0])) return one_conversation(*value);
    }
  }
  return std::vector<std::int64_t>{};
}

std::expected<std::optional<std::vector<std::uint64_t>>, EngineError> read_row_selection(const metadata::WorkflowSpecWire& spec,
                                                                                        const ValueEnv& env) {
  // Only the first input with the RowSelection role is read. An empty env or unbound value yields
  // no selection; a bound value must convert to int64 and pass collect_source_rows.
  for (const auto& [name, input] : spec.inputs) {
    const auto* role = std::get_if<metadata::RuntimeRole>(&input.role);
    if (!role || role->role != metadata::RuntimeInputRole::RowSelection) continue;
    if (env.empty()) return std::optional<std::vector<std::uint64_t>>();
    const auto* value = env.get(name);
    if (!value) return std::optional<std::vector<std::uint64_t>>();
    auto rows = value->to_vec_i64();
    if (!rows) {
      return std::unexpected(EngineError(std::move(rows.error())).with_context(fmt::format("row selection input '{}' must be host int64", name)));
    }
    VANTRO_TRY_ASSIGN(auto out, values::collect_source_rows(*rows, name));
    return std::optional<std::vector<std::uint64_t>>(std::move(out));
  }
  return std::optional<std::vector<std::uint64_t>>();
}

std::expected<PreparedPass, EngineError> prepare_pass(const WorkflowPipeline& pipeline, PassContext context,
                                                      const std::vector<std::string>& host_contracts) {
  const auto& spec = pipeline.spec;
  std::map<std::string, std::pair<int, int>> readers;
  // Counts readers over the whole plan tree, with the host contract ids as the hosted list.
  count_readers(pipeline, pipeline.plan.root, host_contracts, readers);
  std::set<std::string, std::less<>> may_be_absent;
  for (const auto& [name, counts] : readers) {
    // A value read at least once, and only by hosted components, may stay unbound; e.g. counts
    // (2,2) qualify, (2,1) and (0,0) do not.
    if (counts.first > 0 && counts.first == counts.second) may_be_absent.insert(name);
  }
  std::map<std::string, ServingControl> controls;
  if (spec.serving) {
    controls.emplace(spec.serving->active, ServingControl::Active);
    controls.emplace(spec.serving->done, ServingControl::Done);
    if (spec.serving->accepted_len) controls.emplace(*spec.serving->accepted_len, ServingControl::AcceptedLength);
  }
  // Continuing the session before binding makes the bound prompt tokens include the stored
  // conversation.
  if (context.session) {
    VANTRO_TRY_ASSIGN(context.request, continue_session_conversation(pipeline, std::move(context.request), context.session));
  }
  // Nothing is bound elsewhere here, so every declared input goes through the full binding rules.
  VANTRO_TRY_ASSIGN(auto bound, bind_request_inputs(spec, context.request, context.supplied, {}, may_be_absent, controls));
  PreparedPass pass;
  pass.conversation = context.request.conversation;
  pass.inputs = std::move(bound.first);
  pass.session = std::move(context.session);
  // A session turn binds the committed baseline it was prepared against.
  if (pass.session) {
    VANTRO_TRY_ASSIGN(const auto versions, pipeline.state.session_versions.read());
    auto version = versions->find(*pass.session);
    // A session with no committed version binds version 0.
    pass.bound_version = version == versions->end() ? 0 : version->second;
  }
  pass.overrides = std::move(context.component_overrides);
  // Invalid component overrides fail the whole preparation before any contract is checked.
  VANTRO_TRY(turns::validate_component_overrides(
      spec.components, std::map<std::string, std::string>(pass.overrides.begin(), pass.overrides.end())));
  // Inputs from the application and the request establish the symbols; literals follow them.
  for (const auto& [name, input] : spec.inputs) {
    // Literal-bound inputs are skipped here so their default shapes cannot fix a symbol before
    // request values do.
    if (bound.second.contains(name)) continue;
    if (const auto* value = pass.inputs.get(name)) {
      VANTRO_TRY(check_value_contract(name, *value, input.contract, pass.symbols, pass.exempt));
    }
  }
  for (const auto& [name, literal] : bound.second) {
    const auto& input = spec.inputs.at(name);
    auto* value = pass.inputs.get(name);
    if (!value) continue;
    // When the symbols now resolve the contract shape and it differs from the literal's shape, the
    // literal is rebuilt at that shape; e.g. a default for contract [batch] is rebuilt at shape
    // [4] once the prompt fixed batch = 4. A shape with a negative extent is left as it was.
    if (auto shape = resolve_contract_shape(input.contract, pass.symbols); shape && *shape != value->shape()) {
      if (const auto extents = values::try_collect_nonnegative(*shape)) {
        VANTRO_TRY_ASSIGN(auto resized, materialize_literal(literal, input.contract.dtype, *extents));
        *value = std::move(resized);
      }
    }
    VANTRO_TRY(check_value_contract(name, *value, input.contract, pass.symbols, pass.exempt));
  }
  // The logical requests the bound values carry along their batch layouts.
  const auto input_named = [&](const std::string& name) { return pass.inputs.get(name); };
  VANTRO_TRY_ASSIGN_CONTEXT(auto requests, turns::workflow_request_count(spec_input_contracts(spec), input_named),
                            turns::engine_error_from_batching);
  pass.rows = requests;
  // Padding companions are checked after every input is bound, so a companion from any source is
  // found.
  VANTRO_TRY(check_padding_valid_lengths(spec, pass.inputs));
  // A continued conversation that the prompt alone takes past its bound is refused before the turn.
  if (pass.conversation) {
    if (const auto cell = find_state_plan_cell(pipeline.plan.lowered, spec)) {
      VANTRO_TRY_ASSIGN(const auto bound, check_continuation_bound(cell->name, *cell->cell, pass.inputs));
      // The check starts at 0 with the whole conversation length, so the stored turns plus this
      // prompt must fit within the smallest declared maximum.
      if (auto within = turns::check_conversation_bound(0, pass.conversation->size(), bound, cell->name); !within) {
        return std::unexpected(EngineError(std::move(within.error())));
      }
    }
  }
  return pass;
}

}  // namespace vantro::engine::workflow
