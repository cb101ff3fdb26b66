/*
 * Builds a protobuf descriptor pool once from strake's embedded ONNX descriptor set, and uses its
 * onnx.ModelProto type to convert protobuf text to binary. ModelFileError gathers the failure
 * kinds of the model-file functions, with factories for the common cases and message() rendering
 * each kind as text.
 */
#include "strake/model_file.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <memory>

#include <fmt/format.h>

#include "orvik/ir/errors.hpp"
#include "orvik/loader/proto.hpp"
#include "vantro/base/try_context.hpp"

namespace strake {
namespace {

namespace pb = google::protobuf;

struct SchemaPool {
  pb::DescriptorPool pool;
  const pb::Descriptor* model = nullptr;
};

// Built on first use by a function-local static. If it throws, the static stays uninitialized and
// the next call tries again. Files are built in set order, and BuildFile fails for a file whose
// imports are not yet in the pool, so dependencies must come first.
const SchemaPool& schema_pool() {
  static const std::unique_ptr<SchemaPool> instance = [] {
    auto p = std::make_unique<SchemaPool>();
    pb::FileDescriptorSet set;
    auto bytes = onnx_descriptor_set();
    if (!set.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
      throw orvik::ir::InvariantViolation("the generated ONNX descriptor set must be valid");
    for (const auto& file : set.file())
      if (!p->pool.BuildFile(file)) throw orvik::ir::InvariantViolation("the generated ONNX descriptor set must be valid");
    p->model = p->pool.FindMessageTypeByName("onnx.ModelProto");
    if (!p->model) throw orvik::ir::InvariantViolation("the bound ONNX schema must define onnx.ModelProto");
    return p;
  }();
  return *instance;
}

}  // namespace

ModelFileError ModelFileError::text_proto(std::string message) {
  ModelFileError e;
  e.kind = Kind::TextProto;
  e.message_text = std::move(message);
  return e;
}

ModelFileError ModelFileError::from_loader(orvik::loader::LoaderError error) {
  ModelFileError e;
  e.kind = Kind::Loader;
  e.loader = std::move(error);
  return e;
}

ModelFileError ModelFileError::encode(std::string what, std::uint64_t size) {
  ModelFileError e;
  e.kind = Kind::Encode;
  e.message_text = std::move(what);
  e.size = size;
  return e;
}

// The default Kind is OutOfMemory, so a default-constructed error is already this one.
ModelFileError ModelFileError::out_of_memory() { return ModelFileError{}; }

std::string ModelFileError::message() const {
  switch (kind) {
    case Kind::ReadFile: return fmt::format("failed to read model file {}: {}", path, io.message());
    case Kind::WriteFile: return fmt::format("failed to write model file {}: {}", path, io.message());
    // A Loader kind with no stored loader error renders as empty text.
    case Kind::Loader: return loader ? loader->message() : std::string();
    case Kind::TextParse: return fmt::format("text parse error at line {}: {}", line, message_text);
    case Kind::Json: return fmt::format("ONNX JSON error: {}", message_text);
    case Kind::TextProto: return fmt::format("ONNX TextProto error: {}", message_text);
    case Kind::Encode:
      return fmt::format("failed to encode {}: {} bytes exceed the 2 GiB limit of one protobuf message; keep large tensors in external data",
                         message_text, size);
    case Kind::OutOfMemory: return "out of memory while converting the ONNX model; free memory or use a smaller model";
  }
  return {};
}

// An error returned by text_to_binary is wrapped by text_proto. A caught Failure becomes TextProto
// carrying its what text, unless it is OutOfMemory, which keeps its own kind.
std::expected<std::string, ModelFileError> decode_model_proto_message(std::string_view text) {
  return vantro::base::guard(
      [](vantro::base::Failure f) {
        return std::unexpected(f.kind == vantro::base::Failure::Kind::OutOfMemory ? ModelFileError::out_of_memory()
                                                                                   : ModelFileError::text_proto(std::string(f.what)));
      },
      [&]() -> std::expected<std::string, ModelFileError> {
        VANTRO_TRY_ASSIGN_CONTEXT(auto r, orvik::loader::text_to_binary(*schema_pool().model, text), ModelFileError::text_proto);
        return r;
      });
}

}  // namespace strake
