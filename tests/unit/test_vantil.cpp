// The sign-in overlay: its address, the window it builds and reuses, its
// navigation and new-window rules, and the return link.
#include <gtest/gtest.h>

#include "core/links.hpp"
#include "platform/fake/fake_browser.hpp"
#include "platform/fake/fake_platform.hpp"
#include "shell/fake/fake_shell.hpp"
#include "signin/vantil.hpp"
#include "support.hpp"

using namespace tessivane;
using shell::Json;
using testing_support::answer_of;
using testing_support::fake_frame;

namespace {

constexpr const char* kFixed = "/?from=tessivane&overlay=haze&return=tessivane%3A%2F%2Fsignin";
// 32 hex digits, a form the address rule accepts. Tests that need a return link to match its
// opening use this value on both sides.
const std::string kRt = "0123456789abcdef0123456789abcdef";

// Flattens a rectangle so that one EXPECT_EQ compares, and on failure prints, all four numbers.
std::vector<int> xywh(const platform::Rect& r) { return {r.x, r.y, r.w, r.h}; }

class Vantil : public ::testing::Test {
 protected:
  // Also called by hand inside the table-driven tests, where each case has to start with no
  // overlay, events or opening left from the case before. The origin is read last, from the
  // configuration as it stands after the resets.
  void SetUp() override {
    platform::fake::reset();
    shell::fake::reset();
    create_state();
    platform::fake::browser() = {};
    reset_vantil_for_tests();
    server = shell::configuration().server_origin;
  }
  // Keeps the events whose name starts with "qvx:vantil", in the order they were sent; rfind with
  // position 0 can match only at the start. Tests index the result, so that order matters.
  std::vector<shell::fake::SentEvent> vantil_events() {
    std::vector<shell::fake::SentEvent> out;
    for (const auto& e : shell::fake::shell().events)
      if (e.event.rfind("qvx:vantil", 0) == 0) out.push_back(e);
    return out;
  }
  // Goes through the command by name, so argument errors and failures come back as an Answer that
  // the tests can inspect.
  shell::Answer open(Json args) { return answer_of("open_vantil_gate", std::move(args), "main"); }
  std::string server;
};

}  // namespace

