#include "platform/mongo/internal/session.hpp"

#include <gtest/gtest.h>

#include "tests/mongo/test_support.hpp"

using namespace mongo;
using namespace std::chrono;

namespace {
// Ids numbered 1, 2, ... in their first byte.
SessionPool::IdSource counting(int& next) {
  // The counter is captured by reference, so it must outlive the pool that holds this function;
  // the tests declare it first.
  return [&next]() -> std::expected<runtime::Uuid, std::string> {
    runtime::Uuid id{};
    id[0] = static_cast<std::uint8_t>(++next);
    return id;
  };
}
}  // namespace

TEST(Sessions, ExpiryIsTimeoutLessOneMinute) {
  auto now = Clock::now();
  struct Case {
    // Without a timeout a session counts as expired even when it was used just now.
    std::optional<std::int64_t> timeout;
    minutes idle;
    bool expired;
  } cases[] = {{30, minutes(28), false}, {30, minutes(29), false}, {30, minutes(30), true},
               {1, minutes(0), false},   {std::nullopt, minutes(0), true}};
  for (const auto& c : cases) {
    ServerSession s{.lastUse = now - c.idle};
    EXPECT_EQ(sessionExpired(s, c.timeout, now + seconds(0)), c.expired)
        << (c.timeout ? *c.timeout : -1) << " " << c.idle.count();
  }
  // With a 30 minute timeout the limit is 29: exactly 29 minutes idle still passes in the table,
  // one second more does not.
  ServerSession s{.lastUse = now - minutes(29) - seconds(1)};
  EXPECT_TRUE(sessionExpired(s, 30, now));
}

TEST(Sessions, MostRecentlyReturnedFirstAndDirtyOnesDropped) {
  int next = 0;
  SessionPool pool(counting(next));
  auto now = Clock::now();
  auto a = *pool.acquire(30, now);
  auto b = *pool.acquire(30, now);
  EXPECT_EQ(a.id[0], 1);
  EXPECT_EQ(b.id[0], 2);
  EXPECT_EQ(a.txnNumber, 0);
  a.txnNumber = 5;
  pool.release(a, 30, now);
  pool.release(b, 30, now);
  // Id 2 went back last, so it comes out first; marked dirty, it is dropped on release and id 1 is
  // next.
  auto again = *pool.acquire(30, now);
  EXPECT_EQ(again.id[0], 2);
  again.dirty = true;
  pool.release(again, 30, now);
  auto first = *pool.acquire(30, now);
  EXPECT_EQ(first.id[0], 1);
  EXPECT_EQ(first.txnNumber, 5);  // the transaction number stays with its id
  EXPECT_EQ(pool.size(), 0u);
  pool.release(first, std::nullopt, now);  // no timeout known: not kept
  EXPECT_EQ(pool.size(), 0u);
}

TEST(Sessions, ExpiredOnesAreNotHandedOutAndDrainListsMostRecentFirst) {
  int next = 0;
  SessionPool pool(counting(next));
  auto start = Clock::now();
  auto a = *pool.acquire(10, start);
  auto b = *pool.acquire(10, start);
  pool.release(a, 10, start);
  // Release restarts the idle time: at 9.5 minutes b has been idle for 4.5, although it was
  // acquired 9.5 minutes earlier.
  pool.release(b, 10, start + minutes(5));
  auto c = *pool.acquire(10, start + minutes(9) + seconds(30));  // a idle 9.5 min > 9: dropped
  EXPECT_EQ(c.id[0], 2);
  pool.release(c, 10, start + minutes(10));
  auto d = *pool.acquire(10, start + minutes(10));
  EXPECT_EQ(d.id[0], 2);
  // Id 2 is out and a has expired, so the source must supply id 3.
  auto e = *pool.acquire(10, start + minutes(10));
  EXPECT_EQ(e.id[0], 3);
  pool.release(d, 10, start + minutes(10));
  pool.release(e, 10, start + minutes(11));
  auto ids = pool.drain();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0][0], 3);
  EXPECT_EQ(ids[1][0], 2);
  EXPECT_EQ(pool.size(), 0u);
}

TEST(Sessions, RandomSourceFailureIsReported) {
  SessionPool pool([]() -> std::expected<runtime::Uuid, std::string> { return std::unexpected("no entropy"); });
  auto s = pool.acquire(30, Clock::now());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, ErrorKind::Random);
  EXPECT_EQ(s.error().text, "no entropy");
}

TEST(ClusterClock, KeepsTheLatestClusterTime) {
  using testing_support::json;
  ClusterClock clock;
  EXPECT_FALSE(clock.current());
  // The s values only mark which document was kept. Timestamps compare by t, then by i: (4, 9) is
  // older than (5, 1) despite its larger i, while (5, 2) replaces it.
  clock.observe(json(R"({"ok": 1, "$clusterTime": {"clusterTime": {"$timestamp": {"t": 5, "i": 1}}, "s": 1}})").view());
  clock.observe(json(R"({"ok": 1, "$clusterTime": {"clusterTime": {"$timestamp": {"t": 4, "i": 9}}, "s": 2}})").view());
  clock.observe(json(R"({"ok": 1})").view());
  ASSERT_TRUE(clock.current());
  EXPECT_EQ(clock.current()->view().getInt32("s"), 1);
  clock.observe(json(R"({"$clusterTime": {"clusterTime": {"$timestamp": {"t": 5, "i": 2}}, "s": 3}})").view());
  EXPECT_EQ(clock.current()->view().getInt32("s"), 3);
}
