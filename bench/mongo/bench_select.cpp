// Server selection when a suitable server is known: the per-insert cost of
// Cluster::select. The server's address listens but never accepts, so its
// monitors stay in their first handshake while the benchmark runs.
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/mongo/internal/cluster.hpp"
#include "tests/mongo/test_support.hpp"

namespace {

void selectKnownServer(benchmark::State& state) {
  std::string address;
  int listener = testing_support::listenOnLoopback(address, 16);
  boost::asio::io_context io;
  auto settings = mongo::ClientSettings::fromUri("mongodb://" + address);
  auto cluster = std::make_shared<mongo::Cluster>(settings, io.get_executor());
  cluster->start();
  cluster->apply(mongo::ServerDescription{
      .address = address, .kind = mongo::ServerKind::Standalone, .maxWireVersion = 13});
  std::size_t failures = 0;
  for (auto _ : state) {
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          auto selected = co_await cluster->select(mongo::ReadMode::Primary);
          if (!selected) ++failures;
          benchmark::DoNotOptimize(selected);
        },
        boost::asio::detached);
    io.run_one();
  }
  if (failures) state.SkipWithError("selection failed");
  cluster->close();
  io.poll();
  close(listener);
}
BENCHMARK(selectKnownServer);

}  // namespace
