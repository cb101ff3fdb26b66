/*
 * Encodes protobuf messages with deterministic serialization after a size check, and writes a
 * model's encoding to a file. Each failure maps to a ModelFileError.
 */
#include "strake/model_writer.hpp"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>

#include "vantro/base/try.hpp"

namespace strake {
namespace {

namespace pb = google::protobuf;

std::expected<std::string, ModelFileError> encode_deterministic(const pb::MessageLite& message, const char* what) {
  return vantro::base::guard(
      [&](vantro::base::Failure f) -> std::expected<std::string, ModelFileError> {
        // Any other caught Failure reports Encode with size 0, because the size is not known at
        // that point.
        if (f.kind == vantro::base::Failure::Kind::OutOfMemory) return std::unexpected(ModelFileError::out_of_memory());
        return std::unexpected(ModelFileError::encode(what, 0));
      },
      [&]() -> std::expected<std::string, ModelFileError> {
        // ByteSizeLong also caches the sizes that SerializeWithCachedSizes relies on, so it must
        // run first. Sizes above INT_MAX, about 2 GiB, are refused.
        const std::size_t size = message.ByteSizeLong();
        if (size > static_cast<std::size_t>(std::numeric_limits<int>::max()))
          return std::unexpected(ModelFileError::encode(what, size));
        // The streams live in their own block so their destructors finish the string before it is
        // returned.
        std::string out;
        {
          pb::io::StringOutputStream stream(&out);
          pb::io::CodedOutputStream coded(&stream);
          // Fixed field order and map-entry order, so equal messages give equal bytes.
          coded.SetSerializationDeterministic(true);
          message.SerializeWithCachedSizes(&coded);
          if (coded.HadError()) return std::unexpected(ModelFileError::encode(what, size));
        }
        return out;
      });
}

}  // namespace

std::expected<std::string, ModelFileError> encode_model(const onnx::ModelProto& model) {
  return encode_deterministic(model, "ONNX model");
}

std::expected<std::string, ModelFileError> encode_function(const onnx::FunctionProto& function) {
  return encode_deterministic(function, "ONNX function");
}

std::expected<void, ModelFileError> write_model_file(const std::string& path, const onnx::ModelProto& model) {
  std::string bytes;
  // Encoding happens before fopen, so a failed encode leaves any existing file untouched.
  VANTRO_TRY_ASSIGN(bytes, encode_model(model));
  auto io_error = [&](int code) {
    ModelFileError e;
    e.kind = ModelFileError::Kind::WriteFile;
    e.path = path;
    e.io = std::error_code(code, std::generic_category());
    return std::unexpected(std::move(e));
  };
  // The unique_ptr closes the file on early returns. The success path releases it so that fclose's
  // own result, which can report a late write error, is checked. errno may be zero after a short
  // write, hence the EIO fallback.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!file) return io_error(errno);
  if (std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) return io_error(errno ? errno : EIO);
  if (std::fclose(file.release()) != 0) return io_error(errno ? errno : EIO);
  return {};
}

}  // namespace strake
