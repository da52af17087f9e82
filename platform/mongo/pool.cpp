/*
 * Lends connections to one server, up to a fixed number at a time, and queues callers beyond that
 * in order of arrival. A checkout first gains a permit, then reuses an idle connection or opens a
 * new one; checkin gives the permit up and keeps the connection only if it is still usable. Each
 * connection carries the generation it was opened under, so raising the pool's number makes all
 * earlier ones stale at once. One mutex guards the lists and counters, and it is not held while a
 * caller waits or a connection opens.
 */
#include "platform/mongo/pool.hpp"

#include "platform/runtime/io.hpp"

#include <deque>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace mongo {
namespace asio = boost::asio;

namespace {
// One waiting checkout: woken once, through a buffered channel, so a wake-up
// sent before the wait begins is not lost.
using Wakeup = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

Error poolClosedError() {
  return Error{ErrorKind::PoolClosed, "attempted to check out a connection from closed connection pool"};
}
}  // namespace

struct Pool::State {
  State(asio::any_io_executor e, std::string a, ConnectionOptions o, std::size_t m, std::chrono::milliseconds u,
        OpenedHook h)
      : executor(e), address(std::move(a)), options(o), maxInUse(m), upkeepInterval(u), opened(std::move(h)) {}
  asio::any_io_executor executor;
  std::string address;
  ConnectionOptions options;
  std::size_t maxInUse;
  std::chrono::milliseconds upkeepInterval;
  OpenedHook opened;

  mutable std::mutex mutex;
  std::vector<std::shared_ptr<Connection>> idle;  // back: returned most recently
  // Weak, so that close() can reach lent connections without the pool keeping alive those their
  // borrowers have dropped.
  std::vector<std::weak_ptr<Connection>> inUse;
  std::size_t permits = 0;  // checked out or being opened
  std::deque<std::shared_ptr<Wakeup>> waiters;
  std::uint64_t generation = 0;
  bool closed = false;

  // Under the lock: the permit goes to the first waiter, else back to the pool.
  void releasePermit() {
    // On a handover the count stays as it is. With a limit of 2, both lent and one caller queued,
    // a release leaves permits at 2, so a newcomer cannot slip in ahead of the woken waiter.
    if (!waiters.empty()) {
      auto next = std::move(waiters.front());
      waiters.pop_front();
      next->try_send(boost::system::error_code{});
    } else {
      --permits;
    }
  }
};

std::shared_ptr<Pool> Pool::create(asio::any_io_executor executor, std::string address, ConnectionOptions options,
                                   std::size_t maxInUse, std::chrono::milliseconds upkeepInterval, OpenedHook opened) {
  return std::shared_ptr<Pool>(
      new Pool(executor, std::move(address), options, maxInUse, upkeepInterval, std::move(opened)));
}

Pool::Pool(asio::any_io_executor executor, std::string address, ConnectionOptions options, std::size_t maxInUse,
           std::chrono::milliseconds upkeepInterval, OpenedHook opened)
    : state_(std::make_unique<State>(executor, std::move(address), options, maxInUse, upkeepInterval,
                                     std::move(opened))) {}

// Harmless after an explicit close(), which has already emptied the lists and the queue.
Pool::~Pool() { close(); }

// Waits without a time limit of its own when all permits are taken. Each connection returned must
// come back through checkin(), even a broken one: merely dropping it leaves its permit taken.
asio::awaitable<std::expected<std::shared_ptr<Connection>, Error>> Pool::checkout() {
  auto& s = *state_;
  std::shared_ptr<Wakeup> wakeup;
  {
    std::lock_guard lock(s.mutex);
    if (s.closed) co_return std::unexpected(poolClosedError());
    if (s.permits < s.maxInUse) {
      ++s.permits;
    } else {
      wakeup = std::make_shared<Wakeup>(s.executor, 1);
      s.waiters.push_back(wakeup);
    }
  }
  if (wakeup) co_await wakeup->async_receive(asio::as_tuple(asio::use_awaitable));

  // Holding a permit from here on.
  std::vector<std::shared_ptr<Connection>> retired;
  std::shared_ptr<Connection> found;
  {
    std::lock_guard lock(s.mutex);
    // The pool may have closed during the wait, so being woken does not by itself mean success.
    if (s.closed) {
      s.releasePermit();
      co_return std::unexpected(poolClosedError());
    }
    // Takes the most recently returned connection first. Closed or stale ones met on the way are
    // collected and closed once the lock is released.
    while (!s.idle.empty() && !found) {
      auto candidate = std::move(s.idle.back());
      s.idle.pop_back();
      if (candidate->closed() || candidate->generation != s.generation) retired.push_back(std::move(candidate));
      else found = std::move(candidate);
    }
    if (found) s.inUse.push_back(found);
  }
  for (auto& c : retired) c->close();
  if (found) co_return found;

  std::uint64_t generation;
  {
    // Read before opening, so that a clear() during the opening counts against this connection. If
    // 5 is read here and clear() makes it 6, the connection is still lent once, but checkin()
    // finds 5 against 6 and closes it.
    std::lock_guard lock(s.mutex);
    generation = s.generation;
  }
  // The socket lives on one of the connection loops: its reads and writes
  // then complete there, beside the requests that use it.
  auto opened = co_await Connection::open(runtime::nextEventLoop(), s.address, s.options);
  // The hook runs outside the lock and before the connection is recorded as lent.
  if (opened && s.opened) s.opened(**opened);
  std::lock_guard lock(s.mutex);
  if (!opened) {
    s.releasePermit();
    co_return std::unexpected(opened.error());
  }
  std::shared_ptr<Connection> connection(std::move(*opened));
  connection->generation = generation;
  // close() cannot see a connection that is still opening, as it is in neither list, so it has to
  // be caught here.
  if (s.closed) {
    s.releasePermit();
    connection->close();
    co_return std::unexpected(poolClosedError());
  }
  s.inUse.push_back(connection);
  co_return connection;
}

