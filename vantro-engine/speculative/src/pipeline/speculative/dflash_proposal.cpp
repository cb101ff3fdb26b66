/*
 * Runs one DFlash proposal step for a single request row and returns its candidate tokens, with
 * optional probabilities. First the admitted execution binding is checked. Next, the target pass's
 * hidden-state outputs are read from the workflow environment and joined into one conditioning
 * tensor. The proposer's remaining feeds are then built: noise embeddings gathered from the shared
 * token embedding table, the masked-position flags, absolute position ids, an all-ones attention
 * mask and the shared output projection. After the ONNX proposer runs, its candidate tokens are
 * validated, optionally redrawn from the declared probability rows with a seeded RNG, and cut to
 * the length that `dflash_proposal_length` returns.
 */
#include "pipeline/speculative/dflash_proposal.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <limits>

#include "pipeline/values/messages.hpp"
#include "pipeline/values/list_conversions.hpp"
#include "engine/errors/component_errors.hpp"
#include "pipeline/speculative/dflash_block.hpp"
#include "pipeline/speculative/probability_rows.hpp"
#include "pipeline/turns/device_ops.hpp"
#include "pipeline/turns/element_checks.hpp"
#include "speculative/head_weights.hpp"
#include "pipeline/workflow/values.hpp"
#include "vantro/base/try.hpp"
#include "vantro/engine/decode/sampling_rng.hpp"

