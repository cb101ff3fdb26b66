/*
 * Turns ONNX initializers into loader data: inline tensors are converted into little-endian bytes
 * checked against their shape, and external ones become (path, offset, length) windows checked
 * against their data files. load_external_weights memory-maps each data file once, keyed by its
 * resolved path, after checking that the file stays inside the model directory.
 * check_external_data applies the same window checks using only file lengths, and closes each file
 * again. lookup_external_weight_file later slices a mapped file, or returns inline bytes, for one
 * initializer. Each mapping gets an identity from a process-wide counter that starts at 1.
 */
#include "orvik/loader/weights.hpp"

#include <atomic>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "orvik/loader/proto.hpp"
#include "vantro/base/file.hpp"
#include "vantro/base/saturating.hpp"
#include "vantro/base/strings.hpp"
#include "vantro/base/try.hpp"

namespace orvik::loader {

std::span<const std::uint8_t> MappedWeightFile::bytes() const {
  // A missing mapping and a mapping with null data both give an empty span.
  if (!mapping_ || !mapping_->data()) return {};
  return {static_cast<const std::uint8_t*>(mapping_->data()), mapping_->size()};
}

std::uint64_t MappedWeightFile::length() const { return mapping_ ? mapping_->size() : 0; }

namespace {

// Starts at 1, so identity 0 is never handed out.
std::atomic<std::uint64_t> g_next_identity{1};

// Each successful compare-exchange claims a distinct value; a failed one reloads `cur` and tries
// again. The counter stops at the maximum value instead of wrapping, so that value is never
// issued.
std::optional<std::uint64_t> next_identity() {
  std::uint64_t cur = g_next_identity.load();
  do {
    if (cur == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  } while (!g_next_identity.compare_exchange_weak(cur, cur + 1));
  return cur;
}

// Decimal digits with an optional leading "+".
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  // from_chars does not accept '+', so one leading '+' is stripped by hand; "-" is still rejected.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be digits and fit in 64 bits: "+12" gives 12, while "12a", "+" and an
  // overflowing value give none.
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

// A negative dimension becomes 0, so a dims list such as [-1, 3] describes zero elements.
std::vector<std::uint64_t> clamp_dims(const google::protobuf::RepeatedField<std::int64_t>& dims) {
  std::vector<std::uint64_t> out;
  out.reserve(static_cast<std::size_t>(dims.size()));
  for (auto d : dims) out.push_back(d < 0 ? 0 : static_cast<std::uint64_t>(d));
  return out;
}

// Formats a shape as text, for example "[2, 3]".
std::string dims_text(std::span<const std::uint64_t> dims) { return fmt::format("[{}]", fmt::join(dims, ", ")); }

// Inline data is taken from string_data, from raw_data when that is non-empty, or else from the
// typed value list for the code; in every case the amount must exactly match what `dims` needs.
std::expected<TensorData, LoaderError> tensor_from_proto(const onnx::TensorProto& t, ir::DataType dtype,
                                                         std::span<const std::uint64_t> dims) {
  TensorData out;
  out.dims.assign(dims.begin(), dims.end());
  out.dtype = dtype;
  if (!t.name().empty()) out.name = t.name();
  const auto c = ir::code(dtype);
  std::uint64_t elements = 1;
  bool count_overflow = false;
  // The element count is the product of the dimensions, 1 for an empty shape; an overflow is
  // flagged rather than wrapped.
  for (auto d : dims) count_overflow |= __builtin_mul_overflow(elements, d, &elements);
  if (c == 8) {
    // String tensors need exactly one entry per element; each entry is converted lossily to UTF-8.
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
  // Non-empty raw_data takes precedence over the typed lists and must have exactly the storage
  // size.
  if (!t.raw_data().empty()) {
    if (t.raw_data().size() != *geometry)
      return std::unexpected(LoaderError::graph_build(fmt::format(
          "tensor '{}' holds {} raw_data bytes but its shape {} of {} needs {}; re-export the tensor so its data "
          "matches its dims",
          tensor_label(t), t.raw_data().size(), dims_text(dims), ir::data_type_name(dtype), *geometry)));
    out.bytes.assign(t.raw_data().begin(), t.raw_data().end());
    return out;
  }
  // Each code chooses a value list and how many bytes of each entry to keep: 1, 2 or 4 bytes from
  // int32_data, and 4 or 8 bytes from uint64_data.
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
  // The converted bytes must match the storage size: a [2, 3] shape with 4 bytes per element needs
  // 24 bytes, so five entries (20 bytes) fail.
  if (out.bytes.size() != *geometry)
    return std::unexpected(LoaderError::graph_build(fmt::format(
        "tensor '{}' holds {} data bytes in its typed value list but its shape {} of {} needs {}; re-export the "
        "tensor so its data matches its dims",
        tensor_label(t), out.bytes.size(), dims_text(dims), ir::data_type_name(dtype), *geometry)));
  return out;
}

namespace {

// A data file opened for reading: any failure to open is ExternalDataNotFound, and a path that is
// not a regular file (a directory, a FIFO) is refused without blocking.
std::expected<vantro::base::ReadOnlyFile, LoaderError> open_data_file(const std::string& path) {
  auto file = vantro::base::ReadOnlyFile::open(path);
  if (file) return std::move(*file);
  if (!file.error().kind.empty()) return std::unexpected(LoaderError::external_data_path(path, "the location is not a regular file"));
  return std::unexpected(LoaderError::external_data_not_found(path));
}

// The data file of `location` must stay inside the model directory once symbolic links and `..`
// steps are resolved.
std::expected<void, LoaderError> stays_inside(const std::filesystem::path& model_dir, const std::string& location,
                                              const std::string& path) {
  std::error_code ec;
  // weakly_canonical resolves symbolic links and ".." along the part of the path that exists; an
  // empty model directory means the current directory.
  auto dir = std::filesystem::weakly_canonical(model_dir.empty() ? std::filesystem::path(".") : model_dir, ec);
  if (ec) return {};  // an unreadable directory fails at open
  auto target = std::filesystem::weakly_canonical(path, ec);
  if (ec) return {};
  // An empty relative path, as when there is no relative route between the two, or a leading ".."
  // places the file outside the directory: /m/w.bin against /m gives "w.bin", while /data/w.bin
  // gives "../data/w.bin" and is refused.
  auto rel = target.lexically_relative(dir);
  if (rel.empty() || *rel.begin() == "..")
    return std::unexpected(LoaderError::external_data_path(location, "the location resolves outside the model directory"));
  return {};
}

// The data file of `location` under `rule`, as it is opened and named: normalized, unless a `..`
// step is left for the file system to resolve (past a link or a missing directory), as the runtime
// does.
std::expected<std::string, LoaderError> data_file_path(const std::filesystem::path& model_dir,
                                                       const std::string& location, LocationRule rule) {
  auto joined = join_relative_path(model_dir, location);
  // A join that passes the ".." check is normalized lexically before use.
  if (joined) return joined->lexically_normal().string();
  // Under the Runtime rule, a relative location with ".." is joined without normalizing, for
  // example model_dir/../w.bin; an absolute location is refused under either rule.
  if (rule == LocationRule::Runtime && std::filesystem::path(location).is_relative())
    return (model_dir / location).string();
  return std::unexpected(LoaderError::external_data_path(location, joined.error()));
}

// The window of one EXTERNAL initializer: its location resolved against `model_dir` by `rule`, the
// length of its data file from `file_length(location, path)`, and the window checked against it.
template <class FileLength>
std::expected<ir::ExternalTensorRef, LoaderError> resolve_external(const onnx::TensorProto& init, ir::DataType dtype,
                                                                   std::vector<std::uint64_t> dims,
                                                                   const std::filesystem::path& model_dir,
                                                                   LocationRule rule, FileLength&& file_length) {
  std::optional<std::string> offset_text, location;
  std::optional<std::uint64_t> length;
  // When a key appears more than once the last entry wins; a length that does not parse counts as
  // missing, while an offset that does not parse is an error.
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
  VANTRO_TRY_ASSIGN(auto path, data_file_path(model_dir, *location, rule));
  // The callback may map or open the file, so this comes after the path has been resolved and
  // before the window is checked.
  VANTRO_TRY_ASSIGN(const std::uint64_t file_len, file_length(*location, path));
  auto geometry = ir::checked_storage_bytes_for(dtype, dims);
  if (!geometry)
    return std::unexpected(LoaderError::graph_build(fmt::format("external initializer {} geometry overflows for shape {} and dtype {}",
                                                                init.name(), dims_text(dims), ir::data_type_name(dtype))));
  // A declared length must equal the storage size, except for string tensors, whose length is
  // taken as declared.
  if (length && *length != *geometry && dtype != ir::DataType::String)
    return std::unexpected(LoaderError::graph_build(fmt::format(
        "external initializer {} declares length {} but its shape {} of {} needs {} bytes; fix the 'length' entry "
        "or the initializer's dims",
        init.name(), *length, dims_text(dims), ir::data_type_name(dtype), *geometry)));
  // Without a declared length, the window covers the storage size computed from the shape.
  const std::uint64_t len = length.value_or(*geometry);
  std::uint64_t end;
  const bool overflow = __builtin_add_overflow(offset, len, &end);
  // The window [offset, offset + len) must lie within the file: offset 100 with length 24 in a
  // 120-byte file ends at 124 and fails.
  if (overflow || end > file_len)
    return std::unexpected(LoaderError::mmap(fmt::format(
        "external initializer {}: window [{}, {}) exceeds file {} ({} bytes)", init.name(), offset,
        overflow ? fmt::format("{}+{}", offset, len) : std::to_string(end), path, file_len)));
  return ir::ExternalTensorRef{std::move(path), std::move(dims), offset, len, dtype};
}

}  // namespace

class WeightFileMapper {
 public:
  // The file is closed on return; its mapping stays.
  static std::expected<MappedWeightFile, LoaderError> map(const std::string& path) {
    VANTRO_TRY_ASSIGN(const auto file, open_data_file(path));
    // The file handle is released when `file` goes out of scope at return, while the mapped region
    // is moved into a shared pointer that copies of MappedWeightFile share.
    auto region = file.map();
    if (!region) return std::unexpected(LoaderError::mmap(region.error().message()));
    auto id = next_identity();
    if (!id) return std::unexpected(LoaderError::mmap("external mmap identity space exhausted"));
    MappedWeightFile mapped;
    mapped.mapping_ = std::make_shared<const vantro::base::MappedRegion>(std::move(*region));
    mapped.identity_ = *id;
    return mapped;
  }
};

// Only initializers whose names appear in `names` are loaded, under their mapped key; an empty
// table or a model without a graph gives an empty store.
std::expected<ExternalWeights, LoaderError> load_external_weights(const onnx::ModelProto& model,
                                                                  const std::filesystem::path& model_dir,
                                                                  const NameTable& names) {
  ExternalWeights store;
  if (!model.has_graph() || names.empty()) return store;
  // Each file is mapped on its first use, once it is known to stay inside the directory.
  const auto mapped_length = [&](const std::string& location,
                                 const std::string& path) -> std::expected<std::uint64_t, LoaderError> {
    auto file = store.files.find(path);
    if (file == store.files.end()) {
      VANTRO_TRY(stays_inside(model_dir, location, path));
      VANTRO_TRY_ASSIGN(auto mapped, WeightFileMapper::map(path));
      file = store.files.emplace(path, std::move(mapped)).first;
    }
    return file->second.length();
  };
  for (const auto& init : model.graph().initializer()) {
    auto it = names.find(init.name());
    if (it == names.end()) continue;
    // An unsupported data type is an error only for initializers that are named in the table.
    if (!ir::is_model_data_type(init.data_type()))
      return std::unexpected(LoaderError::unsupported_data_type(init.data_type(), fmt::format("initializer {}", init.name())));
    const auto dtype = static_cast<ir::DataType>(init.data_type());
    auto dims = clamp_dims(init.dims());
    if (init.data_location() != onnx::TensorProto::EXTERNAL) {
      VANTRO_TRY_ASSIGN(auto data, tensor_from_proto(init, dtype, dims));
      // insert_or_assign lets a later initializer with the same key replace an earlier one.
      store.initializers.insert_or_assign(it->second, InitializerData(std::move(data)));
      continue;
    }
    VANTRO_TRY_ASSIGN(auto ref,
                      resolve_external(init, dtype, std::move(dims), model_dir, LocationRule::Joined, mapped_length));
    store.initializers.insert_or_assign(it->second, InitializerData(std::move(ref)));
  }
  return store;
}

std::expected<void, LoaderError> check_external_data(const onnx::ModelProto& model,
                                                     const std::filesystem::path& model_dir, LocationRule rule) {
  if (!model.has_graph()) return {};
  // Each file is opened for its length and closed again: an export may keep every tensor in a
  // file of its own, more files than a process may hold open.
  std::map<std::string, std::uint64_t> lengths;
  const auto file_length = [&](const std::string& location,
                               const std::string& path) -> std::expected<std::uint64_t, LoaderError> {
    // Lengths are cached by path, so each file is opened at most once during the check.
    if (const auto known = lengths.find(path); known != lengths.end()) return known->second;
    // The directory containment check runs only under the Runtime rule; the Joined rule has
    // already refused ".." components.
    if (rule == LocationRule::Runtime) VANTRO_TRY(stays_inside(model_dir, location, path));
    VANTRO_TRY_ASSIGN(const auto file, open_data_file(path));
    return lengths.emplace(path, file.size()).first->second;
  };
  for (const auto& init : model.graph().initializer()) {
    // Initializers of unsupported types are skipped here rather than reported.
    if (init.data_location() != onnx::TensorProto::EXTERNAL || !ir::is_model_data_type(init.data_type())) continue;
    VANTRO_TRY(resolve_external(init, static_cast<ir::DataType>(init.data_type()), clamp_dims(init.dims()), model_dir,
                                rule, file_length));
  }
  return {};
}

// Inline data returns its own bytes; external data needs its file in the store and a window that
// fits the mapping, otherwise the result is none.
std::optional<std::span<const std::uint8_t>> lookup_external_weight_file(const ExternalWeights& store,
                                                                         const InitializerData& data) {
  if (const auto* t = data.inline_data()) return std::span<const std::uint8_t>(t->bytes);
  const auto* e = data.external();
  auto it = store.files.find(e->path);
  if (it == store.files.end()) return std::nullopt;
  std::uint64_t end;
  // The window is checked again against the mapped length, so the subspan can never exceed the
  // mapping.
  if (__builtin_add_overflow(e->offset, e->length, &end) || end > it->second.length()) return std::nullopt;
  return it->second.bytes().subspan(e->offset, e->length);
}

// Returns saturating totals as (inline, external): external tensors count their declared length,
// or the storage size when no length is declared; inline tensors count their raw_data size, or the
// storage size. An unsupported type with no other size adds nothing.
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
