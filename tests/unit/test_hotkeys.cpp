// The global keys over the fake shortcut service: accelerator texts, the
// reserved combinations, the bind and read commands, start-up binding, the
// handler's presses and releases, and the borrowed confirm keys.
#include <gtest/gtest.h>

#include <algorithm>

#include "main/app.hpp"
#include "core/state.hpp"
#include "hotkeys/hotkeys.hpp"
#include "platform/fake/fake_keys.hpp"
#include "platform/fake/fake_platform.hpp"
#include "shell/fake/fake_shell.hpp"
#include "support.hpp"

using namespace tessivane;
using platform::KeyState;
using platform::Shortcut;
using shell::Json;
using testing_support::answer_of;
namespace fs = shell::fake;
namespace fp = platform::fake;

namespace {

// Handles of made-up windows. kGameChild is a child of kGame only where a test sets its parent.
constexpr platform::NativeHandle kGame = 0x9000000;
constexpr platform::NativeHandle kGameChild = 0x9000100;
constexpr platform::NativeHandle kOther = 0x9100000;

// Gives the accelerator in its formatted spelling, or the parser's message behind "error: ", so
// one table of strings can hold both outcomes.
std::string parsed(const std::string& text) {
  auto p = platform::parse_shortcut(text);
  if (auto* e = std::get_if<std::string>(&p)) return "error: " + *e;
  return platform::format_shortcut(std::get<Shortcut>(p));
}

// Compares parsed shortcuts and not texts, so "Ctrl+Shift+h" finds a key that is formatted as
// Ctrl+Shift+KeyH. Text that does not parse counts as not registered.
bool registered(const std::string& text) {
  auto p = platform::parse_shortcut(text);
  auto& r = fp::keys().registered;
  return std::holds_alternative<Shortcut>(p) && std::find(r.begin(), r.end(), std::get<Shortcut>(p)) != r.end();
}

// An entry is "register:" or "unregister:" followed by the formatted key. The log grows through
// the whole test unless the test clears it.
int log_count(const std::string& entry) {
  return static_cast<int>(std::count(fp::keys().log.begin(), fp::keys().log.end(), entry));
}

class Hotkeys : public ::testing::Test {
 protected:
  void SetUp() override {
    fp::reset();
    fs::reset();
    create_state();
    connect_subsystems();
    // The defaults are not bound here, so a test can first take keys away or leave records empty
    // and then bind them itself.
    install_shortcut_handler();
  }

  // The four defaults bound as start-up binds them.
  void bind_defaults() {
    // The test of the four defaults compares the service's log entry by entry, so it depends on
    // this order.
    for (auto slot : {HotkeySlot::Talk, HotkeySlot::Translate, HotkeySlot::Hide, HotkeySlot::Snip})
      bind_default_hotkey(slot);
  }

  // A press or release as the user makes it, then the loop's turn.
  void press(const std::string& text) {
    EXPECT_TRUE(fp::press_shortcut(text)) << text << " is not registered";
    // A press only queues its work; before this drain the handler has sent no event.
    fs::drain();
  }
  void release(const std::string& text) {
    EXPECT_TRUE(fp::release_shortcut(text)) << text << " is not registered";
    fs::drain();
  }
  // The handler run directly, for a combination that need not be registered.
  void handle(const std::string& text, KeyState st) {
    // The handler runs at once, so its events are there without a drain. std::get throws if the
    // text does not parse.
    handle_global_shortcut(std::get<Shortcut>(platform::parse_shortcut(text)), st);
  }

  std::vector<std::pair<std::string, Json>> events() {
    std::vector<std::pair<std::string, Json>> out;
    for (const auto& e : fs::shell().events) {
      // An empty target is required of each event, so one addressed to a single window would fail
      // here.
      EXPECT_EQ(e.target, "") << e.event;
      out.emplace_back(e.event, e.payload);
    }
    // Clearing makes each call return just what was sent since the call before, which lets a test
    // check one key at a time.
    fs::shell().events.clear();
    return out;
  }
  using Events = std::vector<std::pair<std::string, Json>>;
};

}  // namespace

