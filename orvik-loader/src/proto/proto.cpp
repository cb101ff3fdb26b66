/*
 * Decodes binary ONNX ModelProto data into the generated message type, and encodes text-format
 * models into binary against a descriptor pool that is built once from an embedded descriptor set.
 * The interface readers first run InitializerDataFilter over a MemorySource or FileSource, which
 * copies the wire data without initializer tensor values, and decode that shorter copy. When the
 * filter cannot follow the data, or the copy fails to decode, they decode the original bytes whole
 * so that any error describes the input as given. A failed whole decode is explained by
 * WireDiagnosis, which walks the bytes against the schema to name the first bad field. A helper
 * also joins relative paths onto a base directory.
 */
#include "orvik/loader/proto.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/text_format.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "vantro/base/file.hpp"
#include "vantro/base/try_context.hpp"
#include "vantro/base/utf8.hpp"

namespace orvik::loader {
namespace {

namespace pb = google::protobuf;

// A varint from the bytes `next` gives (false when they end); false on one past 64 bits.
template <class NextByte>
bool read_varint_from(NextByte&& next, std::uint64_t& out) {
  // Groups are read seven bits at a time, lowest first; a tenth byte lands at shift 63, where only
  // one bit still fits.
  out = 0;
  for (int shift = 0; shift < 70; shift += 7) {
    std::uint8_t b;
    if (!next(b)) return false;
    // Here a byte above 1 would set bits past 63, and this includes any byte with the continuation
    // flag set; so 0x01 is the only tenth byte that sets a bit, and no eleventh byte is ever read.
    if (shift == 63 && b > 1) return false;
    out |= std::uint64_t(b & 0x7F) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

// Reads from the pointer range and moves `p` past the bytes it consumed; on failure `p` may
// already have moved part of the way.
bool varint(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& out) {
  return read_varint_from(
      [&](std::uint8_t& b) {
        if (p == end) return false;
        b = *p++;
        return true;
      },
      out);
}

// Writes seven bits per byte, lowest group first, and sets the continuation bit on every byte but
// the last. For example, 300 becomes 0xAC 0x02, and 0 becomes the single byte 0x00.
void write_varint(std::string& out, std::uint64_t v) {
  do {
    auto b = static_cast<std::uint8_t>(v & 0x7F);
    v >>= 7;
    if (v) b |= 0x80;
    out += static_cast<char>(b);
  } while (v);
}

// Walks the wire data along the schema to name the first problem: the message and field path and
// the reason. Used only to explain a failed decode.
class WireDiagnosis {
 public:
  // The walk starts at depth 0, outside any group, with the message type's name as the path.
  std::optional<std::string> run(const std::uint8_t* p, std::size_t n, const pb::Descriptor* d) {
    return walk(p, p + n, d, 0, std::string(d->name()), std::nullopt);
  }

 private:

  // Returns the first problem found in [p, end) as "path: reason", or none when every field
  // parses; fields are named from `d` where it knows their number.
  std::optional<std::string> walk(const std::uint8_t* p, const std::uint8_t* end, const pb::Descriptor* d, int depth,
                                  const std::string& path, std::optional<std::uint32_t> group) {
    while (p < end) {
      std::uint64_t tag;
      if (!varint(p, end, tag)) return path + ": invalid varint in a field tag";
      if (tag == 0) return path + ": invalid tag value: 0";
      // Tags must fit in 32 bits, so this rejects a tag that decoded correctly as a varint but is
      // too large.
      if (tag > UINT32_MAX) return path + ": invalid tag value";
      // The field number is the tag shifted right by three, and the wire type is the low three
      // bits: tag 0x3A (58) gives field 7 with wire type 2.
      const std::uint32_t number = static_cast<std::uint32_t>(tag >> 3);
      const int wire = static_cast<int>(tag & 7);
      if (number == 0) return path + ": invalid field number 0";
      const pb::FieldDescriptor* f = d ? d->FindFieldByNumber(static_cast<int>(number)) : nullptr;
      // A number the descriptor does not know is shown as "<field N>", so the path still locates
      // the fault.
      const std::string here = f ? path + "." + std::string(f->name()) : fmt::format("{}.<field {}>", path, number);
      switch (wire) {
        case 0: {
          std::uint64_t v;
          if (!varint(p, end, v)) return here + ": invalid or truncated varint";
          break;
        }
        case 1:
          if (end - p < 8) return here + ": unexpected end of data in a 64-bit value";
          p += 8;
          break;
        case 5:
          if (end - p < 4) return here + ": unexpected end of data in a 32-bit value";
          p += 4;
          break;
        case 2: {
          std::uint64_t len;
          if (!varint(p, end, len)) return here + ": invalid or truncated length";
          // The length is checked against the remaining bytes before `p` moves, so `p` never
          // passes `end`.
          if (len > static_cast<std::uint64_t>(end - p)) return here + ": length exceeds the remaining data";
          const std::uint8_t* body = p;
          p += len;
          // Only message and string fields are looked into; bytes and other length-delimited
          // fields are just stepped over.
          if (f && f->type() == pb::FieldDescriptor::TYPE_MESSAGE) {
            // Each message level adds one to the depth, and the error is reported once depth + 1
            // exceeds kProtobufRecursionLimit.
            if (depth + 1 > kProtobufRecursionLimit)
              return here + ": message nesting exceeds the recursion limit of 100";
            auto sub = walk(body, body + len, f->message_type(), depth + 1,
                            here + ": " + std::string(f->message_type()->name()), std::nullopt);
            if (sub) return sub;
          } else if (f && f->type() == pb::FieldDescriptor::TYPE_STRING) {
            std::string_view s(reinterpret_cast<const char*>(body), len);
            // Each step advances by the number of bytes that scan_char accepted, and any
            // incomplete or invalid sequence stops the walk with an error.
            for (std::size_t i = 0; i < s.size();) {
              auto scan = vantro::utf8::scan_char(s.substr(i));
              if (!scan.complete) return here + ": string field holds invalid UTF-8";
              i += scan.valid;
            }
          }
          break;
        }
        case 3: {
          if (depth + 1 > kProtobufRecursionLimit) return here + ": group nesting exceeds the recursion limit of 100";
          // Unknown group: walk to its end tag.
          const std::uint8_t* q = p;
          // Uses a copy of `p`, so `p` moves past the group only after the whole group has been
          // skipped.
          auto sub = skip_group(q, end, number, depth + 1, here);
          if (sub) return sub;
          p = q;
          break;
        }
        case 4:
          if (group && *group == number) return std::nullopt;
          return here + ": unexpected end-group tag";
        default:
          return here + fmt::format(": invalid wire type {}", wire);
      }
    }
    if (group) return path + ": unterminated group";
    return std::nullopt;
  }

  // Moves `p` past the end-group tag that matches `number`; nested groups recurse with one more
  // level of depth, and inner fields are not matched against the schema, so errors keep the
  // group's path.
  std::optional<std::string> skip_group(const std::uint8_t*& p, const std::uint8_t* end, std::uint32_t number,
                                        int depth, const std::string& path) {
    while (p < end) {
      std::uint64_t tag;
      if (!varint(p, end, tag)) return path + ": invalid varint in a field tag";
      if (tag == 0) return path + ": invalid tag value: 0";
      const std::uint32_t n = static_cast<std::uint32_t>(tag >> 3);
      const int wire = static_cast<int>(tag & 7);
      std::uint64_t v;
      switch (wire) {
        case 0:
          if (!varint(p, end, v)) return path + ": invalid or truncated varint";
          break;
        case 1:
          if (end - p < 8) return path + ": unexpected end of data";
          p += 8;
          break;
        case 5:
          if (end - p < 4) return path + ": unexpected end of data";
          p += 4;
          break;
        case 2:
          // The length must be a valid varint and must fit within the remaining data before it is
          // skipped.
          if (!varint(p, end, v) || v > static_cast<std::uint64_t>(end - p)) return path + ": invalid length";
          p += v;
          break;
        case 3: {
          if (depth + 1 > kProtobufRecursionLimit) return path + ": group nesting exceeds the recursion limit of 100";
          auto sub = skip_group(p, end, n, depth + 1, path);
          if (sub) return sub;
          break;
        }
        case 4:
          // An end-group tag closes the group only when its field number matches the start tag;
          // any other number is an error.
          if (n == number) return std::nullopt;
          return path + ": mismatched end-group tag";
        default:
          return path + fmt::format(": invalid wire type {}", wire);
      }
    }
    // Running out of data before the matching end-group tag means the group was never closed.
    return path + ": unterminated group";
  }
};

// Wire data in memory.
class MemorySource {
 public:
  // Holds a view of the bytes, not a copy, so the caller's buffer must outlive the source.
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  // Offset from the start of the bytes; the filter compares it against absolute message ends.
  std::uint64_t pos() const { return pos_; }
  bool byte(std::uint8_t& b) {
    if (pos_ >= bytes_.size()) return false;
    b = bytes_[pos_++];
    return true;
  }
  // Callers keep `n` within the enclosing message, hence within the bytes.
  bool append(std::uint64_t n, std::string& out) {
    out.append(reinterpret_cast<const char*>(bytes_.data() + pos_), n);
    pos_ += n;
    return true;
  }
  // Skips without a bounds check; a later byte() call past the end then simply returns false.
  void skip(std::uint64_t n) { pos_ += n; }
  // Reads from memory cannot fail, so this reports false; running out of bytes shows up as a false
  // from byte().
  bool failed() const { return false; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t pos_ = 0;
};

// Wire data of a file, read through a window at increasing offsets; what is skipped is never read.
// A read that ends before the size the file had when it was opened records why in `error`.
class FileSource {
 public:
  // Keeps a reference to the file, which must outlive this source.
  explicit FileSource(const vantro::base::ReadOnlyFile& file) : file_(file) {}
  std::uint64_t pos() const { return pos_; }
  bool byte(std::uint8_t& b) {
    // The window is refilled whenever `pos_` has left it, including after a skip() jumps past it.
    if (pos_ < start_ || pos_ >= start_ + window_.size()) {
      // At the end of the file fill() returns false without setting `error`, so data that ends
      // early counts as malformed rather than as an I/O failure.
      if (!fill()) return false;
    }
    b = window_[pos_ - start_];
    ++pos_;
    return true;
  }
  // `n` is within the file's size; a short read fails.
  bool append(std::uint64_t n, std::string& out) {
    while (n > 0) {
      // First serves whatever part of the request the current window already holds.
      if (pos_ >= start_ && pos_ < start_ + window_.size()) {
        const auto part = std::min<std::uint64_t>(n, start_ + window_.size() - pos_);
        out.append(reinterpret_cast<const char*>(window_.data() + (pos_ - start_)), part);
        pos_ += part;
        n -= part;
      } else if (n >= kWindow) {
        const std::size_t at = out.size();
        out.resize(at + n);
        if (!read(pos_, std::span(reinterpret_cast<std::uint8_t*>(out.data()) + at, n))) return false;
        pos_ += n;
        n = 0;
      } else if (!fill()) {
        // An error already recorded by the failed read is kept; otherwise the file ended before
        // the requested bytes.
        if (!error) error = vantro::base::file_shrank_while_read();
        return false;
      }
    }
    return true;
  }
  void skip(std::uint64_t n) { pos_ += n; }
  bool failed() const { return static_cast<bool>(error); }

  // Set by any failed or short read; after the filter has run, callers check this before anything
  // else.
  std::error_code error;

 private:
  static constexpr std::size_t kWindow = 64 << 10;

  // Loads up to kWindow bytes starting at `pos_`: for example, a 100000-byte file at position
  // 70000 gives a window of 30000 bytes.
  bool fill() {
    if (pos_ >= file_.size()) return false;
    window_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, file_.size() - pos_)));
    start_ = pos_;
    if (!read(pos_, window_)) {
      window_.clear();
      return false;
    }
    return true;
  }

  // A read that returns fewer bytes than requested is recorded as the file having shrunk since it
  // was opened.
  bool read(std::uint64_t at, std::span<std::uint8_t> out) {
    auto got = file_.read_at(at, out);
    if (!got) error = got.error();
    else if (*got != out.size()) error = vantro::base::file_shrank_while_read();
    return !error;
  }

  const vantro::base::ReadOnlyFile& file_;
  std::vector<std::uint8_t> window_;
  std::uint64_t start_ = 0;
  std::uint64_t pos_ = 0;
};

template <class Source>
bool read_varint(Source& in, std::uint64_t& out) {
  return read_varint_from([&](std::uint8_t& b) { return in.byte(b); }, out);
}

// A varint written in its shortest form, as the filter below writes it again: a longer form (which
// the whole decode may refuse, as it does a tag or length of more than five bytes) fails.
template <class Source>
bool read_shortest_varint(Source& in, std::uint64_t& out) {
  // Compares the bytes consumed with the shortest length for the value: 300 needs two bytes, so
  // the three-byte form 0xAC 0x82 0x00 is rejected.
  const std::uint64_t start = in.pos();
  if (!read_varint(in, out)) return false;
  std::uint64_t shortest = 1;
  for (std::uint64_t v = out; v >= 0x80; v >>= 7) ++shortest;
  return in.pos() - start == shortest;
}

// Copies wire data leaving out the tensor values of the main graph's initializers, which are
// skipped unread. Knows only the three message levels on that path; everything else is copied as
// it is. Where it cannot tell that the copy decodes exactly when the bytes given do, it fails, and
// callers decode those bytes whole.
class InitializerDataFilter {
 public:
  enum class Level { Model, Graph, Tensor };

