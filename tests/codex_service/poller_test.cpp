// The changed-session poller over fixture stores.
#include "codex_service/poller.h"

#include <gtest/gtest.h>

#include "support/codex_fixture.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using Ids = std::vector<std::string>;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using namespace testsupport::codex;

std::string id(int n) { return "0199a0b1-0000-7000-8000-00000000000" + std::to_string(n); }

fs::path add(const Store& s, std::string_view day, int n, std::string_view bytes, int64_t t) {
  std::string date(day);
  for (auto& c : date)
    if (c == '/') c = '-';
  return s.add_rollout_bytes(day, stem_for(date, "10-00-00", id(n)), bytes, unix_time(t));
}

void append(const fs::path& p, std::string_view more, int64_t t) {
  testsupport::write_file(p, testsupport::read_file(p) + std::string(more));
  set_mtime(p, unix_time(t));
}

TEST(CodexPoller, FirstPollSilentThenEachChangeOnce) {
  TempDir t;
  Store s{t.path};
  std::vector<fs::path> files;
  for (int n = 1; n <= 5; ++n) files.push_back(add(s, "2025/06/01", n, "{}\n", 1000 + n));
  ScopedEnv home("CODEX_HOME", t.path.string());

  codex_service::RolloutBaseline base;
  EXPECT_EQ(codex_service::poll_changed_rollouts(base), Ids{});
  EXPECT_EQ(base.size(), 5u);
  EXPECT_EQ(codex_service::poll_changed_rollouts(base), Ids{});

  append(files[2], "{\"type\":\"response_item\"}\n", 1003);  // grew, same time
  EXPECT_EQ(codex_service::poll_changed_rollouts(base), Ids{id(3)});
  EXPECT_EQ(codex_service::poll_changed_rollouts(base), Ids{});

  set_mtime(files[4], unix_time(1005, 1));  // only the time moved, by a nanosecond
  EXPECT_EQ(codex_service::poll_changed_rollouts(base), Ids{id(5)});

  // Deleted and restored with the same size and time: nothing to report.
  std::string bytes = testsupport::read_file(files[0]);
  fs::remove(files[0]);
  EXPECT_EQ(codex_service::poll_changed_rollouts(base), Ids{});
  testsupport::write_file(files[0], bytes);
  set_mtime(files[0], unix_time(1001));
  EXPECT_EQ(codex_service::poll_changed_rollouts(base), Ids{});
  EXPECT_EQ(base.count(id(1)), 1u);

  // A new session appears.
  add(s, "2025/06/01", 6, "{}\n", 1006);
  EXPECT_EQ(codex_service::poll_changed_rollouts(base), Ids{id(6)});
}

TEST(CodexPoller, EmptyStoreStoresThePlaceholder) {
  TempDir t;
  Store s{t.path};
  codex_service::RolloutBaseline base;
  EXPECT_EQ(codex_service::poll_changed_rollouts(base, s.sessions()), Ids{});
  ASSERT_EQ(base.size(), 1u);
  EXPECT_EQ(base.begin()->first, std::string("\0baseline", 9));
  EXPECT_EQ(base.begin()->second.size, 0u);
  EXPECT_EQ(base.begin()->second.mtime, std::chrono::system_clock::time_point());

  // The next poll is no longer a first one: a session started meanwhile is news.
  add(s, "2025/06/01", 1, "{}\n", 1000);
  EXPECT_EQ(codex_service::poll_changed_rollouts(base, s.sessions()), Ids{id(1)});
  EXPECT_EQ(base.size(), 2u);
}

TEST(CodexPoller, OnlyTheNewestDaysAndWellFormedNames) {
  TempDir t;
  Store s{t.path};
  auto old = add(s, "2025/05/30", 1, "a\n", 1000);  // the fourth-newest day
  auto d31 = add(s, "2025/05/31", 2, "a\n", 1000);
  auto j01 = add(s, "2025/06/01", 3, "a\n", 1000);
  auto j02 = add(s, "2025/06/02", 4, "a\n", 1000);
  auto j02b = add(s, "2025/06/02", 5, "a\n", 1000);
  auto short_stem = s.add_rollout_bytes("2025/06/02", "20250602T100000", "a\n", unix_time(1000));
  auto four_parts = s.add_rollout_bytes("2025/06/02", "a-b-c-d", "a\n", unix_time(1000));
  auto wrong_end = s.sessions() / "2025/06/02" / ("rollout-" + stem_for("2025-06-02", "10-00-00", id(6)) + ".json");
  testsupport::write_file(wrong_end, "a\n");
  codex_service::RolloutBaseline base;
  EXPECT_EQ(codex_service::poll_changed_rollouts(base, s.sessions()), Ids{});
  EXPECT_EQ(base.size(), 4u);  // sessions 2 to 5

  for (const auto& p : {old, d31, j01, j02, j02b, short_stem, four_parts, wrong_end}) append(p, "b\n", 2000);
  Ids got = codex_service::poll_changed_rollouts(base, s.sessions());
  // Newer day folders first; within one folder the listing's own order.
  ASSERT_EQ(got.size(), 4u);
  Ids newest(got.begin(), got.begin() + 2);
  std::sort(newest.begin(), newest.end());
  EXPECT_EQ(newest, (Ids{id(4), id(5)}));
  EXPECT_EQ(got[2], id(3));
  EXPECT_EQ(got[3], id(2));

  // A stem of exactly five parts is the id itself.
  auto five = s.add_rollout_bytes("2025/06/02", "a-b-c-d-e", "a\n", unix_time(1000));
  EXPECT_EQ(codex_service::poll_changed_rollouts(base, s.sessions()), Ids{"a-b-c-d-e"});
  (void)five;
}

}  // namespace
