// Text delivery over the fake desktop, keyboard and clipboard: the key
// sequences with their pauses, the choice of the target window and every
// error text.
#include <gtest/gtest.h>

#include "core/state.hpp"
#include "hotkeys/delivery.hpp"
#include "platform/fake/fake_keyboard.hpp"
#include "platform/fake/fake_keys.hpp"
#include "platform/fake/fake_platform.hpp"
#include "core/text.hpp"
#include "shell/fake/fake_clipboard.hpp"
#include "shell/fake/fake_shell.hpp"
#include "support.hpp"

using namespace tessivane;
using shell::Json;
namespace fs = shell::fake;
namespace fp = platform::fake;
using Log = std::vector<std::string>;

namespace {

// Each handle stands for one window that SetUp puts on the fake desktop. kGameChild has kGame as
// its parent, so a test that puts the child in front can check that the delivery goes to the
// top-level window instead.
constexpr platform::NativeHandle kGame = 0x5000001;
constexpr platform::NativeHandle kGameChild = 0x5000002;
constexpr platform::NativeHandle kChat = 0x5100001;
constexpr platform::NativeHandle kEditor = 0x5200001;

// The subscript makes the entry when the handle is new, so SetUp can build windows by assigning
// through this helper.
fp::FakeWindow& win(platform::NativeHandle h) { return fp::desktop().windows[h]; }
platform::NativeHandle frame(const std::string& label) { return fs::shell().frames.at(label).handle; }

// Records each pause in the keyboard's log, so keys and pauses read as one
// sequence; and checks that no record is held while it waits.
void recording_pause(std::chrono::milliseconds ms) {
  for (std::mutex* m : {&state().attached.mutex, &state().last_foreign.mutex}) {
    EXPECT_TRUE(m->try_lock()) << "a record is held across a pause";
    m->unlock();
  }
  // Nothing sleeps here: a delivery whose pauses add up to more than a second runs at once, and
  // the test compares the lengths as text.
  fp::keyboard().log.push_back("pause:" + std::to_string(ms.count()));
}

shell::Answer deliver(DeliveryRequest r) { return deliver_text(r, recording_pause); }

// The log entries of typing `text`, each character followed by its pause.
Log typed(const std::u32string& text, int pause) {
  // For example typed(U"ab", 20) gives char:97, pause:20, char:98, pause:20, finish.
  Log out;
  for (char32_t c : text) {
    out.push_back("char:" + std::to_string(static_cast<std::uint32_t>(c)));
    out.push_back("pause:" + std::to_string(pause));
    // Such a character is two UTF-16 units and the pause is counted per unit, so U+1F600 gives
    // char:128512 followed by two pauses.
    if (c > 0xFFFF) out.push_back("pause:" + std::to_string(pause));
  }
  // The entry closes one run of typing, not the whole delivery: a prefix and a text typed after it
  // have a "finish" each.
  out.push_back("finish");
  return out;
}

Log cat(std::initializer_list<Log> parts) {
  Log out;
  for (const Log& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Puts the fakes and the shared state into one known starting point: our frames in the corner,
// three foreign windows, and the game remembered as the last foreign window but nothing attached.
// A plain delivery therefore goes to kGame unless a test changes the records. Tests whose cases
// disturb the records or the windows call SetUp again for each case.
class Delivery : public ::testing::Test {
 protected:
  void SetUp() override {
    fp::reset();
    fp::reset_keyboard();
    fs::reset();
    fs::reset_clipboard();
    create_state();
    // Our frames cover only 0 to 100 in both directions, and the foreign windows start at 100 or
    // beyond. A pointer at 50,50 is thus over a frame and over no foreign window.
    for (auto& [label, f] : fs::shell().frames) win(f.handle) = {.rect = {0, 0, 100, 100}, .title = label};
    win(kGame) = {.rect = {100, 100, 800, 600}, .title = "Ymir Online"};
    win(kGameChild) = {.parent = kGame, .rect = {150, 150, 100, 100}, .title = "render"};
    win(kChat) = {.rect = {1000, 100, 300, 300}, .title = "Chat \u00e9t\u00e9"};
    win(kEditor) = {.rect = {1000, 500, 300, 300}, .title = "Notes"};
    fp::desktop().stacking = {kGameChild, kGame, kChat, kEditor};
    // The player's last game window, as the watcher would have remembered it.
    *hold(state().last_foreign) = kGame;
  }
  // What hold returns is a temporary that ends with the statement, so the record is free again
  // before the delivery starts and recording_pause can lock it.
  void attach(platform::NativeHandle h) { *hold(state().attached) = WindowEntry{h, "attached"}; }
};

// One request with all that must come of it: the exact key log, the answer's value and the texts
// put on the clipboard, in order.
struct SequenceCase {
  const char* name;
  DeliveryRequest request;
  Log keys;  // without the leading focus pause
  const char* result;
  std::vector<std::string> clipboard;
};

TEST_F(Delivery, KeySequencesForEveryModePrefixOpenAndSendKey) {
  const std::string line = "h\u00e9llo";
  const std::u32string line32 = U"h\u00e9llo";
  const Log paste = {"key:ctrl+V"};
  // The request's fields are, in order, text, mode, send key, open key and prefix. In the second
  // case the prefix "  /g  " is trimmed and gets one blank, so three characters go at 35 ms and
  // the five of the line at 20 ms. With the focus pause that makes 280 + 300 + 105 + 70 + 100 +
  // 300 = 1155 ms of pauses. In the paste cases the clipboard gets the line alone; a prefix is
  // typed in front of it.
  const std::vector<SequenceCase> cases = {
      {"type alone", {line, "type", {}, {}, {}}, typed(line32, 20), "typed", {}},
      {"type with open key, prefix and send key",
       {line, "type", "Enter", "T", "  /g  "},
       cat({{"key:T", "pause:300"}, typed(U"/g ", 35), {"pause:70"}, typed(line32, 20), {"pause:300", "key:Enter"}}),
       "typed",
       {}},
      {"paste with Ctrl+Enter", {line, "paste", "Ctrl+Enter", {}, {}}, {"key:ctrl+V", "pause:300", "key:ctrl+Enter"},
       "pasted", {line}},
      {"mode absent pastes", {line, {}, {}, {}, {}}, paste, "pasted", {line}},
      {"mode empty pastes", {line, "", {}, {}, {}}, paste, "pasted", {line}},
      {"mode clipboard pastes", {line, "clipboard", {}, {}, {}}, paste, "pasted", {line}},
      {"modes are case-sensitive", {line, "Type", {}, {}, {}}, paste, "pasted", {line}},
      {"send key None still pauses", {line, "paste", "None", {}, {}}, {"key:ctrl+V", "pause:300"}, "pasted", {line}},
      {"unknown open key presses nothing but pauses", {line, "paste", {}, "F2", {}},
       {"pause:300", "key:ctrl+V"}, "pasted", {line}},
      {"prefix applies to paste", {line, "paste", {}, {}, "/w Ann"},
       cat({typed(U"/w Ann ", 35), {"pause:70", "key:ctrl+V"}}), "pasted", {line}},
      {"blank prefix types nothing and skips its pause", {line, "paste", {}, {}, " \t "}, paste, "pasted", {line}},
      {"line breaks become blanks", {"a\r\nb", "type", {}, {}, {}}, typed(U"a  b", 20), "typed", {}},
      {"a character beyond the BMP costs two pauses", {"\U0001F600!", "type", {}, {}, {}},
       typed(U"\U0001F600!", 20), "typed", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the keyboard and the clipboard start afresh for each case; the target stays the
    // remembered game window throughout.
    fp::reset_keyboard();
    fs::reset_clipboard();
    auto a = deliver(c.request);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value, Json(c.result));
    // The whole log is compared, so an extra key, a missing pause or a changed order fails the
    // case. The 280 ms come first in every mode, between the focus change and the first key.
    EXPECT_EQ(fp::keyboard().log, cat({{"pause:280"}, c.keys}));
    EXPECT_EQ(fs::clipboard().texts, c.clipboard);
  }
}

// A spec is trimmed and read without regard to case, and leading "ctrl+" parts may repeat:
// "ctrl+ctrl+t" is T with Ctrl. What is left must be Enter, Return or one ASCII letter to give a
// key in these rows; digits, signs, function keys and accented letters give key 0, which means no
// key.
TEST_F(Delivery, KeySpecLanguage) {
  struct C {
    const char* spec;
    std::uint32_t key;
    bool ctrl;
  };
  const std::vector<C> cases = {
      {"Enter", platform::kKeyEnter, false}, {"enter", platform::kKeyEnter, false},
      {"RETURN", platform::kKeyEnter, false}, {"  Enter ", platform::kKeyEnter, false},
      {"Ctrl+Enter", platform::kKeyEnter, true}, {"ctrl+ctrl+t", 'T', true},
      {"T", 'T', false}, {"y", 'Y', false},
      {"F2", 0, false}, {"/", 0, false}, {"2", 0, false}, {"None", 0, false}, {"", 0, false},
      {"Slash", 0, false}, {"ctrl+f2", 0, true}, {"ctrl", 0, true}, {"\u00e9", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    KeySpec k = parse_key_spec(c.spec);
    EXPECT_EQ(k.key, c.key);
    // Ctrl matters only together with a key, so rows with key 0 leave the flag open.
    if (k.key) {
      EXPECT_EQ(k.ctrl, c.ctrl);
    }
    fp::reset_keyboard();
    // A spec without a key is no error: it presses nothing and reports success. That is why a
    // delivery with the open key "F2" goes on after its pause.
    EXPECT_EQ(press_key_spec(c.spec), std::nullopt);
    EXPECT_EQ(fp::keyboard().log.size(), c.key ? 1u : 0u);
  }
}

// The cases walk down the order of choice: the attached window, the last foreign window, the
// foreign window in front, then the window under the cursor. Each case takes away the sources
// above the one it checks, except the first two, which show the higher source winning over a
// different window in front.
TEST_F(Delivery, TargetChoice) {
  struct C {
    const char* name;
    std::function<void()> arrange;
    platform::NativeHandle focused;
  };
  const std::vector<C> cases = {
      {"attached wins over everything", [&] { attach(kChat); fp::desktop().foreground = kEditor; }, kChat},
      {"last foreign window without an attachment", [&] { fp::desktop().foreground = kEditor; }, kGame},
      {"broken attachment counts as none",
       [&] { attach(kChat); hold(state().attached).mark_broken(); }, kGame},
      {"foreign window in front, as its top-level, when nothing is remembered",
       [&] {
         // A broken record is passed over just like an empty one, so the choice moves on to the
         // window in front. That is the child, and its parent gets the focus.
         hold(state().last_foreign).mark_broken();
         fp::desktop().foreground = kGameChild;
       },
       kGame},
      {"window under the cursor when our own frame is in front",
       [&] {
         *hold(state().last_foreign) = std::nullopt;
         // With our own frame in front the foreground gives no target. The pointer at 1100,600
         // lies in "Notes", which spans 1000 to 1300 across and 500 to 800 down.
         fp::desktop().foreground = frame("box");
         fp::desktop().pointer_script = {platform::Pointer{1100, 600, false}};
       },
       kEditor},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case may have broken a record or moved the foreground, so the fixture is built
    // anew before each arrangement.
    SetUp();
    c.arrange();
    ::testing::internal::CaptureStderr();
    auto a = deliver({"hi", "paste", {}, {}, {}});
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(fp::desktop().foreground, c.focused);
    // The line is searched for instead of comparing the whole output, so other lines on stderr do
    // not disturb the check.
    EXPECT_NE(err.find("[deliver] refocus hwnd=" + std::to_string(c.focused) + " title=" +
                       platform::window_title(c.focused) + " ok=true\n"),
              std::string::npos)
        << err;
  }
}

TEST_F(Delivery, CursorPickRemembersTheForeignWindowAndLogsIt) {
  *hold(state().last_foreign) = std::nullopt;
  // This point lies in the chat window, which spans 1000 to 1300 across and 100 to 400 down.
  fp::desktop().pointer_script = {platform::Pointer{1100, 200, false}};
  ::testing::internal::CaptureStderr();
  auto picked = pick_target_under_cursor();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->hwnd, kChat);
  EXPECT_EQ(picked->title, "Chat \u00e9t\u00e9");
  // The pick has a lasting effect: with nothing attached, later deliveries go to this window too.
  EXPECT_EQ(*hold(state().last_foreign), kChat);
  EXPECT_EQ(err, "[talk] freemode target hwnd=" + std::to_string(kChat) + " title=Chat \u00e9t\u00e9\n");
}

TEST_F(Delivery, CursorOverOurFrameFallsBackOnTheRememberedWindow) {
  fp::desktop().pointer_script = {platform::Pointer{50, 50, false}};  // over a frame
  // Nothing remembered yet: the foreign window in front is remembered now.
  *hold(state().last_foreign) = std::nullopt;
  // The child is in front, but what is picked and remembered is its top-level window. The empty
  // stderr shows that the "[talk]" line belongs to picks made by the cursor, not to this fallback.
  fp::desktop().foreground = kGameChild;
  ::testing::internal::CaptureStderr();
  auto picked = pick_target_under_cursor();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->hwnd, kGame);
  EXPECT_EQ(picked->title, "Ymir Online");
  // Our own frame in front and nothing remembered: nothing.
  *hold(state().last_foreign) = std::nullopt;
  fp::desktop().foreground = frame("puck");
  EXPECT_FALSE(pick_target_under_cursor());
  // A broken record: nothing either.
  *hold(state().last_foreign) = kGame;
  hold(state().last_foreign).mark_broken();
  EXPECT_FALSE(pick_target_under_cursor());
  // Off every window.
  fp::desktop().pointer_script = {platform::Pointer{5000, 5000, false}};
  // The record is still broken and our frame still in front, so there is nothing to fall back on
  // here either.
  EXPECT_FALSE(pick_target_under_cursor());
}

TEST_F(Delivery, NoTargetRefusesWithoutTouchingTheKeyboard) {
  *hold(state().last_foreign) = std::nullopt;
  fp::desktop().foreground = frame("box");
  fp::desktop().pointer_script = {platform::Pointer{50, 50, false}};  // over our frame too
  ::testing::internal::CaptureStderr();
  // The request fills in every part, so a send key, open key or prefix that got out before the
  // refusal would show in the keyboard's log.
  auto a = deliver({"hello", "type", "Enter", "T", "/g"});
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.error, "click the chat window, then hold talk");
  EXPECT_EQ(err, "[deliver] no foreign hwnd \u2014 refuse rather than type into our overlay\n");
  EXPECT_TRUE(fp::keyboard().log.empty());
  EXPECT_TRUE(fp::keys().log.empty()) << "our keys are not let go for nothing";
  EXPECT_EQ(fp::desktop().focus_calls, 0);
}

TEST_F(Delivery, BlankTextIsRefusedBeforeAnything) {
  // The ideographic space U+3000 counts as blank too. The game window is remembered and could take
  // the text, so the untouched focus shows that the text is checked before a window is brought
  // forward.
  auto a = deliver({" \t\u3000", "type", {}, {}, {}});
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.error, "nothing to send");
  EXPECT_TRUE(fp::keyboard().log.empty());
  EXPECT_EQ(fp::desktop().focus_calls, 0);
  EXPECT_EQ(fp::desktop().foreground, 0);
}

