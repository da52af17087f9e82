/*
 * Reuses server sessions as a stack and keeps the newest cluster time, each under its own mutex. A
 * session leaves the pool by value in acquire() and returns through release(), so its holder works
 * on it without the lock.
 */
#include "platform/mongo/internal/session.hpp"

#include <algorithm>

namespace mongo {

bool sessionExpired(const ServerSession& session, std::optional<std::int64_t> timeoutMinutes, Clock::time_point now) {
  if (!timeoutMinutes) return true;
  // A timeout of 30 keeps a session through exactly 29 idle minutes and expires it after that.
  auto keep = std::chrono::minutes(*timeoutMinutes - 1);
  return now - session.lastUse > keep;
}

std::expected<ServerSession, Error> SessionPool::acquire(std::optional<std::int64_t> timeoutMinutes,
                                                         Clock::time_point now) {
  {
    std::lock_guard lock(mutex_);
    std::erase_if(sessions_, [&](const ServerSession& s) { return sessionExpired(s, timeoutMinutes, now); });
    if (!sessions_.empty()) {
      ServerSession session = sessions_.back();
      sessions_.pop_back();
      // The session keeps its id and txnNumber, so numbering continues where the last holder
      // stopped.
      return session;
    }
  }
  // Runs after the lock's scope has ended, so drawing an id doesn't hold up other callers.
  auto id = source_();
  if (!id) return std::unexpected(Error{ErrorKind::Random, id.error()});
  return ServerSession{.id = *id, .txnNumber = 0, .lastUse = now};
}

void SessionPool::release(ServerSession session, std::optional<std::int64_t> timeoutMinutes, Clock::time_point now) {
  // Idle time is now zero, so the expiry test below drops only sessions with no timeout or one
  // under a minute.
  session.lastUse = now;
  if (session.dirty || sessionExpired(session, timeoutMinutes, now)) return;
  std::lock_guard lock(mutex_);
  sessions_.push_back(session);
}

std::vector<runtime::Uuid> SessionPool::drain() {
  std::lock_guard lock(mutex_);
  std::vector<runtime::Uuid> ids;
  for (auto it = sessions_.rbegin(); it != sessions_.rend(); ++it) ids.push_back(it->id);
  sessions_.clear();
  return ids;
}

std::size_t SessionPool::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

void ClusterClock::observe(bson::View reply) {
  auto time = reply.getDocument("$clusterTime");
  if (!time) return;
  auto element = time->find("clusterTime");
  auto stamp = element ? element->asTimestamp() : std::nullopt;
  if (!stamp) return;
  std::lock_guard lock(mutex_);
  // An equal stamp keeps the document already held, so the stored time only moves forward.
  if (time_ && *stamp <= stamp_) return;
  time_ = bson::Document::copyOf(*time);
  stamp_ = *stamp;
}

std::optional<bson::Document> ClusterClock::current() const {
  std::lock_guard lock(mutex_);
  if (!time_) return std::nullopt;
  return time_->clone();
}

}  // namespace mongo
