/*
 * Checks the way from the box window to a capture: the inset reading rectangle, the 32 x 32
 * brightness signature, the change decision and the PNG. The plain tests give these functions
 * pixel buffers directly, while those on the Capture fixture run the whole path over a fake shell
 * and a fake screen. In that path a capture is compared with the last frame kept in the shared
 * state, so the order of captures within a test decides the answers. PNG files and data URLs are
 * decoded again here, so images are judged by their pixels.
 */
#include <png.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include <cstring>

#include <gtest/gtest.h>

#include "main/dispatch.hpp"
#include "core/png.hpp"
#include "platform/fake/fake_capture.hpp"
#include "platform/fake/fake_platform.hpp"
#include "reading/capture.hpp"
#include "shell/fake/fake_shell.hpp"
#include "support.hpp"

using namespace tessivane;
using platform::Rect;
using shell::Json;

namespace {

class Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::fake::reset();
    platform::fake::reset_screen();
    shell::fake::reset();
    create_state();
    // DRAGGING is a global that create_state is not relied on to clear; left true, it would make
    // later captures answer unchanged. TearDown clears it again for tests outside this fixture.
    DRAGGING = false;
    // At scale 1 this box gives the reading rectangle (115, 240, 370, 245), the numbers the tests
    // below count on.
    box().rect = {100, 200, 400, 300};
    box().scale = 1.0;
  }
  void TearDown() override { DRAGGING = false; }
  static shell::fake::FakeFrame& box() { return shell::fake::shell().frames.at("box"); }
  static int activity() {
    int n = 0;
    // Counts only broadcasts, with no target and an empty object as payload; an event of the right
    // name but another shape adds 0.
    for (auto& e : shell::fake::shell().events) n += e.event == "qvx:activity" && e.target.empty() && e.payload == Json::object();
    return n;
  }
};

// Decodes a PNG with libpng into RGBA; empty on any failure.
std::vector<std::uint8_t> decode(const std::vector<std::uint8_t>& file, int& w, int& h) {
  png_image img{};
  // libpng refuses an image whose version is not set, and needs the rest of the struct zeroed.
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, file.data(), file.size())) return {};
  // The format has to be chosen before PNG_IMAGE_SIZE is used, because that macro works out the
  // bytes per pixel from it. The size of the picture is already known from the begin call.
  img.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> out(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.data(), 0, nullptr)) return {};
  w = static_cast<int>(img.width), h = static_cast<int>(img.height);
  return out;
}

std::vector<std::uint8_t> from_data_url(const std::string& url) {
  const std::string head = "data:image/png;base64,";
  EXPECT_EQ(url.rfind(head, 0), 0u);
  static const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (size_t i = head.size(); i < url.size() && url[i] != '='; ++i) {
    // Each digit adds 6 bits, and a byte is taken as soon as 8 are there. For "TWFu", T and W are
    // 19 and 22: acc is 1238 with 12 bits, and 1238 >> 4 is 77, the letter M, with 4 bits left
    // over. Older bits stay in acc, but the cast to a byte drops them.
    acc = (acc << 6) | static_cast<std::uint32_t>(abc.find(url[i]));
    bits += 6;
    if (bits >= 8) out.push_back(static_cast<std::uint8_t>(acc >> (bits -= 8)));
  }
  EXPECT_EQ((url.size() - head.size()) % 4, 0u);
  return out;
}

// A grey frame whose pixel (x, y) has brightness f(x, y).
template <class F>
std::vector<std::uint8_t> grey(int w, int h, F f) {
  std::vector<std::uint8_t> p(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      auto v = static_cast<std::uint8_t>(f(x, y));
      std::uint8_t* q = &p[(static_cast<size_t>(y) * w + x) * 4];
      q[0] = q[1] = q[2] = v, q[3] = 255;
    }
  return p;
}

}  // namespace