TEST_F(Vantil, AddressTakesOnlyWhatItsRulesAllow) {
  struct Case {
    bool reg;
    std::optional<std::string> rt, lang;
    std::string tail;
  };
  // One digit more than the 64 that a later case shows to be accepted.
  const std::string hex65(65, 'a');
  // A value that breaks its rule is left out of the address and the rest is still built: "12g4"
  // and "pt_br" together leave just the fixed part. An empty string counts as absent, a false
  // register adds nothing, and accepted values keep their letter case, as "EN-gb" does.
  const Case cases[] = {
      {true, kRt, "pt-br", "&register=1&rt=" + kRt + "&lang=pt-br"},
      {false, std::nullopt, std::nullopt, ""},
      {false, hex65, "abcdefghijklm", ""},              // 65 digits, 13 characters
      {false, "12g4", "pt_br", ""},                      // a g, an underscore
      {false, std::string(64, 'F'), "x", "&rt=" + std::string(64, 'F') + "&lang=x"},
      {false, "", "", ""},
      {true, std::nullopt, "EN-gb", "&register=1&lang=EN-gb"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vantil_address(server, c.reg, c.rt, c.lang), server + kFixed + c.tail) << c.tail;
}

TEST_F(Vantil, FirstOpeningBuildsCoversShowsAndHidesThePuck) {
  auto a = open(Json{{"register", true}, {"rt", kRt}, {"lang", "pt-br"}});
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_TRUE(a.value.is_null());
  auto& s = shell::fake::shell();
  ASSERT_EQ(s.remote.count("vantil"), 1u);
  const auto& spec = s.remote.at("vantil");
  EXPECT_EQ(spec.title, "Vantil\u2122");
  EXPECT_EQ(spec.url, server + kFixed + "&register=1&rt=" + kRt + "&lang=pt-br");
  auto& f = fake_frame("vantil");
  EXPECT_TRUE(f.visible);
  EXPECT_TRUE(f.focused);
  EXPECT_EQ(xywh(f.rect), (std::vector<int>{0, 0, 1920, 1080}));
  EXPECT_FALSE(fake_frame("puck").visible);
  // The order the steps took.
  std::vector<std::string> want = {"build:vantil", "hide:puck", "move:vantil", "resize:vantil", "show:vantil",
                                   "focus:vantil"};
  // Only the overlay's own steps and the hiding of the puck are compared, so other entries in the
  // log do not matter. The overlay is moved and resized before it is shown, so it does not appear
  // at another place or size first.
  std::vector<std::string> got;
  for (const auto& o : s.order)
    if (o.find("vantil") != std::string::npos || o == "hide:puck") got.push_back(o);
  EXPECT_EQ(got, want);
}

TEST_F(Vantil, CoversThePrimaryMonitorWhereverItIs) {
  auto& d = platform::fake::desktop();
  d.monitors.clear();
  // The non-primary monitor comes first and sits at a negative x, so taking the first entry would
  // give -1280, 0 instead of the expected 0, 0.
  d.monitors.push_back({"left", -1280, 0, 1280, 1024, 1.0, false});
  // The scale of 2.0 must not change the result: the overlay gets 2560 by 1440, the monitor's
  // numbers as listed.
  d.monitors.push_back({"main", 0, 0, 2560, 1440, 2.0, true});
  ASSERT_TRUE(open(Json{{"register", false}}).ok);
  EXPECT_EQ(xywh(fake_frame("vantil").rect), (std::vector<int>{0, 0, 2560, 1440}));
}

TEST_F(Vantil, SecondOpeningReusesTheWindowAndReplacesThePage) {
  ASSERT_TRUE(open(Json{{"register", false}, {"rt", kRt}}).ok);
  // Ends the first opening, so the second one finds a window that exists but is hidden.
  handle_vantil_return("tessivane://signin?cancel=1");
  shell::fake::drain();
  EXPECT_FALSE(fake_frame("vantil").visible);
  auto& s = shell::fake::shell();
  // Drops the scripts of the first round, so that the count below covers the second opening alone.
  s.scripts.clear();
  // A null rt or lang is accepted and means absent. The token of the first opening is not carried
  // over, which is why the expected address ends in "&register=1".
  ASSERT_TRUE(open(Json{{"register", true}, {"rt", nullptr}, {"lang", nullptr}}).ok);
  EXPECT_EQ(s.remote.size(), 1u);
  ASSERT_EQ(s.scripts.size(), 1u);
  // The page is swapped by a script in the existing window. location.replace takes over the
  // current history entry, so the earlier page is not left behind it.
  EXPECT_EQ(s.scripts[0].second, "location.replace(\"" + server + kFixed + "&register=1\")");
  EXPECT_TRUE(fake_frame("vantil").visible);
  EXPECT_FALSE(fake_frame("puck").visible);
}

TEST_F(Vantil, FailuresComeBackAsTheirText) {
  struct Case {
    const char* name;
    // Run after SetUp in the loop below, because the reset there would undo the arranged failure.
    std::function<void()> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"refused build", [] { shell::fake::shell().remote_refused = true; }, "the window could not be built"},
      {"no monitor", [] { platform::fake::desktop().monitors.clear(); }, "no primary monitor"},
      {"no window to ask",
       [] {
         // Both windows have to go for this error to appear; the case removes "puck" as well as
         // "main".
         shell::fake::shell().frames.erase("puck");
         shell::fake::shell().frames.erase("main");
       },
       "no window to read the monitor from"},
      // An address the parser refuses: its own reason follows ours.
      {"plain http server", [] { shell::fake::shell().config.server_origin = "http://api.example"; },
       "Vantil\u2122 address is unreadable: not an https address"},
      {"server with a bad port", [] { shell::fake::shell().config.server_origin = "https://api.example:99999"; },
       "Vantil\u2122 address is unreadable: invalid port number"},
      {"server with user information", [] { shell::fake::shell().config.server_origin = "https://me@api.example"; },
       "Vantil\u2122 address is unreadable: user information, an escape or brackets in the host part"},
  };
  for (const auto& c : cases) {
    SetUp();
    c.arrange();
    auto a = open(Json{{"register", false}});
    EXPECT_FALSE(a.ok) << c.name;
    EXPECT_EQ(a.error, c.error) << c.name;
  }
  // A missing `register` runs nothing.
  SetUp();
  // Leaving register out is an argument error, unlike passing false. The text after "invalid args"
  // is not pinned, and the empty remote map shows that no window was built.
  auto a = open(Json{{"rt", kRt}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error.rfind("invalid args", 0), 0u) << a.error;
  EXPECT_TRUE(shell::fake::shell().remote.empty());
}

TEST(VantilLink, ReadsTheLastPairOfEachName) {
  // An escaped %2B becomes a plus sign while a bare plus becomes a space, so "a%2Bb+c" reads as
  // "a+b c". The url field keeps the link undecoded.
  auto s = read_return_link("tessivane://signin?handoff=a%2Bb+c&cancel=TRUE&rt=1&rt=2");
  EXPECT_EQ(s.url, "tessivane://signin?handoff=a%2Bb+c&cancel=TRUE&rt=1&rt=2");
  EXPECT_EQ(s.handoff, "a+b c");
  EXPECT_EQ(s.rt, "2");
  EXPECT_TRUE(s.cancel);
  struct Case {
    std::string link;
    // Absent and empty are different results: nullopt when the name does not occur, "" when it
    // occurs without a value.
    std::optional<std::string> handoff, rt;
    bool cancel;
  };
  // The last pair wins even when it turns cancel off again, as in "cancel=1&cancel=no". Malformed
  // escapes such as %zz and %4 stay as written. Bytes that are not valid UTF-8 become U+FFFD: %FF
  // gives one, and the cut-off sequence %E2%82 also gives one, not two. Only the first equals sign
  // splits a pair, so "handoff=x=y" yields "x=y".
  const Case cases[] = {
      {"tessivane://signin", std::nullopt, std::nullopt, false},
      {"tessivane://signin?", std::nullopt, std::nullopt, false},
      {"tessivane://signin?cancel=1&cancel=no", std::nullopt, std::nullopt, false},
      {"tessivane://signin?cancel=tRuE", std::nullopt, std::nullopt, true},
      {"tessivane://signin?handoff&rt=", "", "", false},
      {"tessivane://signin?handoff=%zz%4&x=1", "%zz%4", std::nullopt, false},
      {"tessivane://signin?handoff=%C3%A9%FF", "\xC3\xA9\xEF\xBF\xBD", std::nullopt, false},
      {"tessivane://signin?handoff=%E2%82", "\xEF\xBF\xBD", std::nullopt, false},
      {"tessivane://signin?a=1?b&handoff=x=y", "x=y", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto r = read_return_link(c.link);
    EXPECT_EQ(r.handoff, c.handoff) << c.link;
    EXPECT_EQ(r.rt, c.rt) << c.link;
    EXPECT_EQ(r.cancel, c.cancel) << c.link;
  }
  // Compared as text, which fixes the order of the keys as well as the nulls for absent values.
  EXPECT_EQ(session_json(read_return_link("tessivane://signin")).dump(),
            R"({"url":"tessivane://signin","handoff":null,"rt":null,"cancel":false})");
}

TEST_F(Vantil, ReturnWithTheOpeningsTokenSignsInOnce) {
  ASSERT_TRUE(open(Json{{"register", false}, {"rt", kRt}}).ok);
  const std::string link = "tessivane://signin?handoff=good-handoff&rt=" + kRt;
  handle_vantil_return(link);
  auto ev = vantil_events();
  // One return sends two events with the same payload, the session event before the return event.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].event, "qvx:vantil-session");
  EXPECT_EQ(ev[1].event, "qvx:vantil-return");
  EXPECT_EQ(ev[0].target, "");
  Json want = {{"url", link}, {"handoff", "good-handoff"}, {"rt", kRt}, {"cancel", false}};
  EXPECT_EQ(ev[0].payload, want);
  EXPECT_EQ(ev[1].payload, want);
  EXPECT_FALSE(fake_frame("vantil").visible);
  EXPECT_TRUE(fake_frame("puck").visible);
  // The hidden window is also sent to a blank page, so the account page does not stay loaded in
  // it. The script's try block swallows an error from the replace.
  ASSERT_FALSE(shell::fake::shell().scripts.empty());
  EXPECT_EQ(shell::fake::shell().scripts.back(),
            (std::pair<std::string, std::string>{"vantil", "try{location.replace('about:blank')}catch(e){}"}));
  // The same link again (a replay through a second launch) carries no code.
  shell::fake::shell().events.clear();
  // The first return used up the opening's token, so the identical link no longer matches and its
  // handoff is nulled.
  handle_vantil_return(link);
  EXPECT_TRUE(vantil_events().at(0).payload["handoff"].is_null());
}

TEST_F(Vantil, ReturnWithoutTheOpeningsTokenDropsTheCode) {
  // Well formed but not the token of the opening, so the case turns on the comparison and not on
  // the shape of the value.
  const std::string other(32, 'e');
  struct Case {
    bool opened;
    std::string link;
  };
  const Case cases[] = {
      {false, "tessivane://signin?handoff=h&rt=" + kRt},  // no opening in progress
      {true, "tessivane://signin?handoff=h&rt=" + other},
      {true, "tessivane://signin?handoff=h"},
  };
  for (const auto& c : cases) {
    // Needed for the first case to have no opening, and for the later ones to start with a fresh
    // token.
    SetUp();
    if (c.opened) {
      ASSERT_TRUE(open(Json{{"register", false}, {"rt", kRt}}).ok);
    }
    handle_vantil_return(c.link);
    auto ev = vantil_events();
    ASSERT_EQ(ev.size(), 2u) << c.link;
    EXPECT_TRUE(ev[0].payload["handoff"].is_null()) << c.link;
    // The link is passed on as received; the mismatch affects the handoff field. The overlay still
    // ends and the puck comes back.
    EXPECT_EQ(ev[0].payload["url"], c.link);
    EXPECT_TRUE(fake_frame("puck").visible);
  }
}

TEST_F(Vantil, PlainLinkWithoutOverlayShowsThePuck) {
  // Hidden first, so that its being visible at the end is the handler's doing.
  shell::hide("puck");
  handle_vantil_return("tessivane://signin");
  auto ev = vantil_events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].payload, (Json{{"url", "tessivane://signin"}, {"handoff", nullptr}, {"rt", nullptr}, {"cancel", false}}));
  EXPECT_TRUE(fake_frame("puck").visible);
  // With no overlay window there is no page to blank, so no script is run.
  EXPECT_TRUE(shell::fake::shell().scripts.empty());
}

TEST_F(Vantil, CloseActsLikeTheCancelLink) {
  ASSERT_TRUE(open(Json{{"register", false}, {"rt", kRt}}).ok);
  auto a = answer_of("close_vantil_gate", Json::object(), "main");
  ASSERT_TRUE(a.ok);
  EXPECT_TRUE(a.value.is_null());
  auto ev = vantil_events();
  ASSERT_EQ(ev.size(), 2u);
  // The url shows that closing takes the same route as a return link with cancel=1. That link has
  // no rt, hence the null, although the opening had a token.
  EXPECT_EQ(ev[0].payload,
            (Json{{"url", "tessivane://signin?cancel=1"}, {"handoff", nullptr}, {"rt", nullptr}, {"cancel", true}}));
  EXPECT_FALSE(fake_frame("vantil").visible);
  EXPECT_TRUE(fake_frame("puck").visible);
}

TEST_F(Vantil, SecondLaunchLinkReachesTheHandler) {
  set_return_link_hook(handle_vantil_return);
  ASSERT_TRUE(open(Json{{"register", false}, {"rt", kRt}}).ok);
  // The link is the second argument, after the program name, and has to be picked out of the list.
  on_second_launch({"tessivane", "tessivane://signin?handoff=z&rt=" + kRt}, "/");
  auto ev = vantil_events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].payload["handoff"], "z");
  EXPECT_FALSE(fake_frame("vantil").visible);
  // The hook outlives the fixture, so it is cleared to keep later tests from inheriting it.
  set_return_link_hook(nullptr);
}

