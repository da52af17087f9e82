#pragma once
// The connection pool of one server: at most maxInUse connections checked out
// (or being opened) at once, further checkouts wait in arrival order without
// limit; idle connections reused most recently returned first and never
// closed for idleness; a generation retires the connections of a cleared
// pool. The rules are PoolState's; this class performs what it answers.
//
// Who owns what: the PoolState, the connections by slot and nothing else are
// guarded by the pool's one mutex, held for a few steps of bookkeeping and
// never across I/O (opening, closing and exchanges happen outside it). A
// waiting checkout's place in line lives in its own coroutine frame; its
// grant is written under the mutex and read once it is woken, and waking it
// there only posts its resumption to its own loop. New connections open on
// the loops that the source given at creation names; the upkeep timer runs
// on the pool's executor.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/mongo/internal/connection.hpp"
#include "platform/mongo/error.hpp"

namespace mongo {

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Told of each connection that this pool opens, once its handshake is in.
  using OpenedHook = std::function<void(const Connection&)>;
  // Names the loop for each new connection (where its I/O then completes).
  using LoopSource = std::function<boost::asio::any_io_executor()>;
  // executor: the upkeep pass's, and the new connections' when no source is given.
  static std::shared_ptr<Pool> create(boost::asio::any_io_executor executor, LoopSource connectionLoops,
                                      std::string address,
                                      ConnectionOptions options, std::size_t maxInUse = 100,
                                      std::chrono::milliseconds upkeepInterval = std::chrono::milliseconds(60000),
                                      OpenedHook opened = {});
  ~Pool();

  // An idle connection of the current generation (most recent first; stale
  // or closed ones are closed and skipped), or a new one opened here
  // (Connection::open's error returned as it is), or, at the limit, waits its
  // turn. A closed pool: kind PoolClosed, "attempted to check out a
  // connection from closed connection pool".
  boost::asio::awaitable<std::expected<std::shared_ptr<Connection>, Error>> checkout();
  // Gives a connection back: kept idle when open and of the current
  // generation, else closed. Wakes the first waiter. Never blocks.
  void checkin(std::shared_ptr<Connection> connection);

  // Raises the generation: the connections held now, idle or in use, are
  // closed instead of reused, when taken, when given back or at the upkeep
  // pass; none is closed at the clear itself.
  void clear();
  std::uint64_t generation() const;

  // Closes every connection, idle and in use (in use ones through their
  // close(), safe from any thread); later checkouts fail; waiters fail.
  void close();

  // Starts the upkeep pass (every upkeepInterval: drop closed and stale
  // idle connections). Stops when the pool is closed.
  void startUpkeep();

  // For tests and the benchmark.
  std::size_t idleCount() const;
  std::size_t inUseCount() const;

 private:
  Pool(boost::asio::any_io_executor executor, LoopSource connectionLoops, std::string address, ConnectionOptions options,
       std::size_t maxInUse, std::chrono::milliseconds upkeepInterval, OpenedHook opened);
  struct State;
  struct Waiting;
  std::unique_ptr<State> state_;
};

}  // namespace mongo
