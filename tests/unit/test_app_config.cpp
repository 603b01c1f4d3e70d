#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "build_settings.hpp"
#include "config/app_config.hpp"
#include "config/assets.hpp"

using namespace tessivane;

#ifdef TESSIVANE_TEST_HOOKS
// Test builds take the stand-in server's origin from the environment, so that
// every run can put the stand-in on a free port; only loopback https is taken.
TEST(AppConfig, TestBuildTakesALoopbackServerOriginFromTheEnvironment) {
  struct Case {
    const char* value;
    const char* origin;  // nullptr: refused
  };
  const Case cases[] = {
      {"", build::kServerOrigin},
      {"https://localhost:40001", "https://localhost:40001"},
      {"https://127.0.0.1:5", "https://127.0.0.1:5"},
      {"http://localhost:40001", nullptr},
      {"https://localhost:40001/", nullptr},
      {"https://api.elsewhere.example", nullptr},
      {"https://localhost.elsewhere.example:443", nullptr},
  };
  for (const auto& c : cases) {
    setenv("QVX_TEST_SERVER_ORIGIN", c.value, 1);
    if (!c.origin) {
      EXPECT_THROW(config::build_app_context(config::embedded_assets()), std::runtime_error) << c.value;
      continue;
    }
    auto conf = config::build_app_context(config::embedded_assets());
    EXPECT_EQ(conf.server_origin, c.origin) << c.value;
    EXPECT_EQ(conf.capability.fetch_scope.at(0), std::string(c.origin) + "/*");
    EXPECT_NE(conf.security.csp.find(c.origin), std::string::npos);
  }
  unsetenv("QVX_TEST_SERVER_ORIGIN");
}
#endif