TEST(ReadingRect, InsetsByScale) {
  // want holds either the rectangle or the error text, in the same variant order as the function's
  // answer, so that index() can be compared.
  struct Case {
    Rect outer;
    double scale;
    std::variant<Rect, std::string> want;
  };
  // At scale 1 the inset is 12 + 3 = 15 at the sides and bottom and 12 + 28 = 40 at the top. A box
  // of 38 x 63 thus leaves 38 - 30 = 8 by 63 - 55 = 8, the smallest area accepted; one pixel less
  // either way is refused. The last case would pass the largest int32 when 15 is added to x, so it
  // stops at that value.
  const std::string small = "the box is too small to read";
  const Case cases[] = {
      {{100, 200, 400, 300}, 1.0, Rect{115, 240, 370, 245}},
      // 12·1.25 = 15, 3·1.25 = 3.75 → 4, 28·1.25 = 35
      {{100, 200, 400, 300}, 1.25, Rect{119, 250, 362, 231}},
      // 18 + 5 at the sides and bottom, 18 + 42 at the top
      {{100, 200, 400, 300}, 1.5, Rect{123, 260, 354, 217}},
      {{-500, -20, 420, 260}, 1.0, Rect{-485, 20, 390, 205}},
      {{0, 0, 38, 63}, 1.0, Rect{15, 40, 8, 8}},
      {{0, 0, 37, 63}, 1.0, small},
      {{0, 0, 38, 62}, 1.0, small},
      {{0, 0, 0, 0}, 1.0, small},
      // NaN insets nothing; a huge scale saturates and leaves nothing to read
      {{10, 20, 30, 40}, std::nan(""), Rect{10, 20, 30, 40}},
      {{0, 0, 1 << 30, 1 << 30}, 1e300, small},
      {{std::numeric_limits<std::int32_t>::max() - 5, 0, 400, 300}, 1.0,
       Rect{std::numeric_limits<std::int32_t>::max(), 40, 370, 245}},
  };
  for (const auto& c : cases) {
    auto got = reading_rect_of(c.outer, c.scale);
    // Asserted first, because std::get on the wrong alternative throws.
    ASSERT_EQ(got.index(), c.want.index()) << c.outer.w << "x" << c.outer.h << " @" << c.scale;
    if (auto* r = std::get_if<Rect>(&got)) {
      auto& w = std::get<Rect>(c.want);
      EXPECT_EQ(std::tie(r->x, r->y, r->w, r->h), std::tie(w.x, w.y, w.w, w.h)) << c.scale;
    } else {
      EXPECT_EQ(std::get<std::string>(got), std::get<std::string>(c.want));
    }
  }
}

TEST_F(Capture, ReadingRectOfTheBoxWindow) {
  box().scale = 1.5;
  box().visible = false;  // a hidden box is read where it stands
  auto r = reading_rect();
  ASSERT_TRUE(std::holds_alternative<Rect>(r));
  EXPECT_EQ(std::get<Rect>(r).x, 123);
  // 83 is 60 at the top, 18 + 42, and 23 at the bottom, 18 + 5.
  EXPECT_EQ(std::get<Rect>(r).h, 300 - 83);
  // A box that is there but cannot be measured and a box that is missing give different errors;
  // the frame is erased last because nothing can be read from it afterwards.
  box().broken = true;
  EXPECT_EQ(std::get<std::string>(reading_rect()), "could not read the box window's position and size");
  shell::fake::shell().frames.erase("box");
  EXPECT_EQ(std::get<std::string>(reading_rect()), "the box is not open");
}