TEST(Accelerators, ParseAndFormat) {
  // Case and spaces around a part are ignored, and modifiers come out in a fixed order:
  // "Super+Alt+7" becomes "Alt+Super+Digit7". Letters and digits get their Key and Digit names,
  // while a character such as "!" stands for itself. "Ctrl++A" fails because the two plus signs
  // leave an empty part between them. F24 is accepted, F0 and F25 are not.
  const std::pair<const char*, const char*> cases[] = {
      {"F10", "F10"},
      {"f10", "F10"},
      {"Alt+Backquote", "Alt+Backquote"},
      {" alt + ` ", "Alt+Backquote"},
      {"Backquote", "Backquote"},
      {"ctrl+shift+a", "Ctrl+Shift+KeyA"},
      {"Shift+Ctrl+KeyA", "Ctrl+Shift+KeyA"},
      {"Super+Alt+7", "Alt+Super+Digit7"},
      {"Control+Digit1", "Ctrl+Digit1"},
      {"Ctrl+Alt+Del", "Ctrl+Alt+Delete"},
      {"Escape", "Escape"},
      {"esc", "Escape"},
      {"Return", "Enter"},
      {"ENTER", "Enter"},
      {"Up", "ArrowUp"},
      {"Ctrl+PageDown", "Ctrl+PageDown"},
      {"Alt+Space", "Alt+Space"},
      {"Tab", "Tab"},
      {"F24", "F24"},
      {"Ctrl+Shift+F12", "Ctrl+Shift+F12"},
      {"Ctrl+K", "Ctrl+KeyK"},
      {"Shift+!", "Shift+!"},
      {"Alt+/", "Alt+Slash"},
      {"\xc3\xbc", "\xc3\x9c"},  // ü and Ü name one key
      {"", "error: the accelerator has an empty part"},
      {"Ctrl+", "error: the accelerator has an empty part"},
      {"Ctrl++A", "error: the accelerator has an empty part"},
      {"Ctrl+Shift", "error: the accelerator names modifiers but no key"},
      {"A+B", "error: the accelerator names two keys, KeyA and KeyB"},
      {"Hyper+A", "error: \"Hyper\" is not a key name"},
      {"F25", "error: \"F25\" is not a key name"},
      {"F0", "error: \"F0\" is not a key name"},
  };
  for (auto [text, want] : cases) EXPECT_EQ(parsed(text), want) << text;
}

TEST(Accelerators, FormattedTextParsesToTheSameShortcut) {
  for (const char* text : {"Ctrl+Alt+Shift+Super+F5", "Alt+Backquote", "Shift+!", "NumpadEnter", "Ctrl+KeyZ"}) {
    auto a = std::get<Shortcut>(platform::parse_shortcut(text));
    // Formatting must lose nothing, or a key written out and read back would become another
    // shortcut.
    EXPECT_EQ(std::get<Shortcut>(platform::parse_shortcut(platform::format_shortcut(a))), a) << text;
  }
  // Two spellings are one key once parsed. The handler relies on this when a record holds "alt+`"
  // and the key it is compared with was written Alt+Backquote.
  EXPECT_EQ(std::get<Shortcut>(platform::parse_shortcut("alt+`")),
            std::get<Shortcut>(platform::parse_shortcut("Backquote + ALT")));
}