TEST_F(Vantil, NavigationRule) {
  struct Case {
    std::string url;
    bool allowed;
  };
  const Case cases[] = {
      {server, true},
      {server + "/", true},
      {server + "/login?x=1", true},
      {"about:blank", true},
      {"ABOUT:srcdoc", true},
      {server + ".evil.example/", false},
      {server + "@evil.example/", false},
      {"https://evil.example/", false},
      {"http://" + server.substr(8) + "/", false},
      {"qvx://localhost/index.html", false},
      {"javascript:alert(1)", false},
      {"tessivane:/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(filter_vantil_navigation(c.url), c.allowed) << c.url;
  EXPECT_TRUE(vantil_events().empty());
}

TEST_F(Vantil, AnAccountPageThatDoesNotLoadEndsTheOpeningLikeACancel) {
  ASSERT_TRUE(open(Json{{"register", false}, {"rt", kRt}}).ok);
  ASSERT_TRUE(fake_frame("vantil").visible);
  const auto& spec = shell::fake::shell().remote.at("vantil");
  // Checked before the call, since the callback is set by the code that builds the window.
  ASSERT_TRUE(spec.on_load_failed);
  ::testing::internal::CaptureStderr();
  spec.on_load_failed("Could not connect: Connection refused");
  // Reading the captured text also ends the capture, so later output goes to stderr again. The
  // reason is only logged; the events carry an ordinary cancel.
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("did not load: Could not connect"), std::string::npos);
  shell::fake::drain();
  auto ev = vantil_events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].payload["cancel"], true);
  EXPECT_TRUE(ev[0].payload["handoff"].is_null());
  EXPECT_FALSE(fake_frame("vantil").visible);
  EXPECT_TRUE(fake_frame("puck").visible);
}

