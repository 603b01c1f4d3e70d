// The meme snip's state machine and the meme's hand-over and saving, over the
// fake desktop, screen and shell.
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/pagelog.hpp"
#include "core/png.hpp"
#include "core/windows.hpp"
#include "meme/meme.hpp"
#include "meme/snip.hpp"
#include "platform/fake/fake_capture.hpp"
#include "platform/fake/fake_platform.hpp"
#include "shell/fake/fake_shell.hpp"
#include "support.hpp"

using namespace tessivane;
using namespace tessivane::testing_support;
using platform::Rect;
using shell::Json;
namespace fs = std::filesystem;

namespace {

// attach() files the fake window under this handle and puts the same handle in the attached entry;
// start_meme_snip has to find one through the other. The "closed game" row uses a different handle
// for which no window exists.
constexpr platform::NativeHandle kGame = 0x777000;

// An event counts only when its target is empty, that is, when it was sent to all windows. The
// list keeps growing until the shell fake is reset, so the numbers in a test are running totals:
// two starts in one test give 2.
int count_events(const std::string& name) {
  int n = 0;
  for (auto& e : shell::fake::shell().events) n += e.event == name && e.target.empty();
  return n;
}

// The pixels of a PNG data URL, decoded with libpng.
std::vector<std::uint8_t> pixels_of(const std::string& url, int& w, int& h) {
  // Index 0 of the result holds the decoded bytes and index 1 the error text. On failure the
  // function returns an empty vector and leaves w and h as they were, so callers start both at 0
  // and assert the size before they index a pixel.
  auto bytes = decode_png_data_url(url);
  EXPECT_EQ(bytes.index(), 0u);
  if (bytes.index() != 0) return {};
  const auto& file = std::get<0>(bytes);
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, file.data(), file.size())) return {};
  // The format has to be set before PNG_IMAGE_SIZE is used, because the macro works out the buffer
  // size from it. RGBA takes four bytes a pixel, so a 320 x 200 picture needs 256000.
  img.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> out(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.data(), 0, nullptr)) return {};
  w = static_cast<int>(img.width), h = static_cast<int>(img.height);
  return out;
}

class Snip : public ::testing::Test {
 protected:
  // The refusal table and Meme::fresh() call this by hand as well, so it must rebuild the whole
  // world by itself. The screen is painted and the puck placed last, so that they apply to the
  // fresh fakes.
  void SetUp() override {
    platform::fake::reset();
    platform::fake::reset_screen();
    shell::fake::reset();
    create_state();
    TOPMOST_SUSPENDED = false;
    // Pixel (x, y) of the screen is (x % 256, y % 256, (x + y) % 256).
    platform::fake::paint_screen([](int x, int y) {
      // The colour tells where a pixel came from, which lets a test prove the position of a copy
      // and not just its size. Pixel (700, 300) reads 188, 44, 232.
      return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y),
                                         static_cast<std::uint8_t>(x + y)};
    });
    // The puck reaches to (1824, 1024), so it lies wholly inside the 1920 x 1080 monitor that free
    // mode is expected to choose.
    fake_frame("puck").rect = {1700, 900, 124, 124};
  }
  // The flag is global and not part of state(), so create_state() does not renew it. A test that
  // ended with it set would otherwise hand it on to the next one.
  void TearDown() override { TOPMOST_SUSPENDED = false; }

  // An attached game needs two things to agree: a window on the fake desktop and the entry in the
  // state. A test can then spoil one of them and leave the other whole.
  static void attach(Rect r, bool minimized = false) {
    auto& w = platform::fake::desktop().windows[kGame];
    w.rect = r;
    w.minimized = minimized;
    w.title = "Game";
    *hold(state().attached) = WindowEntry{kGame, "Game"};
  }
  // Returns a copy made through a temporary guard, which is gone before the next command runs.
  // Looking at the frame this way leaves it stored, unlike take_snip_frame, which empties it.
  static std::optional<std::string> stored_frame() { return *hold(state().snip.frame); }
};

