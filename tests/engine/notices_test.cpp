// The engine's debug notices and what run() reports when it cannot listen.
#include <gtest/gtest.h>

#include "platform/engine/engine.hpp"
#include "platform/engine/notice.hpp"

namespace {

// A line break is added only when the text lacks one, so a notice that ends in a blank line keeps
// exactly its two breaks.
TEST(Notices, TagAndLineBreak) {
  EXPECT_EQ(engine::debugNotice("redirecting request 307: /data --> /data"),
            "[ENGINE-debug] redirecting request 307: /data --> /data\n");
  EXPECT_EQ(engine::debugNotice("[WARNING] x\n\n"), "[ENGINE-debug] [WARNING] x\n\n");
}

// The mode has to be set before create(), which writes the first two warnings. The count of 4
// handlers is the logger and recovery that create() attaches, the recovery added by use(), and the
// route's own handler.
TEST(Notices, DebugModeWritesWarningsAndRouteNotice) {
  std::string out;
  engine::setMode(engine::DebugMode);
  auto e = engine::Engine::create({[&](std::string_view t) { out += t; }, [](std::string_view) {}, false, {}});
  e.use(engine::recovery());
  e.POST("/data", [](engine::Context&) -> boost::asio::awaitable<void> { co_return; }, "main.CreateData");
  EXPECT_EQ(out,
            "[ENGINE-debug] [WARNING] Creating an Engine instance with the Logger and Recovery middleware already "
            "attached.\n\n"
            "[ENGINE-debug] [WARNING] Running in \"debug\" mode. Switch to \"release\" mode in production.\n"
            " - using env:\texport GIN_MODE=release\n"
            " - using code:\tengine::setMode(engine::ReleaseMode)\n\n"
            "[ENGINE-debug] POST   /data                     --> main.CreateData (4 handlers)\n");
  out.clear();
  engine::setMode(engine::ReleaseMode);
  auto quiet = engine::Engine::create({[&](std::string_view t) { out += t; }, [](std::string_view) {}, false, {}});
  quiet.POST("/data", [](engine::Context&) -> boost::asio::awaitable<void> { co_return; }, "x");
  EXPECT_EQ(out, "");
  // The mode is shared by the whole process, so it is put back for the tests that follow.
  engine::setMode(engine::DebugMode);
}

TEST(Run, ListenFailureComesBackAtOnceWithNotices) {
  std::string out, err;
  engine::setMode(engine::DebugMode);
  auto e = engine::Engine::create({[&](std::string_view t) { out += t; }, [&](std::string_view t) { err += t; }, false, {}});
  // Nothing runs this context, so run() has to return both failures without waiting for any
  // asynchronous work.
  boost::asio::io_context ctx;
  // 99999 is above 65535, the highest TCP port. The listening notice is still written first, and
  // the error goes to the other writer.
  EXPECT_EQ(e.run(":99999", ctx.get_executor()), "listen tcp: address 99999: invalid port");
  EXPECT_TRUE(out.ends_with("[ENGINE-debug] Listening and serving HTTP on :99999\n")) << out;
  EXPECT_EQ(err, "[ENGINE-debug] [ERROR] listen tcp: address 99999: invalid port\n");

  http::Server holder(ctx.get_executor(), {});
  // Port 0 lets the system pick a free port. The holder must stay alive through the next run() so
  // that the address is still taken.
  ASSERT_TRUE(holder.listen("127.0.0.1:0").has_value());
  std::string taken = "127.0.0.1:" + std::to_string(holder.port());
  EXPECT_EQ(e.run(taken, ctx.get_executor()), "listen tcp " + taken + ": bind: address already in use");
}


}  // namespace
