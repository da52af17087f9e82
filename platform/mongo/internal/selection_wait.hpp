#pragma once
// The wait of one server selection, without timers or locks: fed each look
// at the topology (the first, and one after every update or the deadline)
// with the time, it answers: hand out this server, fail with this error, or
// ask every server for an immediate check and wait until the deadline or the
// next update.
//
// Ownership: one object per selection, touched only by the coroutine that
// selects.
#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/mongo/error.hpp"
#include "platform/mongo/internal/selection.hpp"
#include "platform/mongo/internal/topology.hpp"

namespace mongo {

struct SelectionAction {
  enum class Kind {
    HandOut,  // `server` (points into the topology just looked at)
    Fail,     // with `error`
    Wait,     // request an immediate check of every server, then wait until `until` or an update
  };
  Kind kind = Kind::Wait;
  const ServerDescription* server = nullptr;
  std::optional<Error> error{};
  std::chrono::steady_clock::time_point until{};
};

class SelectionWait {
 public:
  using Time = std::chrono::steady_clock::time_point;
  SelectionWait(ReadMode mode, std::chrono::milliseconds limit, std::chrono::milliseconds latencyWindow, Time now);

  // draw: a random number that picks among the servers within the latency window.
  SelectionAction look(const TopologyDescription& topology, Time now, std::uint64_t draw) const;

 private:
  ReadMode mode_;
  std::chrono::milliseconds window_;
  Time deadline_;
};

}  // namespace mongo