TEST(Accelerators, ReservedCombinations) {
  // These sentences end up in the middle of a refusal, as in "Alt+Tab cannot be used. Windows
  // switches windows with this. Pick another."
  const std::pair<const char*, const char*> cases[] = {
      {"ctrl+escape", "Windows opens the Start menu with this."},
      {"Escape+Ctrl", "Windows opens the Start menu with this."},
      {"Ctrl+Shift+Esc", "Windows opens Task Manager with this."},
      {"Ctrl+Alt+Delete", "Windows reserves this; no program can bind it."},
      {"alt+tab", "Windows switches windows with this."},
      {"Alt+F4", "Windows closes the active window with this."},
      {"Alt+Space", "Windows opens the window menu with this."},
  };
  for (auto [text, reason] : cases) EXPECT_EQ(reserved_shortcut_reason(text), std::optional<std::string>(reason));
  // One modifier more or a different key is enough to be free of the list. Text that does not
  // parse has no reason either, so a bind command goes on and reports the parser's message.
  for (const char* text : {"Escape", "Ctrl+Alt+Escape", "Shift+Tab", "Alt+F5", "Ctrl++", "nonsense"})
    EXPECT_EQ(reserved_shortcut_reason(text), std::nullopt) << text;
}

TEST_F(Hotkeys, StartUpBindsTheFourDefaults) {
  bind_defaults();
  EXPECT_EQ(*hold(state().hotkey), "F10");
  EXPECT_EQ(*hold(state().translate_key), "Backquote");
  EXPECT_EQ(*hold(state().hide_key), "Alt+Backquote");
  EXPECT_EQ(*hold(state().snip_key), "F11");
  EXPECT_EQ(fp::keys().log, (std::vector<std::string>{"register:F10", "register:Backquote",
                                                       "register:Alt+Backquote", "register:F11"}));
}

TEST_F(Hotkeys, SetUpBindsAroundTheWatcherAndReportsTakenKeys) {
  // The keys must be taken before setup_app, which does the binding.
  fp::take_shortcut("F10");
  fp::take_shortcut("F11");
  ::testing::internal::CaptureStderr();
  setup_app();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The text is searched for and not compared whole, since start-up may write other lines too. The
  // last words depend on the key: the talk key points to settings, the snip key to the Meme tab.
  EXPECT_NE(err.find("[tessivane] could not bind F10: another program has grabbed this combination - pick another "
                     "in settings\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[tessivane] could not bind F11: another program has grabbed this combination - pick another "
                     "in the Meme tab\n"),
            std::string::npos)
      << err;
  // A key that could not be bound leaves its record empty. The getters below answer the default
  // for an empty record, so they do not show that the binding failed.
  EXPECT_EQ(*hold(state().hotkey), std::nullopt);
  EXPECT_EQ(*hold(state().snip_key), std::nullopt);
  EXPECT_EQ(*hold(state().translate_key), "Backquote");
  EXPECT_EQ(*hold(state().hide_key), "Alt+Backquote");
  EXPECT_EQ(fs::shell().threads.size(), 1u) << "the watcher still starts";
  // The getters still answer the defaults.
  EXPECT_EQ(answer_of("get_hotkey").value, "F10");
  EXPECT_EQ(answer_of("get_snip_hotkey").value, "F11");
}

TEST_F(Hotkeys, BindCommandsStoreTheTrimmedTextAndLetTheOldKeyGo) {
  bind_defaults();
  struct Case {
    const char* set;
    const char* get;
    const char* old;
  };
  for (auto c : {Case{"set_hotkey", "get_hotkey", "F10"}, Case{"set_hide_hotkey", "get_hide_hotkey", "Alt+Backquote"},
                 Case{"set_translate_hotkey", "get_translate_hotkey", "Backquote"},
                 Case{"set_snip_hotkey", "get_snip_hotkey", "F11"}}) {
    // Index 4 is the first letter after "set_", so set_hotkey and set_hide_hotkey both ask for
    // Ctrl+Shift+h. That works because each round gives its key back before the next begins.
    const std::string fresh = std::string("  Ctrl+Shift+") + c.set[4] + "  ";
    auto a = answer_of(c.set, {{"accelerator", fresh}});
    ASSERT_TRUE(a.ok) << c.set << ": " << a.error;
    // Cuts the two spaces at either end. The answer keeps the spelling as typed, Ctrl+Shift+h, and
    // not the formatted Ctrl+Shift+KeyH.
    const std::string want = fresh.substr(2, fresh.size() - 4);
    EXPECT_EQ(a.value, want);
    EXPECT_EQ(answer_of(c.get).value, want);
    EXPECT_TRUE(registered(want));
    EXPECT_FALSE(registered(c.old)) << c.set;
    // The same key again: let go and held again, still bound.
    EXPECT_EQ(answer_of(c.set, {{"accelerator", want}}).value, want);
    EXPECT_TRUE(registered(want));
    // Puts the default back, which also frees the new combination for the next round.
    EXPECT_TRUE(answer_of(c.set, {{"accelerator", c.old}}).ok);
  }
}