TEST_F(Snip, FreeModeCoversThePuckMonitorAndShowsTheOverlay) {
  EXPECT_TRUE(answer_of("start_meme_snip", Json::object(), "main").ok);
  auto& snip = fake_frame("snip");
  EXPECT_EQ(snip.rect.x, 0);
  EXPECT_EQ(snip.rect.y, 0);
  EXPECT_EQ(snip.rect.w, 1920);
  EXPECT_EQ(snip.rect.h, 1080);
  EXPECT_TRUE(snip.visible);
  EXPECT_TRUE(snip.focused);
  EXPECT_TRUE(snip.always_on_top);
  EXPECT_TRUE(state().snip.overlay_open.load());
  // Of the two flags, capturing covers the time while a start is at work and overlay_open the time
  // after it has succeeded. Leaving capturing set here would turn the next press into a silent
  // no-op instead of a close.
  EXPECT_FALSE(state().snip.capturing.load());
  EXPECT_EQ(count_events("qvx:snip-go"), 1);
  // Hidden before the copy, shown after it.
  auto& order = shell::fake::shell().order;
  auto hide_at = std::find(order.begin(), order.end(), "hide:snip");
  auto show_at = std::find(order.begin(), order.end(), "show:snip");
  ASSERT_NE(hide_at, order.end());
  EXPECT_LT(hide_at, show_at);
  ASSERT_TRUE(stored_frame().has_value());
  int w = 0, h = 0;
  auto px = pixels_of(*stored_frame(), w, h);
  ASSERT_EQ(w, 1920);
  ASSERT_EQ(h, 1080);
  // The offset is row times width plus column, times four bytes: (300 * 1920 + 700) * 4 = 2306800.
  // The cast makes the product a size_t from the first step.
  const size_t at = (static_cast<size_t>(300) * 1920 + 700) * 4;
  EXPECT_EQ(px[at], 700 % 256);
  EXPECT_EQ(px[at + 1], 300 % 256);
  EXPECT_EQ(px[at + 2], 1000 % 256);
}

TEST_F(Snip, FreeModeOnASecondaryMonitorTakesThatMonitorsFullBounds) {
  platform::Monitor second;
  second.name = "fake-1";
  second.x = 1920;
  second.y = 0;
  second.width = 1280;
  second.height = 1024;
  platform::fake::desktop().monitors.push_back(second);
  // The painted screen is just 1920 wide, so it is replaced by one of 1920 + 1280 = 3200 pixels
  // that also contains the second monitor. It can stay blank, because this test looks at the
  // window's place and not at the colours.
  platform::fake::screen().image = {};
  platform::fake::screen().image.width = 3200;
  platform::fake::screen().image.height = 1080;
  platform::fake::screen().image.rgba.assign(3200u * 1080 * 4, 0);
  // With x from 2500 to 2624 the puck is past the first monitor's right edge at 1920. The two
  // monitors also differ in height, 1080 against 1024, so bounds taken from the wrong one would
  // show.
  fake_frame("puck").rect = {2500, 500, 124, 124};
  ASSERT_TRUE(answer_of("start_meme_snip").ok);
  auto& snip = fake_frame("snip");
  EXPECT_EQ(snip.rect.x, 1920);
  EXPECT_EQ(snip.rect.y, 0);
  EXPECT_EQ(snip.rect.w, 1280);
  EXPECT_EQ(snip.rect.h, 1024);
}

TEST_F(Snip, AttachedModePhotographsTheGameWindow) {
  // The puck still sits on the monitor, yet the snip takes the window's rectangle: an attached
  // game goes before the puck's monitor.
  attach({100, 50, 320, 200});
  ASSERT_TRUE(answer_of("start_meme_snip").ok);
  auto& snip = fake_frame("snip");
  EXPECT_EQ(snip.rect.x, 100);
  EXPECT_EQ(snip.rect.y, 50);
  EXPECT_EQ(snip.rect.w, 320);
  EXPECT_EQ(snip.rect.h, 200);
  int w = 0, h = 0;
  auto px = pixels_of(*stored_frame(), w, h);
  ASSERT_EQ(w, 320);
  ASSERT_EQ(h, 200);
  EXPECT_EQ(px[0], 100);  // the game's top-left is the screen's (100, 50)
  EXPECT_EQ(px[1], 50);
}