TEST(Signature, SmallFramesReusePixels) {
  // 8 x 8: each pixel feeds a 4 x 4 block of cells.
  auto f = grey(8, 8, [](int x, int y) { return 10 * x + y; });
  auto s = frame_signature(f, 8, 8);
  // The cell in row 5, column 9 takes the pixel at x = 9 / 4 = 2, y = 5 / 4 = 1, so its value is
  // 21.
  for (int i = 0; i < 32; ++i)
    for (int j = 0; j < 32; ++j) ASSERT_EQ(s[32 * i + j], 10 * (j / 4) + i / 4) << i << "," << j;
  // One column: every cell column repeats it; one pixel: every cell is it.
  auto col = grey(1, 64, [](int, int y) { return y * 3; });
  auto sc = frame_signature(col, 1, 64);
  // Cell row i covers pixel rows 2i and 2i + 1, with brightness 6i and 6i + 3. Their truncated
  // mean is 6i + 1, so row 0 gives 3 / 2 = 1.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(sc[32 * i + 31], (6 * i + 3 * (2 * i + 1)) / 2);
  std::vector<std::uint8_t> one = {3, 0, 0, 255};  // 77·3 >> 8 = 0: truncated per pixel
  EXPECT_EQ(frame_signature(one, 1, 1), FrameSignature{});
}

TEST(Signature, WeightsAndCellMeans) {
  // 64 x 64: 2 x 2 pixels per cell; the mean truncates.
  std::vector<std::uint8_t> f(64 * 64 * 4, 0);
  // Brightness is (77 r + 150 g + 29 b) >> 8. The weights add up to 256, so a grey pixel keeps its
  // value exactly, while full red gives 19635 >> 8 = 76.
  auto put = [&](int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::uint8_t* q = &f[(static_cast<size_t>(y) * 64 + x) * 4];
    q[0] = r, q[1] = g, q[2] = b, q[3] = 255;
  };
  put(0, 0, 255, 0, 0);  // 76
  put(1, 0, 0, 255, 0);  // 149
  put(0, 1, 0, 0, 255);  // 28
  put(1, 1, 255, 255, 255);  // 255
  put(2, 0, 1, 1, 1), put(3, 0, 2, 2, 2), put(2, 1, 2, 2, 2), put(3, 1, 2, 2, 2);  // 7 / 4
  auto s = frame_signature(f, 64, 64);
  // The four pixels of the first cell add up to 508, which gives 127.
  EXPECT_EQ(s[0], (76 + 149 + 28 + 255) / 4);
  EXPECT_EQ(s[1], 1);
  EXPECT_EQ(s[2], 0);
  // 390 x 205, uneven cells: a frame of one value keeps it in every cell.
  auto flat = grey(390, 205, [](int, int) { return 97; });
  // 390 columns over 32 cells make cells of 12 or 13 columns, so each sum has to be divided by the
  // pixel count of its own cell.
  auto sf = frame_signature(flat, 390, 205);
  for (auto v : sf) ASSERT_EQ(v, 97);
  // A buffer shorter than its size claims is not read past its end.
  EXPECT_EQ(frame_signature(std::span(flat).first(100), 390, 205), FrameSignature{});
}