// Bringing the window forward is only an attempt: its failure is logged as ok=false and the text
// is typed all the same.
TEST_F(Delivery, FocusThatFailsOrAClosedWindowDoesNotStopTheDelivery) {
  for (bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "closed window" : "focus refused");
    SetUp();
    if (closed) fp::desktop().windows.erase(kGame);
    else fp::desktop().refuse_focus = true;
    ::testing::internal::CaptureStderr();
    auto a = deliver({"ok", "type", {}, {}, {}});
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(fp::keyboard().typed, U"ok");
    EXPECT_NE(err.find(" ok=false\n"), std::string::npos) << err;
    // A window that is gone is noticed before the desktop is asked, so no focus call is made; a
    // refusal takes one call to find out.
    EXPECT_EQ(fp::desktop().focus_calls, closed ? 0 : 1);
  }
}

TEST_F(Delivery, ErrorTexts) {
  const std::string busy = "the clipboard was busy \u2014 try again";
  struct C {
    const char* name;
    DeliveryRequest request;
    std::function<void()> arrange;
    std::string error;
    std::vector<std::string> clipboard;  // every text put there
    bool send_key_tried;
  };
  // When Ctrl+V fails, the clipboard and absent modes put a second text there: first "hi" for the
  // paste, then "/g hi" with the trimmed prefix, so the user can paste the full line by hand.
  // Without a prefix the second text is "hi" again. Paste mode leaves the first text and gives the
  // shorter error. With accept_chars at 1 the first character of "/g" or "hi" gets through and the
  // second is refused.
  const std::vector<C> cases = {
      {"open key refused", {"hi", "type", {}, "T", {}}, [] { fp::keyboard().refuse_keys = {'T'}; },
       "the keystroke was blocked", {}, false},
      {"send key refused", {"hi", "type", "Enter", {}, {}},
       [] { fp::keyboard().refuse_keys = {platform::kKeyEnter}; }, "the keystroke was blocked", {}, true},
      {"prefix unit refused", {"hi", "type", "Enter", {}, "/g"}, [] { fp::keyboard().accept_chars = 1; },
       "the keystrokes were blocked", {}, false},
      {"text unit refused", {"hi", "type", "Enter", {}, {}}, [] { fp::keyboard().accept_chars = 1; },
       "the keystrokes were blocked", {}, false},
      {"Ctrl+V refused in paste mode", {"hi", "paste", "Enter", {}, "/g"},
       [] { fp::keyboard().refuse_keys = {'V'}; }, "the paste keystroke was blocked", {"hi"}, false},
      {"Ctrl+V refused in clipboard mode leaves the full line", {"hi", "clipboard", "Enter", {}, " /g "},
       [] { fp::keyboard().refuse_keys = {'V'}; },
       "paste failed after prefix \u2014 full line on clipboard (the paste keystroke was blocked)",
       {"hi", "/g hi"}, false},
      {"Ctrl+V refused without a prefix leaves the text", {"hi", {}, "Enter", {}, {}},
       [] { fp::keyboard().refuse_keys = {'V'}; },
       "paste failed after prefix \u2014 full line on clipboard (the paste keystroke was blocked)", {"hi", "hi"},
       false},
      {"clipboard refused in paste mode", {"hi", "paste", "Enter", {}, {}}, [&] { fs::clipboard().fail = busy; }, busy,
       {}, false},
      {"clipboard refused in clipboard mode", {"hi", "clipboard", "Enter", {}, {}},
       [] { fs::clipboard().fail = "the clipboard refused the text"; }, "the clipboard refused the text", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // These resets also lift the refusals that the case before had set, so they must come before
    // arrange.
    fp::reset_keyboard();
    fs::reset_clipboard();
    c.arrange();
    auto a = deliver(c.request);
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.error, c.error);
    EXPECT_EQ(fs::clipboard().texts, c.clipboard);
    const auto& log = fp::keyboard().log;
    // The log holds a key press even when it was refused, so this counts attempts: a failure
    // before the send key must leave the half-finished line unsent.
    EXPECT_EQ(std::count(log.begin(), log.end(), "key:Enter"), c.send_key_tried ? 1 : 0);
    // Typing gives its borrowed keys back also when it fails.
    auto refused = std::find_if(log.begin(), log.end(), [](const std::string& e) { return e.starts_with("refused"); });
    // The entry stands for a refused character; cases that fail at a key or at the clipboard have
    // none and skip this check.
    if (refused != log.end()) {
      ASSERT_NE(refused + 1, log.end());
      EXPECT_EQ(*(refused + 1), "finish");
    }
  }
}

