/*
 * Runs the command dispatcher, the argument decoder and application start-up over a fake platform
 * and a fake shell, so no desktop is needed. The command tests go through one helper that sends a
 * request, drains the shell's queue and copies the answer. The decoder tests call the decoding
 * functions directly, which lets them check a refusal without running the command behind it. Fakes
 * and program state are shared by the whole process, so a test that reads them first resets the
 * fakes and then creates a new state.
 */
#include <gtest/gtest.h>

#include "main/app.hpp"
#include "main/dispatch.hpp"
#include "core/errors.hpp"
#include "platform/fake/fake_platform.hpp"
#include "shell/fake/fake_shell.hpp"

using namespace tessivane;
using shell::Json;

namespace {

// An unknown name leaves handled false and the answer empty, which differs from a known command
// that answers with an error: there handled is true and the answer is present with ok false.
struct Call {
  bool handled;
  std::optional<shell::Answer> answer;
};

Call call(const std::string& name, Json args) {
  auto captured = std::make_shared<shell::fake::Captured>();
  shell::CommandRequest req{name, std::move(args), "box", shell::fake::capture_reply(captured)};
  bool handled = dispatch_command(req);
  // Work that a command puts on the loop runs here, so an answer given from there is in the copy
  // as well.
  shell::fake::drain();
  // What the dispatcher answered, before the shell's own fallback for an
  // unanswered request could run.
  Call out{handled, captured->answer};
  // Letting the reply go can set off that fallback, so the copy in out has to be complete before
  // this line.
  req.reply.reset();
  return out;
}

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::fake::reset();
    shell::fake::reset();
    // State outlives a single test. Without a new one here, a record filled by one test would
    // still be filled in the next.
    create_state();
  }
};

}  // namespace

TEST_F(Dispatch, NamesMatchExactly) {
  // Near misses of real names: another case, a trailing space, nothing at all, and two beginnings
  // of longer names (quit_app, capture_box). A lookup that trims, folds case or matches by prefix
  // fails here.
  for (const char* name : {"Quit_app", "quit_app ", "", "quit", "capture"}) {
    auto c = call(name, Json::object());
    EXPECT_FALSE(c.handled) << name;
    EXPECT_FALSE(c.answer) << name;
  }
  EXPECT_TRUE(call("quit_app", Json::object()).handled);
}

TEST_F(Dispatch, TableHoldsEveryCommandOnce) {
  const auto& t = command_table();
  // The size is pinned, so adding a command means raising this number, and adding one that runs as
  // a task also means raising the 2 below.
  EXPECT_EQ(t.size(), 45u);
  std::set<std::string> names;
  // insert reports false in second when the name is already in the set, so a duplicate fails with
  // its own name in the message.
  for (const auto& c : t) EXPECT_TRUE(names.insert(c.name).second) << c.name;
  int tasks = 0;
  for (const auto& c : t) tasks += c.runs == Runs::Task;
  EXPECT_EQ(tasks, 2);
}

