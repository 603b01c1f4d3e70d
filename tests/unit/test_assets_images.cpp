// The pictures and font packs of the embedded page set, and the window icon.
#include "config/assets.hpp"
#include "config/icon.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {
using namespace tessivane::config;

// Joins four bytes, highest first, as PNG stores its integers: 00 00 01 A4 gives 420. Each char
// goes through uint8_t first, since a signed char of 0x80 or more would otherwise widen to a
// negative value and set the bits above it. The caller must see to it that at + 3 lies inside the
// string.
std::uint32_t be32(const std::string& b, std::size_t at) {
  return (std::uint32_t(std::uint8_t(b[at])) << 24) | (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
}

TEST(EmbeddedImages, AreRgbaPngsOfTheirSizes) {
  struct Image { std::string key; std::uint32_t width, height; };
  const std::vector<Image> images = {
      {"/assets/mark-256.png", 256, 250},
      {"/assets/wordmark-420.png", 420, 87},
      {"/assets/dragon.png", 213, 199},
      {"/assets/dragon-glow.png", 288, 288},
      {"/assets/meme-lol-mark.png", 673, 569},
      {"/assets/Tessivane-Logo-Small-SOLO.png", 624, 621},
  };
  for (const Image& im : images) {
    SCOPED_TRACE(im.key);
    auto png = asset_get(embedded_assets(), im.key);
    ASSERT_TRUE(png);
    // 33 bytes are the 8 of the signature and the 25 of the IHDR chunk, so the fixed offsets read
    // below, up to 28, are in range.
    ASSERT_GE(png->size(), 33u);
    EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(png->substr(12, 4), "IHDR");
    EXPECT_EQ(be32(*png, 16), im.width);
    EXPECT_EQ(be32(*png, 20), im.height);
    EXPECT_EQ(std::uint8_t((*png)[24]), 8);  // bit depth
    EXPECT_EQ(std::uint8_t((*png)[25]), 6);  // RGBA
    EXPECT_EQ(std::uint8_t((*png)[28]), 0);  // not interlaced
    EXPECT_EQ(answer_asset_request(embedded_assets(), im.key, "default-src 'self'", "qvx://localhost").content_type,
              "image/png");
  }
}

TEST(EmbeddedFonts, EveryScriptPackIsAWoff2FontAndTheLicenceTravels) {
  for (const std::string code : {"ar", "bn", "he", "hi", "ja", "ko", "th", "zh"}) {
    std::string key = "/packs/qvx-" + code + ".woff2";
    SCOPED_TRACE(key);
    auto font = asset_get(embedded_assets(), key);
    ASSERT_TRUE(font);
    EXPECT_EQ(font->substr(0, 4), "wOF2");
    // The length is given because the literal starts with a NUL, which would otherwise end it at
    // once.
    EXPECT_EQ(font->substr(4, 4), std::string("\0\1\0\0", 4)) << "TrueType outlines";
    AssetAnswer a = answer_asset_request(embedded_assets(), key, "default-src 'self'", "qvx://localhost");
    EXPECT_EQ(a.content_type, "application/font-woff");
  }
  auto licence = asset_get(embedded_assets(), "/packs/OFL.txt");
  ASSERT_TRUE(licence);
  EXPECT_NE(licence->find("SIL OPEN FONT LICENSE Version 1.1"), std::string::npos);
  // Read as unsigned char, so that a byte above 0x7F compares as large and not as negative.
  for (unsigned char c : *licence) EXPECT_LT(c, 0x80);
}

TEST(WindowIcon, IsTheMarkInLightLinesOnATransparentGround) {
  const RgbaImage& icon = default_window_icon();
  ASSERT_EQ(icon.width, 32);
  ASSERT_EQ(icon.height, 32);
  int opaque = 0;
  for (int i = 0; i < 32 * 32; ++i) {
    const unsigned char* p = icon.rgba + 4 * i;
    // Byte 3 is the alpha; faint edge pixels at 128 or below are neither counted nor checked for
    // brightness.
    if (p[3] > 128) {
      ++opaque;
      EXPECT_GE(std::min({p[0], p[1], p[2]}), 200) << "pixel " << i;
    }
  }
  EXPECT_GT(opaque, 60);
  EXPECT_LT(opaque, 32 * 32 / 2);
  // Pixel indexes are row * 32 + column, so these are the four corners: 0, 31, 992 and 1023.
  for (int corner : {0, 31, 32 * 31, 32 * 32 - 1}) EXPECT_EQ(icon.rgba[4 * corner + 3], 0);
}

}  // namespace
