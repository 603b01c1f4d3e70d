// Libraries opened on first use: a table is filled whole or not at all, and
// every way of failing is a plain error naming what is missing.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/x11/shared_library.hpp"

namespace tessivane::platform::x11 {
namespace {

struct MathTable {
  TV_LIBRARY_MEMBER(cos)
  TV_LIBRARY_MEMBER(sqrt)
};

TEST(SharedLibrary, FillsTheWholeTableOrNothing) {
  MathTable t;
  EXPECT_EQ(bind_library("libm.so.6", "maths", {TV_LIBRARY_SYMBOL(t, cos) TV_LIBRARY_SYMBOL(t, sqrt)}), std::nullopt);
  ASSERT_NE(t.cos, nullptr);
  ASSERT_NE(t.sqrt, nullptr);
  EXPECT_EQ(t.cos(0.0), 1.0);
  EXPECT_EQ(t.sqrt(9.0), 3.0);

  MathTable half;
  void* missing = nullptr;
  auto e = bind_library("libm.so.6", "maths",
                        {TV_LIBRARY_SYMBOL(half, cos) {"tv_no_such_function", &missing}, TV_LIBRARY_SYMBOL(half, sqrt)});
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, "the installed libm.so.6 is too old for maths: it lacks tv_no_such_function");
  EXPECT_EQ(half.cos, nullptr);
  EXPECT_EQ(half.sqrt, nullptr);
}

TEST(SharedLibrary, AMissingLibraryIsAPlainError) {
  MathTable t;
  auto e = bind_library("libtessivane-none.so.0", "sound library", {TV_LIBRARY_SYMBOL(t, cos)});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->rfind("no sound library: libtessivane-none.so.0 cannot be loaded (", 0), 0u) << *e;
  EXPECT_EQ(t.cos, nullptr);
}

}  // namespace
}  // namespace tessivane::platform::x11