  // Appends the filtered message that ends at `end` to `out`; false on wire data it cannot follow
  // or a failed read.
  template <class Source>
  static bool copy(Source& in, std::uint64_t end, Level level, std::string& out) {
    // Each field is checked against `end`, so a field that runs past the enclosing message fails
    // instead of being copied.
    while (in.pos() < end) {
      std::uint64_t tag;
      // `in.pos() > end` catches a tag varint that started inside the message but ended past it.
      if (!read_shortest_varint(in, tag) || tag > UINT32_MAX || in.pos() > end) return false;
      const auto number = static_cast<std::uint32_t>(tag >> 3);
      // Only fields of TensorProto can be dropped; the same field numbers at the model or graph
      // level are copied.
      const bool value = level == Level::Tensor && is_tensor_value(number);
      std::uint64_t word = 0;
      switch (tag & 7) {
        case 0:
          if (!read_shortest_varint(in, word) || in.pos() > end) return false;
          // A dropped varint value field writes neither its tag nor its value.
          if (!value) {
            write_varint(out, tag);
            write_varint(out, word);
          }
          break;
        case 1:
        case 5: {
          const std::uint64_t width = (tag & 7) == 1 ? 8 : 4;
          // Checked before skipping or copying, so a fixed-width value never reaches past the
          // message end.
          if (end - in.pos() < width) return false;
          if (value) {
            in.skip(width);
            break;
          }
          write_varint(out, tag);
          if (!in.append(width, out)) return false;
          break;
        }
        case 2: {
          // Checks that the length varint ends inside the message and that the body fits within
          // what remains of it.
          if (!read_shortest_varint(in, word) || in.pos() > end || word > end - in.pos()) return false;
          if (value) {
            if (!skip_packed_values(in, number, word)) return false;
            break;
          }
          write_varint(out, tag);
          // A filtered body can come out shorter, so it is built first and its new length is
          // written before it.
          if (const auto inner = nested(level, number)) {
            std::string body;
            if (!copy(in, in.pos() + word, *inner, body)) return false;
            write_varint(out, body.size());
            out += body;
            break;
          }
          write_varint(out, word);
          if (!in.append(word, out)) return false;
          break;
        }
        // Wire types 3, 4, 6 and 7 all make the filter fail, which sends callers to a whole
        // decode.
        default:  // groups are not part of the schema
          return false;
      }
    }
    // A failed file read can leave the copy incomplete even when the loop finished, so the source
    // is checked once more.
    return !in.failed();
  }