TEST_F(Snip, RefusalsLeaveTheFlagsReadyForTheNextPress) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* error;
  };
  // Each row spoils one thing that a start depends on and leaves the rest whole, so the message
  // can be traced to that one cause. The two 7 px rows keep the other side large, which shows that
  // width and height are each checked on their own.
  const Case cases[] = {
      {"closed game", [] { *hold(state().attached) = WindowEntry{0x999999, "Gone"}; },
       "the attached window is no longer open"},
      {"minimised game", [] { attach({0, 0, 640, 480}, true); }, "bring the game back on screen to snip it"},
      {"7 px wide", [] { attach({0, 0, 7, 480}); }, "the attached window is too small to snip"},
      {"7 px high", [] { attach({0, 0, 640, 7}); }, "the attached window is too small to snip"},
      {"broken attach", [] { hold(state().attached).mark_broken(); }, "attach state unreadable"},
      {"no puck", [] { shell::fake::shell().frames.erase("puck"); }, "the puck is missing"},
      {"tiny monitor", [] { platform::fake::desktop().monitors[0].width = 7; }, "no monitor to capture"},
      {"no snip window", [] { shell::fake::shell().frames.erase("snip"); }, "the snip window is missing"},
      {"copy fails", [] { platform::fake::screen().fail_with = "the screen could not be read"; },
       "the screen could not be read"},
      {"broken frame", [] { hold(state().snip.frame).mark_broken(); }, "snip state unreadable"},
      {"snip window broken", [] { fake_frame("snip").broken = true; }, "could not move the snip window"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest runs SetUp once per test and not once per row, so it is called here to undo the damage
    // of the previous row, such as an erased frame or a broken guard. It must come before arrange,
    // or it would repair what the row has just spoiled.
    SetUp();
    c.arrange();
    auto a = answer_of("start_meme_snip");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, c.error);
    // A flag left behind would do more harm than the refusal itself. With capturing still set,
    // later presses would return without doing anything; with overlay_open still set, the next
    // press would close instead of starting.
    EXPECT_FALSE(state().snip.capturing.load());
    EXPECT_FALSE(state().snip.overlay_open.load());
    EXPECT_EQ(count_events("qvx:snip-go"), 0);
  }
}

TEST_F(Snip, SecondStartClosesTheOverlayAndDropsTheFrame) {
  ASSERT_TRUE(answer_of("start_meme_snip").ok);
  ASSERT_TRUE(stored_frame().has_value());
  // The count is remembered and compared after the second press. If it had gone up, the press
  // would have taken a new picture on its way to closing the overlay.
  const int copies = platform::fake::screen().copies;
  ASSERT_TRUE(answer_of("start_meme_snip").ok);
  EXPECT_EQ(platform::fake::screen().copies, copies);  // nothing photographed
  EXPECT_FALSE(fake_frame("snip").visible);
  EXPECT_FALSE(state().snip.overlay_open.load());
  // The frame goes together with the overlay, so a take_snip_frame that comes after the close
  // cannot pick up an outdated picture.
  EXPECT_FALSE(stored_frame().has_value());
  EXPECT_EQ(count_events("qvx:snip-cancel"), 1);
  // A third press starts afresh.
  ASSERT_TRUE(answer_of("start_meme_snip").ok);
  EXPECT_TRUE(fake_frame("snip").visible);
  EXPECT_EQ(count_events("qvx:snip-go"), 2);
}

TEST_F(Snip, VisibleSnipWindowAlsoCountsAsOpen) {
  // Here overlay_open is still false and just the window is showing. Either sign makes a start act
  // as a close, so the two getting out of step cannot lead to a second overlay over the first.
  fake_frame("snip").visible = true;
  ASSERT_TRUE(answer_of("start_meme_snip").ok);
  EXPECT_FALSE(fake_frame("snip").visible);
  EXPECT_EQ(count_events("qvx:snip-cancel"), 1);
  EXPECT_EQ(platform::fake::screen().copies, 0);
}

TEST_F(Snip, StartWhileAnotherRunsDoesNothing) {
  // Set by hand to play a start that is midway. The second call answers ok and not with an error,
  // and it has to turn back before it copies the screen or touches the window.
  state().snip.capturing = true;
  ASSERT_TRUE(answer_of("start_meme_snip").ok);
  EXPECT_EQ(platform::fake::screen().copies, 0);
  EXPECT_FALSE(fake_frame("snip").visible);
  EXPECT_TRUE(state().snip.capturing.load());  // the running start owns it
}