namespace vantro::engine::speculative {

namespace {

using workflow::workflow_error;

// Largest signed 64-bit value, held as unsigned so that unsigned extents can be compared with it
// before they are cast into i64 tensor shapes.
constexpr auto kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Turns an ORT result into the engine's expected type, wrapping any ORT error in an EngineError so
// it can pass through VANTRO_TRY.
template <class T>
std::expected<T, EngineError> ort_result(ort::Result<T> r) {
  if (!r) return std::unexpected(EngineError(std::move(r.error())));
  return std::move(*r);
}

// Formats a shape for error messages, for example {1, 7, 4096} becomes "[1, 7, 4096]".
std::string shape_text(const std::vector<std::int64_t>& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// Looks up the declared input contract of one proposer port. It returns null when there is no
// workflow, no such component or no such input, so callers must supply their own fallback.
const metadata::TensorContract* proposer_port(const DFlashPackage& package, const std::string& proposer,
                                              const std::string& port) {
  if (!package.workflow) return nullptr;
  const auto component = package.workflow->components.find(proposer);
  if (component == package.workflow->components.end()) return nullptr;
  const auto contract = component->second.ports.inputs.find(port);
  return contract == component->second.ports.inputs.end() ? nullptr : &contract->second;
}

// Checks, in order, that an admission was recorded, that it reports no unavailability, that a
// speculative contract exists and that a flat-block proposal is bound. The first failing check
// decides the error.
std::expected<const DFlashExecutionBinding*, EngineError> admitted_binding(const DFlashProposerRuntime& runtime) {
  if (!runtime.package.admission)
    return std::unexpected(workflow_error("metadata preflight stores the typed execution admission before loading"));
  if (auto refused = runtime.package.admission->unavailability_error())
    return std::unexpected(workflow_error(refused->display()));
  if (!runtime.package.contract) return std::unexpected(workflow_error("package declares no speculative contract"));
  if (!runtime.binding || !runtime.binding->proposal)
    return std::unexpected(workflow_error("package declares no DFlash flat-block proposal"));
  return runtime.binding;
}

// Joined conditioning tensor, plus its sequence length, which later sets how many context
// positions come before the block.
struct Conditioning {
  ort::OrtTensor tensor;
  std::int64_t context = 0;
};

// Reads each declared conditioning source, checks that all share batch, sequence and element type,
// and moves them to the host. It then copies them side by side along the hidden axis into one [1,
// sequence, hidden] tensor. Each source's label and shape are appended to labels as it is read.
std::expected<Conditioning, EngineError> build_conditioning(const DFlashExecutionBinding& binding,
                                                            const workflow::ValueEnv& env,
                                                            std::vector<DFlashConditioningSource>& labels) {
  const auto& sources = binding.proposal->conditioning->sources;
  const auto& ops = turns::host_device_ops();
  std::vector<ort::OrtTensor> host;
  std::vector<std::int64_t> widths;
  std::int64_t batch = 0, sequence = 0;
  std::uint64_t hidden = 0;
  ort::TensorElementType type = ort::TensorElementType::Float32;
  // The first source fixes batch, sequence and element type. Every later source must match those
  // values, while its hidden width only adds to the total.
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const auto& source = sources[i];
    const auto bound = binding.target.outputs.find(source.output);
    if (bound == binding.target.outputs.end())
      return std::unexpected(workflow_error(fmt::format("DFlash conditioning source {}::{} has no workflow output binding",
                                                        source.component, source.output)));
    // The source's output name is mapped through the target binding to a workflow value name, and
    // that value must already be in env from the target pass.
    const auto* value = env.get(bound->second);
    if (!value)
      return std::unexpected(workflow_error(
          fmt::format("DFlash conditioning source {}::{} expects workflow value '{}', which the target pass did not produce",
                      source.component, source.output, bound->second)));
    const auto& shape = value->shape();
    if (shape.size() != 3)
      return std::unexpected(workflow_error(fmt::format("DFlash conditioning source {}::{} has shape {}; expected [batch, "
                                                        "sequence, hidden]",
                                                        source.component, source.output, shape_text(shape))));
    // Negative extents are rejected here so that the unsigned cast of shape[2] below cannot wrap.
    if (shape[0] < 0) return std::unexpected(workflow_error("negative DFlash batch extent"));
    if (shape[1] < 0) return std::unexpected(workflow_error("negative DFlash context extent"));
    if (shape[2] < 0) return std::unexpected(workflow_error("negative DFlash hidden extent"));
    if (i == 0) {
      batch = shape[0];
      sequence = shape[1];
      type = value->element_type();
    } else {
      if (shape[0] != batch)
        return std::unexpected(workflow_error(fmt::format("DFlash conditioning source {}::{} has batch {}, expected {}",
                                                          source.component, source.output, shape[0], batch)));
      if (shape[1] != sequence)
        return std::unexpected(workflow_error(fmt::format("DFlash conditioning source {}::{} has sequence {}, expected {}",
                                                          source.component, source.output, shape[1], sequence)));
      if (value->element_type() != type)
        return std::unexpected(workflow_error(fmt::format(
            "DFlash conditioning source {}::{} has {}, expected {}; concatenate inputs must share one tensor currency",
            source.component, source.output, ort::element_type_name(value->element_type()), ort::element_type_name(type))));
    }
    const auto width = static_cast<std::uint64_t>(shape[2]);
    // Overflow is checked before the addition. The total is checked again against i64 range once
    // the loop ends.
    if (width > std::numeric_limits<std::uint64_t>::max() - hidden)
      return std::unexpected(workflow_error("DFlash conditioning hidden width overflow"));
    hidden += width;
    labels.push_back({fmt::format("{}::{}", source.component, source.output), shape});
    // Each source is copied to a host tensor so the later scatter writes host memory, whatever
    // device produced the value.
    auto resident = ops.host_tensor_of_value(*value);
    if (!resident)
      return std::unexpected(std::move(resident.error())
                                 .with_context(fmt::format("bring DFlash conditioning source {}::{} onto cpu",
                                                           source.component, source.output)));
    host.push_back(std::move(*resident));
  }
  // This runs after the loop: with no sources the loop body never runs, so the check fires here
  // before batch, still 0, could be reported.
  if (sources.empty()) return std::unexpected(workflow_error("DFlash declares no target hidden conditioning sources"));
  // Only single-row batches are accepted; the joined tensor's shape below hard-codes batch 1.
  if (batch != 1)
    return std::unexpected(workflow_error(fmt::format(
        "shared DFlash proposal batching is not supported for batch {}; decline the shared optimization before mutation "
        "and execute each request row in isolation",
        batch)));
  if (sequence == 0)
    return std::unexpected(workflow_error("DFlash conditioning requires at least one accepted target-hidden position"));
  if (hidden > kI64Max) return std::unexpected(workflow_error("DFlash hidden width exceeds i64"));
  const std::int64_t shape[] = {1, sequence, static_cast<std::int64_t>(hidden)};
  // The output starts zeroed with the shared element type, so any column not written by a source
  // stays zero.
  VANTRO_TRY_ASSIGN(auto tensor, ops.zero_host_tensor(shape, type));
  std::uint64_t offset = 0;
  // Each host source fills the next window of feature columns. For example, widths 2048 and 1024
  // go to offsets 0 and 2048, making hidden 3072.
  for (const auto& source : host) {
    if (source.shape().empty()) return std::unexpected(workflow_error("DFlash hidden source has rank zero"));
    const auto width = source.shape().back();
    if (width < 0) return std::unexpected(workflow_error("negative DFlash hidden width"));
    VANTRO_TRY(ops.scatter_feature_window(tensor, offset, source));
    offset += static_cast<std::uint64_t>(width);
  }
  return Conditioning{std::move(tensor), sequence};
}

}  // namespace

// Returns nullopt when the outputs declare no probability tensor. Otherwise it requires a produced
// [1, proposal, vocabulary] tensor whose vocabulary matches the shared target vocabulary, reads it
// as f32 and checks the rows with validate_dflash_probabilities before returning them.
std::expected<std::optional<DenseProposalProbabilities>, EngineError> collect_dflash_proposal_probabilities(
    const metadata::DFlashOutputs& outputs, const workflow::ValueEnv& proposer_outputs, std::uint64_t vocabulary) {
  if (!outputs.proposal_probabilities) return std::nullopt;
  const auto& name = *outputs.proposal_probabilities;
  const auto* value = proposer_outputs.get(name);
  if (!value)
    return std::unexpected(workflow_error(fmt::format("DFlash proposer did not produce declared proposal probabilities '{}'", name)));
  const auto& shape = value->shape();
  if (shape.size() != 3 || shape[0] != 1)
    return std::unexpected(workflow_error(fmt::format(
        "DFlash proposal probabilities '{}' have shape {}; expected [1, proposal, vocabulary]", name, shape_text(shape))));
  if (shape[1] < 0) return std::unexpected(workflow_error("negative DFlash proposal probability extent"));
  if (shape[2] < 0) return std::unexpected(workflow_error("negative DFlash probability vocabulary extent"));
  if (static_cast<std::uint64_t>(shape[2]) != vocabulary)
    return std::unexpected(workflow_error(fmt::format(
        "DFlash proposal probabilities '{}' declare vocabulary {}, but shared target weights declare {}", name, shape[2],
        vocabulary)));
  // Values are copied out as a flat row-major f32 vector, so row i covers entries [i*vocabulary,
  // (i+1)*vocabulary).
  VANTRO_TRY_ASSIGN(auto values, ort_result(value->to_vec_f32()));
  VANTRO_TRY(validate_dflash_probabilities(values, static_cast<std::size_t>(shape[1]), static_cast<std::size_t>(shape[2]),
                                           name));
  return DenseProposalProbabilities{std::move(values), vocabulary};
}

// Builds every proposer feed, runs the proposer and post-processes its outputs. The steps depend
// on one another: the block extent decides the noise, mask and position shapes, and the
// conditioning context length is added to the block length to give the positions and attention
// mask length.
std::expected<DFlashProposal, EngineError> propose_dflash_block(const DFlashProposerRuntime& runtime,
                                                                const workflow::ValueEnv& env,
                                                                const DFlashProposalRequest& request) {
  VANTRO_TRY_ASSIGN(const auto* binding, admitted_binding(runtime));
  const auto& contract = *runtime.package.contract;
  const auto& flat = *binding->proposal;
  const auto& layout = *flat.block;
  const auto& outputs = *flat.outputs;
  const auto& shared = *flat.shared_weights;
  // Width must lie in [1, max_proposal_width]; the block-extent check below can narrow it further.
  if (request.width == 0) return std::unexpected(workflow_error("DFlash proposal width must be at least 1"));
  if (request.width > contract.max_proposal_width)
    return std::unexpected(workflow_error(fmt::format("requested DFlash proposal width {} exceeds max_proposal_width {}",
                                                      request.width, contract.max_proposal_width)));
  // Sampling needs a declared probability output. Without one, only greedy candidates can be
  // returned, so the request is refused before any work.
  if (request.sampling && !outputs.proposal_probabilities)
    return std::unexpected(workflow_error(fmt::format(
        "DFlash sampling requires declared proposal probabilities, but contract version {} exposes neither "
        "full-vocabulary probabilities nor a DFlash 2 selector distribution; use greedy execution or re-export the "
        "proposer",
        flat.version)));

  DFlashProposal proposal;
  // Conditioning source labels are written straight into the returned proposal as they are read.
  VANTRO_TRY_ASSIGN(auto conditioning, build_conditioning(*binding, env, proposal.conditioning_sources));

  // Block extent: axis 1 of the noise input's declared contract.
  const auto* noise_port = proposer_port(runtime.package, contract.proposer, layout.noise_embeddings_input);
  // The block length comes from the noise input's declared shape, and axis 1 must be a fixed
  // number rather than a symbolic dimension.
  const std::uint64_t* fixed = noise_port && noise_port->shape.size() > 1
                                   ? std::get_if<std::uint64_t>(&noise_port->shape[1])
                                   : nullptr;
  if (!fixed)
    return std::unexpected(workflow_error(fmt::format(
        "DFlash proposer '{}' noise input '{}' must declare a fixed block extent; proposal width is runtime policy within "
        "that structural capacity",
        contract.proposer, layout.noise_embeddings_input)));
  const std::uint64_t block = *fixed;
  // Candidates start at first_candidate_position inside the block. For example, block 16 with
  // first position 1 allows widths up to 15, and the subtraction is only done once
  // first_candidate_position <= block is known.
  if (layout.first_candidate_position > block || request.width > block - layout.first_candidate_position)
    return std::unexpected(workflow_error(
        fmt::format("requested DFlash width {} does not fit declared block extent {} with first candidate position {}",
                    request.width, block, layout.first_candidate_position)));

  if (!runtime.weights) return std::unexpected(workflow_error("DFlash shared weights have no pipeline cache"));
  VANTRO_TRY_ASSIGN(const auto table,
                    resident_token_embedding_table(*runtime.weights, runtime.files, shared.input_embedding));
  // Block token ids and their masked flags come from the layout, the requested width, the anchor
  // token and the table's vocabulary size.
  VANTRO_TRY_ASSIGN(const auto ids, dflash_block_ids(layout, block, request.width, request.anchor_token, table->vocab));
  if (block > kI64Max) return std::unexpected(workflow_error("DFlash block length exceeds i64"));
  if (table->hidden > kI64Max) return std::unexpected(workflow_error("DFlash embedding width exceeds i64"));
  const auto& ops = turns::host_device_ops();
  // Embedding rows are gathered for each block id and reshaped to [1, block, hidden] for the noise
  // input.
  VANTRO_TRY_ASSIGN(auto gathered, ops.gather_rows_axis0(table->tensor, ids.ids));
  auto shaped = reshape_shared_tensor(
      std::move(gathered), {1, static_cast<std::int64_t>(block), static_cast<std::int64_t>(table->hidden)});
  if (!shaped) return std::unexpected(values::messages::dflash_noise_embeddings(shaped.error().to_string()));
  auto noise = std::move(*shaped);
  // The masked flags are copied byte for byte into a Bool tensor of shape [1, block].
  VANTRO_TRY_ASSIGN(auto masked, ort_result(ort::OrtTensor::from_raw_bytes(
                                     std::vector<std::uint8_t>(ids.masked), {1, static_cast<std::int64_t>(block)},
                                     ort::TensorElementType::Bool)));
  const std::uint64_t context = static_cast<std::uint64_t>(conditioning.context);
  // Positions cover context plus block. For example, context 7 and block 16 give length 23, with
  // ids starting from request.absolute_position.
  if (context > kI64Max - block) return std::unexpected(workflow_error("DFlash context exceeds i64"));
  const auto length = static_cast<std::int64_t>(context + block);
  VANTRO_TRY_ASSIGN(auto positions_ids, values::collect_dflash_absolute_positions(0, static_cast<std::uint64_t>(length),
                                                                               request.absolute_position));
  VANTRO_TRY_ASSIGN(auto positions, ort_result(ort::OrtTensor::from_vec_i64(std::move(positions_ids), {1, length})));

  const auto* mask_port = proposer_port(runtime.package, contract.proposer, layout.attention_mask_input);
  // If the mask port has no declared contract, bool is assumed; only bool and int64 masks are
  // built.
  const std::string mask_dtype = mask_port ? mask_port->dtype : std::string("bool");
  std::optional<ort::OrtTensor> mask;
  // Every position is attended, so the mask is all ones over context plus block.
  if (mask_dtype == "bool") {
    VANTRO_TRY_ASSIGN(mask, ort_result(ort::OrtTensor::from_raw_bytes(std::vector<std::uint8_t>(length, 1), {1, length},
                                                                       ort::TensorElementType::Bool)));
  } else if (mask_dtype == "int64") {
    VANTRO_TRY_ASSIGN(mask, ort_result(ort::OrtTensor::from_vec_i64(std::vector<std::int64_t>(length, 1), {1, length})));
  } else {
    return std::unexpected(workflow_error(fmt::format(
        "DFlash attention mask port '{}' has unsupported dtype {}; metadata admission should have required bool or int64",
        layout.attention_mask_input, mask_dtype)));
  }

  VANTRO_TRY_ASSIGN(const auto projection,
                    load_dflash_output_projection(*runtime.weights, runtime.files, shared.output_projection));
  const auto& pshape = projection->shape();
  const auto v = static_cast<std::int64_t>(table->vocab), d = static_cast<std::int64_t>(table->hidden);
  const bool hidden_first = shared.output_projection.layout == metadata::DFlashProjectionLayout::HiddenVocabulary;
  // The expected projection shape depends on the layout. With vocabulary 32000 and hidden 4096,
  // HiddenVocabulary needs [4096, 32000] and the other layout needs [32000, 4096].
  const std::int64_t want0 = hidden_first ? d : v, want1 = hidden_first ? v : d;
  if (pshape.size() != 2 || pshape[0] != want0 || pshape[1] != want1)
    return std::unexpected(workflow_error(fmt::format(
        "DFlash shared output projection '{}' has shape {}, but layout {} and embedding [{}, {}] require [{}, {}]",
        shared.output_projection.initializer, shape_text(pshape), turns::debug_form(shared.output_projection.layout),
        v, d, want0, want1)));

  // Feeds: the six runtime ports, then every other bound input from the environment.
  const std::pair<const std::string*, const ort::OrtTensor*> runtime_ports[] = {
      {&flat.conditioning->proposer_input, &conditioning.tensor},
      {&layout.noise_embeddings_input, &noise},
      {&layout.masked_positions_input, &masked},
      {&layout.position_ids_input, &positions},
      {&layout.attention_mask_input, &*mask},
      {&shared.output_projection.proposer_input, projection.get()},
  };
  // The six runtime tensors are fed first. Bound inputs with the same port names are skipped so
  // that no port is fed twice, and every other bound input must already exist in env.
  std::vector<std::pair<std::string, const ort::OrtTensor*>> feeds;
  for (const auto& [port, tensor] : runtime_ports) feeds.emplace_back(*port, tensor);
  for (const auto& [port, value_name] : binding->proposer.inputs) {
    bool provided = false;
    for (const auto& [runtime_port, tensor] : runtime_ports) provided = provided || *runtime_port == port;
    if (provided) continue;
    const auto* value = env.get(value_name);
    if (!value)
      return std::unexpected(workflow_error(fmt::format("DFlash proposer '{}' input '{}' references unavailable workflow "
                                                        "value '{}'",
                                                        contract.proposer, port, value_name)));
    feeds.emplace_back(port, value);
  }
  if (!runtime.proposer)
    return std::unexpected(workflow_error(fmt::format("workflow ONNX component '{}' selected for '{}' was not loaded",
                                                      contract.proposer, contract.proposer)));
  // Feed tensors are passed by pointer, so conditioning, noise, masked, positions, mask and
  // projection must stay alive until this call returns.
  auto ran = runtime.proposer->run(feeds);
  if (!ran)
    return std::unexpected(EngineError(std::move(ran.error()))
                               .with_context(fmt::format("invoke DFlash proposer '{}'", contract.proposer)));
  const auto& names = runtime.proposer->output_names();
  // Outputs are paired with session output names by position. Any extra on either side is dropped.
  for (std::size_t i = 0; i < ran->size() && i < names.size(); ++i)
    proposal.proposer_outputs.insert(names[i], std::move((*ran)[i]));

  const auto* candidates = proposal.proposer_outputs.get(outputs.candidate_tokens);
  if (!candidates)
    return std::unexpected(workflow_error(fmt::format("DFlash proposer '{}' did not produce candidate_tokens output '{}'",
                                                      contract.proposer, outputs.candidate_tokens)));
  const auto& cshape = candidates->shape();
  // Candidates must be [1, proposal], and at least the requested width must be present.
  if (cshape.size() != 2 || cshape[0] != 1)
    return std::unexpected(workflow_error(
        fmt::format("DFlash candidate_tokens has shape {}; isolated execution requires [1, proposal]", shape_text(cshape))));
  if (cshape[1] < 0) return std::unexpected(workflow_error("negative DFlash proposal extent"));
  if (static_cast<std::uint64_t>(cshape[1]) < request.width)
    return std::unexpected(workflow_error(
        fmt::format("DFlash proposer produced {} candidates for requested width {}", cshape[1], request.width)));
  VANTRO_TRY_ASSIGN(auto tokens, ort_result(candidates->to_vec_i64()));
  // Surplus candidates beyond the requested width are dropped before each remaining token is
  // range-checked against the shared vocabulary.
  tokens.resize(request.width);
  for (std::size_t i = 0; i < tokens.size(); ++i)
    if (tokens[i] < 0 || static_cast<std::uint64_t>(tokens[i]) >= table->vocab)
      return std::unexpected(workflow_error(fmt::format(
          "DFlash proposer emitted candidate token {} at position {}, outside shared target vocabulary {}", tokens[i], i,
          table->vocab)));

  VANTRO_TRY_ASSIGN(auto probabilities,
                    collect_dflash_proposal_probabilities(outputs, proposal.proposer_outputs, table->vocab));
  if (probabilities) {
    // Rows are counted by dividing by the vocabulary, clamped to at least 1. Declared
    // probabilities must cover every requested position.
    const auto rows = probabilities->values.size() / std::max<std::uint64_t>(probabilities->vocabulary, 1);
    if (rows < request.width)
      return std::unexpected(workflow_error(
          fmt::format("DFlash proposer probabilities cover {} positions, requested {}", rows, request.width)));
  }
  // In sampling mode, the proposer's greedy candidates are replaced by one draw per position from
  // its probability row, using one variate from an RNG seeded by request.seed.
  if (request.sampling) {
    if (!probabilities)
      return std::unexpected(workflow_error("DFlash sampling passed admission without a proposal distribution"));
    auto rng = decode::seed_rng_from_u64(request.seed);
    const ProposalProbabilities distribution = *probabilities;
    for (std::uint64_t i = 0; i < request.width; ++i) {
      VANTRO_TRY_ASSIGN(const auto row, proposal_probability_row(distribution, i));
      VANTRO_TRY_ASSIGN(const auto drawn, sample_dflash_row(row, rng.next_variate()));
      tokens[i] = static_cast<std::int64_t>(drawn);
    }
    // The verification seed is the next value from the same RNG stream after the draws. So the
    // same request.seed always gives the same draws and seed, and changing the number of draws
    // changes the seed.
    proposal.verification_seed = decode::chacha_next_u64(rng);
  }
  // The token list is cut to the length `dflash_proposal_length` returns for these tokens and the
  // request's EOS ids.
  const auto n = dflash_proposal_length(tokens, request.eos_token_ids);
  tokens.resize(n);
  if (probabilities) {
    // Probability rows are trimmed to match the kept tokens. For example, 5 rows with n = 3 leave
    // 3 * vocabulary values.
    const auto keep = std::min<std::uint64_t>(probabilities->values.size() / probabilities->vocabulary, n);
    probabilities->values.resize(keep * probabilities->vocabulary);
  }
  proposal.tokens = std::move(tokens);
  proposal.probabilities = std::move(probabilities);
  return proposal;
}

}  // namespace vantro::engine::speculative