TEST_F(Delivery, ThroughTheDispatcher) {
  // A null sendKey counts as absent, and the open key and the prefix may be left out altogether.
  auto a = testing_support::answer_of("deliver_text", Json{{"text", "ab"}, {"mode", "type"}, {"sendKey", nullptr}});
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value, Json("typed"));
  EXPECT_EQ(fp::keyboard().typed, U"ab");

  auto bad = testing_support::call_command("deliver_text", Json{{"text", "ab"}, {"mode", 3}});
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->ok);
  EXPECT_NE(bad->error.find("invalid args"), std::string::npos);
  // Still only the first call's text: arguments of the wrong type are turned down before a key is
  // typed.
  EXPECT_EQ(fp::keyboard().typed, U"ab");

  auto put = testing_support::answer_of("put_clipboard", Json{{"text", "sp\u00e4ter"}});
  ASSERT_TRUE(put.ok);
  EXPECT_TRUE(put.value.is_null());
  EXPECT_EQ(fs::clipboard().text, "sp\u00e4ter");
  fs::clipboard().fail = "could not allocate for the clipboard";
  put = testing_support::answer_of("put_clipboard", Json{{"text", "x"}});
  EXPECT_FALSE(put.ok);
  EXPECT_EQ(put.error, "could not allocate for the clipboard");
}

