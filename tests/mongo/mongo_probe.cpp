// Drives the client for the wire tests: mongo_probe URI COMMAND [N]
//   ping        connect, ping, disconnect
//   insert N    connect, ping, insert N documents {n: i}, disconnect
//   pingonly    connect, ping (no disconnect)
//   disconnect2 connect, ping, disconnect twice
//   idle MS     connect, ping, wait MS milliseconds, disconnect
// Prints "ok" or "error: <text>" per step on standard output.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <thread>

#include "platform/bson/builder.hpp"
#include "platform/mongo/client.hpp"
#include "platform/runtime/objectid.hpp"

namespace asio = boost::asio;

static void report(const char* step, const std::expected<void, mongo::Error>& result) {
  if (result) std::printf("%s ok\n", step);
  else std::printf("%s error: %s\n", step, result.error().text.c_str());
  std::fflush(stdout);
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: mongo_probe URI ping|insert N|pingonly|disconnect2\n");
    return 64;
  }
  runtime::seedObjectIds();
  std::string command = argv[2];
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread a([&] { io.run(); }), b([&] { io.run(); });
  auto wait = [&](auto op) { return asio::co_spawn(io, std::move(op), asio::use_future).get(); };

  auto client = mongo::Client::connect(mongo::ClientSettings::fromUri(argv[1]), io.get_executor());
  if (!client) {
    std::printf("connect error: %s\n", client.error().text.c_str());
    std::fflush(stdout);
    std::_Exit(1);
  }
  auto pinged = wait((*client)->ping());
  report("ping", pinged);
  if (pinged && command == "insert") {
    int count = argc > 3 ? std::atoi(argv[3]) : 1;
    auto collection = (*client)->collection("Environment", "Main");
    for (int i = 0; i < count; ++i) {
      bson::Builder doc;
      doc.appendInt32("n", i);
      report("insert", wait(collection.insertOne(doc.finish())));
    }
  }
  if (command == "idle") std::this_thread::sleep_for(std::chrono::milliseconds(argc > 3 ? std::atoi(argv[3]) : 0));
  if (command != "pingonly") {
    report("disconnect", wait((*client)->disconnect()));
    if (command == "disconnect2") report("disconnect", wait((*client)->disconnect()));
  }
  std::_Exit(pinged ? 0 : 1);
}