TEST_F(Hotkeys, BindRefusalsKeepTheOldKeyWorking) {
  bind_defaults();
  fp::take_shortcut("F9");
  struct Case {
    const char* cmd;
    const char* accelerator;
    const char* error;
  };
  // The rows fail at different steps: nothing left after trimming, a reserved combination, text
  // that does not parse, and a key the service will not give. "backquote" is refused because the
  // translate key already holds it. The messages quote the text as typed but trimmed, so "
  // ctrl+escape " appears without its spaces.
  const Case cases[] = {
      {"set_hotkey", "   ", "a hotkey is required"},
      {"set_hotkey", "F9",
       "could not bind F9: another program has grabbed this combination. Another program may already own it."},
      {"set_hotkey", "Ctrl+",
       "could not bind Ctrl+: the accelerator has an empty part. Another program may already own it."},
      {"set_hotkey", "backquote",
       "could not bind backquote: the combination is already registered. Another program may already own it."},
      {"set_hide_hotkey", " ctrl+escape ",
       "ctrl+escape cannot be used. Windows opens the Start menu with this. Pick another."},
      {"set_translate_hotkey", "Alt+Tab", "Alt+Tab cannot be used. Windows switches windows with this. Pick another."},
      {"set_snip_hotkey", "Alt+F4", "Alt+F4 cannot be used. Windows closes the active window with this. Pick another."},
      {"set_snip_hotkey", "Ctrl+Shift",
       "could not bind Ctrl+Shift: the accelerator names modifiers but no key. Another program may already own it."},
  };
  for (const auto& c : cases) {
    auto a = answer_of(c.cmd, {{"accelerator", c.accelerator}});
    EXPECT_FALSE(a.ok) << c.cmd << " " << c.accelerator;
    EXPECT_EQ(a.error, c.error);
  }
  // A refused bind has to leave the old key in its record and with the service. The press at the
  // end shows that the handler still acts on it too.
  EXPECT_EQ(*hold(state().hotkey), "F10");
  EXPECT_EQ(*hold(state().snip_key), "F11");
  for (const char* key : {"F10", "Alt+Backquote", "Backquote", "F11"}) EXPECT_TRUE(registered(key)) << key;
  press("F10");
  EXPECT_EQ(events(), (Events{{"qvx:talk", {{"state", "down"}}}})) << "the old talk key still fires";
}

TEST_F(Hotkeys, TheTalkKeyTakesAReservedCombination) {
  bind_defaults();
  // The talk key is not checked against the reserved list; the hide key refuses this same text.
  auto a = answer_of("set_hotkey", {{"accelerator", "ctrl+escape"}});
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_TRUE(registered("Ctrl+Escape"));
}

