// PNG encoding of RGBA frames: the box capture sends them to the server, the
// meme snip saves and shows them.
#pragma once
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace tessivane {

// A complete PNG file (8-bit RGBA, colour type 6, no ancillary chunks) of
// `w` x `h` pixels given as R, G, B, A bytes, rows top to bottom with no gap.
// `rgba_len` must be exactly w * h * 4. Favours speed over size. The error is
// the encoder's text.
std::variant<std::vector<std::uint8_t>, std::string> encode_png(const std::uint8_t* rgba, size_t rgba_len,
                                                                 std::int32_t w, std::int32_t h);

// "data:image/png;base64," and the standard padded Base64 of the bytes.
std::string png_data_url(const std::vector<std::uint8_t>& png);

}  // namespace tessivane
