// JPEG (libjpeg-turbo) and PNG (libpng) decoding from memory to 8-bit RGB. The functions that
// set a jump point hold only trivially destructible locals; pixel memory is reserved by the
// caller between reading the header and reading the rows.
#include <fmt/format.h>
#include <jpeglib.h>
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "vantro/base/try.hpp"
#include "vantro/preprocess/image.hpp"

namespace vantro::preprocess {
namespace {

// Image dimensions as read from a header, before any pixels are decoded.
struct Header {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// ---- PNG ----

struct PngReader {
  // libpng read and info structures. Both stay null until created, and the destructor releases
  // them together.
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::span<const std::uint8_t> bytes;
  // Read cursor into bytes, advanced by png_read_bytes.
  std::size_t offset = 0;
  // Filled by png_fail with the library's error text, truncated to fit.
  char message[200] = {};
  // Set when the transformed rows still carry 16-bit samples, which decode_png rounds to 8 bits.
  bool sixteen = false;
  int channels = 0;  // after expansion: 1 grey, 3 RGB (alpha stripped)
  ~PngReader() { png_destroy_read_struct(&png, &info, nullptr); }
};

// libpng read callback that serves bytes from the span. A short read calls png_error, which ends
// in png_fail's longjmp, so the memcpy is never reached for that read.
void png_read_bytes(png_structp png, png_bytep out, png_size_t count) {
  auto* r = static_cast<PngReader*>(png_get_io_ptr(png));
  if (count > r->bytes.size() - r->offset) png_error(png, "unexpected end of PNG data");
  std::memcpy(out, r->bytes.data() + r->offset, count);
  r->offset += count;
}

// Error callback: stores the message in the reader, then jumps back to the setjmp in whichever of
// png_read_header or png_read_rows is running, and that function returns false.
void png_fail(png_structp png, png_const_charp message) {
  auto* r = static_cast<PngReader*>(png_get_error_ptr(png));
  std::snprintf(r->message, sizeof r->message, "%s", message);
  png_longjmp(png, 1);
}
// Warnings are discarded.
void png_warn(png_structp, png_const_charp) {}

// Runs libpng up to the transformed header inside its own setjmp scope. After the transforms,
// palette images become RGB, grey below 8 bits becomes 8-bit grey and alpha is removed. channels
// therefore ends as 1 or 3, and the depth as 8 or 16.
bool png_read_header(PngReader& r, Header& header) {
  if (setjmp(png_jmpbuf(r.png))) return false;
  png_set_read_fn(r.png, &r, png_read_bytes);
  // Header sizes beyond the pixel limit in either direction are refused by libpng itself.
  png_set_user_limits(r.png, 1u << 24, 1u << 24);
  // Caps the memory libpng allocates for a single chunk at 64 MiB.
  png_set_chunk_malloc_max(r.png, 64u << 20);
  png_read_info(r.png, r.info);
  const int color = png_get_color_type(r.png, r.info);
  const int depth = png_get_bit_depth(r.png, r.info);
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(r.png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(r.png);
  png_set_strip_alpha(r.png);
  png_set_interlace_handling(r.png);
  png_read_update_info(r.png, r.info);
  r.sixteen = png_get_bit_depth(r.png, r.info) == 16;
  r.channels = png_get_channels(r.png, r.info);
  header.width = png_get_image_width(r.png, r.info);
  header.height = png_get_image_height(r.png, r.info);
  return true;
}

// Second setjmp scope. rows must have one slot per image row, and buffer must hold height *
// row_bytes. A row size that differs from the one decode_png computed is raised as a libpng error
// and ends the decode.
bool png_read_rows(PngReader& r, std::uint8_t* buffer, std::size_t row_bytes, png_bytep* rows) {
  if (setjmp(png_jmpbuf(r.png))) return false;
  if (png_get_rowbytes(r.png, r.info) != row_bytes) png_error(r.png, "unexpected PNG row size");
  const std::uint32_t height = png_get_image_height(r.png, r.info);
  for (std::uint32_t y = 0; y < height; ++y) rows[y] = buffer + static_cast<std::size_t>(y) * row_bytes;
  png_read_image(r.png, rows);
  png_read_end(r.png, nullptr);
  return true;
}

// ---- JPEG ----

struct JpegReader {
  // libjpeg decompression state; it is destroyed only when created is set.
  jpeg_decompress_struct info{};
  jpeg_error_mgr err{};
  // Jump target for jpeg_fail, set by the setjmp in each reading function.
  std::jmp_buf jump{};
  char message[JMSG_LENGTH_MAX] = {};
  // Set only after jpeg_create_decompress, so a failure before creation never destroys an
  // uncreated object.
  bool created = false;
  ~JpegReader() {
    if (created) jpeg_destroy_decompress(&info);
  }
};

// Error exit: formats the library message into the reader and longjmps to the active setjmp, so
// libjpeg never returns from the failing call.
void jpeg_fail(j_common_ptr info) {
  auto* r = static_cast<JpegReader*>(info->client_data);
  (*info->err->format_message)(info, r->message);
  std::longjmp(r->jump, 1);
}
// Corrupt-data warnings (a truncated stream among them) fail the decode instead of padding it.
void jpeg_message(j_common_ptr info, int level) {
  if (level < 0) jpeg_fail(info);
}

// The error manager and client_data are installed before jpeg_create_decompress, so a failure
// during creation already reaches jpeg_fail. CMYK and YCCK sources are reported through cmyk, and
// RGB output is requested for the later decompression.
bool jpeg_read_header_checked(JpegReader& r, std::span<const std::uint8_t> bytes, Header& header, bool& cmyk) {
  if (setjmp(r.jump)) return false;
  r.info.client_data = &r;
  r.info.err = jpeg_std_error(&r.err);
  r.err.error_exit = jpeg_fail;
  r.err.emit_message = jpeg_message;
  jpeg_create_decompress(&r.info);
  r.created = true;
  // Limits libjpeg's working memory to 512 MiB.
  r.info.mem->max_memory_to_use = 512L << 20;
  jpeg_mem_src(&r.info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&r.info, TRUE);
  cmyk = r.info.jpeg_color_space == JCS_CMYK || r.info.jpeg_color_space == JCS_YCCK;
  r.info.out_color_space = JCS_RGB;
  header.width = r.info.image_width;
  header.height = r.info.image_height;
  return true;
}

// buffer must hold output_width * output_height * 3 bytes. Scanlines are written one at a time at
// output_scanline * stride.
bool jpeg_read_rows(JpegReader& r, std::uint8_t* buffer) {
  if (setjmp(r.jump)) return false;
  jpeg_start_decompress(&r.info);
  // A non-RGB result writes its own message and returns false directly, without a longjmp.
  if (r.info.output_components != 3) {
    std::snprintf(r.message, sizeof r.message, "unexpected JPEG output with %d components", r.info.output_components);
    return false;
  }
  const std::size_t stride = static_cast<std::size_t>(r.info.output_width) * 3;
  while (r.info.output_scanline < r.info.output_height) {
    JSAMPROW row = buffer + static_cast<std::size_t>(r.info.output_scanline) * stride;
    jpeg_read_scanlines(&r.info, &row, 1);
  }
  jpeg_finish_decompress(&r.info);
  return true;
}

PreprocessError decode_failure(std::size_t index, std::string cause) {
  return PreprocessError::invalid(fmt::format("failed to decode image {}", index), std::move(cause));
}

// Rejects zero dimensions and images above kPixelLimit. The pixel count is taken in 64 bits, so
// 65536 x 65536 gives 4294967296 instead of wrapping.
std::expected<void, PreprocessError> check_source(std::size_t index, const Header& h) {
  if (h.width == 0 || h.height == 0) {
    return std::unexpected(PreprocessError::invalid(fmt::format(
        "source image {} has degenerate dimensions {}x{}; provide an image with nonzero width and height", index,
        h.width, h.height)));
  }
  const std::uint64_t pixels = std::uint64_t{h.width} * h.height;
  if (pixels > kPixelLimit) {
    return std::unexpected(PreprocessError::invalid(fmt::format(
        "source image {} dimensions {}x{} contain {} pixels, exceeding the safety limit of {}; resize the image "
        "before preprocessing",
        index, h.width, h.height, pixels, kPixelLimit)));
  }
  return {};
}

// PNG IHDR: width and height sit at bytes 16..23, big-endian.
std::optional<Header> png_raw_header(std::span<const std::uint8_t> b) {
  // Needs 24 bytes with IHDR at offset 12, after the 8-byte signature and the chunk length.
  // Otherwise the early check is skipped and libpng diagnoses the data.
  if (b.size() < 24 || std::memcmp(b.data() + 12, "IHDR", 4) != 0) return std::nullopt;
  auto be = [&](std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
  };
  return Header{be(16), be(20)};
}

std::expected<Rgb8Image, PreprocessError> decode_png(std::span<const std::uint8_t> bytes, std::size_t index) {
  // The pixel limit is checked on the raw header first, so an oversized image gets its own message
  // rather than the library's.
  if (auto raw = png_raw_header(bytes)) VANTRO_TRY(check_source(index, *raw));
  PngReader r;
  r.bytes = bytes;
  // The reader itself is passed as the error pointer, so png_fail can find its message buffer.
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r, png_fail, png_warn);
  if (r.png == nullptr) return std::unexpected(PreprocessError::out_of_memory("failed to create PNG reader"));
  r.info = png_create_info_struct(r.png);
  if (r.info == nullptr) return std::unexpected(PreprocessError::out_of_memory("failed to create PNG reader"));
  Header header;
  if (!png_read_header(r, header)) return std::unexpected(decode_failure(index, r.message));
  // Checked again on libpng's header, which is what sizes the buffers below.
  VANTRO_TRY(check_source(index, header));
  const std::size_t bytes_per_sample = r.sixteen ? 2 : 1;
  // Bytes per row after the transforms; for example, a 100-pixel RGB row at 16 bits is 100 * 3 * 2
  // = 600 bytes.
  const std::size_t row_bytes = std::size_t{header.width} * static_cast<std::size_t>(r.channels) * bytes_per_sample;
  std::vector<std::uint8_t> raw(row_bytes * header.height);
  std::vector<png_bytep> rows(header.height);
  if (!png_read_rows(r, raw.data(), row_bytes, rows.data())) return std::unexpected(decode_failure(index, r.message));
  Rgb8Image image{header.width, header.height, {}};
  const std::size_t pixels = std::size_t{header.width} * header.height;
  image.pixels.resize(pixels * 3);
  for (std::size_t p = 0; p < pixels; ++p) {
    for (int c = 0; c < 3; ++c) {
      // Grey images reuse their single sample for all three output channels; RGB images take
      // channel c.
      const std::size_t sample = p * static_cast<std::size_t>(r.channels) + (r.channels == 1 ? 0 : c);
      std::uint8_t v;
      if (r.sixteen) {
        const unsigned wide = (unsigned{raw[2 * sample]} << 8) | raw[2 * sample + 1];
        // Converts the big-endian 16-bit sample to 8 bits with rounding. 129 gives (258 + 257) /
        // 514 = 1, 128 gives 0, and 65535 gives 255.
        v = static_cast<std::uint8_t>((wide * 2 + 257) / 514);  // round(wide / 257)
      } else {
        v = raw[sample];
      }
      image.pixels[p * 3 + static_cast<std::size_t>(c)] = v;
    }
  }
  return image;
}

// CMYK is refused before the size check and before any pixel memory is allocated.
std::expected<Rgb8Image, PreprocessError> decode_jpeg(std::span<const std::uint8_t> bytes, std::size_t index) {
  JpegReader r;
  Header header;
  bool cmyk = false;
  if (!jpeg_read_header_checked(r, bytes, header, cmyk)) return std::unexpected(decode_failure(index, r.message));
  if (cmyk) return std::unexpected(decode_failure(index, "CMYK JPEG images are not supported; convert the image to RGB"));
  VANTRO_TRY(check_source(index, header));
  Rgb8Image image{header.width, header.height, {}};
  image.pixels.resize(std::size_t{header.width} * header.height * 3);
  if (!jpeg_read_rows(r, image.pixels.data())) return std::unexpected(decode_failure(index, r.message));
  return image;
}

}  // namespace

// Picks the decoder by signature: the 8-byte PNG signature, or a JPEG start-of-image marker FF D8
// followed by FF. Allocation failures inside either decoder become out_of_memory errors naming the
// image index.
std::expected<Rgb8Image, PreprocessError> decode_image(std::span<const std::uint8_t> encoded, std::size_t index) {
  auto on_failure = [index](const base::Failure&) {
    return std::unexpected(PreprocessError::out_of_memory(fmt::format("failed to allocate decoded image {}", index)));
  };
  return base::guard(on_failure, [&]() -> std::expected<Rgb8Image, PreprocessError> {
    static constexpr std::uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (encoded.size() >= 8 && std::memcmp(encoded.data(), kPng, 8) == 0) return decode_png(encoded, index);
    if (encoded.size() >= 3 && encoded[0] == 0xFF && encoded[1] == 0xD8 && encoded[2] == 0xFF) {
      return decode_jpeg(encoded, index);
    }
    return std::unexpected(decode_failure(index, "unrecognised image format; expected JPEG or PNG"));
  });
}

// Decodes images in order and stops at the first failure. The count limit fires on reaching index
// kMaxImagesPerBatch, before that image is decoded. The byte budget sums decoded RGB bytes and is
// checked after each decode, reporting the index that crossed it.
std::expected<std::vector<Rgb8Image>, PreprocessError> decode_images(std::span<const std::span<const std::uint8_t>> encoded) {
  auto on_failure = [](const base::Failure&) {
    return std::unexpected(PreprocessError::out_of_memory("failed to allocate decoded image batch"));
  };
  return base::guard(on_failure, [&]() -> std::expected<std::vector<Rgb8Image>, PreprocessError> {
    std::vector<Rgb8Image> images;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
      if (i == kMaxImagesPerBatch) {
        return std::unexpected(PreprocessError::invalid(fmt::format(
            "image batch contains more than the supported limit of {} images; split the request into smaller batches",
            kMaxImagesPerBatch)));
      }
      VANTRO_TRY_ASSIGN(auto image, decode_image(encoded[i], i));
      total += image.pixels.size();
      if (total > kMaxDecodedBatchBytes) {
        return std::unexpected(PreprocessError::invalid(fmt::format(
            "image batch decodes to more than {} bytes at image {}; split the request into smaller batches",
            kMaxDecodedBatchBytes, i)));
      }
      images.push_back(std::move(image));
    }
    return images;
  });
}

}  // namespace vantro::preprocess
