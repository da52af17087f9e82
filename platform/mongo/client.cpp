#include "platform/mongo/client.hpp"

#include "platform/mongo/cluster.hpp"
#include "platform/mongo/commands.hpp"
#include "platform/mongo/write_result.hpp"
#include "platform/runtime/io.hpp"
#include "platform/runtime/objectid.hpp"
#include "platform/runtime/random.hpp"

namespace mongo {
namespace asio = boost::asio;

namespace {

Error disconnectedError() { return Error{ErrorKind::Disconnected, "client is disconnected"}; }

// One exchange on a checked-out connection. A network failure closes the
// connection, clears the server's pool and marks the server Unknown; the
// connection goes back to the pool either way (a closed one is dropped there).
asio::awaitable<std::expected<wire::Reply, Error>> exchange(Cluster& cluster, const Cluster::Selected& selected,
                                                            std::shared_ptr<Connection> connection,
                                                            std::vector<std::uint8_t> message, bool& networkFailed) {
  auto reply = co_await connection->roundTrip(std::move(message));
  networkFailed = !reply && reply.error().kind == ErrorKind::Network;
  selected.pool->checkin(std::move(connection));
  if (networkFailed) cluster.markUnknown(selected.server.address, reply.error(), false);
  if (reply) cluster.clock.observe(reply->document.view());
  co_return reply;
}

// A new connection that could not be opened: the server is Unknown with that
// failure, its pool is cleared and its monitor's check in progress dropped.
asio::awaitable<std::expected<std::shared_ptr<Connection>, Error>> checkout(Cluster& cluster,
                                                                            const Cluster::Selected& selected) {
  auto connection = co_await selected.pool->checkout();
  if (!connection && connection.error().kind == ErrorKind::Handshake)
    cluster.markUnknown(selected.server.address, connection.error(), true);
  co_return connection;
}

bool supportsSessions(const ServerDescription& server) {
  return server.maxWireVersion >= 6 && server.logicalSessionTimeoutMinutes.has_value();
}

// The command's implicit session, when the server supports sessions. When no
// session id can be drawn, the connection goes back to the pool.
std::expected<std::optional<ServerSession>, Error> implicitSession(Cluster& cluster, const Cluster::Selected& selected,
                                                                   std::shared_ptr<Connection>& connection) {
  if (!supportsSessions(selected.server)) return std::nullopt;
  auto acquired = cluster.sessions.acquire(selected.sessionTimeoutMinutes, Clock::now());
  if (!acquired) {
    selected.pool->checkin(std::move(connection));
    return std::unexpected(acquired.error());
  }
  return std::optional<ServerSession>(*acquired);
}

bool retryableServer(const Cluster& cluster, const ServerDescription& server) {
  return cluster.settings().retryWrites && supportsSessions(server) && server.kind != ServerKind::Standalone;
}

}  // namespace

std::expected<std::shared_ptr<Client>, Error> Client::connect(ClientSettings settings, asio::any_io_executor executor) {
  if (settings.uriError) return std::unexpected(*settings.uriError);
  // The client's own identifier: it only marks its sessions and is never sent,
  // but a random source that cannot be read fails the connect.
  if (auto id = runtime::newUuid(); !id) return std::unexpected(Error{ErrorKind::Random, id.error()});
  // Pooled connections take the connection loops in turn: their reads and
  // writes complete there, beside the requests that use them.
  auto cluster = std::make_shared<Cluster>(std::move(settings), executor, runtime::nextEventLoop);
  cluster->start();
  return std::shared_ptr<Client>(new Client(std::move(cluster)));
}

Collection Client::collection(std::string_view database, std::string_view name) const {
  return Collection(cluster_, std::string(database), std::string(name));
}

asio::awaitable<std::expected<void, Error>> Client::ping() {
  if (disconnected_) co_return std::unexpected(disconnectedError());
  auto& cluster = *cluster_;
  auto selected = co_await cluster.select(ReadMode::Primary);
  if (!selected) co_return std::unexpected(selected.error());
  auto connection = co_await checkout(cluster, *selected);
  if (!connection) co_return std::unexpected(connection.error());

  auto implicit = implicitSession(cluster, *selected, *connection);
  if (!implicit) co_return std::unexpected(implicit.error());
  std::optional<ServerSession> session = *implicit;
  auto message = pingMessage(wire::nextRequestId(), selected->server, selected->topology,
                             session ? &session->id : nullptr, cluster.clock.current());
  bool networkFailed = false;
  auto reply = co_await exchange(cluster, *selected, std::move(*connection), std::move(message), networkFailed);
  if (session) {
    session->dirty = networkFailed;
    cluster.sessions.release(*session, cluster.snapshot().logicalSessionTimeoutMinutes, Clock::now());
  }
  if (!reply) co_return std::unexpected(reply.error());
  co_return judgeCommandReply(reply->document);
}

asio::awaitable<std::expected<void, Error>> Client::disconnect() {
  if (disconnected_.exchange(true)) co_return std::unexpected(disconnectedError());
  auto& cluster = *cluster_;
  auto ids = cluster.sessions.drain();
  // Ending the sessions is a courtesy to the server: failures are not reported.
  for (auto batch : endSessionsBatches(ids)) {
    auto selected = co_await cluster.select(ReadMode::PrimaryPreferred);
    if (!selected) break;
    auto connection = co_await checkout(cluster, *selected);
    if (!connection) continue;
    bool networkFailed = false;
    co_await exchange(cluster, *selected, std::move(*connection),
                      endSessionsMessage(wire::nextRequestId(), batch, cluster.clock.current()), networkFailed);
  }
  cluster.close();
  co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<void, Error>> Collection::insertOne(const bson::Document& document) {
  auto& cluster = *cluster_;
  auto full = withId(document.view(), runtime::newObjectId());

  auto first = co_await cluster.select(ReadMode::Primary);
  if (!first) co_return std::unexpected(first.error());
  auto connection = co_await checkout(cluster, *first);
  if (!connection) co_return std::unexpected(connection.error());

  auto implicit = implicitSession(cluster, *first, *connection);
  if (!implicit) co_return std::unexpected(implicit.error());
  std::optional<ServerSession> session = *implicit;
  bool retryable = session && retryableServer(cluster, first->server);
  if (retryable) ++session->txnNumber;
  InsertCommand command{database_, name_, full.view(), session ? &session->id : nullptr,
                        retryable ? std::optional(session->txnNumber) : std::nullopt};

  auto attempt = [&](const Cluster::Selected& selected,
                     std::shared_ptr<Connection> conn) -> asio::awaitable<std::expected<void, Error>> {
    bool networkFailed = false;
    auto message = insertMessage(wire::nextRequestId(), selected.server, selected.topology, command,
                                 cluster.clock.current());
    auto reply = co_await exchange(cluster, selected, std::move(conn), std::move(message), networkFailed);
    if (networkFailed && session) session->dirty = true;
    if (!reply) co_return std::unexpected(reply.error());
    co_return judgeWriteReply(reply->document, retryable);
  };
  auto finish = [&] {
    if (session) cluster.sessions.release(*session, cluster.snapshot().logicalSessionTimeoutMinutes, Clock::now());
  };

  auto outcome = co_await attempt(*first, std::move(*connection));
  bool again = !outcome && retryable &&
               (outcome.error().kind == ErrorKind::Network ||
                isRetryableWriteError(outcome.error(), first->server.maxWireVersion));
  if (!again) {
    finish();
    co_return outcome;
  }
  // One more attempt, never a third; without a usable server for it, the
  // first attempt's error stands.
  auto second = co_await cluster.select(ReadMode::Primary);
  if (!second || !retryableServer(cluster, second->server)) {
    finish();
    co_return outcome;
  }
  auto connection2 = co_await checkout(cluster, *second);
  if (!connection2) {
    finish();
    co_return outcome;
  }
  auto retried = co_await attempt(*second, std::move(*connection2));
  finish();
  co_return retried;
}

}  // namespace mongo
