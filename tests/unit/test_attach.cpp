// Attaching to a game window: the list, attach/detach/status/focus and the
// window under a point, over the fake shell and desktop.
#include <gtest/gtest.h>

#include "main/dispatch.hpp"
#include "core/state.hpp"
#include "platform/fake/fake_platform.hpp"
#include "reading/attach.hpp"
#include "shell/fake/fake_shell.hpp"
#include "support.hpp"

using namespace tessivane;
using shell::Json;
namespace fs = shell::fake;
namespace fp = platform::fake;

namespace {

constexpr platform::NativeHandle kGame = 0x4000001;
constexpr platform::NativeHandle kGameChild = 0x4000002;
constexpr platform::NativeHandle kArenaUpper = 0x4100001;
constexpr platform::NativeHandle kArenaLower = 0x4100002;
constexpr platform::NativeHandle kLookalike = 0x4200001;  // titled like our settings frame
constexpr platform::NativeHandle kBlank = 0x4300001;
constexpr platform::NativeHandle kHidden = 0x4400001;
constexpr platform::NativeHandle kMinimised = 0x4500001;

shell::Answer call(const std::string& name, Json args = Json::object()) {
  return testing_support::answer_of(name, std::move(args), "main");
}

// The map's operator[] makes a default window for a handle it does not hold yet, which is how
// SetUp opens its windows. A misspelt handle in a test therefore adds a window instead of failing.
fp::FakeWindow& win(platform::NativeHandle h) { return fp::desktop().windows[h]; }

Json entry(platform::NativeHandle h, const std::string& title) { return Json{{"hwnd", h}, {"title", title}}; }

class Attach : public ::testing::Test {
 protected:
  // Both fakes are reset before the state is created, so nothing a former test opened, attached or
  // focused is left when the windows below are set up.
  void SetUp() override {
    fp::reset();
    fs::reset();
    create_state();
    // Our frames are windows with titles; the settings panel is "Tessivane".
    for (auto& [label, f] : fs::shell().frames) win(f.handle).title = label == "main" ? "Tessivane" : "";
    // The game covers x 100 to 899 and y 100 to 699, and its child lies wholly inside it; the
    // point and focus tests rely on that.
    win(kGame) = {.rect = {100, 100, 800, 600}, .title = "Ymir Online"};
    win(kGameChild) = {.parent = kGame, .rect = {150, 150, 100, 100}, .title = "render"};
    win(kArenaUpper).title = "Arena";
    win(kArenaLower).title = "arena";
    win(kLookalike) = {.rect = {1000, 0, 200, 200}, .title = "Tessivane"};
    // The last character is the ideographic space, so a check for ASCII blanks alone would take
    // this title for a real one.
    win(kBlank).title = " \t\u3000";
    win(kHidden) = {.title = "Hidden tool", .visible = false};
    win(kMinimised) = {.title = "Minimised game", .minimized = true};
    // Front to back; the Arena pair is enumerated lower-case first.
    fp::desktop().stacking = {kGameChild, kGame, kArenaLower, kArenaUpper, kLookalike};
  }
};

TEST_F(Attach, ListSortsByLowerCasedTitleKeepsEqualOnesInOrderAndDropsOursBlankAndHidden) {
  auto a = call("list_windows");
  ASSERT_TRUE(a.ok) << a.error;
  // Both Arena titles are equal once lower-cased, so the sort has to be stable to keep the
  // front-to-back order. The minimised window is listed although the hidden one is not, and the
  // game's child "render" is left out.
  EXPECT_EQ(a.value, Json::array({entry(kArenaLower, "arena"), entry(kArenaUpper, "Arena"),
                                  entry(kMinimised, "Minimised game"), entry(kGame, "Ymir Online")}));
  // Keys in the order hwnd, title.
  EXPECT_EQ(a.value[0].dump(), R"({"hwnd":68157442,"title":"arena"})");
}

// SetUp already gives the other frames an empty title, so emptying the main one leaves no own
// title to compare with.
TEST_F(Attach, ListKeepsAnOwnTitleThatCannotBeReadFromHidingOthers) {
  // A frame without a readable title must not turn untitled windows into ours;
  // with no settings title known the look-alike is listed.
  win(fs::shell().frames.at("main").handle).title = "";
  auto a = call("list_windows");
  ASSERT_TRUE(a.ok);
  EXPECT_NE(std::find(a.value.begin(), a.value.end(), entry(kLookalike, "Tessivane")), a.value.end());
}

TEST_F(Attach, LowerCasingIsFullUnicodeAndSortIsByBytes) {
  EXPECT_EQ(lower_case("ÄRGER Ωmega"), "ärger ωmega");
  // One code point becomes two, i and a combining dot, so the mapping cannot work one character to
  // one character.
  EXPECT_EQ(lower_case("İ"), "i\u0307");
  // A capital sigma at the end of a word becomes ς and elsewhere σ, so the result depends on the
  // letters around it.
  EXPECT_EQ(lower_case("ΟΔΟΣ ΣΑ"), "οδος σα");
  // A byte that is not valid UTF-8 turns into the replacement character, and for the same reason
  // it does not count as blank below.
  EXPECT_EQ(lower_case("a\xff"), "a\uFFFD");
  EXPECT_TRUE(is_blank(" \u00a0\u2003\n"));
  EXPECT_FALSE(is_blank(" x "));
  EXPECT_FALSE(is_blank("\xff"));

  win(kGame).title = "zeta";
  win(kArenaUpper).title = "Éclair";  // U+00E9 sorts after every ASCII letter
  win(kArenaLower).title = "zet";     // a prefix comes first
  auto a = call("list_windows");
  ASSERT_TRUE(a.ok);
  std::vector<std::string> titles;
  for (auto& e : a.value) titles.push_back(e["title"]);
  // The keys compared are "minimised game", "zet", "zeta" and "éclair"; é starts with the byte
  // 0xC3, which is above the 0x7A of z.
  EXPECT_EQ(titles, (std::vector<std::string>{"Minimised game", "zet", "zeta", "Éclair"}));
}

struct AttachCase {
  const char* name;
  Json args;
  bool ok;
  Json answer;  // the entry, or the error text
};

TEST_F(Attach, AttachWindowCases) {
  const AttachCase cases[] = {
      {"own title looked up", {{"hwnd", kGame}}, true, entry(kGame, "Ymir Online")},
      {"given title kept untrimmed", {{"hwnd", kGame}, {"title", " My game "}}, true, entry(kGame, " My game ")},
      {"blank title looked up", {{"hwnd", kGame}, {"title", "   "}}, true, entry(kGame, "Ymir Online")},
      {"null title looked up", {{"hwnd", kGame}, {"title", nullptr}}, true, entry(kGame, "Ymir Online")},
      {"child attaches its top level", {{"hwnd", kGameChild}}, true, entry(kGame, "Ymir Online")},
      {"dead handle", {{"hwnd", 0x7fff0000}}, false, "that window is no longer open"},
      {"negative handle", {{"hwnd", -5}}, false, "that window is no longer open"},
      {"zero handle", {{"hwnd", 0}}, false, "that window is no longer open"},
  };
  for (const auto& c : cases) {
    // Each case starts in free mode; otherwise a refused case would find the window of the case
    // before it and fail the check that nothing is stored.
    state().attached.value.reset();
    auto a = call("attach_window", c.args);
    EXPECT_EQ(a.ok, c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(a.value, c.answer) << c.name;
      // The first * reaches the optional in the record, the second the window held in it, so the
      // optional is tested before its fields are read.
      auto held = hold(state().attached);
      ASSERT_TRUE(*held) << c.name;
      // For the child case this shows that the handle of the top-level window is stored, not the
      // one that was passed in.
      EXPECT_EQ((*held)->hwnd, c.answer["hwnd"].get<std::int64_t>()) << c.name;
      EXPECT_EQ((*held)->title, c.answer["title"].get<std::string>()) << c.name;
    } else {
      EXPECT_EQ(a.error, c.answer.get<std::string>()) << c.name;
      EXPECT_FALSE(*hold(state().attached)) << c.name << ": nothing stored";
    }
  }
}

TEST_F(Attach, HandleThatIsNotAnIntegerIsRefusedBeforeAnyWindowIsTouched) {
  // The last value is 2^64 - 1, an integer, but too large for a signed 64-bit handle. It is
  // refused as an argument, while -5 and 0 fit and get the answer for a closed window.
  for (Json bad : {Json("4000001"), Json(1.5), Json(nullptr), Json(18446744073709551615ull)}) {
    auto a = call("attach_window", {{"hwnd", bad}});
    EXPECT_FALSE(a.ok) << bad.dump();
    // rfind with position 0 can match only at the start, so this asks whether the error begins
    // with the prefix.
    EXPECT_EQ(a.error.rfind("invalid args", 0), 0u) << a.error;
    EXPECT_FALSE(*hold(state().attached));
  }
}

TEST_F(Attach, StatusInFreeModeAttachedAndGone) {
  auto free = call("attach_status");
  ASSERT_TRUE(free.ok);
  // With nothing attached focused is true, so a caller that looks at this field alone sees free
  // mode as in focus.
  EXPECT_EQ(free.value.dump(), R"({"attached":false,"hwnd":null,"title":null,"focused":true,"rect":null,"gone":false})");

  ASSERT_TRUE(call("attach_window", {{"hwnd", kGame}}).ok);
  fp::desktop().foreground = kGameChild;  // focus inside the game counts as the game
  auto on = call("attach_status");
  ASSERT_TRUE(on.ok);
  // 67108865 is kGame, 0x4000001, in decimal. The whole text is compared, so the order of the keys
  // is checked as well.
  EXPECT_EQ(on.value.dump(),
            R"({"attached":true,"hwnd":67108865,"title":"Ymir Online","focused":true,"rect":[100,100,800,600],"gone":false})");

  fp::desktop().foreground = 0;
  EXPECT_EQ(call("attach_status").value["focused"], false);
  fp::desktop().foreground = kArenaUpper;
  EXPECT_EQ(call("attach_status").value["focused"], false);

  // With the window gone, handle and title can only come from the stored record; the rectangle
  // turns null and attached stays true.
  fp::desktop().windows.erase(kGame);
  auto gone = call("attach_status");
  ASSERT_TRUE(gone.ok);
  EXPECT_EQ(gone.value.dump(),
            R"({"attached":true,"hwnd":67108865,"title":"Ymir Online","focused":false,"rect":null,"gone":true})");
}

TEST_F(Attach, FocusAttached) {
  auto free = call("focus_attached");
  ASSERT_TRUE(free.ok);
  EXPECT_EQ(free.value, false);
  // Free mode answers false without asking the desktop to focus anything.
  EXPECT_EQ(fp::desktop().focus_calls, 0);

  ASSERT_TRUE(call("attach_window", {{"hwnd", kMinimised}}).ok);
  auto a = call("focus_attached");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value, true);
  EXPECT_EQ(fp::desktop().foreground, kMinimised);
  EXPECT_FALSE(win(kMinimised).minimized);