TEST_F(Snip, TakeHandsTheFrameOutOnce) {
  // Nothing stored is a normal answer of null and not an error, so the page can tell an empty hand
  // from a state that cannot be read.
  auto none = answer_of("take_snip_frame");
  EXPECT_TRUE(none.ok);
  EXPECT_TRUE(none.value.is_null());
  ASSERT_TRUE(answer_of("start_meme_snip").ok);
  auto first = answer_of("take_snip_frame", Json::object(), "snip");
  ASSERT_TRUE(first.ok);
  ASSERT_TRUE(first.value.is_string());
  // rfind with position 0 can match at the very beginning alone, so this asks whether the string
  // starts with the prefix. The error tests further down use the same form.
  EXPECT_EQ(first.value.get<std::string>().rfind("data:image/png;base64,", 0), 0u);
  auto second = answer_of("take_snip_frame", Json::object(), "snip");
  EXPECT_TRUE(second.ok);
  EXPECT_TRUE(second.value.is_null());
  // No frame is stored at this point, and the take still fails: the guard is checked before the
  // content. end_meme_snip meets the same broken guard and answers ok.
  hold(state().snip.frame).mark_broken();
  auto broken = answer_of("take_snip_frame");
  EXPECT_FALSE(broken.ok);
  EXPECT_EQ(broken.error, "snip state unreadable");
}

TEST_F(Snip, CommandsRunOnTheOrderedWorkerAndAnswerInTheirOrder) {
  // Asked together, as the overlay page and the Meme tab may.
  const char* names[] = {"start_meme_snip", "take_snip_frame", "end_meme_snip", "take_snip_frame"};
  // The answers arrive after this loop has finished, so each slot is shared between the reply
  // callback and this list. The list is what keeps them readable after the drain.
  std::vector<std::shared_ptr<shell::fake::Captured>> answers;
  for (const char* name : names) {
    answers.push_back(std::make_shared<shell::fake::Captured>());
    shell::CommandRequest req{name, Json::object(), "snip", shell::fake::capture_reply(answers.back())};
    // A true result says that the command was accepted and no more than that. Its answer lands in
    // the slot once drain() has run the queue.
    ASSERT_TRUE(dispatch_command(req)) << name;
  }
  // The loop only handed them over: nothing copied, shown or answered yet.
  EXPECT_EQ(platform::fake::screen().copies, 0);
  EXPECT_TRUE(shell::fake::shell().order.empty());
  for (auto& a : answers) EXPECT_FALSE(a->answer.has_value());
  shell::fake::drain();
  for (auto& a : answers) ASSERT_TRUE(a->answer.has_value() && a->answer->ok);
  // The four answers prove the order. Had the first take overtaken the start, answers[1] would be
  // null; had the end been left until last, the overlay would still have closed but the last take
  // would not prove a clean slate after it.
  EXPECT_TRUE(answers[0]->answer->value.is_null());
  ASSERT_TRUE(answers[1]->answer->value.is_string());
  EXPECT_EQ(answers[1]->answer->value.get<std::string>().rfind("data:image/png;base64,", 0), 0u);
  EXPECT_TRUE(answers[2]->answer->value.is_null());
  EXPECT_TRUE(answers[3]->answer->value.is_null());
  EXPECT_EQ(count_events("qvx:snip-go"), 1);
  EXPECT_EQ(count_events("qvx:snip-cancel"), 1);
  EXPECT_FALSE(fake_frame("snip").visible);
  EXPECT_FALSE(state().snip.overlay_open.load());
}

TEST_F(Snip, EndClosesAndNeverFails) {
  ASSERT_TRUE(answer_of("start_meme_snip").ok);
  auto a = answer_of("end_meme_snip", Json::object(), "snip");
  EXPECT_TRUE(a.ok);
  EXPECT_TRUE(a.value.is_null());
  EXPECT_FALSE(fake_frame("snip").visible);
  EXPECT_FALSE(state().snip.overlay_open.load());
  EXPECT_FALSE(stored_frame().has_value());
  EXPECT_EQ(count_events("qvx:snip-cancel"), 1);
  // Nothing open, a broken frame, no window: still null.
  hold(state().snip.frame).mark_broken();
  // The snip window exists although it is hidden, so this call sends a cancel even with the frame
  // broken. It is the second of the two events counted at the end.
  EXPECT_TRUE(answer_of("end_meme_snip").ok);
  shell::fake::shell().frames.erase("snip");
  EXPECT_TRUE(answer_of("end_meme_snip").ok);
  EXPECT_EQ(count_events("qvx:snip-cancel"), 2);  // no window, no event
}

