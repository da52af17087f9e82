/*
 * Opens the service's MongoDB connection and closes it again. DbConnect turns the client's
 * coroutines into blocking steps through wait, and sets dbCollection only after the ping has
 * succeeded. DbDisconnect needs a client that DbConnect has already set.
 */
#include "src/database.hpp"

#include <future>
#include <optional>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/runtime/io.hpp"
#include "platform/runtime/stop.hpp"

std::shared_ptr<mongo::Client> mongoClient;
mongo::Collection* dbCollection = nullptr;

namespace {

constexpr std::string_view kConnectionUri = "mongodb://127.0.0.1:27017";

std::optional<mongo::Collection> collectionHandle;

// Runs one client operation on the shared io_context and waits for it here.
std::expected<void, mongo::Error> wait(boost::asio::awaitable<std::expected<void, mongo::Error>> operation) {
  // get() blocks this thread, so another thread must be running the io_context, or the wait never
  // ends.
  return boost::asio::co_spawn(runtime::ioContext(), std::move(operation), boost::asio::use_future).get();
}

}  // namespace

void DbConnect() {
  auto settings = mongo::ClientSettings::fromUri(kConnectionUri);
  auto client = mongo::Client::connect(std::move(settings), runtime::ioContext().get_executor());
  if (!client) runtime::stop(client.error().text);
  mongoClient = *client;
  if (auto pinged = wait(mongoClient->ping()); !pinged) runtime::stop(pinged.error().text);
  collectionHandle.emplace(mongoClient->collection("Environment", "Main"));
  // Points into collectionHandle, which must therefore stay engaged while readings are stored.
  dbCollection = &*collectionHandle;
}

void DbDisconnect() {
  if (auto disconnected = wait(mongoClient->disconnect()); !disconnected) runtime::stop(disconnected.error().text);
}
