// Shared by the unit tests: one page call through the real dispatcher on the
// fake shell.
#pragma once
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "main/dispatch.hpp"
#include "shell/fake/fake_shell.hpp"

namespace tessivane::testing_support {

// What the command answered once the loop and tasks have run; nothing when it
// did not answer (the shell's own fallback for a dropped reply not counted).
inline std::optional<shell::Answer> call_command(const std::string& name, shell::Json args = shell::Json::object(),
                                                 const std::string& window = "box") {
  auto captured = std::make_shared<shell::fake::Captured>();
  shell::CommandRequest req{name, std::move(args), window, shell::fake::capture_reply(captured)};
  EXPECT_TRUE(dispatch_command(req)) << name;
  shell::fake::drain();
  std::optional<shell::Answer> out = captured->answer;
  req.reply.reset();
  return out;
}

// The same, for tests that expect an answer.
inline shell::Answer answer_of(const std::string& name, shell::Json args = shell::Json::object(),
                               const std::string& window = "box") {
  auto a = call_command(name, std::move(args), window);
  EXPECT_TRUE(a.has_value()) << name;
  return a.value_or(shell::answer_error("no answer"));
}

inline shell::fake::FakeFrame& fake_frame(const std::string& label) { return shell::fake::shell().frames.at(label); }

}  // namespace tessivane::testing_support