TEST_F(Dispatch, ArgumentTypesAcceptAndRefuse) {
  struct Case {
    ArgType type;
    const char* json;  // "absent" for no key
    bool accepted;
  };
  // The integers sit on the edges of their types: 2147483647 is the largest I32, so 2147483648 is
  // refused, while U32 goes on to 4294967295. A number written with a fraction is refused even
  // when its value is whole, as 2.0 is. A rectangle needs four integers or the four keys x, y, w
  // and h; the extra key z does no harm.
  const Case cases[] = {
      {ArgType::String, R"("x")", true},        {ArgType::String, "null", false},
      {ArgType::String, "absent", false},       {ArgType::String, "1", false},
      {ArgType::OptString, "null", true},       {ArgType::OptString, "absent", true},
      {ArgType::OptString, "true", false},      {ArgType::Bool, "true", true},
      {ArgType::Bool, R"("yes")", false},       {ArgType::Bool, "null", false},
      {ArgType::OptBool, "null", true},         {ArgType::OptBool, R"("yes")", false},
      {ArgType::OptU64, "18446744073709551615", true}, {ArgType::OptU64, "-1", false},
      {ArgType::OptU64, "1.5", false},          {ArgType::OptU64, "null", true},
      {ArgType::I32, "-2147483648", true},      {ArgType::I32, "2147483648", false},
      {ArgType::I32, "2.0", false},             {ArgType::U32, "4294967295", true},
      {ArgType::U32, "4294967296", false},      {ArgType::U32, "-1", false},
      {ArgType::Handle, "-9223372036854775808", true}, {ArgType::Handle, "9223372036854775807", true},
      {ArgType::Handle, "9223372036854775808", false}, {ArgType::Handle, R"("12")", false},
      {ArgType::Handle, "12.5", false},         {ArgType::Handle, "-7", true},
      {ArgType::OptLiveRects, "[[10,20,30,40]]", true}, {ArgType::OptLiveRects, R"([{"x":1,"y":2,"w":3,"h":4,"z":9}])", true},
      {ArgType::OptLiveRects, "[[10,20,30]]", false}, {ArgType::OptLiveRects, R"([{"x":1,"y":2,"w":3}])", false},
      {ArgType::OptLiveRects, "[[1,2,3,4.5]]", false}, {ArgType::OptLiveRects, "[[1,2,3,2147483648]]", false},
      {ArgType::OptLiveRects, "null", true},
  };
  for (const auto& c : cases) {
    std::string label = std::string(c.json) + " as type " + std::to_string(static_cast<int>(c.type));
    if (std::string(c.json) == "absent") {
      // With no key there is nothing to parse, so these rows are compared with the list of
      // optional types written here. A new optional type has to be added to this condition.
      bool optional = c.type == ArgType::OptString || c.type == ArgType::OptBool || c.type == ArgType::OptU64 ||
                      c.type == ArgType::OptLiveRects;
      EXPECT_EQ(optional, c.accepted) << label;
      continue;
    }
    Json v = Json::parse(c.json);
    auto r = decode_arg(c.type, &v);
    EXPECT_EQ(std::holds_alternative<ArgValue>(r), c.accepted) << label;
  }
}

TEST_F(Dispatch, LiveRectFormsAgree) {
  auto a = decode_live_rects(Json::parse("[[10,20,30,40]]"));
  auto b = decode_live_rects(Json::parse(R"([{"x":10,"y":20,"w":30,"h":40}])"));
  // std::get throws when the variant holds the other alternative, so both results are asserted
  // before they are read.
  ASSERT_TRUE(std::holds_alternative<std::vector<LiveRect>>(a));
  ASSERT_TRUE(std::holds_alternative<std::vector<LiveRect>>(b));
  EXPECT_EQ(std::get<0>(a), std::get<0>(b));
  EXPECT_EQ(std::get<0>(a).at(0), (LiveRect{10, 20, 30, 40}));
}

TEST_F(Dispatch, MissingAndIllTypedArgumentsNameKeyAndCommand) {
  auto c = call("log_js", Json{{"level", "info"}, {"window", "box"}});
  ASSERT_TRUE(c.handled);
  ASSERT_TRUE(c.answer);
  EXPECT_FALSE(c.answer->ok);
  EXPECT_EQ(c.answer->error, "invalid args `msg` for command `log_js`: command log_js missing required key msg");

  // msg is given this time, so the type of window is the one thing wrong and the message must be
  // about it.
  auto d = call("log_js", Json{{"level", "info"}, {"window", 3}, {"msg", "x"}});
  EXPECT_EQ(d.answer->error, "invalid args `window` for command `log_js`: invalid type: integer `3`, expected a string");
}