TEST_F(Hotkeys, AnEmptyRecordLetsItsDefaultGoFirst) {
  // Taken before binding, so the hide key's record stays empty and its getter answers the default.
  fp::take_shortcut("Alt+Backquote");
  bind_defaults();
  EXPECT_EQ(answer_of("get_hide_hotkey").value, "Alt+Backquote");
  fp::keys().log.clear();
  EXPECT_EQ(answer_of("set_hide_hotkey", {{"accelerator", "Ctrl+H"}}).value, "Ctrl+H");
  // With an empty record the default is let go before the new key is registered, even though it
  // was not held.
  EXPECT_EQ(fp::keys().log, (std::vector<std::string>{"unregister:Alt+Backquote", "register:Ctrl+H"}));
  // The talk key has no stand-in: nothing is let go when it is empty.
  *hold(state().hotkey) = std::nullopt;
  (void)platform::unregister_shortcut("F10");
  fp::keys().log.clear();
  fp::take_shortcut("F8");
  EXPECT_FALSE(answer_of("set_hotkey", {{"accelerator", "F8"}}).ok);
  // The log shows the attempt although it was refused, and no unregister comes before it.
  EXPECT_EQ(fp::keys().log, (std::vector<std::string>{"register:F8"}));
}

TEST_F(Hotkeys, BrokenRecordsNameThemselves) {
  // Each record is paired with the command that sets it and the message expected once it is
  // broken. A broken record differs from an empty one: the getter reports an error and does not
  // fall back to the default.
  const std::pair<Record<std::optional<std::string>>*, std::pair<const char*, const char*>> cases[] = {
      {&state().hotkey, {"set_hotkey", "hotkey state unreadable"}},
      {&state().hide_key, {"set_hide_hotkey", "hide key state unreadable"}},
      {&state().translate_key, {"set_translate_hotkey", "translate key state unreadable"}},
      {&state().snip_key, {"set_snip_hotkey", "snip key state unreadable"}},
  };
  for (auto& [record, c] : cases) {
    hold(*record).mark_broken();
    EXPECT_EQ(answer_of(c.first, {{"accelerator", "F7"}}).error, c.second);
    // Skipping four characters drops "set_", so set_hide_hotkey becomes get_hide_hotkey.
    std::string get = std::string("get_") + (c.first + 4);
    EXPECT_EQ(answer_of(get).error, c.second);
  }
  // The commands failed before they asked the service for F7, so no grab is left without a record.
  EXPECT_FALSE(registered("F7"));
  hold(state().armed).mark_broken();
  EXPECT_EQ(answer_of("arm_confirm", {{"on", true}}).error, "confirm state unreadable");
}

TEST_F(Hotkeys, TalkKeyDownAndUpAndTheTargetUnderTheCursor) {
  bind_defaults();
  fp::desktop().windows[kGame].rect = {0, 0, 800, 600};
  fp::desktop().windows[kGame].title = "Arena";
  // The point 100, 100 lies inside the 800 by 600 window placed above, so that window is the one
  // found under the cursor.
  fp::desktop().pointer_script = {platform::Pointer{100, 100, false}};
  press("F10");
  EXPECT_EQ(*hold(state().last_foreign), kGame) << "the window under the cursor is the target";
  release("F10");
  EXPECT_EQ(events(), (Events{{"qvx:talk", {{"state", "down"}}}, {"qvx:talk", {{"state", "up"}}}}));
}

TEST_F(Hotkeys, ReleaseNeverOvertakesItsPress) {
  bind_defaults();
  // Both arrive before the loop gets a turn.
  EXPECT_TRUE(fp::press_shortcut("F10"));
  EXPECT_TRUE(fp::release_shortcut("F10"));
  // Press and release wait in the loop's queue in the order they came. Were they swapped, "down"
  // would be the last thing the pages heard.
  EXPECT_TRUE(events().empty()) << "nothing runs off the loop";
  fs::drain();
  EXPECT_EQ(events(), (Events{{"qvx:talk", {{"state", "down"}}}, {"qvx:talk", {{"state", "up"}}}}));
}

