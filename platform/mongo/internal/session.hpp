#pragma once
// The client's pool of logical session ids and the latest cluster time.
// Pure bookkeeping under a lock; callers pass the clock and the timeout.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/bson/document.hpp"
#include "platform/mongo/error.hpp"
#include "platform/runtime/random.hpp"

namespace mongo {

using Clock = std::chrono::steady_clock;

struct ServerSession {
  runtime::Uuid id{};
  std::int64_t txnNumber = 0;  // raised just before each retryable write
  Clock::time_point lastUse{};
  bool dirty = false;  // an exchange under it failed on the network: never given back
};

// Idle for longer than the timeout minus one minute; with no timeout the
// session cannot be kept at all.
bool sessionExpired(const ServerSession& session, std::optional<std::int64_t> timeoutMinutes, Clock::time_point now);

class SessionPool {
 public:
  using IdSource = std::function<std::expected<runtime::Uuid, std::string>()>;
  explicit SessionPool(IdSource source = runtime::newUuid) : source_(std::move(source)) {}

  // The session given back most recently (expired ones dropped first), or a
  // new one; kind Random with the source's text when a new id cannot be drawn.
  std::expected<ServerSession, Error> acquire(std::optional<std::int64_t> timeoutMinutes, Clock::time_point now);
  // Kept for reuse unless dirty or already expired (or no timeout is known).
  void release(ServerSession session, std::optional<std::int64_t> timeoutMinutes, Clock::time_point now);
  // Every id held, most recent first; the pool is empty afterwards.
  std::vector<runtime::Uuid> drain();
  std::size_t size() const;

 private:
  IdSource source_;
  mutable std::mutex mutex_;
  std::vector<ServerSession> sessions_;  // back: returned most recently
};

// The latest "$clusterTime" seen in any reply, kept unchanged.
class ClusterClock {
 public:
  void observe(bson::View reply);  // takes reply["$clusterTime"] when its time is later
  std::optional<bson::Document> current() const;

 private:
  mutable std::mutex mutex_;
  std::optional<bson::Document> time_;
  bson::Element::Timestamp stamp_{};
};

}  // namespace mongo
