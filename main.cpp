// The service's entry point: connect to the database, set up the engine with
// its one route, serve until serving fails, then disconnect.
#include <cstdlib>
#include <string>

#include "platform/engine/engine.hpp"
#include "platform/runtime/platform.hpp"
#include "src/controller.hpp"
#include "src/database.hpp"

void initializeRoutes(engine::Engine& engine) {
  engine.POST("/data", CreateData, "CreateData");
}

// ":" and GIN_PORT's value unchanged, ":8080" when it is unset or empty.
std::string getPort() {
  const char* value = std::getenv("GIN_PORT");
  std::string port = value ? value : "";
  if (port.empty()) port = "8080";
  return ":" + port;
}

#ifndef READINGS_NO_MAIN
int main() {
  runtime::initializePlatform();
  DbConnect();
  engine::Engine engine = engine::Engine::createDefault();
  engine.use(engine::recovery());
  initializeRoutes(engine);
  engine.run(getPort());  // returns only when serving has ended
  DbDisconnect();
  // Connection tasks and the client's background tasks end with the process;
  // nothing is left to flush (standard output is unbuffered).
  std::_Exit(0);
}
#endif