TEST_F(Hotkeys, AttachedGameMustBeInFrontToTalk) {
  bind_defaults();
  // Indexing the fake's windows is enough to make one exist with default values.
  fp::desktop().windows[kGame];
  fp::desktop().windows[kGameChild].parent = kGame;
  fp::desktop().windows[kOther];
  *hold(state().attached) = WindowEntry{kGame, "Arena"};

  // Two ways for the game not to be in front: another window is, or the handle is 0 and no window
  // is.
  for (platform::NativeHandle fg : {kOther, platform::NativeHandle{0}}) {
    fp::desktop().foreground = fg;
    press("F10");
    release("F10");
    // There is one event for the press and the release together: a blocked press sends no "down",
    // and its release sends no "up". The target record stays empty as well.
    EXPECT_EQ(events(), (Events{{"qvx:talk", {{"state", "blocked"}, {"window", "Arena"}}}})) << fg;
    EXPECT_EQ(*hold(state().last_foreign), std::nullopt);
  }
  // A child window in front counts as the game, because its parent is the attached window.
  fp::desktop().foreground = kGameChild;
  press("F10");
  release("F10");
  EXPECT_EQ(events(), (Events{{"qvx:talk", {{"state", "down"}}}, {"qvx:talk", {{"state", "up"}}}}));
}

TEST_F(Hotkeys, TranslateAndHideKeysOnPressOnly) {
  bind_defaults();
  fs::shell().frames.at("box").visible = true;
  press("Backquote");
  release("Backquote");
  // Press and release together give a single event, so the release adds nothing. The talk key
  // differs, as its release sends "up".
  EXPECT_EQ(events(), (Events{{"qvx:translate", Json::object()}}));
  press("Alt+Backquote");
  release("Alt+Backquote");
  EXPECT_EQ(events(), (Events{{"qvx:hidden", {{"hidden", true}}}}));
  EXPECT_TRUE(*hold(state().hidden));
  press("Alt+Backquote");
  // The hide key toggles: the second press sends the opposite value of the first.
  EXPECT_EQ(events(), (Events{{"qvx:hidden", {{"hidden", false}}}}));
  // A broken `Hidden` makes the toggle fail: no event.
  hold(state().hidden).mark_broken();
  press("Alt+Backquote");
  EXPECT_TRUE(events().empty());
}

TEST_F(Hotkeys, MemeKeyStartsOneSnipPerHold) {
  bind_defaults();
  // What the snip did shows in the shell's log of window operations and events.
  auto trace = [] { return std::pair{fs::shell().order.size(), fs::shell().events.size()}; };
  const auto before = trace();
  press("F11");
  // This flag is how a repeat is told from a new press: it goes up with the first press and comes
  // down with the release. If a release left it up, no later hold could start a snip.
  EXPECT_TRUE(state().snip.key_held.load());
  const auto started = trace();
  // Only the sizes of the two logs are compared, so the test does not depend on which windows or
  // events a snip uses.
  EXPECT_NE(started, before) << "the first press starts a snip";
  press("F11");  // auto-repeat of the same hold: nothing
  EXPECT_EQ(trace(), started);
  release("F11");
  EXPECT_FALSE(state().snip.key_held.load());
  EXPECT_EQ(trace(), started) << "a release starts nothing";
  press("F11");
  EXPECT_NE(trace(), started) << "the next hold reaches the snip again";
  for (const auto& e : fs::shell().events) EXPECT_NE(e.event, "qvx:talk") << "the meme key is no talk key";
}

TEST_F(Hotkeys, EmptyRecordsFallBackToTheirDefaults) {
  // Only the talk key could be bound, and to what the hide key's default is.
  ASSERT_TRUE(answer_of("set_hotkey", {{"accelerator", "alt+`"}}).ok);
  press("alt+`");
  // The talk key and the hide key's default are the same combination here. The hide key is tested
  // first, so the press hides and does not talk.
  EXPECT_EQ(events(), (Events{{"qvx:hidden", {{"hidden", true}}}}));
  // Backquote and F11 are not registered in this test, so a press through the service would fail;
  // the handler is called directly.
  handle("Backquote", KeyState::Pressed);
  EXPECT_EQ(events(), (Events{{"qvx:translate", Json::object()}}));
  handle("F11", KeyState::Pressed);
  EXPECT_TRUE(state().snip.key_held.load());
}

