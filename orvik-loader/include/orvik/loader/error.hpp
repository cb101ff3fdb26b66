// The one error type of ONNX model loading. Each kind carries named fields and renders one fixed
// message; the illegal-model messages name the offending item, then "RULES #1:" and "Expected:".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "orvik/ir/errors.hpp"
#include "orvik/shape/error.hpp"

namespace orvik::loader {

// The kind tag decides which of the fields below carry meaning. The static factories build each
// kind; message(), debug() and kind_name() render it.
struct LoaderError {
  enum class Kind : std::uint8_t {
    NodeVersionNotRepresentable,
    Io,
    ProtobufParse,
    TextProtoParse,
    UnsupportedOpset,
    MissingOpsetImport,
    InvalidEinsum,
    UnsupportedControlFlow,
    DanglingTensorRef,
    InitializerHasProducer,
    DuplicateValueProducer,
    RefAttributeOutsideFunction,
    InvalidIrVersion,
    MissingModelOpsetImport,
    SubgraphInputShadowsInitializer,
    GraphOutputMissingProducer,
    ExternalDataNotFound,
    ExternalDataPath,
    Mmap,
    EpContext,
    EpContextPath,
    GraphBuild,
    RecursiveFunction,
    FunctionArityMismatch,
    MissingRequiredFunctionAttribute,
    UnsupportedDataType,
    ShapeInference,
    Ir,
    OutOfMemory,
  };

  // A default-constructed LoaderError therefore reads as OutOfMemory.
  Kind kind = Kind::OutOfMemory;
  // Fields, named as the kinds use them.
  std::string node, op_type, domain, tensor, first, second, attr, ref_attr_name, path, reason, function, chain,
      attribute, context;
  std::string text;        // kinds with one text payload
  std::string arity_kind;  // "input" or "output"
  // Integer payloads of the kinds that report versions; zero when a kind does not use them.
  std::int64_t node_version = 0, graph_version = 0, version = 0, ir_version = 0;
  // For FunctionArityMismatch the inliner passes the call's input or output count as `actual` and
  // the function's declared count as `formal`.
  std::uint64_t actual = 0, formal = 0;
  // Kept as a signed 32-bit code, so an element-type number outside the known range is kept as it
  // was given.
  std::int32_t raw = 0;
  // The operating-system error of an Io failure, paired with `path`.
  std::error_code io;
  // Nested errors of the shape-inference and IR layers, taken by shape_inference and from_ir.
  std::optional<shape::InferenceError> inference;
  std::optional<ir::IrError> ir;

  static LoaderError io_error(std::string path, std::error_code source);
  static LoaderError protobuf_parse(std::string text);
  static LoaderError text_proto_parse(std::string text);
  static LoaderError unsupported_opset(std::string domain, std::int64_t version);
  static LoaderError missing_opset_import(std::string op_type, std::string node, std::string domain);
  static LoaderError invalid_einsum(std::string node, std::string detail);
  static LoaderError unsupported_control_flow(std::string op_type, std::string node, std::string domain, std::string attr);
  static LoaderError dangling_tensor_ref(std::string op_type, std::string node, std::string domain, std::string tensor);
  static LoaderError initializer_has_producer(std::string tensor, std::string node);
  static LoaderError duplicate_value_producer(std::string tensor, std::string first, std::string second);
  static LoaderError ref_attribute_outside_function(std::string op_type, std::string node, std::string domain,
                                                    std::string attr, std::string ref_attr_name);
  static LoaderError invalid_ir_version(std::int64_t ir_version);
  static LoaderError missing_model_opset_import(std::int64_t ir_version);
  static LoaderError subgraph_input_shadows_initializer(std::string tensor);
  static LoaderError graph_output_missing_producer(std::string tensor);
  static LoaderError external_data_not_found(std::string path);
  static LoaderError external_data_path(std::string path, std::string reason);
  static LoaderError mmap(std::string text);
  static LoaderError graph_build(std::string text);
  static LoaderError recursive_function(std::string function, std::string chain);
  // `kind` is "input" or "output" at the inliner's call sites and fills arity_kind. Failure is
  // reported only when actual exceeds formal.
  static LoaderError function_arity_mismatch(std::string function, std::string node, std::string kind,
                                             std::uint64_t actual, std::uint64_t formal);
  static LoaderError missing_required_function_attribute(std::string function, std::string node,
                                                         std::string attribute);
  static LoaderError unsupported_data_type(std::int32_t raw, std::string context);
  static LoaderError shape_inference(shape::InferenceError error);
  static LoaderError from_ir(ir::IrError error);
  static LoaderError out_of_memory();

  // The user-facing text of the kind; debug() is the structured form of the same error.
  std::string message() const;
  // The kind's name followed by its fields, e.g. InvalidIrVersion { ir_version: 0 }.
  std::string debug() const;
  // The enumerator's name as text, the name that begins debug()'s output.
  std::string_view kind_name() const;
};

}  // namespace orvik::loader
