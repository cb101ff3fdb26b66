/*
 * Implements the built-in media preprocessing adapters and the table that maps an ABI identity and
 * version to a handler. Each media adapter first runs media_prologue, which requires the matching
 * preprocessing metadata and a declared, contract-checked rank-1 uint8 'encoded' input. Image and
 * audio then run the preprocess library, convert each produced tensor to a HostTensor keyed by its
 * name, and pass that map to bind_media_outputs. That step publishes the tensors under the
 * workflow value names of the output bindings. Video stops after the prologue with an unsupported
 * error, and text assembly always refuses.
 */
#include "vantro/pipeline/media_adapters.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstring>

#include "vantro/base/try.hpp"
#include "vantro/preprocess/audio.hpp"

namespace vantro::pipeline {
namespace {

using preprocess::GroupedMediaError;

std::unexpected<AdapterError> fail(std::string message) { return std::unexpected(AdapterError{std::move(message)}); }

enum class Media { Image, Video, Audio };
// Any value that is neither Image nor Video is named audio.
const char* media_name(Media m) { return m == Media::Image ? "image" : m == Media::Video ? "video" : "audio"; }

// Steps shared by the three media adapters; gives the "encoded" value.
std::expected<const HostTensor*, AdapterError> media_prologue(Media media, AdapterContext& ctx, const std::string& component,
                                                              const PortBindings& inputs) {
  const char* kind = media_name(media);
  const auto* spec = ctx.preprocessing();
  // Fails early when the preprocessing section for this media kind is absent. The run functions
  // rely on this when they dereference ctx.preprocessing()->image or ->audio afterwards.
  const bool declared = spec != nullptr && (media == Media::Image   ? spec->image.has_value()
                                            : media == Media::Video ? spec->video.has_value()
                                                                    : spec->audio.has_value());
  if (!declared) {
    return fail(fmt::format("workflow {} preprocessing adapter '{}' requires preprocessing.{} metadata", kind, component, kind));
  }
  auto bound = inputs.find("encoded");
  if (bound == inputs.end()) return fail(fmt::format("workflow {} preprocessing adapter '{}' requires input 'encoded'", kind, component));
  const HostTensor* value = ctx.value(bound->second);
  if (value == nullptr) return fail(fmt::format("workflow value '{}' is unavailable", bound->second));
  // The value is looked up before the port declaration is checked, so an unavailable value is
  // reported ahead of an undeclared port.
  if (!ctx.declares_input_port("encoded")) {
    return fail(fmt::format("workflow {} preprocessing adapter '{}' has no declared input port 'encoded'", kind, component));
  }
  // The port's contract check runs before the dtype and rank test, so a value failing both reports
  // the contract error.
  VANTRO_TRY(ctx.check_input("encoded", bound->second, *value));
  if (value->dtype != HostTensor::Dtype::Uint8 || value->shape.size() != 1) {
    return fail(fmt::format("workflow {} preprocessing adapter '{}' input 'encoded' must be uint8 rank 1", kind, component));
  }
  return value;
}

std::expected<std::span<const std::uint8_t>, AdapterError> host_bytes(const HostTensor& value) {
  // The returned span aliases value.bytes and stays usable only while that tensor's buffer is
  // unchanged.
  if (value.device_resident) return fail("cannot borrow bytes of a device-resident tensor; copy it to host first");
  return std::span<const std::uint8_t>(value.bytes);
}

template <class T>
std::vector<std::uint8_t> raw(const std::vector<T>& values) {
  std::vector<std::uint8_t> out(values.size() * sizeof(T));
  if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// Picks the dtype matching each variant alternative. Half-precision kinds copy their stored bit
// patterns, and uint8 data is taken as is. The final else handles the remaining alternative,
// storing its values as Bool bytes.
HostTensor host_tensor(preprocess::ImageOutputTensor t) {
  using D = HostTensor::Dtype;
  HostTensor out;
  out.shape = std::move(t.shape);
  std::visit([&](const auto& v) {
    using V = std::decay_t<decltype(v)>;
    if constexpr (std::is_same_v<V, std::vector<float>>) {
      out.dtype = D::Float32, out.bytes = raw(v);
    } else if constexpr (std::is_same_v<V, preprocess::Fp16Bits>) {
      out.dtype = D::Float16, out.bytes = raw(v.values);
    } else if constexpr (std::is_same_v<V, preprocess::Bf16Bits>) {
      out.dtype = D::BFloat16, out.bytes = raw(v.values);
    } else if constexpr (std::is_same_v<V, std::vector<std::int64_t>>) {
      out.dtype = D::Int64, out.bytes = raw(v);
    } else if constexpr (std::is_same_v<V, std::vector<std::int32_t>>) {
      out.dtype = D::Int32, out.bytes = raw(v);
    } else if constexpr (std::is_same_v<V, std::vector<std::int8_t>>) {
      out.dtype = D::Int8, out.bytes = raw(v);
    } else if constexpr (std::is_same_v<V, std::vector<std::uint8_t>>) {
      out.dtype = D::Uint8, out.bytes = v;
    } else {
      out.dtype = D::Bool, out.bytes = v.values;
    }
  }, t.data);
  return out;
}

HostTensor host_tensor(preprocess::AudioOutputTensor t) {
  HostTensor out;
  // Audio shape extents are widened one by one into signed int64 dimensions.
  for (auto d : t.shape) out.shape.push_back(static_cast<std::int64_t>(d));
  // Float data becomes Float32. Any other alternative is read as int64 data.
  if (const auto* f = std::get_if<std::vector<float>>(&t.data)) {
    out.dtype = HostTensor::Dtype::Float32;
    out.bytes = raw(*f);
  } else {
    out.dtype = HostTensor::Dtype::Int64;
    out.bytes = raw(std::get<std::vector<std::int64_t>>(t.data));
  }
  return out;
}

// Binds produced outputs by the workflow value names of the output bindings, in port order.
std::expected<void, AdapterError> bind_media_outputs(Media media, AdapterContext& ctx, const std::string& component,
                                                     const PortBindings& outputs, std::map<std::string, HostTensor> produced) {
  const char* kind = media_name(media);
  // Each binding must match a produced tensor whose name equals the binding's workflow value name,
  // not its port name. Matches are removed so that any leftovers can be reported.
  for (const auto& [port, value_name] : outputs) {
    auto it = produced.find(value_name);
    if (it == produced.end()) {
      return fail(fmt::format("{} preprocessing adapter '{}' did not produce declared SSA output '{}'", kind, component, value_name));
    }
    if (!ctx.declares_output_port(port)) {
      return fail(fmt::format("workflow {} preprocessing adapter '{}' has no declared output port '{}'", kind, component, port));
    }
    // Moving the tensor out and erasing its entry leaves only unbound outputs in produced once the
    // loop ends.
    HostTensor value = std::move(it->second);
    produced.erase(it);
    VANTRO_TRY(ctx.check_output(port, value_name, value));
    ctx.insert(value_name, std::move(value));
  }
  // Unbound extras are an error even though the bound ones were already inserted. Example:
  // producing pixels and grid with only pixels bound inserts pixels, then fails naming grid.
  if (!produced.empty()) {
    std::vector<std::string> names;
    for (const auto& [name, v] : produced) names.push_back(name);
    return fail(fmt::format("{} preprocessing adapter '{}' produced outputs without workflow bindings: {}", kind, component,
                            fmt::join(names, ", ")));
  }
  return {};
}

}  // namespace

AdapterError unsupported_adapter_abi(std::string_view component, std::string_view identity, std::string_view version) {
  return {fmt::format("workflow adapter '{}' requires unsupported ABI {}@{}", component, identity, version)};
}

// Returns the handler whose identity and version both match exactly, or nullptr. For example,
// vantro.image-preprocess with version 2 finds nothing.
AdapterHandler find_builtin_adapter(std::string_view identity, std::string_view version) {
  struct Entry {
    std::string_view identity, version;
    AdapterHandler handler;
  };
  static constexpr Entry kEntries[] = {
      {"vantro.image-preprocess", "1", &run_image_preprocess_adapter},
      {"vantro.video-preprocess", "1", &run_video_preprocess_adapter},
      {"vantro.audio-preprocess", "1", &run_audio_preprocess_adapter},
      {"vantro.grammar-guidance", "1", &run_grammar_guidance_adapter},
      {"vantro.telemetry", "1", &run_telemetry_adapter},
      {"vantro.parameter-overlay", "1", &run_parameter_overlay_adapter},
      {"vantro.text-assembly", "1", &text_assembly_adapter_refusal},
  };
  for (const auto& e : kEntries) {
    if (e.identity == identity && e.version == version) return e.handler;
  }
  return nullptr;
}

std::expected<preprocess::GroupedMediaPlan, GroupedMediaError> preprocess_image_request(
    const std::string& component, std::span<const std::int64_t> target_extents,
    const metadata::VisionPreprocessingProgram& program) {
  // A pad_frames or sample_frames transform anywhere rejects the whole request before a plan is
  // built, rather than being skipped.
  for (const auto& t : program.transforms) {
    if (t.op == "pad_frames" || t.op == "sample_frames") {
      return std::unexpected(GroupedMediaError::unsupported(component, fmt::format(
          "temporal transform '{}' requires encoded-container decode/sample support; the executable grouped path accepts "
          "already ordered encoded frames and never skips a declared temporal transform",
          t.op)));
    }
  }
  preprocess::GroupedMediaPlan plan;
  plan.component = component;
  plan.bindings = program.outputs;
  VANTRO_TRY(preprocess::ownership_outputs(plan));
  VANTRO_TRY_ASSIGN(plan.request_rows, preprocess::request_output_rows(component, plan.bindings, plan.structural_names));
  // Scanning from the back means the last pad transform in the program sets pad_target, and
  // earlier pads do not.
  for (auto it = program.transforms.rbegin(); it != program.transforms.rend(); ++it) {
    if (it->op == "pad") {
      plan.pad_target = it->target_length;
      break;
    }
  }
  // Compilation sees the requested extents and the plan's structural names. Its error is rewrapped
  // as a preprocessing GroupedMediaError.
  auto compiled = preprocess::compile_image_program(target_extents, program, &plan.structural_names);
  if (!compiled) return std::unexpected(GroupedMediaError::preprocessing(compiled.error().message));
  plan.program = std::move(*compiled);
  return plan;
}

std::expected<void, AdapterError> run_image_preprocess_adapter(AdapterContext& ctx, const std::string& component,
                                                               const PortBindings& inputs, const PortBindings& outputs) {
  VANTRO_TRY_ASSIGN(const HostTensor* encoded, media_prologue(Media::Image, ctx, component, inputs));
  const auto& program = *ctx.preprocessing()->image;
  const metadata::VisionOutputBinding* pixels = nullptr;
  for (const auto& o : program.outputs) {
    if (o.name == "pixels") {
      pixels = &o;
      break;
    }
  }
  if (pixels == nullptr) return fail("preprocessing.image must declare a pixels output");
  if (!pixels->contract) return fail(fmt::format("preprocessing.image output '{}' must declare a TensorContract", pixels->name));
  // Fixed dimensions of the pixels contract become target extents, and every non-fixed dimension
  // becomes -1. Example: [dynamic, 3, 224, 224] gives [-1, 3, 224, 224].
  std::vector<std::int64_t> extents;
  for (const auto& d : pixels->contract->shape) {
    const auto* fixed = std::get_if<std::uint64_t>(&d);
    extents.push_back(fixed ? static_cast<std::int64_t>(*fixed) : -1);
  }
  auto plan = preprocess_image_request(component, extents, program);
  if (!plan) return fail(plan.error().display());
  VANTRO_TRY_ASSIGN(auto bytes, host_bytes(*encoded));
  // The one encoded input becomes a single-element request span for the grouped preprocessing
  // call.
  const preprocess::MediaRequest request{preprocess::single_media_item(bytes)};
  auto grouped = preprocess::preprocess_grouped_media(*plan, std::span<const preprocess::MediaRequest>(&request, 1));
  if (!grouped) return fail(grouped.error().display());
  std::map<std::string, HostTensor> produced;
  // insert_or_assign means a later output with a repeated name replaces the earlier one.
  for (auto& t : grouped->outputs) {
    std::string name = t.name;
    produced.insert_or_assign(std::move(name), host_tensor(std::move(t)));
  }
  return bind_media_outputs(Media::Image, ctx, component, outputs, std::move(produced));
}

std::expected<void, AdapterError> run_video_preprocess_adapter(AdapterContext& ctx, const std::string& component,
                                                               const PortBindings& inputs, const PortBindings&) {
  // Video still runs the prologue, so missing metadata or a bad encoded input is reported before
  // the unsupported-decode error.
  VANTRO_TRY(media_prologue(Media::Video, ctx, component, inputs));
  return fail(GroupedMediaError::unsupported(component,
                                             "encoded video-container decode and temporal sampling are not implemented; use "
                                             "the grouped frame-sequence preprocessing API with ordered encoded frames, or "
                                             "provide a supported video decoder adapter")
                  .display());
}

std::expected<void, AdapterError> run_audio_preprocess_adapter(AdapterContext& ctx, const std::string& component,
                                                               const PortBindings& inputs, const PortBindings& outputs) {
  VANTRO_TRY_ASSIGN(const HostTensor* encoded, media_prologue(Media::Audio, ctx, component, inputs));
  // The audio program is compiled from the metadata on every call.
  auto program = preprocess::compile_audio_program(*ctx.preprocessing()->audio);
  if (!program) return fail(program.error().display());
  VANTRO_TRY_ASSIGN(auto bytes, host_bytes(*encoded));
  // The single byte span is passed as a batch of one.
  auto tensors = preprocess::preprocess_audio_batch(*program, std::span<const std::span<const std::uint8_t>>(&bytes, 1));
  if (!tensors) return fail(tensors.error().display());
  std::map<std::string, HostTensor> produced;
  for (auto& t : *tensors) {
    std::string name = t.name;
    produced.insert_or_assign(std::move(name), host_tensor(std::move(t)));
  }
  return bind_media_outputs(Media::Audio, ctx, component, outputs, std::move(produced));
}

// Always fails, so resolving the text-assembly ABI yields a handler that refuses with a clear
// message instead of nullptr.
std::expected<void, AdapterError> text_assembly_adapter_refusal(AdapterContext&, const std::string& component,
                                                                const PortBindings&, const PortBindings&) {
  return fail(fmt::format(
      "text-assembly adapter '{}' is an API-boundary contract and cannot be invoked inside a tensor workflow", component));
}

}  // namespace vantro::pipeline
