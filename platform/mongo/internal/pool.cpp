#include "platform/mongo/internal/pool.hpp"

#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/mongo/internal/pool_state.hpp"

namespace mongo {
namespace asio = boost::asio;

namespace {
using Action = PoolState::Action;
using Connections = std::vector<std::shared_ptr<Connection>>;
// Woken once, through a buffered channel, so a wake-up sent before the wait
// begins is not lost.
using Wakeup = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

void closeAll(const Connections& connections) {
  for (const auto& c : connections) c->close();
}
}  // namespace

struct Pool::State {
  State(asio::any_io_executor e, LoopSource l, std::string a, ConnectionOptions o, std::size_t maxInUse,
        std::chrono::milliseconds upkeep, OpenedHook h)
      : executor(e),
        loops(std::move(l)),
        address(std::move(a)),
        options(o),
        opened(std::move(h)),
        machine(maxInUse, upkeep, [this](PoolState::Slot slot) { return connections[slot]->closed(); }) {}

  asio::any_io_executor nextLoop() const { return loops ? loops() : executor; }

  // Under the lock: takes the connections to close out of their slots, hands
  // the woken waiters their grants, and returns the caller's connection when
  // it is handed one.
  std::shared_ptr<Connection> settle(const PoolState::Outcome& out, Connections& closing);
  // One step that concerns no connection of the caller's.
  template <class Step>
  void apply(Step step) {
    Connections closing;
    {
      std::lock_guard lock(mutex);
      settle(step(machine), closing);
    }
    closeAll(closing);
  }
  // The steps of a checkout and a return (plain functions: their bookkeeping
  // stays out of the coroutine's frame).
  PoolState::Grant begin(Waiting& waiting, std::shared_ptr<Connection>& connection);
  bool park(Waiting& waiting, const asio::any_io_executor& loop);  // false: granted meanwhile
  PoolState::Grant admit(const std::shared_ptr<Connection>& connection, std::uint64_t generation);
  PoolState::Grant openFailed();
  void giveBack(const std::shared_ptr<Connection>& connection);
  std::optional<PoolState::TimePoint> upkeep();  // the pass; then when the next one is due

  const asio::any_io_executor executor;
  const LoopSource loops;
  const std::string address;
  const ConnectionOptions options;
  const OpenedHook opened;