TEST(Signature, EqualsTheCellDefinitionAtEverySize) {
  // The signature straight from its definition: each cell's pixel bounds,
  // each pixel's truncated brightness, the truncated mean.
  auto plain = [](const std::vector<std::uint8_t>& f, int w, int h) {
    FrameSignature s{};
    for (int i = 0; i < 32; ++i)
      for (int j = 0; j < 32; ++j) {
        // The bounds are i * h / 32 and (i + 1) * h / 32. With h = 7 both are 0 for the first row,
        // and r0 + 1 widens the cell to one pixel; without it the cell would be empty and the mean
        // below would divide by zero.
        const int r0 = (i * h) >> 5, r1 = std::min(std::max(((i + 1) * h) >> 5, r0 + 1), h);
        const int c0 = (j * w) >> 5, c1 = std::min(std::max(((j + 1) * w) >> 5, c0 + 1), w);
        std::uint64_t sum = 0;
        for (int y = r0; y < r1; ++y)
          for (int x = c0; x < c1; ++x) {
            const std::uint8_t* p = &f[(static_cast<size_t>(y) * w + x) * 4];
            sum += (77u * p[0] + 150u * p[1] + 29u * p[2]) >> 8;
          }
        s[32 * i + j] = static_cast<std::uint8_t>(sum / (static_cast<std::uint64_t>(r1 - r0) * (c1 - c0)));
      }
    return s;
  };
  // A fixed seed gives the same pixels in every run. The top byte of the generator is used because
  // its low bits repeat after short periods.
  std::uint32_t seed = 12345;
  // The sizes lie on both sides of 32 in width and height, so cells that share pixels and cells of
  // uneven size are both met.
  for (auto [w, h] : {std::pair(390, 205), std::pair(1281, 401), std::pair(33, 7), std::pair(17, 40), std::pair(8, 8),
                      std::pair(7, 1), std::pair(1920, 64)}) {
    std::vector<std::uint8_t> f(static_cast<size_t>(w) * h * 4);
    for (auto& b : f) b = static_cast<std::uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
    ASSERT_EQ(frame_signature(f, w, h), plain(f, w, h)) << w << "x" << h;
    // The same pixels as the server keeps them, B, G, R, X.
    std::vector<std::uint8_t> bgrx(f);
    // Red and blue change places and the fourth byte becomes 0, yet the expected signature is
    // still that of f, so the fourth byte must play no part.
    for (size_t k = 0; k < bgrx.size(); k += 4) std::swap(bgrx[k], bgrx[k + 2]), bgrx[k + 3] = 0;
    ASSERT_EQ(view_signature({bgrx.data(), w, h, true}), plain(f, w, h)) << w << "x" << h;
    // As pieces of windows where the server left them, with black where no
    // piece lies: a band across the top, two side by side below it, and a
    // hole at the bottom right.
    const int top = h / 3, left = w / 2, bottom = h - (h + 3) / 4;
    struct Part {
      int x, y, pw, ph;
    };
    // At 390 x 205, top is 68, left 195 and bottom 153. The hole then covers columns 195 to 389 of
    // rows 153 to 204.
    const Part parts[] = {{0, 0, w, top}, {0, top, left, h - top}, {left, top, w - left, bottom - top}};
    // kept owns the bytes that the tiles point to and has to outlive them. When it grows, the
    // inner vectors are moved and keep their buffers, so the pointers taken earlier stay valid.
    std::vector<std::vector<std::uint8_t>> kept;
    std::vector<platform::PixelTile> tiles;
    // The expected picture starts out all zero and receives only the pixels a piece covers, so the
    // hole counts as black. It stays in RGBA order, because plain reads that.
    std::vector<std::uint8_t> composed(f.size(), 0);
    for (const Part& p : parts) {
      // At a height of 1, top is 0, so the upper band has no pixels and is left out.
      if (p.pw <= 0 || p.ph <= 0) continue;
      auto& piece = kept.emplace_back(static_cast<size_t>(p.pw) * p.ph * 4);
      for (int y = 0; y < p.ph; ++y)
        for (int x = 0; x < p.pw; ++x) {
          const size_t from = (static_cast<size_t>(p.y + y) * w + p.x + x) * 4;
          std::memcpy(&piece[(static_cast<size_t>(y) * p.pw + x) * 4], &bgrx[from], 4);
          std::memcpy(&composed[from], &f[from], 4);
        }
      tiles.push_back({piece.data(), p.x, p.y, p.pw, p.ph});
    }
    ASSERT_EQ(view_signature({nullptr, w, h, true, tiles}), plain(composed, w, h)) << w << "x" << h << " in pieces";
  }
}

TEST(Signature, ChangeThresholdIsAMeanAboveTwo) {
  std::vector<std::uint8_t> a(1024, 100), b(1024, 100);
  // 1024 differences of 2 are a mean of exactly 2, which does not count as a change; a single step
  // more does.
  for (int k = 0; k < 1024; ++k) b[k] = 102;  // 2048 in all
  EXPECT_FALSE(frame_changed(a, b));
  b[0] = 103;  // 2049
  EXPECT_TRUE(frame_changed(a, b));
  // The differences 1 and 4 replace 2 and 2, so the sum grows from 2048 to 2049. With the
  // arguments swapped the sign of each difference turns, which must not matter.
  b[0] = 101, b[1] = 104;  // still 2049, the other way round
  EXPECT_TRUE(frame_changed(b, a));
  // Signatures of different length count as changed, although the common part is equal.
  EXPECT_TRUE(frame_changed(a, std::span(a).first(1023)));
  EXPECT_FALSE(frame_changed(a, a));
}