void Pool::checkin(std::shared_ptr<Connection> connection) {
  auto& s = *state_;
  bool keep;
  {
    std::lock_guard lock(s.mutex);
    // Also sweeps out entries whose connections no longer exist.
    std::erase_if(s.inUse, [&](const std::weak_ptr<Connection>& w) {
      auto p = w.lock();
      return !p || p == connection;
    });
    keep = !s.closed && !connection->closed() && connection->generation == s.generation;
    // Goes to the back within the same locked section that releases the permit, so a waiter woken
    // by it can find this connection.
    if (keep) s.idle.push_back(connection);
    s.releasePermit();
  }
  if (!keep) connection->close();
}

void Pool::clear() {
  // Nothing closes here: every connection now held is of an old generation
  // and closes when it is next taken, when it comes back, or at the upkeep
  // pass, whichever comes first.
  std::lock_guard lock(state_->mutex);
  ++state_->generation;
}

std::uint64_t Pool::generation() const {
  std::lock_guard lock(state_->mutex);
  return state_->generation;
}

// Closes lent connections as well as idle ones, without waiting for borrowers to finish. The
// connections are gathered under the lock and closed after it is released.
void Pool::close() {
  std::vector<std::shared_ptr<Connection>> all;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    all.swap(state_->idle);
    for (auto& w : state_->inUse)
      if (auto c = w.lock()) all.push_back(std::move(c));
    state_->inUse.clear();
    // Waiters wake, find the pool closed and fail.
    while (!state_->waiters.empty()) state_->releasePermit();
  }
  for (auto& c : all) c->close();
}

// The pool must be owned by a shared_ptr. The task holds only a weak reference while it sleeps, so
// it does not prolong the pool's life, and it ends at the first tick that finds the pool gone or
// closed.
void Pool::startUpkeep() {
  std::weak_ptr<Pool> weak = shared_from_this();
  auto interval = state_->upkeepInterval;
  asio::co_spawn(
      state_->executor,
      [weak, interval]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
          timer.expires_after(interval);
          co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
          // This may turn out to be the last reference. The destructor then runs at the end of the
          // pass and takes the mutex, so the locked block below must end before pool does.
          auto pool = weak.lock();
          if (!pool) co_return;
          std::vector<std::shared_ptr<Connection>> dropped;
          {
            std::lock_guard lock(pool->state_->mutex);
            if (pool->state_->closed) co_return;
            auto generation = pool->state_->generation;
            std::erase_if(pool->state_->idle, [&](std::shared_ptr<Connection>& c) {
              if (!c->closed() && c->generation == generation) return false;
              // Copied rather than moved, because an erase_if predicate must leave the elements
              // unchanged.
              dropped.push_back(c);
              return true;
            });
          }
          for (auto& c : dropped) c->close();
        }
      },
      asio::detached);
}

std::size_t Pool::idleCount() const {
  std::lock_guard lock(state_->mutex);
  // May include closed or stale connections that no checkout or upkeep pass has removed yet.
  return state_->idle.size();
}

std::size_t Pool::inUseCount() const {
  std::lock_guard lock(state_->mutex);
  // Counts permits rather than the inUse list, so connections still being opened are included.
  return state_->permits;
}

}  // namespace mongo