  mutable std::mutex mutex;
  PoolState machine;
  Connections connections;  // by slot: the idle ones and those in use
};

// A checkout's place in line, in its coroutine's frame.
struct Pool::Waiting : PoolState::Waiter {
  explicit Waiting(State& s) : state(s) {}
  // A frame destroyed while in line (its loop torn down) gives its place or
  // its grant back.
  ~Waiting() {
    if (pending) state.apply([this](PoolState& machine) { return machine.withdraw(*this); });
  }
  State& state;
  // Made only for a checkout that waits, once it is in line: the frame of
  // every checkout stays small enough for the loop's recycled frame memory.
  std::unique_ptr<Wakeup> wakeup;
  std::shared_ptr<Connection> connection;  // of a HandOut grant
  bool pending = false;                     // in line, or woken and not yet resumed
};

std::shared_ptr<Connection> Pool::State::settle(const PoolState::Outcome& out, Connections& closing) {
  for (auto slot : out.close) closing.push_back(std::move(connections[slot]));
  for (auto* waiter = out.woken; waiter;) {
    auto* waiting = static_cast<Waiting*>(waiter);
    waiter = waiter->next;  // the woken frame may go on (and end) at once
    if (waiting->grant.action == Action::HandOut) waiting->connection = connections[waiting->grant.slot];
    if (waiting->wakeup) waiting->wakeup->try_send(boost::system::error_code{});
  }
  if (out.grant.action == Action::HandOut) return connections[out.grant.slot];
  return nullptr;
}

std::shared_ptr<Pool> Pool::create(asio::any_io_executor executor, LoopSource connectionLoops, std::string address,
                                   ConnectionOptions options, std::size_t maxInUse,
                                   std::chrono::milliseconds upkeepInterval, OpenedHook opened) {
  return std::shared_ptr<Pool>(new Pool(executor, std::move(connectionLoops), std::move(address), options, maxInUse,
                                        upkeepInterval, std::move(opened)));
}

Pool::Pool(asio::any_io_executor executor, LoopSource connectionLoops, std::string address,
           ConnectionOptions options, std::size_t maxInUse, std::chrono::milliseconds upkeepInterval,
           OpenedHook opened)
    : state_(std::make_unique<State>(executor, std::move(connectionLoops), std::move(address), options, maxInUse,
                                     upkeepInterval, std::move(opened))) {}

Pool::~Pool() { close(); }

PoolState::Grant Pool::State::begin(Waiting& waiting, std::shared_ptr<Connection>& connection) {
  Connections closing;
  PoolState::Grant grant;
  {
    std::lock_guard lock(mutex);
    auto out = machine.checkout(waiting);
    connection = settle(out, closing);
    grant = out.grant;
    waiting.pending = grant.action == Action::Wait;
  }
  closeAll(closing);
  return grant;
}

bool Pool::State::park(Waiting& waiting, const asio::any_io_executor& loop) {
  // Made outside the lock; a turn granted meanwhile needs none.
  auto wakeup = std::make_unique<Wakeup>(loop, 1);
  std::lock_guard lock(mutex);
  if (waiting.grant.action != Action::None) return false;
  waiting.wakeup = std::move(wakeup);
  return true;
}

PoolState::Grant Pool::State::admit(const std::shared_ptr<Connection>& connection, std::uint64_t generation) {
  connection->generation = generation;
  PoolState::Outcome out;
  Connections closing;
  {
    std::lock_guard lock(mutex);
    out = machine.opened(generation);
    if (out.grant.action == Action::HandOut) {
      connection->poolSlot = out.grant.slot;
      if (connections.size() <= out.grant.slot) connections.resize(out.grant.slot + 1);
      connections[out.grant.slot] = connection;
    }
    settle(out, closing);
  }
  if (out.closeGiven) connection->close();
  closeAll(closing);
  return out.grant;
}

PoolState::Grant Pool::State::openFailed() {
  PoolState::Grant grant;
  apply([&](PoolState& m) {
    auto out = m.openFailed();
    grant = out.grant;
    return out;
  });
  return grant;
}

void Pool::State::giveBack(const std::shared_ptr<Connection>& connection) {
  Connections closing;
  bool closeGiven;
  {
    std::lock_guard lock(mutex);
    auto slot = connection->poolSlot;
    auto out = machine.checkin(slot, connection->closed());
    closeGiven = out.closeGiven;
    if (closeGiven && slot < connections.size() && connections[slot] == connection) connections[slot].reset();
    settle(out, closing);
  }
  if (closeGiven) connection->close();
  closeAll(closing);
}

asio::awaitable<std::expected<std::shared_ptr<Connection>, Error>> Pool::checkout() {
  auto& s = *state_;
  Waiting waiting(s);
  std::shared_ptr<Connection> connection;
  auto grant = s.begin(waiting, connection);
  std::optional<Error> openError;
  for (;;) {
    switch (grant.action) {
      case Action::HandOut:
        co_return connection;
      case Action::Wait:
        // On this checkout's own loop, where the wake-up then completes.
        if (s.park(waiting, co_await asio::this_coro::executor))
          co_await waiting.wakeup->async_receive(asio::as_tuple(asio::use_awaitable));
        waiting.pending = false;
        grant = waiting.grant;
        connection = std::move(waiting.connection);
        break;
      case Action::Open: {
        auto opened = co_await Connection::open(s.nextLoop(), s.address, s.options);
        if (opened && s.opened) s.opened(**opened);
        if (opened) {
          connection = std::move(*opened);
          grant = s.admit(connection, grant.generation);
        } else {
          openError = std::move(opened.error());
          grant = s.openFailed();
        }
        break;
      }
      case Action::Fail:
      case Action::None:
        if (grant.failure == PoolState::Failure::OpenFailed) co_return std::unexpected(std::move(*openError));
        co_return std::unexpected(poolClosedError());
    }
  }
}

void Pool::checkin(std::shared_ptr<Connection> connection) { state_->giveBack(connection); }

void Pool::clear() {
  std::lock_guard lock(state_->mutex);
  state_->machine.clear();
}

std::uint64_t Pool::generation() const {
  std::lock_guard lock(state_->mutex);
  return state_->machine.generation();
}

void Pool::close() {
  state_->apply([](PoolState& machine) { return machine.close(); });
}

std::optional<PoolState::TimePoint> Pool::State::upkeep() {
  Connections dropped;
  std::optional<PoolState::TimePoint> next;
  {
    std::lock_guard lock(mutex);
    auto pass = machine.upkeep(PoolState::TimePoint::clock::now());
    for (auto slot : pass.close) dropped.push_back(std::move(connections[slot]));
    next = pass.next;
  }
  closeAll(dropped);
  return next;
}

void Pool::startUpkeep() {
  std::optional<PoolState::TimePoint> due;
  {
    std::lock_guard lock(state_->mutex);
    due = state_->machine.startUpkeep(PoolState::TimePoint::clock::now());
  }
  std::weak_ptr<Pool> weak = shared_from_this();
  asio::co_spawn(
      state_->executor,
      [weak, due]() mutable -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (due) {
          timer.expires_at(*due);
          co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
          auto pool = weak.lock();
          if (!pool) co_return;
          due = pool->state_->upkeep();
        }
      },
      asio::detached);
}

std::size_t Pool::idleCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->machine.idleCount();
}

std::size_t Pool::inUseCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->machine.inUseCount();
}

}  // namespace mongo
