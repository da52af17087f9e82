// The engine as the service sets it up (logger, recovery, recovery), with a
// handler that reads the body and answers 400 with a small JSON body.
#include <cstdlib>

#include "platform/engine/engine.hpp"
#include "platform/runtime/platform.hpp"

namespace {
boost::asio::awaitable<void> refuse(engine::Context& c) {
  char buf[4096];
  for (;;) {
    auto got = co_await c.readBody(buf);
    if (!got || *got == 0) break;
  }
  co_await c.json(400, R"({"error":"Key: 'EnvironmentData.Temp' Error:Field validation failed"})");
}
}  // namespace

int main() {
  runtime::initializePlatform();
  auto e = engine::Engine::createDefault();
  e.use(engine::recovery());
  e.POST("/data", refuse, "bench.refuse");
  const char* port = std::getenv("GIN_PORT");
  e.run(std::string(":") + (port && *port ? port : "8080"));
  return 1;
}
