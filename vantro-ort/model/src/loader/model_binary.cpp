/*
 * Loads a model file as binary ONNX protobuf, converting text-format files, and records a tracing
 * span with the sizes involved. It also turns one graph value declaration into a GraphIoInfo
 * record holding a name, an element type and a shape.
 */
#include "loader/model_binary.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "loader/paths.hpp"
#include "orvik/loader/proto.hpp"
#include "orvik/tracer/tracer.hpp"
#include "vantro/base/try.hpp"
#include "vantro/base/utf8.hpp"
#include "vantro/ort/model_files.hpp"
#include "vantro/base/file.hpp"

namespace vantro::ort::loader {

namespace {

using orvik::loader::LoaderError;

// Finishes a still-open span on every way out.
struct SpanGuard {
  // Holds the optional span from load_span. The destructor hands it to finish_trace_span on every
  // return, including the error returns.
  std::optional<orvik::tracer::TraceSpan> span;
  ~SpanGuard() { orvik::tracer::finish_trace_span(span); }
};

}  // namespace

std::expected<std::string, LoaderError> read_model_binary(const std::filesystem::path& path) {
  // The span starts before the read, so it covers both reading and conversion.
  SpanGuard guard{orvik::tracer::load_span("load.read_model_binary", "load")};
  auto bytes = vantro::base::read_file_bytes(path);
  if (!bytes) return std::unexpected(LoaderError::io_error(shown(path), bytes.error()));
  auto attributes = orvik::tracer::new_span_attributes();
  if (is_textproto_path(path.native())) {
    // Strict validation gives the byte offset of the first bad sequence, and that offset goes into
    // the error text.
    auto valid = utf8::to_valid(*bytes, utf8::Policy::Strict);
    if (!valid)
      return std::unexpected(LoaderError::text_proto_parse(
          fmt::format("model is not valid UTF-8: invalid UTF-8 sequence at byte offset {}", valid.error())));
    // A conversion failure returns through the macro, and the guard still finishes the span.
    VANTRO_TRY_ASSIGN(auto binary, orvik::loader::decode_model_proto(*bytes));
    if (guard.span) {
      // "bytes" is the size of the converted binary and "raw_bytes" the size of the text that was
      // read.
      orvik::tracer::set_span_attribute(attributes, "bytes", binary.size());
      orvik::tracer::set_span_attribute(attributes, "raw_bytes", bytes->size());
      attributes.set("textproto", orvik::tracer::JsonValue::boolean(true));
      orvik::tracer::set_span_text_attribute(attributes, "path", shown(path));
      orvik::tracer::end_span_with_attributes(guard.span, std::move(attributes));
    }
    return binary;
  }
  if (guard.span) {
    orvik::tracer::set_span_attribute(attributes, "bytes", bytes->size());
    attributes.set("textproto", orvik::tracer::JsonValue::boolean(false));
    orvik::tracer::set_span_text_attribute(attributes, "path", shown(path));
    orvik::tracer::end_span_with_attributes(guard.span, std::move(attributes));
  }
  // Binary files are returned unchanged.
  return std::move(*bytes);
}

Result<GraphIoInfo> graph_io_info(const onnx::ValueInfoProto& value) {
  if (!value.has_type() || !value.type().has_tensor_type())
    return invalid(fmt::format("graph I/O '{}' is not a dense tensor type", value.name()));
  const auto& tensor = value.type().tensor_type();
  auto element = element_type_from_onnx(tensor.elem_type());
  // Element codes that element_type_from_onnx cannot map are refused, with the code given in the
  // error.
  if (!element)
    return invalid(
        fmt::format("graph I/O '{}' uses unsupported ONNX tensor element type {}", value.name(), tensor.elem_type()));
  GraphIoInfo info;
  info.name = value.name();
  info.element_type = *element;
  if (tensor.has_shape())
    for (const auto& dim : tensor.shape().dim())
      info.shape.push_back(dim.has_dim_value() && dim.dim_value() >= 0 ? dim.dim_value() : -1);
  return info;
}

}  // namespace vantro::ort::loader
