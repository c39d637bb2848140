// The process-wide store lives under the data folder that the environment names. Its own binary: the
// path is computed once per process.
#include <gtest/gtest.h>

#include "platform/helpers.h"
#include "store/commands.h"
#include "store/store.h"

namespace kq::store {
namespace {

TEST(ProcessStore, StateFileUnderLocalAppData) {
  platform::testing::TempDir temp;
  platform::testing::ScopedEnv env;
  env.set("LOCALAPPDATA", temp.path().string());
  const std::filesystem::path expected = temp.path() / "KorvidQeld" / "state.json";
  EXPECT_EQ(default_state_path(), expected);
  StateStore& store = process_store();
  EXPECT_EQ(&store, &process_store()) << "one store per process";
  EXPECT_EQ(store.state_path(), expected);
  open_store(store);
  EXPECT_TRUE(std::filesystem::is_directory(expected.parent_path()));
  ASSERT_TRUE(set_auto_next(store, false).ok());
  EXPECT_TRUE(std::filesystem::is_regular_file(expected));
  env.set("LOCALAPPDATA", (temp.path() / "elsewhere").string());
  EXPECT_EQ(default_state_path(), expected) << "computed once";
}

}  // namespace
}  // namespace kq::store