// ---- hand-over and saving ----

std::string png_url(int w = 4, int h = 3) {
  std::vector<std::uint8_t> rgba(static_cast<size_t>(w) * h * 4, 200);
  auto png = encode_png(rgba.data(), rgba.size(), w, h);
  return png_data_url(std::get<std::vector<std::uint8_t>>(png));
}

TEST(MemeDataUrl, DecodingTable) {
  const std::string good = png_url();
  // The bare base64 without its header. The table puts it behind other headers, and the accepted
  // rows must encode back to exactly this text.
  const std::string b64 = good.substr(good.find(',') + 1);
  struct Case {
    std::string url;
    std::string error_prefix;  // empty: accepted
  };
  const std::string invalid = "the image data was not valid: ";
  // Offsets count from the character after the comma. In "QR==" the R is 17, binary 010001, and
  // its last four bits belong to no byte, so they must be zero; in "QUK=" the K is 10, binary
  // 001010, and the last two bits are the spare ones. What stands before the comma is not
  // examined; the bytes decide whether it is a PNG. The long row decodes to four bytes more than
  // 32 MiB and consists of valid characters, so its length alone causes the refusal.
  const Case cases[] = {
      {good, ""},
      {"anything-before-the-comma," + b64, ""},
      {"data:image/png;base64" + b64, "that was not a data URL"},
      {"", "that was not a data URL"},
      {"data:image/png;base64," + b64.substr(0, b64.size() - 1), invalid + "the length is not a multiple of 4"},
      {"data:image/png;base64,AB!D" + b64, invalid + "invalid character (byte 33) at offset 2"},
      {"data:image/png;base64,ab=c", invalid + "padding inside the data at offset 2"},
      {"data:image/png;base64,QR==", invalid + "non-zero unused bits at offset 1"},
      {"data:image/png;base64,QUK=", invalid + "non-zero unused bits at offset 2"},
      {"data:text/plain;base64,aGVsbG8gd29ybGQ=", invalid + "it is not a PNG file"},
      {"data:image/png;base64,", invalid + "it is not a PNG file"},
      {"data:image/png;base64," + std::string((kMaxMemeBytes / 3 + 2) * 4, 'A'), invalid + "the image is larger than 32 MiB"},
  };
  for (const auto& c : cases) {
    // The last row is a string of about 45 million characters, which must not end up in the trace
    // whole.
    SCOPED_TRACE(c.url.substr(0, 60));
    auto r = decode_png_data_url(c.url);
    if (c.error_prefix.empty()) {
      ASSERT_EQ(r.index(), 0u) << std::get<1>(r);
      EXPECT_EQ(base64_encode(std::get<0>(r).data(), std::get<0>(r).size()), b64);
    } else {
      ASSERT_EQ(r.index(), 1u);
      EXPECT_EQ(std::get<1>(r).rfind(c.error_prefix, 0), 0u) << std::get<1>(r);
    }
  }
}

TEST(MemeBase64, RoundTripsEveryLength) {
  // Base64 works in groups of three bytes, so lengths 0 to 9 meet each kind of ending several
  // times: no padding, two signs and one sign.
  for (size_t n = 0; n < 10; ++n) {
    std::vector<std::uint8_t> bytes(n);
    // The values run 0xF7, 0xEE, 0xE5 and so on. Bytes with the top bit set would come back
    // changed if a char were sign-extended on the way.
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(0xF7 * (i + 1));
    auto r = base64_decode(base64_encode(bytes.data(), bytes.size()));
    ASSERT_EQ(r.index(), 0u);
    EXPECT_EQ(std::get<0>(r), bytes);
  }
}