TEST(Png, RoundTripKeepsEveryPixel) {
  for (auto [w, h] : {std::pair{1, 1}, {8, 8}, {390, 205}, {33, 7}}) {
    std::vector<std::uint8_t> px(static_cast<size_t>(w) * h * 4);
    std::uint32_t seed = 7;
    for (auto& b : px) b = static_cast<std::uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
    // All alpha bytes are made opaque, so this round trip covers opaque pixels only.
    for (size_t i = 3; i < px.size(); i += 4) px[i] = 255;
    auto png = encode_png(px.data(), px.size(), w, h);
    ASSERT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(png));
    const auto& file = std::get<std::vector<std::uint8_t>>(png);
    // IHDR straight after the signature: 8-bit RGBA; the next chunk is image data.
    ASSERT_GT(file.size(), 45u);
    EXPECT_EQ(std::string(file.begin() + 12, file.begin() + 16), "IHDR");
    EXPECT_EQ(file[24], 8);
    EXPECT_EQ(file[25], 6);
    // The signature and IHDR take 8 + 25 = 33 bytes, and the next chunk starts with a length of 4,
    // so its type stands at 37. From the end, the last 8 bytes are the IEND type and its checksum.
    EXPECT_EQ(std::string(file.begin() + 37, file.begin() + 41), "IDAT");
    EXPECT_EQ(std::string(file.end() - 8, file.end() - 4), "IEND");
    int dw = 0, dh = 0;
    EXPECT_EQ(decode(file, dw, dh), px) << w << "x" << h;
    EXPECT_EQ(std::pair(dw, dh), std::pair(w, h));
  }
  std::vector<std::uint8_t> none;
  EXPECT_TRUE(std::holds_alternative<std::string>(encode_png(none.data(), 0, 0, 5)));
  std::vector<std::uint8_t> short_buf(10);
  // A 2 x 2 picture needs 16 bytes; with 10 the encoder has to answer with an error text and not
  // read on.
  EXPECT_TRUE(std::holds_alternative<std::string>(encode_png(short_buf.data(), short_buf.size(), 2, 2)));
}

TEST_F(Capture, FirstCaptureChangesThenUnchangedUnlessForced) {
  // The colour depends on the position, so a picture that is shifted, mirrored or has its channels
  // swapped cannot pass the comparison below.
  platform::fake::paint_screen([](int x, int y) { return std::array<int, 3>{x & 255, y & 255, (x * y) & 255}; });
  auto first = capture_box(false);
  ASSERT_TRUE(std::holds_alternative<CaptureResult>(first));
  auto& c = std::get<CaptureResult>(first);
  ASSERT_TRUE(c.changed);
  ASSERT_TRUE(c.image);
  EXPECT_EQ(activity(), 1);
  // The image is the reading rectangle's pixels, exactly.
  int w = 0, h = 0;
  auto px = decode(from_data_url(*c.image), w, h);
  ASSERT_EQ(std::pair(w, h), std::pair(370, 245));
  for (int y = 0; y < h; y += 17)
    for (int x = 0; x < w; x += 13) {
      const std::uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
      // Picture pixel (0, 0) is screen pixel (115, 240), the corner of the reading rectangle.
      const int sx = 115 + x, sy = 240 + y;
      ASSERT_EQ((std::array<int, 4>{p[0], p[1], p[2], p[3]}),
                (std::array<int, 4>{sx & 255, sy & 255, (sx * sy) & 255, 255}));
    }

  auto again = capture_box(false);
  EXPECT_FALSE(std::get<CaptureResult>(again).changed);
  EXPECT_FALSE(std::get<CaptureResult>(again).image);
  EXPECT_EQ(activity(), 1);
  // The pixels are still the same, so only the force flag can bring the image and the second
  // activity event.
  auto forced = capture_box(true);
  EXPECT_TRUE(std::get<CaptureResult>(forced).changed);
  EXPECT_TRUE(std::get<CaptureResult>(forced).image);
  EXPECT_EQ(activity(), 2);
}