  // Refused focus on a live window still answers true.
  fp::desktop().refuse_focus = true;
  EXPECT_EQ(call("focus_attached").value, true);

  fp::desktop().windows.erase(kMinimised);
  auto closed = call("focus_attached");
  EXPECT_FALSE(closed.ok);
  EXPECT_EQ(closed.error, "that window has closed");
  // The dead handle stays attached: only detach clears it.
  EXPECT_TRUE(*hold(state().attached));
}

TEST_F(Attach, DetachGoesBackToFreeMode) {
  ASSERT_TRUE(call("attach_window", {{"hwnd", kGame}}).ok);
  auto a = call("detach_window");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value, nullptr);
  EXPECT_FALSE(*hold(state().attached));
  EXPECT_EQ(call("attach_status").value["attached"], false);
}

TEST_F(Attach, BrokenRecordIsReportedByEveryCommandThatUsesIt) {
  ASSERT_TRUE(call("attach_window", {{"hwnd", kGame}}).ok);
  // Setting the flag by hand leaves the stored value in place, so the test can still read it
  // directly further down and see that the refused attach did not replace it.
  state().attached.broken = true;
  // Only the first element spells out std::pair; the element type of the list is deduced from it
  // and the braced ones convert to it.
  for (auto [name, args] : {std::pair{"attach_window", Json{{"hwnd", kArenaUpper}}}, {"detach_window", Json::object()},
                            {"attach_status", Json::object()}, {"focus_attached", Json::object()}}) {
    auto a = call(name, args);
    EXPECT_FALSE(a.ok) << name;
    EXPECT_EQ(a.error, "attach state unreadable") << name;
  }
  EXPECT_EQ(fp::desktop().focus_calls, 0);
  EXPECT_EQ(state().attached.value->hwnd, kGame);  // nothing stored
  // The list and the point query do not need the record.
  EXPECT_TRUE(call("list_windows").ok);
  EXPECT_TRUE(call("window_at_point", {{"x", 120}, {"y", 120}}).ok);
}

