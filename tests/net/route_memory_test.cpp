#include "net/route_memory.h"

#include <gtest/gtest.h>

#include <string>

#include "net/routes.h"

namespace kq::net {
namespace {

std::string host_n(const std::string& prefix, int i) { return prefix + std::to_string(i) + ".example"; }

TEST(RouteMemory, KeepsTheLatestRoutePerHost) {
  RouteMemory memory;
  EXPECT_EQ(memory.lookup("a.example"), std::nullopt);
  memory.remember("a.example", false);
  EXPECT_EQ(memory.lookup("a.example"), false);
  memory.remember("a.example", true);
  EXPECT_EQ(memory.lookup("a.example"), true);
  memory.remember("", false);  // the empty host is kept like any other
  EXPECT_EQ(memory.lookup(""), false);
  EXPECT_EQ(memory.size(), 2u);
}

TEST(RouteMemory, HoldsAtMost257HostsAndEmptiesBeforeThe258th) {
  RouteMemory memory;
  for (int i = 0; i < 257; ++i) memory.remember(host_n("h", i), i % 2 == 0);
  ASSERT_EQ(memory.size(), 257u);
  for (int i = 0; i < 257; ++i) EXPECT_EQ(memory.lookup(host_n("h", i)), i % 2 == 0) << i;
  // A host already present is still a new insert: the full map is emptied first.
  memory.remember(host_n("h", 3), false);
  EXPECT_EQ(memory.size(), 1u);
  for (int i = 0; i < 256; ++i) memory.remember(host_n("g", i), true);
  ASSERT_EQ(memory.size(), 257u);
  memory.remember("newest.example", false);
  EXPECT_EQ(memory.size(), 1u);
  EXPECT_EQ(memory.lookup("newest.example"), false);
  EXPECT_EQ(memory.lookup(host_n("g", 0)), std::nullopt);
}

TEST(RememberRoute, KeysTheProcessMemoryByHostAndFollowsTheBound) {
  RouteMemory& memory = ROUTE_MEMORY();
  // Bring the shared memory to a known state through its own rule: it empties itself when full.
  int filler = 0;
  while (memory.size() != 1) remember_route("http://" + host_n("fill", filler++) + "/", true);
  ASSERT_LE(filler, 258);

  remember_route("http://User:pw@Mixed.Example:8080/a", false);
  EXPECT_EQ(memory.lookup("mixed.example"), false);
  remember_route("https://mixed.example/other", true);
  EXPECT_EQ(memory.lookup("mixed.example"), true);
  ASSERT_EQ(memory.size(), 2u);

  for (int i = 0; i < 255; ++i) remember_route("http://" + host_n("m", i) + ":1/x", i == 7);
  ASSERT_EQ(memory.size(), 257u);
  EXPECT_EQ(memory.lookup(host_n("m", 7)), true);
  EXPECT_EQ(memory.lookup("mixed.example"), true);
  remember_route("http://the-258th.example/", false);
  EXPECT_EQ(memory.size(), 1u);
  EXPECT_EQ(memory.lookup("the-258th.example"), false);
  EXPECT_EQ(memory.lookup("mixed.example"), std::nullopt);
}

}  // namespace
}  // namespace kq::net
