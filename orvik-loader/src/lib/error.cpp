/*
 * Builds and renders the loader's error value. Each named factory stamps a LoaderError with one
 * Kind and fills only the fields that kind reports, leaving the rest at their defaults. message()
 * turns the kind and those fields into user-facing text, kind_name() maps the kind to its enum
 * spelling, and debug() combines the two into a compact diagnostic form. Several fields are shared
 * between kinds, so which one carries meaning depends entirely on kind, and each factory and its
 * message case must agree on that pairing.
 */
#include "orvik/loader/error.hpp"

#include <fmt/format.h>

#include "vantro/base/display.hpp"

namespace orvik::loader {
namespace {

// Default-constructs an error and sets only its kind. Every factory starts here, so fields a kind
// does not use keep their default values.
LoaderError of(LoaderError::Kind k) {
  LoaderError e;
  e.kind = k;
  return e;
}

}  // namespace

using K = LoaderError::Kind;

// Keeps the path and the raw std::error_code. The error code's own message() supplies the reason
// text when the error is rendered.
LoaderError LoaderError::io_error(std::string path, std::error_code source) {
  auto e = of(K::Io);
  e.path = std::move(path);
  e.io = source;
  return e;
}
// The parser's diagnostic goes into the shared text field, which ProtobufParse, TextProtoParse,
// InvalidEinsum, Mmap and GraphBuild all reuse.
LoaderError LoaderError::protobuf_parse(std::string text) {
  auto e = of(K::ProtobufParse);
  e.text = std::move(text);
  return e;
}
LoaderError LoaderError::text_proto_parse(std::string text) {
  auto e = of(K::TextProtoParse);
  e.text = std::move(text);
  return e;
}
// Stores the domain and the rejected version number, and both appear verbatim in the message, e.g.
// "domain=ai.onnx, version=99".
LoaderError LoaderError::unsupported_opset(std::string domain, std::int64_t version) {
  auto e = of(K::UnsupportedOpset);
  e.domain = std::move(domain);
  e.version = version;
  return e;
}
// domain is the operator's domain that lacks an opset_import, while op_type and node identify the
// offending node.
LoaderError LoaderError::missing_opset_import(std::string op_type, std::string node, std::string domain) {
  auto e = of(K::MissingOpsetImport);
  e.op_type = std::move(op_type);
  e.node = std::move(node);
  e.domain = std::move(domain);
  return e;
}
// The detail text lands in the shared text field rather than a dedicated one, and message() prints
// it right after the node name.
LoaderError LoaderError::invalid_einsum(std::string node, std::string detail) {
  auto e = of(K::InvalidEinsum);
  e.node = std::move(node);
  e.text = std::move(detail);
  return e;
}
// attr names the graph-valued attribute that carried the subgraph. message() repeats op_type
// several times in its explanation through the positional {1} argument.
LoaderError LoaderError::unsupported_control_flow(std::string op_type, std::string node, std::string domain,
                                                  std::string attr) {
  auto e = of(K::UnsupportedControlFlow);
  e.op_type = std::move(op_type);
  e.node = std::move(node);
  e.domain = std::move(domain);
  e.attr = std::move(attr);
  return e;
}
LoaderError LoaderError::dangling_tensor_ref(std::string op_type, std::string node, std::string domain,
                                             std::string tensor) {
  auto e = of(K::DanglingTensorRef);
  e.op_type = std::move(op_type);
  e.node = std::move(node);
  e.domain = std::move(domain);
  e.tensor = std::move(tensor);
  return e;
}
// tensor is the initializer name, and node is the node whose output collides with it.
LoaderError LoaderError::initializer_has_producer(std::string tensor, std::string node) {
  auto e = of(K::InitializerHasProducer);
  e.tensor = std::move(tensor);
  e.node = std::move(node);
  return e;
}
// first and second name the two producers of the same value, in the order the caller passes them.
LoaderError LoaderError::duplicate_value_producer(std::string tensor, std::string first, std::string second) {
  auto e = of(K::DuplicateValueProducer);
  e.tensor = std::move(tensor);
  e.first = std::move(first);
  e.second = std::move(second);
  return e;
}
// attr is the node's own attribute and ref_attr_name is the function attribute it points to; both
// are quoted in the message.
LoaderError LoaderError::ref_attribute_outside_function(std::string op_type, std::string node, std::string domain,
                                                        std::string attr, std::string ref_attr_name) {
  auto e = of(K::RefAttributeOutsideFunction);
  e.op_type = std::move(op_type);
  e.node = std::move(node);
  e.domain = std::move(domain);
  e.attr = std::move(attr);
  e.ref_attr_name = std::move(ref_attr_name);
  return e;
}
// ir_version keeps the raw value. The pipeline raises this kind for values below 1, which matches
// the message's statement that IR versions start at 1.
LoaderError LoaderError::invalid_ir_version(std::int64_t v) {
  auto e = of(K::InvalidIrVersion);
  e.ir_version = v;
  return e;
}
// Reuses the ir_version field. The pipeline raises this only when the version is 3 or more and no
// opset_import is declared.
LoaderError LoaderError::missing_model_opset_import(std::int64_t v) {
  auto e = of(K::MissingModelOpsetImport);
  e.ir_version = v;
  return e;
}
LoaderError LoaderError::subgraph_input_shadows_initializer(std::string tensor) {
  auto e = of(K::SubgraphInputShadowsInitializer);
  e.tensor = std::move(tensor);
  return e;
}
LoaderError LoaderError::graph_output_missing_producer(std::string tensor) {
  auto e = of(K::GraphOutputMissingProducer);
  e.tensor = std::move(tensor);
  return e;
}
LoaderError LoaderError::external_data_not_found(std::string path) {
  auto e = of(K::ExternalDataNotFound);
  e.path = std::move(path);
  return e;
}
LoaderError LoaderError::external_data_path(std::string path, std::string reason) {
  auto e = of(K::ExternalDataPath);
  e.path = std::move(path);
  e.reason = std::move(reason);
  return e;
}
LoaderError LoaderError::mmap(std::string text) {
  auto e = of(K::Mmap);
  e.text = std::move(text);
  return e;
}
LoaderError LoaderError::graph_build(std::string text) {
  auto e = of(K::GraphBuild);
  e.text = std::move(text);
  return e;
}
// chain is preformatted text describing the call path and is printed verbatim inside parentheses.
LoaderError LoaderError::recursive_function(std::string function, std::string chain) {
  auto e = of(K::RecursiveFunction);
  e.function = std::move(function);
  e.chain = std::move(chain);
  return e;
}
// kind is stored as arity_kind and is inserted as a noun. For example, actual=3, kind "input",
// formal=2 renders as "passes 3 input(s) but the function declares only 2".
LoaderError LoaderError::function_arity_mismatch(std::string function, std::string node, std::string kind,
                                                 std::uint64_t actual, std::uint64_t formal) {
  auto e = of(K::FunctionArityMismatch);
  e.function = std::move(function);
  e.node = std::move(node);
  e.arity_kind = std::move(kind);
  e.actual = actual;
  e.formal = formal;
  return e;
}
LoaderError LoaderError::missing_required_function_attribute(std::string function, std::string node,
                                                             std::string attribute) {
  auto e = of(K::MissingRequiredFunctionAttribute);
  e.function = std::move(function);
  e.node = std::move(node);
  e.attribute = std::move(attribute);
  return e;
}
// raw is the unrecognised numeric data_type kept as-is, and context says where it was met; both
// are printed side by side.
LoaderError LoaderError::unsupported_data_type(std::int32_t raw, std::string context) {
  auto e = of(K::UnsupportedDataType);
  e.raw = raw;
  e.context = std::move(context);
  return e;
}
// Wraps the inference error whole. message() delegates to its message() and falls back to an empty
// detail when the field is unset.
LoaderError LoaderError::shape_inference(shape::InferenceError error) {
  auto e = of(K::ShapeInference);
  e.inference = std::move(error);
  return e;
}
LoaderError LoaderError::from_ir(ir::IrError error) {
  auto e = of(K::Ir);
  e.ir = std::move(error);
  return e;
}
// Carries no payload; both message() and debug() print fixed text for this kind.
LoaderError LoaderError::out_of_memory() { return of(K::OutOfMemory); }

// Selects the text by kind and formats only the fields that kind's factory fills. Reading any
// other field would only print its default value.
std::string LoaderError::message() const {
  switch (kind) {
    case K::NodeVersionNotRepresentable:
      return fmt::format(
          "What: node {} ({}) carries opset version {}, but the graph imports version {} for domain {}, and this model "
          "cannot be written out. Why: a per-node opset is an in-memory IR concept with no representation in ONNX's "
          "protobuf, so serialising would produce a model claiming the wrong operator version with nothing downstream "
          "able to detect it. How: serialise before the pass that introduced the node-local version, or run with that "
          "fusion disabled.",
          node, op_type, node_version, graph_version, domain);
    case K::Io: return fmt::format("failed to read model file {}: {}", path, io.message());
    case K::ProtobufParse: return fmt::format("failed to parse ONNX protobuf: {}", text);
    case K::TextProtoParse: return fmt::format("failed to parse ONNX protobuf TextFormat: {}", text);
    case K::UnsupportedOpset: return fmt::format("unsupported opset: domain={}, version={}", domain, version);
    // The positional indices reuse arguments: {0} is domain, {1} is op_type and {2} is node, so
    // the domain appears three times from a single argument.
    case K::MissingOpsetImport:
      return fmt::format(
          "illegal ONNX model: operator {0}::{1} at node {2} uses domain '{0}' but no corresponding opset_import is "
          "declared. RULES #1: the model must declare an opset_import for domain '{0}'; if you built this graph "
          "programmatically, add it before loading; if this is a file, the model is malformed/invalid per the ONNX "
          "spec",
          domain, op_type, node);
    case K::InvalidEinsum:
      return fmt::format(
          "illegal ONNX Einsum at node {}: {}. RULES #1: Einsum syntax, schema version, homogeneous dtype, rank, "
          "diagonal, and broadcast constraints must be valid at model load. Expected: fix the equation/input metadata "
          "or export with the applicable ai.onnx opset (Einsum-12 for opsets 12..27; Einsum-28 for opset 28+)",
          node, text);
    case K::UnsupportedControlFlow:
      return fmt::format(
          "unsupported ONNX model: operator {0}::{1} at node {2} carries a subgraph attribute '{3}' (control-flow / "
          "nested-graph op) that this runtime cannot execute. RULES #1: ep-cpu recursively executes the standard "
          "control-flow ops If/Loop/Scan (ai.onnx), but not {1}, so the model cannot be run as-is. Expected: express "
          "control flow with If/Loop/Scan, lower/unroll {1} into supported ops, or register a kernel able to execute "
          "its subgraph body",
          domain, op_type, node, attr);
    case K::DanglingTensorRef:
      return fmt::format(
          "illegal ONNX model: operator {0}::{1} at node {2} consumes tensor '{3}', but no producer exists — it is not "
          "a graph input, not an initializer, and not produced by any upstream node. RULES #1: every consumed tensor "
          "must be sourced; the graph is structurally malformed. Expected: add '{3}' as a graph input or initializer, "
          "or add a node that produces it; if this is a file, the model is invalid per the ONNX spec",
          domain, op_type, node, tensor);
    case K::InitializerHasProducer:
      return fmt::format(
          "illegal ONNX model: tensor '{}' is declared as an initializer but is also produced as an output of node {} "
          "— an initializer must be a constant source with no producer. RULES #1: initializer names must be unique "
          "and must not collide with any node output name; a producer-backed initializer would let a kernel write "
          "through read-only weight storage. Expected: rename the node output or the initializer so they no longer "
          "share a name; if this is a file, the model is malformed per the ONNX spec",
          tensor, node);
    case K::DuplicateValueProducer:
      return fmt::format(
          "illegal ONNX model: value '{}' has multiple producers ({} and {}). RULES #1: ONNX graphs are in SSA form, "
          "so a value name may be assigned only once. Expected: give each graph input and node output a unique name",
          tensor, first, second);
    case K::RefAttributeOutsideFunction:
      return fmt::format(
          "illegal ONNX model: operator {}::{} at node {} has attribute '{}' referring to function attribute '{}' "
          "outside a FunctionProto. RULES #1: ref_attr_name is only bound while inlining a FunctionProto; it has no "
          "executable value in a main graph or control-flow subgraph. Expected: replace it with a concrete attribute "
          "value or move the node into a FunctionProto",
          domain, op_type, node, attr, ref_attr_name);
    case K::InvalidIrVersion:
      return fmt::format(
          "illegal ONNX model: ir_version {} is invalid. RULES #1: ir_version is required and ONNX IR versions start "
          "at 1. Expected: emit a model with ir_version >= 1",
          ir_version);
    case K::MissingModelOpsetImport:
      return fmt::format(
          "illegal ONNX model: ir_version {} requires at least one opset_import (ONNX IR>=3). Expected: add an "
          "opset_import for every operator domain used by the model",
          ir_version);
    case K::SubgraphInputShadowsInitializer:
      return fmt::format(
          "illegal ONNX model: initializer '{}' in an outer graph is shadowed by a subgraph input of the same name. "
          "RULES #1: this runtime does not permit ambiguous initializer/subgraph binding. Expected: rename the "
          "subgraph formal input or the outer initializer",
          tensor);
    case K::GraphOutputMissingProducer:
      return fmt::format(
          "illegal ONNX model: graph output '{0}' has no producer in its graph. RULES #1: every output must be a graph "
          "input, initializer, or node output in the same scope. Expected: produce '{0}' locally or declare it as an "
          "input/initializer",
          tensor);
    case K::ExternalDataNotFound: return fmt::format("external data file not found: {}", path);
    case K::ExternalDataPath: return fmt::format("external data path rejected ({}): {}", reason, path);
    case K::Mmap: return fmt::format("weight mmap failed: {}", text);
    case K::EpContext: return fmt::format("EPContext node error: {}", text);
    case K::EpContextPath: return fmt::format("EPContext external path rejected ({}): {}", reason, path);
    case K::GraphBuild: return fmt::format("graph construction failed: {}", text);
    case K::RecursiveFunction:
      return fmt::format(
          "illegal ONNX model: model-local function {} is recursive (call chain: {}). RULES #1: ONNX function bodies "
          "may reference other model-local functions but MUST NOT be recursive — inlining cannot terminate. Expected: "
          "break the cycle so no function transitively calls itself",
          function, chain);
    // The argument order is function, node, actual, arity_kind, formal. {3} is the noun and
    // appears three times, so reordering the arguments would garble the sentence.
    case K::FunctionArityMismatch:
      return fmt::format(
          "illegal ONNX model: call to model-local function {0} at node {1} passes {2} {3}(s) but the function "
          "declares only {4}. RULES #1: a function call may omit trailing optional {3}s but must not supply more than "
          "are declared. Expected: remove the extra {3}(s) or fix the function signature",
          function, node, actual, arity_kind, formal);
    case K::MissingRequiredFunctionAttribute:
      return fmt::format(
          "illegal ONNX model: call to model-local function {0} at node {1} is missing required attribute '{2}', and "
          "the function declares no default for it. RULES #1: an attribute listed in FunctionProto.attribute has no "
          "default and must be supplied at every call site. Expected: set '{2}' on the call node, or give the "
          "function a default via attribute_proto",
          function, node, attribute);
    case K::UnsupportedDataType: return fmt::format("unsupported ONNX data_type {} at {}", raw, context);
    // inference is tested before use, so an unset error yields "shape inference failed: " with
    // nothing after it.
    case K::ShapeInference: return fmt::format("shape inference failed: {}", inference ? inference->message() : "");
    // The IR error's own message is returned without any prefix, or an empty string when no error
    // is held.
    case K::Ir: return ir ? ir->message() : std::string();
    case K::OutOfMemory: return "out of memory while loading the ONNX model; free memory or load a smaller model";
  }
  // Reached only when kind matches none of the cases above, in which case the text is empty.
  return {};
}

// The table is indexed by the kind's underlying integer, so its 29 entries must follow the enum's
// declaration order. Adding or reordering a kind needs the same edit here, otherwise names shift
// or the index runs past the table.
std::string_view LoaderError::kind_name() const {
  static constexpr std::string_view names[] = {
      "NodeVersionNotRepresentable", "Io", "ProtobufParse", "TextProtoParse", "UnsupportedOpset",
      "MissingOpsetImport", "InvalidEinsum", "UnsupportedControlFlow", "DanglingTensorRef", "InitializerHasProducer",
      "DuplicateValueProducer", "RefAttributeOutsideFunction", "InvalidIrVersion", "MissingModelOpsetImport",
      "SubgraphInputShadowsInitializer", "GraphOutputMissingProducer", "ExternalDataNotFound", "ExternalDataPath",
      "Mmap", "EpContext", "EpContextPath", "GraphBuild", "RecursiveFunction", "FunctionArityMismatch",
      "MissingRequiredFunctionAttribute", "UnsupportedDataType", "ShapeInference", "Ir", "OutOfMemory"};
  return names[static_cast<std::size_t>(kind)];
}

// Picks a layout per kind. Text-carrying kinds show their raw text quoted, IR-version kinds show a
// struct-like field, wrapped errors and all remaining kinds show the rendered message, and
// OutOfMemory shows just its name.
std::string LoaderError::debug() const {
  switch (kind) {
    case K::ProtobufParse:
    case K::TextProtoParse:
    case K::Mmap:
    case K::EpContext:
    case K::GraphBuild:
      return fmt::format("{}({})", kind_name(), vantro::display::quoted_raw(text));
    case K::InvalidIrVersion:
    case K::MissingModelOpsetImport:
      // Doubled braces are fmt escapes for literal braces, so ir_version 0 renders as
      // "InvalidIrVersion { ir_version: 0 }".
      return fmt::format("{} {{ ir_version: {} }}", kind_name(), ir_version);
    case K::ShapeInference:
    case K::Ir:
      // These kinds hold a nested error object rather than text, so the rendered message() is
      // quoted instead of a raw field.
      return fmt::format("{}({})", kind_name(), vantro::display::quoted_raw(message()));
    case K::OutOfMemory:
      return std::string(kind_name());
    default:
      return fmt::format("{} {{ {} }}", kind_name(), vantro::display::quoted_raw(message()));
  }
}

}  // namespace orvik::loader