TEST_F(Hotkeys, BrokenKeyRecordsPassTheKeyOn) {
  bind_defaults();
  hold(state().translate_key).mark_broken();
  hold(state().attached).mark_broken();  // counts as nothing attached
  press("Backquote");
  // A broken record matches no key, so the press passes the translate test and ends at the talk
  // key, which takes what the other tests leave.
  EXPECT_EQ(events(), (Events{{"qvx:talk", {{"state", "down"}}}}));
  hold(state().hide_key).mark_broken();
  press("Alt+Backquote");
  // The same holds for the hide key: its combination now talks, and no hidden event is sent.
  EXPECT_EQ(events(), (Events{{"qvx:talk", {{"state", "down"}}}}));
}

TEST_F(Hotkeys, ConfirmKeysWhileArmed) {
  bind_defaults();
  EXPECT_FALSE(fp::press_shortcut("Enter")) << "not a shortcut until armed";

  EXPECT_EQ(answer_of("arm_confirm", {{"on", true}}).value, true);
  EXPECT_EQ(answer_of("arm_confirm", {{"on", true}}).value, true);
  // Arming twice registers each confirm key once. A second registration of a held key would be
  // refused and logged as an error.
  EXPECT_EQ(log_count("register:Enter"), 1);
  EXPECT_EQ(log_count("register:Escape"), 1);

  press("Escape");
  EXPECT_EQ(events(), (Events{{"qvx:confirm", {{"key", "Escape"}}}}));
  release("Escape");
  // Releases are not tested against the confirm keys, so this one goes on to the talk key's
  // release and sends "up" although no "down" came before it.
  EXPECT_EQ(events(), (Events{{"qvx:talk", {{"state", "up"}}}}));
  press("Enter");
  EXPECT_EQ(events(), (Events{{"qvx:confirm", {{"key", "Enter"}}}}));
  EXPECT_TRUE(*hold(state().armed)) << "the handler never disarms";

  // Test 1 comes first: a key that is also the translate key confirms.
  *hold(state().translate_key) = "Enter";
  handle("Enter", KeyState::Pressed);
  EXPECT_EQ(events(), (Events{{"qvx:confirm", {{"key", "Enter"}}}}));

  EXPECT_EQ(answer_of("arm_confirm", {{"on", false}}).value, false);
  EXPECT_FALSE(registered("Enter"));
  EXPECT_FALSE(registered("Escape"));
  fp::keys().log.clear();
  EXPECT_EQ(answer_of("arm_confirm", {{"on", false}}).value, false);
  // Disarming when not armed asks the service for nothing, so it cannot let go of a key that
  // something else holds.
  EXPECT_TRUE(fp::keys().log.empty());
}

TEST_F(Hotkeys, ConfirmKeyTakenByAnotherProgramIsReportedAndStillArms) {
  fp::take_shortcut("Enter");
  ::testing::internal::CaptureStderr();
  auto a = answer_of("arm_confirm", {{"on", true}});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(a.value, true);
  EXPECT_EQ(err, "[tessivane] could not hold Enter: another program has grabbed this combination\n");
  // Each confirm key is tried on its own: losing Enter neither stops Escape from being held nor
  // turns the answer to false.
  EXPECT_TRUE(*hold(state().armed));
  EXPECT_TRUE(registered("Escape"));
}

TEST_F(Hotkeys, BrokenArmedSkipsTheConfirmTest) {
  hold(state().armed).mark_broken();
  handle("Escape", KeyState::Pressed);
  // An unreadable armed record counts as not armed. Escape then matches no other key and falls
  // through to the talk key.
  EXPECT_EQ(events(), (Events{{"qvx:talk", {{"state", "down"}}}}));
}

