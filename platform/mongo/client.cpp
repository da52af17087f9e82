#include "platform/mongo/client.hpp"

#include "platform/mongo/internal/cluster.hpp"
#include "platform/mongo/internal/commands.hpp"
#include "platform/mongo/internal/operation_state.hpp"
#include "platform/runtime/io.hpp"
#include "platform/runtime/objectid.hpp"
#include "platform/runtime/random.hpp"

namespace mongo {
namespace asio = boost::asio;

namespace {

Error disconnectedError() { return Error{ErrorKind::Disconnected, "client is disconnected"}; }

// One exchange on a checked-out connection, which goes back to the pool
// either way (a closed one is dropped there). A network failure closes the
// connection, clears the server's pool and marks the server Unknown.
asio::awaitable<std::expected<wire::Reply, Error>> exchange(Cluster& cluster, const Cluster::Selected& selected,
                                                            std::shared_ptr<Connection> connection,
                                                            std::vector<std::uint8_t> message) {
  auto reply = co_await connection->roundTrip(std::move(message));
  selected.pool->checkin(std::move(connection));
  if (!reply && reply.error().kind == ErrorKind::Network) cluster.markUnknown(selected.server.address, reply.error(), false);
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

// Performs the steps the operation's machine asks for and feeds back their
// results; message(selected, op) builds each attempt's message.
template <typename Message>
asio::awaitable<void> run(Cluster& cluster, OperationState& op, Message message) {
  using Action = OperationState::Action;
  std::optional<Cluster::Selected> selected;
  std::shared_ptr<Connection> connection;
  for (Action action = op.start();;) {
    switch (action) {
      case Action::Select: {
        auto chosen = co_await cluster.select(op.mode());
        if (chosen) selected = std::move(*chosen);
        action = chosen ? op.selected(selected->server) : op.failed(std::move(chosen.error()));
        break;
      }
      case Action::Checkout: {
        auto taken = co_await checkout(cluster, *selected);
        if (taken) connection = std::move(*taken);
        action = taken ? op.checkedOut() : op.failed(std::move(taken.error()));
        break;
      }
      case Action::TakeSession: {
        auto session = cluster.sessions.acquire(selected->sessionTimeoutMinutes, Clock::now());
        action = session ? op.sessionTaken(*session) : op.failed(std::move(session.error()));
        break;
      }
      case Action::Send: {
        auto reply = co_await exchange(cluster, *selected, std::move(connection), message(*selected, op));
        action = reply ? op.replied(reply->document.view()) : op.failed(std::move(reply.error()));
        break;
      }
      case Action::Finish:
        if (connection) selected->pool->checkin(std::move(connection));
        if (op.session())
          cluster.sessions.release(*op.session(), cluster.logicalSessionTimeoutMinutes(), Clock::now());
        co_return;
    }
  }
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
  OperationState op(OperationRules::ping());
  co_await run(cluster, op, [&](const Cluster::Selected& selected, const OperationState& state) {
    return pingMessage(wire::nextRequestId(), selected.server, selected.topology, state.lsid(), cluster.clock.current());
  });
  co_return op.takeOutcome();
}

asio::awaitable<std::expected<void, Error>> Client::disconnect() {
  if (disconnected_.exchange(true)) co_return std::unexpected(disconnectedError());
  auto& cluster = *cluster_;
  auto ids = cluster.sessions.drain();
  // Ending the sessions is a courtesy to the server: failures are not
  // reported, and without a server the remaining batches are not tried.
  for (auto batch : endSessionsBatches(ids)) {
    OperationState op(OperationRules::endSessions());
    co_await run(cluster, op, [&](const Cluster::Selected&, const OperationState&) {
      return endSessionsMessage(wire::nextRequestId(), batch, cluster.clock.current());
    });
    if (!op.outcome() && op.failedStep() == OperationState::Step::Selection) break;
  }
  cluster.close();
  co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<void, Error>> Collection::insertOne(const bson::Document& document) {
  auto& cluster = *cluster_;
  auto full = withId(document.view(), runtime::newObjectId());
  OperationState op(OperationRules::insert(cluster.settings().retryWrites));
  co_await run(cluster, op, [&](const Cluster::Selected& selected, const OperationState& state) {
    InsertCommand command{database_, name_, full.view(), state.lsid(), state.txnNumber()};
    return insertMessage(wire::nextRequestId(), selected.server, selected.topology, command, cluster.clock.current());
  });
  co_return op.takeOutcome();
}

}  // namespace mongo
