#pragma once
// The rules of one server's connection pool, apart from sockets and threads:
// how many connections may be in use, who waits and in what order, which idle
// connection is reused, which ones are closed and when, and when the upkeep
// pass runs. It is fed events (a checkout, a return, the outcome of an open,
// a clear, an upkeep tick, the close), with the time where time matters, and
// answers with what to do. No lock inside: the owner serialises the calls
// (Pool keeps it under its one mutex).
//
// A connection is named by its slot, which the connection carries, and the
// idle connections are a stack of slots, so a checkout and a return are
// constant time; only the close and the upkeep pass walk the connections.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/mongo/error.hpp"

namespace mongo {

// "attempted to check out a connection from closed connection pool", kind PoolClosed.
Error poolClosedError();

class PoolState {
 public:
  using Slot = std::uint32_t;
  using TimePoint = std::chrono::steady_clock::time_point;

  enum class Action : std::uint8_t {
    None,     // nothing for the caller
    HandOut,  // hand out the connection in `slot`
    Open,     // open a new connection of `generation`; report it with opened() or openFailed()
    Wait,     // wait in line: a later step names this waiter among the woken, with its grant
    Fail,     // fail the checkout with `failure`
  };
  enum class Failure : std::uint8_t { None, PoolClosed, OpenFailed };

  struct Grant {
    Action action = Action::None;
    Slot slot = 0;
    std::uint64_t generation = 0;
    Failure failure = Failure::None;
    bool operator==(const Grant&) const = default;
  };

  // One waiting checkout, owned by the caller (its coroutine's frame) and
  // linked here while it waits, so waiting allocates nothing.
  struct Waiter {
    Grant grant;  // what it gets, once woken
    Waiter* next = nullptr;  // in line; once woken, the next one woken by the same step
    Waiter* prev = nullptr;
    bool queued = false;
  };

  struct Outcome {
    Grant grant;                 // for the caller of this step
    bool closeGiven = false;     // close the connection the step was about (returned or just opened)
    Waiter* woken = nullptr;     // waiters granted by this step, first in line first, linked by next
    std::vector<Slot> close;     // connections to close; their slots are free from now on
  };

  // Whether the connection in a slot has been closed (it may be closed from
  // outside, e.g. by a failed exchange). Asked under the owner's serialisation.
  using ClosedProbe = std::function<bool(Slot)>;

  PoolState(std::size_t maxInUse, std::chrono::milliseconds upkeepInterval, ClosedProbe isClosed);

  // At most maxInUse connections are checked out or being opened; past that
  // the checkout waits in line, without limit. A checkout takes the most
  // recently returned idle connection, closing the stale and closed ones it
  // meets on the way, or else opens one.
  Outcome checkout(Waiter& waiter);
  // A connection given back: kept idle when still open and of the current
  // generation, else closed. Its turn goes to the first waiter.
  Outcome checkin(Slot slot, bool connectionClosed);
  // The outcome of an Open grant. The new connection keeps the generation
  // it was opened under, even when a clear came in the meantime.
  Outcome opened(std::uint64_t generation);
  Outcome openFailed();
  // Raises the generation: connections held now are closed instead of
  // reused when taken, when given back, or at the upkeep pass; none now.
  void clear();
  // Closes every connection, idle or in use, and fails every waiter; later
  // checkouts fail.
  Outcome close();
  // A waiter that will never look at its grant (its frame is going away):
  // out of line, or its grant given back.
  Outcome withdraw(Waiter& waiter);

  // The upkeep pass: first due one interval after start, then one interval
  // after each pass; it drops the closed and stale idle connections. No
  // next pass once the pool is closed.
  TimePoint startUpkeep(TimePoint now) const { return now + upkeepInterval_; }
  struct Upkeep {
    std::vector<Slot> close;
    std::optional<TimePoint> next;
  };
  Upkeep upkeep(TimePoint now);

  std::uint64_t generation() const { return generation_; }
  std::size_t idleCount() const { return idle_.size(); }
  std::size_t inUseCount() const { return permits_; }  // checked out or being opened
  bool closed() const { return closed_; }

 private:
  enum class Where : std::uint8_t { Free, Idle, InUse };
  struct Held {
    std::uint64_t generation = 0;
    Where where = Where::Free;
  };

  Grant take(std::vector<Slot>& close);
  void release(Outcome& out);
  bool reusable(Slot slot) const;
  void retire(Slot slot);
  Slot place(std::uint64_t generation);
  void enqueue(Waiter& waiter);
  Waiter* dequeue();
  void unlink(Waiter& waiter);

  std::size_t maxInUse_;
  std::chrono::milliseconds upkeepInterval_;
  ClosedProbe isClosed_;

  std::vector<Held> slots_;
  std::vector<Slot> free_;
  std::vector<Slot> idle_;  // back: returned most recently
  Waiter* first_ = nullptr;
  Waiter* last_ = nullptr;
  std::size_t permits_ = 0;
  std::uint64_t generation_ = 0;
  bool closed_ = false;
};

}  // namespace mongo