TEST_F(Capture, SlowDriftNeverCountsAsChanged) {
  // Left half of the cells brightens by 1, the right half by 2, per capture:
  // a mean of 1.5 each time, 45 in all.
  const int mid = 115 + ((16 * 370) >> 5);
  // mid is 115 + 185 = 300, the first screen column of cell column 16, so no cell mixes the two
  // halves.
  auto paint = [&](int step) {
    platform::fake::paint_screen([&](int x, int) {
      int v = 50 + step * (x < mid ? 1 : 2);
      return std::array<int, 3>{v, v, v};
    });
  };
  paint(0);
  ASSERT_TRUE(std::get<CaptureResult>(capture_box(false)).changed);
  // Copied out of the record, since the captures that follow replace what is held there.
  FrameSignature start = **hold(state().last_frame);
  for (int step = 1; step <= 30; ++step) {
    paint(step);
    ASSERT_FALSE(std::get<CaptureResult>(capture_box(false)).changed) << step;
  }
  // Unchanged captures store their signature too: each step is compared with the one before it, a
  // mean of 1.5. Against the first frame, step 2 would already reach a mean of 3 and count as
  // changed.
  EXPECT_TRUE(frame_changed(start, **hold(state().last_frame)));
}

TEST_F(Capture, DragAnswersUnchangedWithoutTouchingTheScreen) {
  ASSERT_TRUE(std::get<CaptureResult>(capture_box(false)).changed);
  const int copies = platform::fake::screen().copies;
  auto before = **hold(state().last_frame);
  DRAGGING = true;
  platform::fake::paint_screen([](int, int) { return std::array<int, 3>{255, 255, 255}; });
  // Force does not get past a drag either.
  for (bool force : {false, true}) {
    auto r = capture_box(force);
    EXPECT_FALSE(std::get<CaptureResult>(r).changed);
    EXPECT_FALSE(std::get<CaptureResult>(r).image);
  }
  EXPECT_EQ(platform::fake::screen().copies, copies);
  // The screen is white by now, so an equal signature shows that the drag's captures were not
  // recorded.
  EXPECT_EQ(**hold(state().last_frame), before);
  EXPECT_EQ(activity(), 1);
  // The drag's end forgets the last frame: the next capture is new, even of
  // the same pixels.
  DRAGGING = false;
  hold(state().last_frame)->reset();
  platform::fake::paint_screen([](int, int) { return std::array<int, 3>{0, 0, 0}; });
  EXPECT_TRUE(std::get<CaptureResult>(capture_box(false)).changed);
}

TEST_F(Capture, FailuresLeaveTheLastFrameAlone) {
  ASSERT_TRUE(std::get<CaptureResult>(capture_box(false)).changed);
  auto before = **hold(state().last_frame);
  platform::fake::screen().fail_with = "the screen copy failed";
  platform::fake::paint_screen([](int, int) { return std::array<int, 3>{200, 9, 9}; });
  // Force is set so that the comparison with the last frame cannot decide the answer before the
  // failure shows.
  EXPECT_EQ(std::get<std::string>(capture_box(true)), "the screen copy failed");
  platform::fake::screen().fail_with.reset();
  // 37 - 30 leaves a width of 7, one below the smallest area that is read.
  box().rect.w = 37;
  EXPECT_EQ(std::get<std::string>(capture_box(true)), "the box is too small to read");
  EXPECT_EQ(**hold(state().last_frame), before);
  // The width is put back first, or the size error would come before the one for the broken
  // record.
  box().rect.w = 400;
  hold(state().last_frame).mark_broken();
  EXPECT_EQ(std::get<std::string>(capture_box(true)), "frame state unreadable");
  EXPECT_EQ(activity(), 1);
}

