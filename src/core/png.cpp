#include "core/png.hpp"

#include <libdeflate.h>

#include <cstring>
#include <memory>

#include "core/base64.hpp"

namespace tessivane {
namespace {

// libdeflate at its fastest level with no row filter: measured on chat-like
// screen crops about four times faster than libpng at zlib level 1, and the
// files come out smaller, because flat screen colours repeat well unfiltered.
constexpr int kLevel = 1;

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

libdeflate_compressor* compressor() {
  // One per thread: the compressor is not shareable, and making one per image
  // costs more than a small crop's compression.
  thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> c(libdeflate_alloc_compressor(kLevel));
  return c.get();
}

void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Writes the chunk whose `n` data bytes already sit at p + 8: length, type, CRC.
size_t finish_chunk(std::uint8_t* p, const char type[4], size_t n) {
  put32(p, static_cast<std::uint32_t>(n));
  std::memcpy(p + 4, type, 4);
  put32(p + 8 + n, static_cast<std::uint32_t>(libdeflate_crc32(0, p + 4, n + 4)));
  return 12 + n;
}

}  // namespace

std::variant<std::vector<std::uint8_t>, std::string> encode_png(const std::uint8_t* rgba, size_t rgba_len,
                                                                 std::int32_t w, std::int32_t h) {
  if (w <= 0 || h <= 0) return std::string("an image needs at least one pixel in each direction");
  const size_t stride = static_cast<size_t>(w) * 4;
  if (rgba == nullptr || rgba_len / stride != static_cast<size_t>(h) || rgba_len % stride != 0)
    return std::string("the pixel buffer does not match the image size");
  libdeflate_compressor* c = compressor();
  if (!c) return std::string("could not start the PNG compressor");

  // Scanlines: filter type 0 then the row's bytes. The scanlines and the
  // compressed stream go through buffers this thread keeps: fresh pages for
  // them on every capture cost more, in page faults, than the compression.
  thread_local std::vector<std::uint8_t> raw, packed;
  const size_t raw_len = (stride + 1) * static_cast<size_t>(h);
  if (raw.size() < raw_len) raw.resize(raw_len);
  for (std::int32_t y = 0; y < h; ++y) {
    std::uint8_t* line = raw.data() + (stride + 1) * static_cast<size_t>(y);
    line[0] = 0;
    std::memcpy(line + 1, rgba + stride * static_cast<size_t>(y), stride);
  }
  const size_t bound = libdeflate_zlib_compress_bound(c, raw_len);
  if (packed.size() < bound) packed.resize(bound);
  const size_t z = libdeflate_zlib_compress(c, raw.data(), raw_len, packed.data(), bound);
  if (z == 0 || z > 0x7fffffffu) return std::string("the image data could not be compressed");

  static const std::uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  std::vector<std::uint8_t> out(8 + (12 + 13) + (12 + z) + 12);
  std::uint8_t* p = out.data();
  std::memcpy(p, kSignature, 8);
  size_t at = 8;

  std::uint8_t* ihdr = p + at + 8;
  put32(ihdr, static_cast<std::uint32_t>(w));
  put32(ihdr + 4, static_cast<std::uint32_t>(h));
  ihdr[8] = 8;   // bit depth
  ihdr[9] = 6;   // colour type: RGBA
  ihdr[10] = 0;  // compression: deflate
  ihdr[11] = 0;  // filter method 0
  ihdr[12] = 0;  // no interlacing
  at += finish_chunk(p + at, "IHDR", 13);
  std::memcpy(p + at + 8, packed.data(), z);
  at += finish_chunk(p + at, "IDAT", z);
  at += finish_chunk(p + at, "IEND", 0);
  return out;
}

std::string png_data_url(const std::vector<std::uint8_t>& png) {
  std::string url = "data:image/png;base64,";
  url.reserve(url.size() + (png.size() + 2) / 3 * 4 + 1);
  base64_append(url, png.data(), png.size());
  return url;
}

}  // namespace tessivane