TEST_F(Delivery, TrimHelpers) {
  // Blanks go at both ends only, and U+3000 and the no-break space U+00A0 count among them; those
  // inside the text stay.
  EXPECT_EQ(trim_blank("  /g \u3000"), "/g");
  EXPECT_EQ(trim_blank("\u00a0"), "");
  EXPECT_EQ(trim_blank("a b"), "a b");
  EXPECT_EQ(decode_utf8("h\u00e9\U0001F600"), U"h\u00e9\U0001F600");
}

TEST_F(Delivery, OurOwnKeysNeitherFireNorSwallowWhatDeliveryTypes) {
  std::vector<std::string> fired;
  platform::set_shortcut_handler([&](const platform::Shortcut& s, platform::KeyState st) {
    fired.push_back(platform::format_shortcut(s) + (st == platform::KeyState::Pressed ? " down" : " up"));
  });
  // Backquote and T are also characters that the deliveries below type, so a key of ours left
  // active would catch them.
  for (const char* key : {"Backquote", "T", "F10"}) ASSERT_EQ(platform::register_shortcut(key), std::nullopt);
  // The fake takes such keys as the desktop's grabs would, outside delivery.
  ASSERT_TRUE(platform::type_character(U'`'));
  EXPECT_EQ(fired, (std::vector<std::string>{"Backquote down", "Backquote up"}));
  fired.clear();
  fp::reset_keyboard();
  fp::keys().log.clear();

  struct C {
    const char* name;
    DeliveryRequest request;
    std::u32string arrives;
    bool ok;
  };
  // In the first case the prefix "`t" and its blank come before the text, while the open key T is
  // a key press and is not among the typed characters. When pasting, only the prefix is typed and
  // the text goes by the clipboard.
  const C cases[] = {
      {"typed with the open key", {"t`t ~`", "type", "Enter", "T", "`t"}, U"`t t`t ~`", true},
      {"pasted", {"`t", "paste", {}, "T", "`"}, U"` ", true},
      {"typing that fails part-way", {"tt`", "type", {}, "T", {}}, U"t", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fp::reset_keyboard();
    fp::keys().log.clear();
    if (!c.ok) fp::keyboard().accept_chars = 1;
    auto a = deliver(c.request);
    EXPECT_EQ(a.ok, c.ok) << a.error;
    EXPECT_EQ(fp::keyboard().typed, c.arrives);
    EXPECT_TRUE(fired.empty()) << fired.front();
    EXPECT_EQ(std::count(fp::keyboard().log.begin(), fp::keyboard().log.end(), "taken:T"), 0);
    // The keys are let go once around the whole delivery, not per character, and they are taken
    // back even when typing fails part-way.
    EXPECT_EQ(fp::keys().log, (std::vector<std::string>{"suspend", "resume"}));
    EXPECT_EQ(fp::keys().suspended, 0);
  }
  // Afterwards the keys are ours again.
  EXPECT_TRUE(fp::press_shortcut("Backquote"));
  EXPECT_EQ(fired, (std::vector<std::string>{"Backquote down"}));
  // The handler refers to the local list of fired keys, so it must be gone before this test
  // returns.
  platform::set_shortcut_handler(nullptr);
}

}  // namespace