// The members are public because the rows of SaveRefusals reach home_ through a plain Meme
// reference, which protected access would not allow.
class Meme : public Snip {
 public:
  void SetUp() override {
    // The environment is saved here and not in fresh(), which runs again for each row of a table.
    // By then HOME is the temporary folder, and TearDown would restore that instead of the real
    // one.
    saved_home_ = env("HOME");
    saved_config_ = env("XDG_CONFIG_HOME");
    fresh();
  }
  // A fresh desktop and an empty home folder, every frame showing.
  void fresh() {
    Snip::SetUp();
    // The process id keeps test programs that run side by side out of each other's folder.
    // Removing the folder first clears what an earlier row has written, and it must happen before
    // the empty one is made.
    home_ = fs::temp_directory_path() / ("tessivane-meme-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    for (const char* l : {"puck", "box", "flyout", "snip", "main"}) fake_frame(l).visible = true;
  }
  void TearDown() override {
    restore("HOME", saved_home_);
    restore("XDG_CONFIG_HOME", saved_config_);
    fs::remove_all(home_);
    Snip::TearDown();
  }
  // An unset variable becomes nullopt, which is different from one set to empty text. restore()
  // needs the difference to unset the variable again instead of leaving it empty.
  static std::optional<std::string> env(const char* n) {
    const char* v = std::getenv(n);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void restore(const char* n, const std::optional<std::string>& v) {
    if (v) ::setenv(n, v->c_str(), 1);
    else ::unsetenv(n);
  }
  fs::path home_;
  std::optional<std::string> saved_home_, saved_config_;
};

TEST_F(Meme, DeliverEmitsTheImageToEveryWindow) {
  auto a = answer_of("deliver_meme_image", Json{{"data", "data:image/png;base64,AAAA"}, {"w", 30}, {"h", 20}}, "snip");
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_TRUE(a.value.is_null());
  auto& ev = shell::fake::shell().events.back();
  EXPECT_EQ(ev.event, "qvx:meme-image");
  EXPECT_TRUE(ev.target.empty());
  // Comparing the dumped text also fixes the order of the keys. "AAAA" is no PNG and still goes
  // through, so this command looks at the start of the URL and leaves the content alone.
  EXPECT_EQ(ev.payload.dump(), R"({"data":"data:image/png;base64,AAAA","w":30,"h":20})");
  for (const char* bad : {"data:text/plain;base64,aGk=", "iVBORw0KGgo=", "data:image"}) {
    auto r = answer_of("deliver_meme_image", Json{{"data", bad}, {"w", 1}, {"h", 1}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "that was not an image");
  }
  EXPECT_EQ(count_events("qvx:meme-image"), 1);
  // A negative width is refused as an argument, with an error different from the one for a bad
  // image. The value must not reach the windows as a size.
  auto neg = call_command("deliver_meme_image", Json{{"data", "data:image/png;base64,"}, {"w", -1}, {"h", 1}});
  ASSERT_TRUE(neg.has_value());
  EXPECT_FALSE(neg->ok);
  EXPECT_EQ(neg->error.rfind("invalid args", 0), 0u);
}

TEST_F(Meme, PicturesFolderFollowsUserDirs) {
  const std::string home = home_.string();
  // Without a user-dirs.dirs file the answer is Pictures below HOME. The folder does not exist
  // yet, so the function names a place and does not need to find it there.
  EXPECT_EQ(pictures_folder(), home + "/Pictures");
  fs::create_directories(home_ / ".config");
  struct Case {
    std::string file;
    std::string expect;
  };
  // A usable value is quoted and either absolute or begins with $HOME as a whole name. The
  // relative path, "$HOMEY" and the unclosed quote break this and fall back to Pictures. A
  // trailing slash is dropped, an escaped quote loses its backslash, and of two settings the later
  // one wins.
  const Case cases[] = {
      {"XDG_PICTURES_DIR=\"$HOME/Bilder\"\n", home + "/Bilder"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n  XDG_PICTURES_DIR=\"/srv/pics/\"\n", "/srv/pics"},
      {"XDG_PICTURES_DIR=\"$HOME/My\\\"Pics\"\n", home + "/My\"Pics"},
      {"XDG_PICTURES_DIR=\"relative/pics\"\n", home + "/Pictures"},
      {"XDG_PICTURES_DIR=\"$HOMEY/x\"\n", home + "/Pictures"},
      {"XDG_PICTURES_DIR=\"$HOME/a\"\nXDG_PICTURES_DIR=\"$HOME/b\"\n", home + "/b"},
      {"XDG_PICTURES_DIR=\"$HOME/unclosed\n", home + "/Pictures"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // The stream is a temporary, so the file is closed and flushed at the end of the statement,
    // before pictures_folder() reads it. Opening it also empties the file, so no row sees the text
    // of the one before.
    std::ofstream(home_ / ".config" / "user-dirs.dirs") << c.file;
    EXPECT_EQ(pictures_folder(), c.expect);
  }
  // XDG_CONFIG_HOME moves the file.
  fs::create_directories(home_ / "cfg");
  std::ofstream(home_ / "cfg" / "user-dirs.dirs") << "XDG_PICTURES_DIR=\"$HOME/Elsewhere\"\n";
  ::setenv("XDG_CONFIG_HOME", (home_ / "cfg").c_str(), 1);
  EXPECT_EQ(pictures_folder(), home + "/Elsewhere");
  ::unsetenv("HOME");
  // The file under XDG_CONFIG_HOME is still there, but neither its "$HOME/Elsewhere" nor the
  // fallback can be formed without HOME, so there is no folder to give.
  EXPECT_FALSE(pictures_folder().has_value());
}

TEST_F(Meme, SaveWritesThePngPrivatelyAndRestoresTheFrames) {
  std::vector<std::string> on_top_during;
  // The script runs while the save window counts as open, which is the one moment when the lowered
  // frames can be observed. Frames found on top are collected and compared after the command has
  // answered.
  shell::fake::shell().save_dialog_script = [&](const shell::fake::SaveDialogCall& call) {
    EXPECT_TRUE(TOPMOST_SUSPENDED.load());
    for (const char* l : {"puck", "box", "flyout", "snip"})
      if (fake_frame(l).always_on_top) on_top_during.push_back(l);
    return shell::SaveDialogAnswer{call.folder + "/mine.png", {}};
  };
  const std::string url = png_url(5, 5);
  auto a = answer_of("save_meme", Json{{"dataUrl", url}}, "main");
  ASSERT_TRUE(a.ok) << a.error;
  const fs::path folder = home_ / "Pictures" / "Tessivane Memes";
  // The answer is the path the dialog returned and not the suggested one. The dialog is offered a
  // folder of its own below Pictures, which the command makes when it is missing.
  EXPECT_EQ(a.value, (folder / "mine.png").string());
  EXPECT_TRUE(on_top_during.empty());
  EXPECT_FALSE(TOPMOST_SUSPENDED.load());
  for (const char* l : {"puck", "box", "flyout", "snip"}) EXPECT_TRUE(fake_frame(l).always_on_top) << l;
  ASSERT_EQ(shell::fake::shell().save_dialogs.size(), 1u);
  const auto& call = shell::fake::shell().save_dialogs[0];
  EXPECT_EQ(call.owner, "main");
  EXPECT_EQ(call.folder, folder.string());
  EXPECT_EQ(call.suggested.rfind("meme-", 0), 0u);
  EXPECT_EQ(call.suggested.substr(call.suggested.size() - 4), ".png");
  struct stat st{};
  ASSERT_EQ(::stat((folder / "mine.png").c_str(), &st), 0);
  // The mask leaves the permission bits: read and write for the owner, nothing for anyone else. A
  // file made the ordinary way under the common umask 022 would be 0644 and fail here.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(folder / "mine.png", std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  // The file must hold exactly the bytes that were in the URL, so the picture is not decoded and
  // packed anew on the way to disk.
  auto want = std::get<0>(decode_png_data_url(url));
  EXPECT_EQ(got, std::string(want.begin(), want.end()));
}

TEST_F(Meme, SuggestedNameStepsAroundATakenOne) {
  const fs::path folder = home_ / "Pictures" / "Tessivane Memes";
  fs::create_directories(folder);
  // Every name of this and the next two seconds is taken.
  const auto now = unix_seconds();
  // The clock may tick between this line and the command, and a name with a second that is not
  // taken would need no suffix. Taking three seconds in a row covers that.
  for (auto s = now; s < now + 3; ++s) std::ofstream(folder / ("meme-" + std::to_string(s) + ".png")) << "x";
  EXPECT_TRUE(answer_of("save_meme", Json{{"dataUrl", png_url()}}).ok);
  const auto& call = shell::fake::shell().save_dialogs.at(0);
  EXPECT_NE(call.suggested.find("-2.png"), std::string::npos) << call.suggested;
  EXPECT_FALSE(fs::exists(folder / call.suggested));
}

TEST_F(Meme, CancelAnswersNullAndRestoresTheFrames) {
  // No script is set, so the fake dialog answers as a user who cancels. That is a success with
  // null, which the page can tell from a failed save.
  auto a = answer_of("save_meme", Json{{"dataUrl", png_url()}});
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_TRUE(a.value.is_null());
  EXPECT_FALSE(TOPMOST_SUSPENDED.load());
  for (const char* l : {"puck", "box", "flyout", "snip"}) EXPECT_TRUE(fake_frame(l).always_on_top) << l;
  // The folder is made before the dialog opens, since the dialog has to start in it, and it stays
  // even when nothing is saved.
  EXPECT_TRUE(fs::is_directory(home_ / "Pictures" / "Tessivane Memes"));
}

TEST_F(Meme, SaveRefusals) {
  struct Case {
    const char* name;
    std::function<void(Meme&)> arrange;
    std::string url;
    std::string error_prefix;
    bool dialog_shown;
  };
  const std::string good = png_url();
  // The rows follow the path of a save. The first five are refused before the dialog opens, so the
  // user is not asked for a name that cannot be used; the last two fail with the dialog already
  // answered.
  const Case cases[] = {
      {"no comma", [](Meme&) {}, "data:image/png;base64", "that was not a data URL", false},
      {"missing padding", [](Meme&) {}, good.substr(0, good.size() - 1), "the image data was not valid: ", false},
      {"no home", [](Meme&) { ::unsetenv("HOME"); }, good, "no home folder found", false},
      {"folder is a file", [](Meme& m) { std::ofstream(m.home_ / "Pictures") << "x"; }, good, "Not a directory", false},
      {"no settings window", [](Meme&) { shell::fake::shell().frames.erase("main"); }, good, "the window is not open",
       false},
      {"dialog failed",
       [](Meme&) {
         // No path together with an error text means the dialog failed. Treating it as a cancel
         // would hide the reason from the user.
         shell::fake::shell().save_dialog_script = [](const shell::fake::SaveDialogCall&) {
           return shell::SaveDialogAnswer{std::nullopt, "the save window did not open"};
         };
       },
       good, "the save window did not open", true},
      {"unwritable path",
       [](Meme& m) {
         // The chosen name is a symbolic link to a file that does not exist. The error is the one
         // the system gives when a file is opened without following links, so neither the link's
         // target nor anything else is written; the last check of the loop looks for t.png.
         fs::create_directories(m.home_ / "real");
         fs::create_symlink(m.home_ / "real" / "t.png", m.home_ / "link.png");
         auto target = (m.home_ / "link.png").string();
         // The path is captured by value because the script runs later, when the arrange function
         // has returned and its local is gone.
         shell::fake::shell().save_dialog_script = [target](const shell::fake::SaveDialogCall&) {
           return shell::SaveDialogAnswer{target, {}};
         };
       },
       good, "Too many levels of symbolic links", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets HOME again after the "no home" row and empties the folder after the rows that put files
    // there. As with the snip table, it has to come before arrange.
    fresh();
    c.arrange(*this);
    auto a = answer_of("save_meme", Json{{"dataUrl", c.url}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error.rfind(c.error_prefix, 0), 0u) << a.error;
    EXPECT_EQ(shell::fake::shell().save_dialogs.size(), c.dialog_shown ? 1u : 0u);
    // The suspension must end on the failing paths too, or the frames would stay below other
    // windows after a failed save.
    EXPECT_FALSE(TOPMOST_SUSPENDED.load());
    for (const char* l : {"puck", "box", "flyout", "snip"}) EXPECT_TRUE(fake_frame(l).always_on_top) << l;
    if (c.dialog_shown) EXPECT_FALSE(fs::exists(home_ / "real" / "t.png"));
  }
}

}  // namespace
