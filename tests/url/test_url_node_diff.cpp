#include <gtest/gtest.h>
TEST(UrlApi, Placeholder) { GTEST_SKIP() << "being written"; }