TEST_F(Vantil, NavigationToAReturnLinkIsRefusedAndHandled) {
  ASSERT_TRUE(open(Json{{"register", false}, {"rt", kRt}}).ok);
  // Scheme and host are recognised in any letter case. The answer is false, so the overlay does
  // not navigate, yet the link is still handled as a return.
  EXPECT_FALSE(filter_vantil_navigation("TESSIVANE://SIGNIN?CANCEL=1"));
  shell::fake::drain();
  auto ev = vantil_events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].payload["url"], "TESSIVANE://SIGNIN?CANCEL=1");
  // The names keep their case, so the capital CANCEL is not the cancel pair.
  EXPECT_EQ(ev[0].payload["cancel"], false);
  EXPECT_FALSE(fake_frame("vantil").visible);
}

TEST_F(Vantil, NewWindowRuleOpensOnlyTheStores) {
  const std::string opened[] = {"https://apps.apple.com/app/id1", "https://play.google.com/store/apps",
                                "https://gg.morvelt.example/x"};
  // The match is an exact, case-sensitive prefix, so capitals in the host or plain http are
  // refused. The server's own pages are refused here too, although the overlay itself may navigate
  // to them.
  const std::string refused[] = {"https://APPS.apple.com/app", "https://evil.example/", "http://apps.apple.com/",
                                 "https://apps.apple.com.evil.example/", server + "/other"};
  for (const auto& u : opened) handle_vantil_new_window(u);
  for (const auto& u : refused) handle_vantil_new_window(u);
  EXPECT_EQ(platform::fake::browser().opened, std::vector<std::string>(std::begin(opened), std::end(opened)));
  EXPECT_EQ(std::string(kVantilStorePrefixes[0]).size(), 23u);
  EXPECT_EQ(std::string(kVantilStorePrefixes[1]).size(), 24u);
  EXPECT_EQ(std::string(kVantilStorePrefixes[2]).size(), 27u);
  // A browser that fails changes nothing.
  platform::fake::browser().refusal = "no browser";
  handle_vantil_new_window(opened[0]);
}