TEST_F(Dispatch, ExtraKeysAreIgnoredAndNullMeansAbsent) {
  auto c = call("quit_app", Json{{"now", true}});
  ASSERT_TRUE(c.answer);
  EXPECT_TRUE(c.answer->ok);
  // The exit code shows that the command really ran with the unknown key present, and was not just
  // accepted.
  EXPECT_EQ(shell::fake::shell().exit_code, 0);

  const CommandDef* set_auto = nullptr;
  for (const auto& d : command_table())
    if (std::string(d.name) == "set_auto_read") set_auto = &d;
  ASSERT_TRUE(set_auto);
  // Decoding alone is enough here and leaves auto-read untouched, since the command itself does
  // not run.
  auto absent = decode_args(*set_auto, Json{{"enabled", true}});
  auto null = decode_args(*set_auto, Json{{"enabled", true}, {"intervalSecs", nullptr}});
  ASSERT_TRUE(std::holds_alternative<Args>(absent));
  ASSERT_TRUE(std::holds_alternative<Args>(null));
  // Index 1 is intervalSecs, the argument after enabled. Equality would also hold if both had the
  // same number, so the next check pins the value as empty.
  EXPECT_EQ(std::get<Args>(absent).opt_u64(1), std::get<Args>(null).opt_u64(1));
  EXPECT_FALSE(std::get<Args>(null).opt_u64(1));

  const CommandDef* capture = nullptr;
  for (const auto& d : command_table())
    if (std::string(d.name) == "capture_box") capture = &d;
  auto yes = decode_args(*capture, Json{{"force", "yes"}});
  ASSERT_TRUE(std::holds_alternative<std::string>(yes));
  // rfind with position 0 can match only at the front, so the beginning is fixed and the decoder's
  // own wording after it stays free.
  EXPECT_EQ(std::get<std::string>(yes).rfind("invalid args `force` for command `capture_box`: ", 0), 0u);
}

TEST(Startup, PuckHomeOnThePrimaryMonitor) {
  struct Case {
    platform::Monitor m;
    double x, y;
  };
  platform::Monitor at_origin{"a", 0, 0, 1920, 1080, 1.25, true};
  platform::Monitor plain{"b", 0, 0, 1920, 1080, 1.0, true};
  platform::Monitor offset{"c", 1280, 200, 1920, 1080, 1.0, true};
  // The puck sits 110 left of the right edge and 160 above the bottom edge, counted after the size
  // is divided by the scale. For "a", 1920 / 1.25 - 110 = 1426 and 1080 / 1.25 - 160 = 704. For
  // "c" the monitor's origin is added: 1280 + 1920 - 110 = 3090 and 200 + 1080 - 160 = 1120.
  const Case cases[] = {{at_origin, 1426, 704}, {plain, 1810, 920}, {offset, 3090, 1120}};
  for (const auto& c : cases) {
    auto p = puck_home(c.m);
    EXPECT_DOUBLE_EQ(p.x, c.x) << c.m.name;
    EXPECT_DOUBLE_EQ(p.y, c.y) << c.m.name;
  }
}

TEST(Startup, SetupPlacesAndShowsThePuckWithAFreshState) {
  platform::fake::reset();
  shell::fake::reset();
  create_state();
  setup_app();
  auto& puck = shell::fake::shell().frames["puck"];
  EXPECT_TRUE(puck.visible);
  // The same place puck_home gives for a 1920 by 1080 monitor at the origin with scale 1.
  EXPECT_EQ(puck.rect.x, 1810);
  EXPECT_EQ(puck.rect.y, 920);
  ASSERT_TRUE(shell::fake::shell().tray);
  EXPECT_EQ(shell::fake::shell().tray->id, "qvx-tray");
  ASSERT_EQ(shell::fake::shell().tray->items.size(), 2u);
  EXPECT_EQ(shell::fake::shell().tray->items[0].id, "qvx_show");
  EXPECT_EQ(shell::fake::shell().tray->items[1].text, "Quit Tessivane\u2122");
  auto& s = state();
  EXPECT_FALSE(*hold(s.hidden));
  EXPECT_FALSE(*hold(s.armed));
  EXPECT_FALSE(s.auto_read.enabled.load());
  // The interval has its starting value even while auto-read is off.
  EXPECT_EQ(s.auto_read.interval_ms.load(), 3000u);
  EXPECT_FALSE(*hold(s.attached));
  EXPECT_TRUE(hold(s.locks)->empty());
}

TEST(Startup, SetupWithoutATrayHostStillShowsThePuck) {
  platform::fake::reset();
  shell::fake::reset();
  // This has to stand between the reset, which would undo it, and setup_app, which looks for the
  // tray.
  shell::fake::shell().tray_available = false;
  create_state();
  setup_app();
  EXPECT_FALSE(shell::fake::shell().tray);
  EXPECT_TRUE(shell::fake::shell().frames["puck"].visible);
}

TEST(Errors, FileErrorsKeepTheSystemsOwnText) {
  // The text is the C library's message for the number with the number itself added; on Linux
  // ENOENT is 2 and EACCES is 13.
  EXPECT_EQ(io_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(io_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(error_text("the shell said no"), "the shell said no");
}