TEST_F(Attach, WindowAtPointCases) {
  // Moved below the game, which ends at y 700, so that the point (10, 810) hits this window and no
  // part of the game.
  win(kBlank).rect = {0, 800, 50, 50};
  const struct {
    const char* name;
    std::int32_t x, y;
    Json answer;
  } cases[] = {
      {"child of the game gives the game", 160, 160, entry(kGame, "Ymir Online")},
      {"game itself", 120, 120, entry(kGame, "Ymir Online")},
      {"titled like our frame", 1100, 100, nullptr},
      {"blank title", 10, 810, nullptr},
      {"nothing there", 1900, 1000, nullptr},
      {"negative point", -3000, -3000, nullptr},
  };
  // (160, 160) lies in the child, whose area starts at 150, and (120, 120) only in the game.
  // (1100, 100) lies in the look-alike, which has a title but is answered like an empty spot.
  for (const auto& c : cases) {
    auto a = call("window_at_point", {{"x", c.x}, {"y", c.y}});
    ASSERT_TRUE(a.ok) << c.name;
    EXPECT_EQ(a.value, c.answer) << c.name;
  }
  // 2147483648 is one more than a signed 32-bit coordinate can hold; it must be refused and not
  // wrap round to a negative y.
  EXPECT_FALSE(call("window_at_point", {{"x", 1}, {"y", 2147483648LL}}).ok);
}

}  // namespace
