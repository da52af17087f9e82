/*
 * Turns checkouts, returns, opens, clears and closes into an Outcome that the caller must carry
 * out. permits_ counts turns, held from a granted checkout until release(), which passes a turn
 * straight to the first waiter or lowers the count. An Open grant holds a turn but no slot, so it
 * has to end in opened(), openFailed() or withdraw(). The steps share the slots, the idle stack
 * and the waiting line, so calls must not overlap.
 */
#include "platform/mongo/internal/pool_state.hpp"

namespace mongo {

Error poolClosedError() {
  return Error{ErrorKind::PoolClosed, "attempted to check out a connection from closed connection pool"};
}

namespace {
PoolState::Grant failWith(PoolState::Failure failure) {
  return {.action = PoolState::Action::Fail, .failure = failure};
}
}  // namespace

PoolState::PoolState(std::size_t maxInUse, std::chrono::milliseconds upkeepInterval, ClosedProbe isClosed)
    : maxInUse_(maxInUse), upkeepInterval_(upkeepInterval), isClosed_(std::move(isClosed)) {}

bool PoolState::reusable(Slot slot) const { return slots_[slot].generation == generation_ && !isClosed_(slot); }

// Leaves idle_ untouched: the caller must take the slot out of it, or a reused slot could be
// handed out twice.
void PoolState::retire(Slot slot) {
  slots_[slot].where = Where::Free;
  free_.push_back(slot);
}

PoolState::Slot PoolState::place(std::uint64_t generation) {
  Slot slot;
  if (free_.empty()) {
    slot = static_cast<Slot>(slots_.size());
    slots_.emplace_back();
  } else {
    slot = free_.back();
    free_.pop_back();
  }
  slots_[slot] = {generation, Where::InUse};
  return slot;
}

// Holding a turn: the most recent idle connection still fit for use, else a new one.
PoolState::Grant PoolState::take(std::vector<Slot>& close) {
  while (!idle_.empty()) {
    Slot slot = idle_.back();
    idle_.pop_back();
    if (reusable(slot)) {
      slots_[slot].where = Where::InUse;
      return {.action = Action::HandOut, .slot = slot};
    }
    retire(slot);
    close.push_back(slot);
  }
  // The generation is fixed before the open starts. If it is 4 here and a clear() raises it to 5
  // meanwhile, checkin() finds 4 and closes the connection.
  return {.action = Action::Open, .generation = generation_};
}

// A turn ends: it passes to the first waiter, else back to the pool.
void PoolState::release(Outcome& out) {
  Waiter* waiter = dequeue();
  if (!waiter) {
    --permits_;
    return;
  }
  // permits_ stays unchanged because the waiter inherits the turn. dequeue() has already reset the
  // links, so next is free to chain the woken list.
  waiter->grant = take(out.close);
  waiter->next = out.woken;
  out.woken = waiter;
}

PoolState::Outcome PoolState::checkout(Waiter& waiter) {
  Outcome out;
  if (closed_) {
    out.grant = failWith(Failure::PoolClosed);
  } else if (permits_ < maxInUse_) {
    ++permits_;
    out.grant = take(out.close);
  } else {
    enqueue(waiter);
    out.grant = {.action = Action::Wait};
  }
  return out;
}

PoolState::Outcome PoolState::checkin(Slot slot, bool connectionClosed) {
  Outcome out;
  if (closed_) {
    out.closeGiven = true;  // its slot went with the close
  } else if (connectionClosed || slots_[slot].generation != generation_) {
    retire(slot);
    out.closeGiven = true;
  } else {
    slots_[slot].where = Where::Idle;
    // Must come before release(), so that a waiter's take() finds this connection on top of the
    // stack.
    idle_.push_back(slot);
  }
  release(out);
  return out;
}

PoolState::Outcome PoolState::opened(std::uint64_t generation) {
  Outcome out;
  if (closed_) {
    out.grant = failWith(Failure::PoolClosed);
    out.closeGiven = true;
    // A closed pool has no waiters left, so this only lowers the count; no slot was placed for the
    // connection.
    release(out);
  } else {
    out.grant = {.action = Action::HandOut, .slot = place(generation)};
  }
  return out;
}

PoolState::Outcome PoolState::openFailed() {
  Outcome out;
  out.grant = failWith(Failure::OpenFailed);
  release(out);
  return out;
}

void PoolState::clear() { ++generation_; }

PoolState::Outcome PoolState::close() {
  Outcome out;
  if (closed_) return out;
  closed_ = true;
  for (Slot slot = 0; slot < slots_.size(); ++slot)
    if (slots_[slot].where != Where::Free) {
      retire(slot);
      out.close.push_back(slot);
    }
  idle_.clear();
  // The waiters never held a turn: the count of turns stays as it is.
  Waiter** tail = &out.woken;
  // Appending at the tail keeps arrival order, and dequeue() leaves next null, which ends the
  // list.
  while (Waiter* waiter = dequeue()) {
    waiter->grant = failWith(Failure::PoolClosed);
    *tail = waiter;
    tail = &waiter->next;
  }
  return out;
}

PoolState::Outcome PoolState::withdraw(Waiter& waiter) {
  Outcome out;
  if (waiter.queued) {
    unlink(waiter);
  } else if (waiter.grant.action == Action::HandOut) {
    // Passing false is enough: if the connection has closed, the probe in reusable() catches it
    // before reuse. When closeGiven comes back true it means this slot, which the reset below
    // wipes from the waiter.
    out = checkin(waiter.grant.slot, false);
  } else if (waiter.grant.action == Action::Open) {
    release(out);
  }
  waiter.grant = {};
  return out;
}

PoolState::Upkeep PoolState::upkeep(TimePoint now) {
  Upkeep pass;
  if (closed_) return pass;
  // The predicate runs once per slot, so each dropped slot is freed once, and the survivors keep
  // their stack order.
  std::erase_if(idle_, [&](Slot slot) {
    if (reusable(slot)) return false;
    retire(slot);
    pass.close.push_back(slot);
    return true;
  });
  pass.next = now + upkeepInterval_;
  return pass;
}

void PoolState::enqueue(Waiter& waiter) {
  waiter.queued = true;
  waiter.next = nullptr;
  waiter.prev = last_;
  if (last_) last_->next = &waiter;
  else first_ = &waiter;
  last_ = &waiter;
}

PoolState::Waiter* PoolState::dequeue() {
  Waiter* waiter = first_;
  if (waiter) unlink(*waiter);
  return waiter;
}

// Works anywhere in the line, since a withdrawn waiter may stand in the middle; a missing
// neighbour means first_ or last_ has to move instead.
void PoolState::unlink(Waiter& waiter) {
  if (waiter.prev) waiter.prev->next = waiter.next;
  else first_ = waiter.next;
  if (waiter.next) waiter.next->prev = waiter.prev;
  else last_ = waiter.prev;
  waiter.next = waiter.prev = nullptr;
  waiter.queued = false;
}

}  // namespace mongo