 private:
  // ModelProto.graph (7), then GraphProto.initializer (5).
  static std::optional<Level> nested(Level level, std::uint32_t number) {
    if (level == Level::Model && number == 7) return Level::Graph;
    if (level == Level::Graph && number == 5) return Level::Tensor;
    return std::nullopt;
  }

  // TensorProto's float_data, int32_data, int64_data, raw_data, double_data and uint64_data.
  static bool is_tensor_value(std::uint32_t number) {
    return number == 4 || number == 5 || number == 7 || number == 9 || number == 10 || number == 11;
  }

  // Passes the `length` bytes of a value field as the whole decode would accept them, false where it
  // would not: packed floats and doubles in whole elements, packed integers as varints that end
  // inside the field (read, not kept); raw bytes are skipped unread.
  template <class Source>
  static bool skip_packed_values(Source& in, std::uint32_t number, std::uint64_t length) {
    // Field 9 holds raw bytes of any length, so it is skipped without being read.
    if (number == 9) {
      in.skip(length);
      return true;
    }
    if (number == 4 || number == 10) {
      // Packed fixed-width values must fill whole elements: field 4 uses 4 bytes per element and
      // field 10 uses 8, so a field-4 length of 10 fails.
      if (length % (number == 4 ? 4 : 8) != 0) return false;
      in.skip(length);
      return true;
    }
    // The remaining value fields hold packed varints, and each one must end within the field's
    // length.
    const std::uint64_t end = in.pos() + length;
    for (std::uint64_t v; in.pos() < end;) {
      if (!read_varint(in, v) || in.pos() > end) return false;
    }
    return true;
  }
};

std::string decode_error_text(const std::uint8_t* p, std::size_t n) {
  // When the walk finds no fault, a general ModelProto message is used instead.
  auto reason = WireDiagnosis().run(p, n, onnx::ModelProto::descriptor());
  return "failed to decode Protobuf message: " + reason.value_or("ModelProto: invalid wire data");
}

LoaderError over_protobuf_limit() {
  return LoaderError::protobuf_parse(
      "failed to decode Protobuf message: ModelProto: the model is larger than the 2 GiB protobuf limit; store the "
      "weights as external data");
}

// An out-of-memory failure keeps its own error kind; every other failure becomes a graph-build
// error carrying its text.
LoaderError guard_failure(vantro::base::Failure f) {
  if (f.kind == vantro::base::Failure::Kind::OutOfMemory) return LoaderError::out_of_memory();
  return LoaderError::graph_build(std::string(f.what));
}

class CollectFirstError : public pb::io::ErrorCollector {
 public:
  void AddError(int line, int column, const std::string& message) override {
    // Keeps only the first error and adds one to the line and column the tokenizer reports.
    if (!first) first = fmt::format("{}:{}: {}", line + 1, column + 1, message);
  }
  void AddWarning(int, int, const std::string&) override {}
  std::optional<std::string> first;
};

struct LoaderPool {
  pb::DescriptorPool pool;
  const pb::Descriptor* model = nullptr;
};

// Built on the first call; static local initialization runs this only once even with concurrent
// callers, and if it throws, the next call tries again.
const LoaderPool& loader_pool() {
  static const std::unique_ptr<LoaderPool> instance = [] {
    auto p = std::make_unique<LoaderPool>();
    pb::FileDescriptorSet set;
    auto bytes = onnx_descriptor_set();
    if (!set.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
      throw ir::InvariantViolation("the generated ONNX descriptor set must be valid");
    for (const auto& file : set.file())
      if (!p->pool.BuildFile(file)) throw ir::InvariantViolation("the generated ONNX descriptor set must be valid");
    p->model = p->pool.FindMessageTypeByName("onnx.ModelProto");
    if (!p->model) throw ir::InvariantViolation("the ONNX descriptor set must define onnx.ModelProto");
    return p;
  }();
  return *instance;
}

}  // namespace

// CodedInputStream takes an int size, so inputs above INT_MAX are refused with the 2 GiB message
// before any parsing starts.
std::expected<onnx::ModelProto, LoaderError> read_model_file(std::span<const std::uint8_t> bytes) {
  return vantro::base::guard(
      [](vantro::base::Failure f) { return std::unexpected(guard_failure(f)); },
      [&]() -> std::expected<onnx::ModelProto, LoaderError> {
        if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(over_protobuf_limit());
        onnx::ModelProto model;
        pb::io::CodedInputStream in(bytes.data(), static_cast<int>(bytes.size()));
        in.SetRecursionLimit(kProtobufRecursionLimit);
        bool ok;
        {
          pb::LogSilencer quiet;  // invalid UTF-8 in string fields is reported through our text
          // ConsumedEntireMessage is false when parsing stopped at an end-group tag instead of at
          // the end of the data, so that input also counts as a failure.
          ok = model.ParseFromCodedStream(&in) && in.ConsumedEntireMessage();
        }
        if (!ok) return std::unexpected(LoaderError::protobuf_parse(decode_error_text(bytes.data(), bytes.size())));
        return model;
      });
}

namespace {

// The filtered wire data of `in`, or none where the walk could not follow it (or a read failed).
template <class Source>
std::optional<std::string> filtered_interface(Source& in, std::uint64_t size) {
  // A failure raised inside the guard also yields none, so the caller decodes the bytes whole.
  return vantro::base::guard([](vantro::base::Failure) { return std::optional<std::string>(); },
                             [&]() -> std::optional<std::string> {
                               std::string out;
                               if (!InitializerDataFilter::copy(in, size, InitializerDataFilter::Level::Model, out))
                                 return std::nullopt;
                               return out;
                             });
}

}  // namespace

std::expected<onnx::ModelProto, LoaderError> read_model_interface(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(over_protobuf_limit());
  MemorySource in(bytes);
  auto filtered = filtered_interface(in, bytes.size());
  // When the filter cannot follow the data, the original bytes are decoded so that the result or
  // the error comes from them.
  if (!filtered) return read_model_file(bytes);
  auto model = read_model_file(std::string_view(*filtered));
  // A failure is described from the bytes as given.
  if (!model && model.error().kind == LoaderError::Kind::ProtobufParse) return read_model_file(bytes);
  return model;
}

std::expected<onnx::ModelProto, LoaderError> read_model_interface(const vantro::base::ReadOnlyFile& file,
                                                                  const std::filesystem::path& path) {
  if (file.size() > static_cast<std::uint64_t>(INT_MAX)) return std::unexpected(over_protobuf_limit());
  // Reads the whole file into memory, checking every read, and decodes it in full; used only when
  // the filtered path cannot give an answer.
  const auto describe = [&]() -> std::expected<onnx::ModelProto, LoaderError> {
    // A malformed file is decoded whole for its error; it is at most 2 GiB.
    return vantro::base::guard([](vantro::base::Failure f) { return std::unexpected(guard_failure(f)); },
                               [&]() -> std::expected<onnx::ModelProto, LoaderError> {
                                 std::string bytes;
                                 FileSource whole(file);
                                 if (!whole.append(file.size(), bytes))
                                   return std::unexpected(LoaderError::io_error(path.string(), whole.error));
                                 return read_model_file(std::string_view(bytes));
                               });
  };
  FileSource in(file);
  auto filtered = filtered_interface(in, file.size());
  // A read error met during filtering takes precedence over whether the filter succeeded.
  if (in.error) return std::unexpected(LoaderError::io_error(path.string(), in.error));
  if (!filtered) return describe();
  auto model = read_model_file(std::string_view(*filtered));
  if (!model && model.error().kind == LoaderError::Kind::ProtobufParse) return describe();
  return model;
}

std::expected<onnx::ModelProto, LoaderError> read_model_file(std::string_view bytes) {
  return read_model_file(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Builds a dynamic message from the given descriptor, parses the text into it with the shared
// recursion limit, and serializes the result; the first parse error is returned with its 1-based
// line and column.
std::expected<std::string, std::string> text_to_binary(const pb::Descriptor& model, std::string_view text) {
  pb::DynamicMessageFactory factory;
  std::unique_ptr<pb::Message> message(factory.GetPrototype(&model)->New());
  CollectFirstError errors;
  pb::TextFormat::Parser parser;
  parser.RecordErrorsTo(&errors);
  parser.SetRecursionLimit(kProtobufRecursionLimit);
  // Keeps the protobuf library's own log output quiet for this whole function, since problems are
  // reported through the returned error text.
  pb::LogSilencer quiet;
  if (!parser.ParseFromString(std::string(text), message.get()))
    return std::unexpected(errors.first.value_or("the text is not a valid ModelProto"));
  std::string out;
  out.reserve(message->ByteSizeLong());
  if (!message->SerializeToString(&out)) return std::unexpected(std::string("the model could not be encoded"));
  // Escapes can put invalid UTF-8 into string fields, which binary decoding refuses; say so here.
  if (auto problem = WireDiagnosis().run(reinterpret_cast<const std::uint8_t*>(out.data()), out.size(), &model))
    return std::unexpected(*problem + "; string fields must hold valid UTF-8 (use a bytes field for raw data)");
  return out;
}

std::expected<std::string, LoaderError> decode_model_proto(std::string_view text) {
  return vantro::base::guard(
      [](vantro::base::Failure f) { return std::unexpected(guard_failure(f)); },
      [&]() -> std::expected<std::string, LoaderError> {
        // A failure string from text_to_binary is passed to LoaderError::text_proto_parse as the
        // error's context.
        VANTRO_TRY_ASSIGN_CONTEXT(auto r, text_to_binary(*loader_pool().model, text), LoaderError::text_proto_parse);
        return r;
      });
}

// Refuses absolute and rooted paths, and any ".." component even in the middle, as in "a/../b"; a
// "." component is allowed.
std::expected<std::filesystem::path, std::string> join_relative_path(const std::filesystem::path& base,
                                                                     std::string_view relative) {
  std::filesystem::path rel{std::string(relative)};
  if (rel.is_absolute()) return std::unexpected(std::string("absolute paths are not allowed"));
  if (rel.has_root_name() || rel.has_root_directory())
    return std::unexpected(std::string("absolute / rooted paths are not allowed"));
  for (const auto& part : rel) {
    if (part == "..") return std::unexpected(std::string("parent-directory (`..`) traversal is not allowed"));
  }
  return base / rel;
}

}  // namespace orvik::loader