TEST_F(Hotkeys, ArgumentsAreChecked) {
  auto a = answer_of("arm_confirm", {{"on", "yes"}});
  EXPECT_FALSE(a.ok);
  // Just the front of the message is fixed here; the decoder chooses the rest.
  EXPECT_EQ(a.error.rfind("invalid args", 0), 0u) << a.error;
  EXPECT_FALSE(answer_of("set_hotkey", Json::object()).ok);
  // Neither call got as far as the shortcut service, so a bad argument cannot cost a key that is
  // bound.
  EXPECT_TRUE(fp::keys().log.empty());
}

TEST_F(Hotkeys, ConfirmRoundsNeverTakeABindingsOwnKey) {
  bind_defaults();
  ASSERT_EQ(answer_of("set_hotkey", {{"accelerator", "Escape"}}).value, "Escape");
  // Several rounds are needed because the harm would come later: if disarming let go of Escape,
  // the talk key would be dead from the end of the first round.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ::testing::internal::CaptureStderr();
    // Arming cannot take Escape, which the talk key already holds, but it still arms. The press
    // reaches the handler through the talk key's own grab and confirms, as the confirm test comes
    // first.
    EXPECT_EQ(answer_of("arm_confirm", {{"on", true}}).value, true);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[tessivane] could not hold Escape: the combination is already registered\n");
    press("Escape");
    EXPECT_EQ(events(), (Events{{"qvx:confirm", {{"key", "Escape"}}}}));
    release("Escape");
    (void)events();
    EXPECT_EQ(answer_of("arm_confirm", {{"on", false}}).value, false);
    // Disarming gives back just what arming took: Enter goes and Escape stays.
    EXPECT_FALSE(registered("Enter")) << "the confirm key arming took is given back";
    EXPECT_TRUE(registered("Escape")) << "the talk key keeps its grab";
    press("Escape");
    EXPECT_EQ(events(), (Events{{"qvx:talk", {{"state", "down"}}}}));
    release("Escape");
    EXPECT_EQ(events(), (Events{{"qvx:talk", {{"state", "up"}}}}));
  }
  // Counted over all three rounds, since the log is not cleared in this test.
  EXPECT_EQ(log_count("unregister:Escape"), 0) << "no disarm lets go of the talk key";
}

TEST_F(Hotkeys, AKeyLostToAKeyMapChangeIsLoggedAndReadsAsRefusedUntilBoundAgain) {
  bind_defaults();
  ::testing::internal::CaptureStderr();
  fp::lose_shortcut("Backquote", "another program has grabbed this combination");
  fp::lose_shortcut("F10", "this keyboard has no F10 key");
  // The drain stands inside the capture, so what the loop writes about the two losses is in the
  // text compared below.
  fs::drain();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[tessivane] could not bind Backquote again after the keyboard changed: another program has grabbed "
            "this combination - pick another in settings\n"
            "[tessivane] could not bind F10 again after the keyboard changed: this keyboard has no F10 key - pick "
            "another in settings\n");
  auto translate = answer_of("get_translate_hotkey");
  // A lost key is not answered with its name or its default: the getter fails, with the same
  // closing words as a refused bind, so the caller can see that the key no longer works.
  EXPECT_FALSE(translate.ok);
  EXPECT_EQ(translate.error,
            "could not bind Backquote again after the keyboard changed: another program has grabbed this "
            "combination. Another program may already own it.");
  EXPECT_FALSE(answer_of("get_hotkey").ok);
  EXPECT_EQ(answer_of("get_hide_hotkey").value, "Alt+Backquote") << "the other keys are held";
  EXPECT_FALSE(fp::press_shortcut("Backquote")) << "a lost key fires no more";

  // Binding it again (the panel re-binds the stored choice) takes it anew.
  EXPECT_EQ(answer_of("set_translate_hotkey", {{"accelerator", "Backquote"}}).value, "Backquote");
  // A successful bind also clears the remembered loss, otherwise the getter would go on failing
  // although the key is held.
  EXPECT_EQ(answer_of("get_translate_hotkey").value, "Backquote");
  press("Backquote");
  EXPECT_EQ(events(), (Events{{"qvx:translate", Json::object()}}));
}