namespace {
std::optional<shell::Answer> call(const std::string& name, Json args) {
  return testing_support::call_command(name, std::move(args));
}
}  // namespace

TEST_F(Capture, CommandAnswersAndRefusesBadForce) {
  auto a = call("capture_box", Json::object());
  ASSERT_TRUE(a && a->ok);
  EXPECT_EQ(a->value.dump().rfind(R"({"changed":true,"image":"data:image/png;base64,)", 0), 0u);
  // A null force is accepted and means not forced, so the second capture of the same screen
  // answers unchanged.
  auto b = call("capture_box", {{"force", nullptr}});
  ASSERT_TRUE(b && b->ok);
  EXPECT_EQ(b->value.dump(), R"({"changed":false,"image":null})");
  const int copies = platform::fake::screen().copies;
  for (Json bad : {Json("yes"), Json(1), Json::array()}) {
    auto r = call("capture_box", {{"force", bad}});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->error.rfind("invalid args `force` for command `capture_box`: invalid type: ", 0), 0u) << r->error;
    EXPECT_NE(r->error.find("expected a boolean"), std::string::npos);
  }
  // The arguments are checked before the screen is copied, so a refused call leaves the count
  // where it was.
  EXPECT_EQ(platform::fake::screen().copies, copies);
  shell::fake::shell().frames.erase("box");
  auto gone = call("capture_box", {{"force", true}});
  EXPECT_EQ(gone->error, "the box is not open");
  EXPECT_EQ(call("capture_box_to_file", Json::object())->error, "the box is not open");
}

TEST_F(Capture, ToFileWritesAPrivatePng) {
  // The process id in the name keeps test runs at the same time apart; a folder left by an earlier
  // run with the same id is removed next.
  auto dir = std::filesystem::temp_directory_path() / ("qvx-capture-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  shell::fake::shell().config.folders.app_data = (dir / "data").string();
  platform::fake::paint_screen([](int x, int y) { return std::array<int, 3>{x & 255, 3, y & 255}; });
  DRAGGING = true;  // plays no part here
  auto a = call("capture_box_to_file", Json::object());
  ASSERT_TRUE(a && a->ok) << (a ? a->error : "");
  const std::string path = a->value.get<std::string>();
  EXPECT_EQ(std::filesystem::path(path).parent_path(), dir / "data" / "captures");
  EXPECT_EQ(std::filesystem::path(path).filename().string().rfind("box-", 0), 0u);
  EXPECT_EQ(std::filesystem::path(path).extension(), ".png");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the nine permission bits: the file may be read and written by its owner alone,
  // and the folder entered by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "data" / "captures").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), {});
  int w = 0, h = 0;
  auto px = decode(file, w, h);
  ASSERT_EQ(std::pair(w, h), std::pair(370, 245));
  // The first pixel is screen pixel (115, 240), painted with x as red and y as blue; both are
  // below 256, so the & 255 leaves them as they are.
  EXPECT_EQ(px[0], 115);
  EXPECT_EQ(px[2], 240);
  EXPECT_EQ(activity(), 0);
  // Writing to a file sends no activity event and keeps no signature, so it cannot influence
  // whether the next capture_box counts as changed.
  EXPECT_FALSE(hold(state().last_frame)->has_value());

  // A file where the folder should be: the system's own text.
  std::filesystem::remove_all(dir / "data" / "captures");
  // The temporary stream closes at the end of the statement, so the file is in place before the
  // command tries to use that path as a folder.
  std::ofstream(dir / "data" / "captures") << "x";
  auto bad = call("capture_box_to_file", Json::object());
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->ok);
  EXPECT_NE(bad->error.find("os error"), std::string::npos) << bad->error;
  std::filesystem::remove_all(dir);
}
