#include "orvik/loader/weights.hpp"

#include <atomic>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "orvik/loader/proto.hpp"
#include "vantro/base/saturating.hpp"
#include "vantro/base/strings.hpp"
#include "vantro/base/try.hpp"

namespace orvik::loader {

std::expected<std::vector<std::uint8_t>, std::error_code> ExternalDataFile::read(std::uint64_t offset,
                                                                                   std::uint64_t count) const {
  if (!file_) return std::unexpected(vantro::base::file_shrank_while_read());
  std::vector<std::uint8_t> bytes(count);
  VANTRO_TRY_ASSIGN(const auto got, file_->read_at(offset, bytes));
  if (got != count) return std::unexpected(vantro::base::file_shrank_while_read());
  return bytes;
}

namespace {

std::atomic<std::uint64_t> g_next_identity{1};

std::optional<std::uint64_t> next_identity() {
  std::uint64_t cur = g_next_identity.load();
  do {
    if (cur == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  } while (!g_next_identity.compare_exchange_weak(cur, cur + 1));
  return cur;
}

// Decimal digits with an optional leading "+".
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string tensor_label(const onnx::TensorProto& t) { return t.name().empty() ? std::string("<unnamed>") : t.name(); }

template <class T, class List>
void append_le(std::vector<std::uint8_t>& out, const List& list, std::size_t width) {
  out.reserve(static_cast<std::size_t>(list.size()) * width);
  for (auto v : list) {
    T x = static_cast<T>(v);
    std::uint8_t buf[sizeof(T)];
    std::memcpy(buf, &x, sizeof(T));
    out.insert(out.end(), buf, buf + width);  // little-endian host
  }
}

}  // namespace

std::vector<std::uint64_t> clamp_dims(const google::protobuf::RepeatedField<std::int64_t>& dims) {
  std::vector<std::uint64_t> out;
  out.reserve(static_cast<std::size_t>(dims.size()));
  for (auto d : dims) out.push_back(d < 0 ? 0 : static_cast<std::uint64_t>(d));
  return out;
}

std::string dims_text(std::span<const std::uint64_t> dims) { return fmt::format("[{}]", fmt::join(dims, ", ")); }

std::expected<TensorData, LoaderError> tensor_from_proto(const onnx::TensorProto& t, ir::DataType dtype,
                                                         std::span<const std::uint64_t> dims) {
  TensorData out;
  out.dims.assign(dims.begin(), dims.end());
  out.dtype = dtype;
  if (!t.name().empty()) out.name = t.name();
  const auto c = ir::code(dtype);
  std::uint64_t elements = 1;
  bool count_overflow = false;
  for (auto d : dims) count_overflow |= __builtin_mul_overflow(elements, d, &elements);
  if (c == 8) {
    if (count_overflow || static_cast<std::uint64_t>(t.string_data_size()) != elements)
      return std::unexpected(LoaderError::graph_build(fmt::format(
          "string tensor '{}' holds {} entries but its shape {} needs {}; re-export the tensor so its data matches "
          "its dims",
          tensor_label(t), t.string_data_size(), dims_text(dims), count_overflow ? std::string("more") : std::to_string(elements))));
    for (const auto& s : t.string_data()) out.strings.push_back(vantro::strings::lossy_utf8(s));
    return out;
  }
  const auto geometry = ir::checked_storage_bytes_for(dtype, dims);
  if (!geometry)
    return std::unexpected(LoaderError::graph_build(fmt::format("tensor '{}' geometry overflows for shape {} and dtype {}",
                                                                tensor_label(t), dims_text(dims), ir::data_type_name(dtype))));
  if (!t.raw_data().empty()) {
    if (t.raw_data().size() != *geometry)
      return std::unexpected(LoaderError::graph_build(fmt::format(
          "tensor '{}' holds {} raw_data bytes but its shape {} of {} needs {}; re-export the tensor so its data "
          "matches its dims",
          tensor_label(t), t.raw_data().size(), dims_text(dims), ir::data_type_name(dtype), *geometry)));
    out.bytes.assign(t.raw_data().begin(), t.raw_data().end());
    return out;
  }
  switch (c) {
    case 1: case 14:
      append_le<float>(out.bytes, t.float_data(), 4);
      break;
    case 2: case 3: case 9: case 17: case 18: case 19: case 20: case 21: case 22: case 23: case 24: case 25: case 26:
      append_le<std::uint32_t>(out.bytes, t.int32_data(), 1);
      break;
    case 4: case 5: case 10: case 16:
      append_le<std::uint32_t>(out.bytes, t.int32_data(), 2);
      break;
    case 6:
      append_le<std::int32_t>(out.bytes, t.int32_data(), 4);
      break;
    case 7:
      append_le<std::int64_t>(out.bytes, t.int64_data(), 8);
      break;
    case 11: case 15:
      append_le<double>(out.bytes, t.double_data(), 8);
      break;
    case 12:
      append_le<std::uint64_t>(out.bytes, t.uint64_data(), 4);
      break;
    case 13:
      append_le<std::uint64_t>(out.bytes, t.uint64_data(), 8);
      break;
    default:
      return std::unexpected(LoaderError::unsupported_data_type(c, fmt::format("tensor {}", t.name())));
  }
  if (out.bytes.size() != *geometry)
    return std::unexpected(LoaderError::graph_build(fmt::format(
        "tensor '{}' holds {} data bytes in its typed value list but its shape {} of {} needs {}; re-export the "
        "tensor so its data matches its dims",
        tensor_label(t), out.bytes.size(), dims_text(dims), ir::data_type_name(dtype), *geometry)));
  return out;
}

class ExternalDataOpener {
 public:
  static std::expected<ExternalDataFile, LoaderError> open(const std::filesystem::path& path) {
    const std::string shown = path.string();
    auto file = vantro::base::ReadOnlyFile::open(path);
    if (!file) {
      if (!file.error().kind.empty())
        return std::unexpected(LoaderError::external_data_path(shown, "the location is not a regular file"));
      return std::unexpected(LoaderError::external_data_not_found(shown));
    }
    auto id = next_identity();
    if (!id) return std::unexpected(LoaderError::mmap("external mmap identity space exhausted"));
    ExternalDataFile opened;
    opened.file_ = std::make_shared<const vantro::base::ReadOnlyFile>(std::move(*file));
    opened.identity_ = *id;
    return opened;
  }
};

namespace {

// The data file must stay inside the model directory once symbolic links are resolved.
std::optional<std::string> escapes_model_dir(const std::filesystem::path& model_dir, const std::filesystem::path& file) {
  std::error_code ec;
  auto dir = std::filesystem::weakly_canonical(model_dir.empty() ? std::filesystem::path(".") : model_dir, ec);
  if (ec) return std::nullopt;  // an unreadable directory fails at open
  auto target = std::filesystem::weakly_canonical(file, ec);
  if (ec) return std::nullopt;
  auto rel = target.lexically_relative(dir);
  if (rel.empty() || *rel.begin() == "..")
    return std::string("the location resolves outside the model directory");
  return std::nullopt;
}

// The window of one EXTERNAL initializer: its location joined to `model_dir` (and, when `confine`,
// kept inside it once links are resolved), its file opened once into `store`, and the window
// checked against the file's length.
std::expected<ir::ExternalTensorRef, LoaderError> resolve_external(const onnx::TensorProto& init, ir::DataType dtype,
                                                                   std::vector<std::uint64_t> dims,
                                                                   const std::filesystem::path& model_dir,
                                                                   ExternalWeights& store, bool confine) {
  std::optional<std::string> offset_text, location;
  std::optional<std::uint64_t> length;
  for (const auto& e : init.external_data()) {
    if (e.key() == "offset") offset_text = e.value();
    else if (e.key() == "length") length = parse_u64(e.value());
    else if (e.key() == "location") location = e.value();
  }
  if (!location)
    return std::unexpected(LoaderError::graph_build(fmt::format("external initializer {} missing 'location'", init.name())));
  std::uint64_t offset = 0;
  if (offset_text) {
    auto parsed = parse_u64(*offset_text);
    if (!parsed)
      return std::unexpected(LoaderError::graph_build(fmt::format(
          "external initializer {} has offset '{}'; expected a non-negative decimal byte offset into '{}'",
          init.name(), *offset_text, *location)));
    offset = *parsed;
  }
  auto joined = join_relative_path(model_dir, *location);
  if (!joined) return std::unexpected(LoaderError::external_data_path(*location, joined.error()));
  const std::string key = joined->lexically_normal().string();
  auto file_it = store.files.find(key);
  if (file_it == store.files.end()) {
    if (auto why = confine ? escapes_model_dir(model_dir, *joined) : std::nullopt)
      return std::unexpected(LoaderError::external_data_path(*location, *why));
    VANTRO_TRY_ASSIGN(auto opened, ExternalDataOpener::open(key));
    file_it = store.files.emplace(key, std::move(opened)).first;
  }
  auto geometry = ir::checked_storage_bytes_for(dtype, dims);
  if (!geometry)
    return std::unexpected(LoaderError::graph_build(fmt::format("external initializer {} geometry overflows for shape {} and dtype {}",
                                                                init.name(), dims_text(dims), ir::data_type_name(dtype))));
  if (length && *length != *geometry && dtype != ir::DataType::String)
    return std::unexpected(LoaderError::graph_build(fmt::format(
        "external initializer {} declares length {} but its shape {} of {} needs {} bytes; fix the 'length' entry "
        "or the initializer's dims",
        init.name(), *length, dims_text(dims), ir::data_type_name(dtype), *geometry)));
  const std::uint64_t len = length.value_or(*geometry);
  std::uint64_t end;
  const std::uint64_t file_len = file_it->second.length();
  const bool overflow = __builtin_add_overflow(offset, len, &end);
  if (overflow || end > file_len)
    return std::unexpected(LoaderError::mmap(fmt::format(
        "external initializer {}: window [{}, {}) exceeds file {} ({} bytes)", init.name(), offset,
        overflow ? fmt::format("{}+{}", offset, len) : std::to_string(end), key, file_len)));
  return ir::ExternalTensorRef{key, std::move(dims), offset, len, dtype};
}

}  // namespace

std::expected<ExternalWeights, LoaderError> load_external_weights(const onnx::ModelProto& model,
                                                                  const std::filesystem::path& model_dir,
                                                                  const NameTable& names) {
  ExternalWeights store;
  if (!model.has_graph() || names.empty()) return store;
  for (const auto& init : model.graph().initializer()) {
    auto it = names.find(init.name());
    if (it == names.end()) continue;
    if (!ir::is_model_data_type(init.data_type()))
      return std::unexpected(LoaderError::unsupported_data_type(init.data_type(), fmt::format("initializer {}", init.name())));
    const auto dtype = static_cast<ir::DataType>(init.data_type());
    auto dims = clamp_dims(init.dims());
    if (init.data_location() != onnx::TensorProto::EXTERNAL) {
      VANTRO_TRY_ASSIGN(auto data, tensor_from_proto(init, dtype, dims));
      store.initializers.insert_or_assign(it->second, InitializerData(std::move(data)));
      continue;
    }
    VANTRO_TRY_ASSIGN(auto ref, resolve_external(init, dtype, std::move(dims), model_dir, store, true));
    store.initializers.insert_or_assign(it->second, InitializerData(std::move(ref)));
  }
  return store;
}

std::expected<void, LoaderError> check_external_data(const onnx::ModelProto& model,
                                                     const std::filesystem::path& model_dir) {
  if (!model.has_graph()) return {};
  ExternalWeights files;
  for (const auto& init : model.graph().initializer()) {
    if (init.data_location() != onnx::TensorProto::EXTERNAL || !ir::is_model_data_type(init.data_type())) continue;
    VANTRO_TRY(resolve_external(init, static_cast<ir::DataType>(init.data_type()), clamp_dims(init.dims()), model_dir,
                                files, false));
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, LoaderError> read_initializer_bytes(const ExternalWeights& store,
                                                                             const InitializerData& data) {
  if (const auto* t = data.inline_data()) return t->bytes;
  const auto* e = data.external();
  auto it = store.files.find(e->path);
  std::uint64_t end;
  if (it == store.files.end() || __builtin_add_overflow(e->offset, e->length, &end) || end > it->second.length())
    return std::unexpected(LoaderError::mmap(fmt::format("the window of {} bytes at offset {} is outside the external "
                                                         "data file {}",
                                                         e->length, e->offset, e->path)));
  auto bytes = it->second.read(e->offset, e->length);
  if (!bytes) return std::unexpected(LoaderError::io_error(e->path, bytes.error()));
  return std::move(*bytes);
}

std::pair<std::uint64_t, std::uint64_t> total_initializer_bytes(const onnx::ModelProto& model) {
  std::uint64_t inline_total = 0, external_total = 0;
  if (!model.has_graph()) return {0, 0};
  using vantro::base::saturating_add;
  for (const auto& init : model.graph().initializer()) {
    std::optional<std::uint64_t> geometry;
    if (ir::is_model_data_type(init.data_type()))
      geometry = ir::checked_storage_bytes_for(static_cast<ir::DataType>(init.data_type()), clamp_dims(init.dims()));
    if (init.data_location() == onnx::TensorProto::EXTERNAL) {
      std::optional<std::uint64_t> length;
      for (const auto& e : init.external_data())
        if (e.key() == "length") {
          length = parse_u64(e.value());
          break;
        }
      if (length) external_total = saturating_add(external_total, *length);
      else if (geometry) external_total = saturating_add(external_total, *geometry);
    } else if (!init.raw_data().empty()) {
      inline_total = saturating_add(inline_total, init.raw_data().size());
    } else if (geometry) {
      inline_total = saturating_add(inline_total, *geometry);
    }
  }
  return {inline_total, external_total};
}

}  // namespace orvik::loader
