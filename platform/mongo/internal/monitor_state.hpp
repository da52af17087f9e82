#pragma once
// The decisions of a server's two monitors, without sockets, timers or locks:
// each is fed what happened (with the time it happened) and answers what to
// do next. The coroutines in monitor.cpp perform the actions.
//
// Ownership: each object belongs to the one coroutine that drives it and is
// touched by nothing else.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/bson/document.hpp"
#include "platform/mongo/internal/description.hpp"
#include "platform/mongo/error.hpp"
#include "platform/mongo/uri.hpp"

namespace mongo {

using MonitorClock = std::chrono::steady_clock;
using MonitorTime = MonitorClock::time_point;

// A clock that ticks every period from its origin. A tick that falls while
// nobody waits for it is kept (one at most), so a wait that begins after it
// ends at once; taking a tick, or starting work without one, uses it up.
class Ticker {
 public:
  Ticker() = default;
  Ticker(MonitorTime origin, std::chrono::milliseconds period) : origin_(origin), period_(period), taken_(origin) {}
  // When the next wait for a tick ends, seen from now: now itself when a tick
  // is pending.
  MonitorTime due(MonitorTime now) const;
  void take(MonitorTime now) { taken_ = now; }

 private:
  MonitorTime origin_{};
  std::chrono::milliseconds period_{1};
  MonitorTime taken_{};
};

struct MonitorTiming {
  std::chrono::milliseconds heartbeat{10000};
  std::chrono::milliseconds minSpacing{500};
  std::chrono::milliseconds connectTimeout{10000};   // TCP connect of a monitoring connection
  std::chrono::milliseconds ioTimeout{10000};        // each read and write of a monitoring connection
  std::chrono::milliseconds awaitedTimeout{20000};   // a check the server may hold, and each streamed reply
  std::chrono::milliseconds rttInterval{10000};
};

// The client's settings that pace its monitors.
MonitorTiming monitorTiming(const ClientSettings& settings);

struct MonitorAction {
  enum class Kind {
    Open,         // open the connection (connectTimeout, then the handshake within ioTimeout)
    Send,         // send a check over it and read the reply within ioTimeout
    Read,         // read the next streamed reply within ioTimeout
    Wait,         // until `until`, or (wakeOnRequest) an immediate-check request
    Update,       // give the topology `description` (rttSample: the average's new sample)
    MarkUnknown,  // the server failed with `error`: Unknown, no RTT, its pool cleared
    Sample,       // the RTT monitor's new sample `rttSample`
    Close,        // close the connection
    Finish,       // the monitor has stopped
  };
  Kind kind = Kind::Finish;
  std::chrono::milliseconds connectTimeout{0};
  std::chrono::milliseconds ioTimeout{0};
  bool awaited = false;  // Send: with topologyVersion, maxAwaitTimeMS and the exhaust-allowed flag
  MonitorTime until{};
  bool wakeOnRequest = false;
  ServerDescription description{};
  std::optional<std::chrono::nanoseconds> rttSample{};
  std::optional<Error> error{};
};

// The status monitor. First check: Open, whose handshake is the result;
// later checks Send over the same connection (awaited once a reply carried a
// topologyVersion) or, while the server streams, Read the next reply. After
// a check: Update (or Close and MarkUnknown), then the wait: the next
// heartbeat tick or a request, then the next spacing tick; no heartbeat wait
// after a reply with a topologyVersion, no wait while streaming or for the
// one re-check after a known server fails on the network.
class StatusMonitorState {
 public:
  StatusMonitorState(std::string address, MonitorTiming timing);

  MonitorAction start(MonitorTime now);
  MonitorAction opened(MonitorTime now, bson::View handshakeReply, std::chrono::nanoseconds handshakeDuration);
  MonitorAction replied(MonitorTime now, bson::View reply, bool moreToCome);
  // The open or the exchange failed; a reply that could not be read counts.
  MonitorAction failed(MonitorTime now, const Error& error);
  // The last Update, MarkUnknown or Close is done.
  MonitorAction done(MonitorTime now);
  MonitorAction woken(MonitorTime now);
  MonitorAction checkRequested(MonitorTime now);
  // Someone else dropped the connection (the pool's connection failed): a
  // check in progress says nothing about the server; a wait goes on.
  MonitorAction cancelled(MonitorTime now);
  MonitorAction stopped();

  // The monitor's own view of the server, as its last check left it: the
  // basis of the next check message.
  const ServerDescription& last() const { return last_; }

 private:
  enum class Phase { Idle, Opening, Checking, Reading, Updating, Failing, Closing, Heartbeat, Spacing, Finished };
  MonitorAction check(MonitorTime now);
  MonitorAction afterCheck(MonitorTime now);
  MonitorAction waitHeartbeat(MonitorTime now);
  MonitorAction waitSpacing(MonitorTime now);

  std::string address_;
  MonitorTiming timing_;
  Phase phase_ = Phase::Idle;
  bool connected_ = false;
  bool streaming_ = false;
  bool requested_ = false;
  bool recheck_ = false;
  bool stopping_ = false;
  std::optional<Error> failure_;
  ServerDescription last_;
  Ticker heartbeat_, spacing_;
};

// The RTT monitor: on its own connection, one check at start and at each
// tick; a sample per reply; a failed exchange closes the connection and the
// next tick opens a new one.
class RttMonitorState {
 public:
  explicit RttMonitorState(std::string address, MonitorTiming timing);

  MonitorAction start(MonitorTime now);
  MonitorAction opened(MonitorTime now, bson::View handshakeReply);
  MonitorAction replied(MonitorTime now);
  MonitorAction failed(MonitorTime now);
  MonitorAction done(MonitorTime now);
  MonitorAction woken(MonitorTime now);
  MonitorAction stopped();

  // The server as its handshake described it: the basis of each check.
  const ServerDescription& server() const { return server_; }

 private:
  enum class Phase { Idle, Opening, Checking, Sampling, Closing, Waiting, Finished };
  MonitorAction exchange(MonitorTime now);
  MonitorAction wait(MonitorTime now);

  std::string address_;
  MonitorTiming timing_;
  Phase phase_ = Phase::Idle;
  bool connected_ = false;
  bool stopping_ = false;
  MonitorTime sent_{};
  ServerDescription server_;
  Ticker tick_;
};

}  // namespace mongo
