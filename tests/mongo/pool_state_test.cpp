// The pool's rules as tables: each row is one event and what the pool answers.
#include "platform/mongo/internal/pool_state.hpp"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace mongo;
using namespace std::chrono_literals;
using Slot = PoolState::Slot;

namespace {

// One step of a script. The kind decides how the other two members are read, and those it doesn't
// use stay zero. Slot numbers are those the pool handed out in earlier rows, so changing one row
// may shift the numbers in the rows after it.
struct Event {
  enum Kind {
    Checkout,      // the waiter named `who` asks for a connection
    Opened,        // the open under way succeeded, under generation `n`
    OpenFailed,
    Return,        // slot `n` given back, still open
    ReturnClosed,  // slot `n` given back, closed by a failed exchange
    Broken,        // the idle connection in slot `n` is closed from outside
    Clear,
    Close,
    StartUpkeep,   // at second `n`
    Upkeep,        // the upkeep timer fires at second `n`
    Withdraw,      // the waiter `who` goes away
    Counts,
  } kind;
  // This is a generation, a slot or a time in seconds, depending on the kind; run converts it to
  // the pool's own type.
  long n = 0;
  char who = 0;
};
Event checkout(char who) { return {Event::Checkout, 0, who}; }
// The generation is the one the open began under, which the pool gave in its "open g" answer, not
// the current one. After a clear the two differ: "open g0", clear, then opened(0).
Event opened(long generation) { return {Event::Opened, generation}; }
Event openFailed() { return {Event::OpenFailed}; }
Event giveBack(long slot) { return {Event::Return, slot}; }
Event giveBackClosed(long slot) { return {Event::ReturnClosed, slot}; }
Event broken(long slot) { return {Event::Broken, slot}; }
Event clear() { return {Event::Clear}; }
Event close() { return {Event::Close}; }
Event startUpkeep(long second) { return {Event::StartUpkeep, second}; }
Event upkeep(long second) { return {Event::Upkeep, second}; }
Event withdraw(char who) { return {Event::Withdraw, 0, who}; }
Event counts() { return {Event::Counts}; }

// An empty expect is a real expectation: the pool must answer that there is nothing to hand out,
// close or wake.
struct Row {
  Event event;
  std::string expect;
};

// n connections opened and handed out, to the waiters 'a', 'b', ..., in slots #0, #1, ...
std::vector<Row> opening(int n) {
  std::vector<Row> rows;
  for (int i = 0; i < n; ++i) {
    // The scripts that follow carry on with the next unused letter, 'c' after opening(2), because
    // a letter used twice would mean the same waiter object. The limit must be at least n, or a
    // checkout here would answer "wait".
    rows.push_back({checkout(static_cast<char>('a' + i)), "open g0"});
    rows.push_back({opened(0), "hand out #" + std::to_string(i)});
  }
  return rows;
}
// The opening becomes part of the scenario, so its rows count in failure messages: after
// opening(2), which is four rows, the first row of the test's own is row 5.
std::vector<Row> then(std::vector<Row> first, const std::vector<Row>& next) {
  first.insert(first.end(), next.begin(), next.end());
  return first;
}

// One pool and its callers: waiters by name, and the connections the test
// has closed behind the pool's back.
class Harness {
 public:
  // The pool learns whether an idle connection was closed from outside only by calling this
  // predicate. The fixed 60000 ms interval is where the 60 s steps in the upkeep rows come from.
  explicit Harness(std::size_t maxInUse)
      : pool_(maxInUse, 60000ms, [this](Slot slot) { return broken_.contains(slot); }) {}

  std::string run(const Event& e) {
    switch (e.kind) {
      // The first use of a name creates its waiter. The pool is given the object itself and may
      // keep it in line after this call, so it has to stay at the same address until it is served
      // or withdrawn.
      case Event::Checkout: return render(pool_.checkout(waiters_[e.who]));
      case Event::Opened: return render(pool_.opened(static_cast<std::uint64_t>(e.n)));
      case Event::OpenFailed: return render(pool_.openFailed());
      case Event::Return: return render(pool_.checkin(slot(e), false));
      // The flag tells the pool that the exchange closed the connection, so the slot is freed even
      // though its generation is still current.
      case Event::ReturnClosed: return render(pool_.checkin(slot(e), true));
      // Nothing is told to the pool here, hence the empty answer. The effect appears at a later
      // checkout or upkeep pass, when the pool asks about the slot. The mark lasts for the whole
      // scenario.
      case Event::Broken: broken_.insert(slot(e)); return "";
      case Event::Clear: pool_.clear(); return "";
      case Event::Close: return render(pool_.close());
      case Event::StartUpkeep: return "next " + std::to_string(seconds(pool_.startUpkeep(at(e.n)))) + "s";
      case Event::Upkeep: {
        auto pass = pool_.upkeep(at(e.n));
        std::string out = closing(pass.close);
        // A pass without a next time means the timer is not to be set again, shown as "stop".
        return join(out, pass.next ? "next " + std::to_string(seconds(*pass.next)) + "s" : "stop");
      }
      case Event::Withdraw: return render(pool_.withdraw(waiters_[e.who]));
      case Event::Counts:
        return "idle " + std::to_string(pool_.idleCount()) + ", in use " + std::to_string(pool_.inUseCount()) +
               ", generation " + std::to_string(pool_.generation());
    }
    return "?";
  }

 private:
  static Slot slot(const Event& e) {
    return static_cast<Slot>(e.n);
  }
  // Time is counted from the epoch of the pool's clock, so second 60 is the same instant in every
  // run and no test has to sleep.
  static PoolState::TimePoint at(long second) { return PoolState::TimePoint{} + std::chrono::seconds(second); }
  static long seconds(PoolState::TimePoint t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  }
  // The separator appears only between two non-empty parts, so an answer with a single part has no
  // stray "; ".
  static std::string join(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return a + "; " + b;
  }
  // Slots are listed in the order the pool gave them, and that order is checked too: "close #1 #0"
  // and "close #0 #1" are different answers.
  static std::string closing(const std::vector<Slot>& slots) {
    if (slots.empty()) return "";
    std::string out = "close";
    for (auto s : slots) out += " #" + std::to_string(s);
    return out;
  }
  // Describes what one caller gets, and serves both the caller of the event and each woken waiter.
  // The two failures stay apart as "fail closed" for a closed pool and "fail open" for an open
  // that did not succeed.
  static std::string grant(const PoolState::Grant& g) {
    using A = PoolState::Action;
    switch (g.action) {
      case A::None: return "";
      case A::HandOut: return "hand out #" + std::to_string(g.slot);
      case A::Open: return "open g" + std::to_string(g.generation);
      case A::Wait: return "wait";
      case A::Fail: return g.failure == PoolState::Failure::PoolClosed ? "fail closed" : "fail open";
    }
    return "?";
  }
  // Parts come in a fixed order: the caller's grant, the fate of the connection just brought in,
  // other slots to close, then the waiters woken. A connection returned closed while b waits thus
  // gives "close it; wake b: open g0".
  std::string render(const PoolState::Outcome& out) {
    std::string text = grant(out.grant);
    if (out.closeGiven) text = join(text, "close it");
    text = join(text, closing(out.close));
    // The woken waiters form a chain through their own next members, and walking it keeps the
    // order in which they were woken.
    for (auto* w = out.woken; w; w = w->next) {
      char name = '?';
      // The name is found by comparing addresses, so the entry must be bound by reference; a copy
      // would never equal w and the name would stay '?'.
      for (auto& [n, waiter] : waiters_)
        if (&waiter == w) name = n;
      text = join(text, std::string("wake ") + name + ": " + grant(w->grant));
    }
    return text;
  }

  // The predicate given to the pool reads this set, so it is declared before pool_ to be built
  // first and destroyed last. The same order keeps the waiters alive for as long as the pool.
  std::set<Slot> broken_;
  std::map<char, PoolState::Waiter> waiters_;  // nodes stay put
  PoolState pool_;
};

struct Scenario {
  const char* name;
  std::size_t maxInUse;
  std::vector<Row> rows;
};

// Each scenario gets a fresh pool, so slots start again at #0 and the generation at 0. Later rows
// still run after a mismatch, and since they build on the same pool, the first failing row is the
// one to look at.
void play(const Scenario& s) {
  Harness h(s.maxInUse);
  for (std::size_t i = 0; i < s.rows.size(); ++i)
    EXPECT_EQ(h.run(s.rows[i].event), s.rows[i].expect) << s.name << ", row " << i + 1;
}

}  // namespace

// Connections come back in the order #0, #1 and leave as #1, #0. Once both are out again, the next
// checkout opens a new one even though the limit is far off.
TEST(PoolState, ReusesTheMostRecentlyReturnedIdleConnection) {
  play({"most recent first", 100,
        then(opening(2), {
            {giveBack(0), ""},
            {giveBack(1), ""},
            {counts(), "idle 2, in use 0, generation 0"},
            {checkout('c'), "hand out #1"},
            {checkout('d'), "hand out #0"},
            {checkout('e'), "open g0"},  // none idle: not filled ahead of need
        })});
}

// Opens under way count towards the limit as well as connections handed out. A return passes its
// turn straight to the first in line, so #1 goes to c without becoming idle, and the second
// giveBack(1) is c's own return, which serves e. A failed open or a closed connection also frees a
// turn, but the waiter woken then is told to open a connection itself.
TEST(PoolState, AtTheLimitCheckoutsWaitInArrivalOrder) {
  for (const auto& s : std::vector<Scenario>{
           {"returns go to the waiters first in line first", 2,
            then(opening(2), {
                {checkout('c'), "wait"},
                {checkout('d'), "wait"},
                {checkout('e'), "wait"},
                {counts(), "idle 0, in use 2, generation 0"},
                {giveBack(1), "wake c: hand out #1"},
                {giveBack(0), "wake d: hand out #0"},
                {giveBack(1), "wake e: hand out #1"},
                {giveBack(0), ""},
                {giveBack(1), ""},
                {counts(), "idle 2, in use 0, generation 0"},
                {checkout('f'), "hand out #1"},
            })},
           {"a connection being opened holds a turn", 1,
            {
                {checkout('a'), "open g0"},
                {checkout('b'), "wait"},
                {openFailed(), "fail open; wake b: open g0"},
                {opened(0), "hand out #0"},
                {counts(), "idle 0, in use 1, generation 0"},
            }},
           {"a waiter whose turn finds nothing idle opens one", 1,
            then(opening(1), {
                {checkout('b'), "wait"},
                {giveBackClosed(0), "close it; wake b: open g0"},
                {opened(0), "hand out #0"},  // the freed slot is used again
            })},
           {"the limit is the setting", 3,
            {
                {checkout('a'), "open g0"},
                {checkout('b'), "open g0"},
                {checkout('c'), "open g0"},
                {checkout('d'), "wait"},
            }},
       })
    play(s);
}

// A clear only raises the generation, from 0 to 1, and older connections are closed when next met:
// at a checkout, a return or an upkeep pass. In the first scenario d walks the idle ones from the
// latest, discards #1 and #0 and opens under g1, which lands in the freed slot #0. An open begun
// under g0 is still handed out after the clear, but closed on its return.
TEST(PoolState, AClearRetiresTheConnectionsHeldThenButClosesNoneAtOnce) {
  for (const auto& s : std::vector<Scenario>{
           {"when taken, met on the way from the most recent", 100,
            then(opening(3), {
                {giveBack(0), ""},
                {giveBack(1), ""},
                {clear(), ""},
                {giveBack(2), "close it"},
                {counts(), "idle 2, in use 0, generation 1"},
                {checkout('d'), "open g1; close #1 #0"},
                {opened(1), "hand out #0"},
                {giveBack(0), ""},  // of the current generation: kept
                {checkout('e'), "hand out #0"},
            })},
           {"when given back", 100,
            then(opening(1), {
                {clear(), ""},
                {counts(), "idle 0, in use 1, generation 1"},
                {giveBack(0), "close it"},
                {counts(), "idle 0, in use 0, generation 1"},
            })},
           {"an open that spans a clear keeps the generation it began in", 100,
            {
                {checkout('a'), "open g0"},
                {clear(), ""},
                {opened(0), "hand out #0"},
                {giveBack(0), "close it"},
            }},
           {"at the upkeep pass, idle ones only", 100,
            {
                {startUpkeep(0), "next 60s"},
                {checkout('a'), "open g0"},
                {opened(0), "hand out #0"},
                {checkout('b'), "open g0"},
                {opened(0), "hand out #1"},
                {giveBack(0), ""},
                {clear(), ""},
                {upkeep(60), "close #0; next 120s"},
                {counts(), "idle 0, in use 1, generation 1"},
                {giveBack(1), "close it"},  // the one in use was left to its return
            }},
       })
    play(s);
}

// A connection returned closed never becomes idle, while one that breaks when idle is noticed only
// when the pool looks at it. With #1 returned last and then broken, c's checkout passes over it,
// gets #0, and is told to close #1 in the same answer.
TEST(PoolState, ClosedConnectionsAreNeverReused) {
  for (const auto& s : std::vector<Scenario>{
           {"given back closed", 100,
            then(opening(1), {
                {giveBackClosed(0), "close it"},
                {counts(), "idle 0, in use 0, generation 0"},
                {checkout('b'), "open g0"},
            })},
           {"closed while idle: skipped when taken", 100,
            then(opening(2), {
                {giveBack(0), ""},
                {giveBack(1), ""},
                {broken(1), ""},
                {checkout('c'), "hand out #0; close #1"},
            })},
           {"closed while idle: dropped at the upkeep pass", 100,
            then(opening(2), {
                {giveBack(0), ""},
                {giveBack(1), ""},
                {broken(0), ""},
                {upkeep(60), "close #0; next 120s"},
                {counts(), "idle 1, in use 0, generation 0"},
            })},
       })
    play(s);
}

// The next pass is the time of this one plus the interval: 5 gives 65, 65 gives 125, and a late
// pass at 131 gives 191. After the close, a timer that still fires gets "stop".
TEST(PoolState, TheUpkeepPassRunsEveryIntervalUntilTheClose) {
  play({"every 60 s after the last pass", 100,
        {
            {startUpkeep(5), "next 65s"},
            {upkeep(65), "next 125s"},
            {upkeep(131), "next 191s"},  // a late pass counts from when it ran
            {close(), ""},
            {upkeep(191), "stop"},
        }});
}

// The close lists #0 although it is in use, yet its holder must still return it: in use stays 2,
// one for #0 and one for c's open, and falls to 0 only when both have reported back. A connection
// that finishes opening after the close is refused and closed. A second close has nothing left to
// do.
TEST(PoolState, ClosingClosesEveryConnectionAndFailsWaitersAndLaterCheckouts) {
  play({"idle, in use and being opened", 3,
        then(opening(2), {
            {checkout('c'), "open g0"},  // under way at the close
            {giveBack(1), ""},
            {close(), "close #0 #1"},
            {counts(), "idle 0, in use 2, generation 0"},
            {checkout('d'), "fail closed"},
            {giveBack(0), "close it"},
            {opened(0), "fail closed; close it"},
            {counts(), "idle 0, in use 0, generation 0"},
            {close(), ""},
        })});
  // Both waiters are failed by the close itself, in the order they arrived, so the later return of
  // #0 finds nobody to wake.
  play({"waiters", 1,
        then(opening(1), {
            {checkout('b'), "wait"},
            {checkout('c'), "wait"},
            {close(), "close #0; wake b: fail closed; wake c: fail closed"},
            {giveBack(0), "close it"},
            {counts(), "idle 0, in use 0, generation 0"},
        })});
  // An open that succeeds after the close is answered with "fail closed", but one that fails keeps
  // "fail open", so the caller sees why its own attempt failed.
  play({"an open that fails after the close reports its own failure", 1,
        {
            {checkout('a'), "open g0"},
            {close(), ""},
            {openFailed(), "fail open"},
            {counts(), "idle 0, in use 0, generation 0"},
        }});
}

// What a withdrawal gives back depends on how far the waiter got. One still in line only leaves
// it, so b and d are served in turn once c has gone. One already granted a connection puts it back
// idle. One told to open gives up its turn, which goes to c at once while the count in use stays
// 1.
TEST(PoolState, AWaiterThatGoesAwayGivesBackItsPlaceOrItsGrant) {
  for (const auto& s : std::vector<Scenario>{
           {"still in line: the next in line is served", 1,
            then(opening(1), {
                {checkout('b'), "wait"},
                {checkout('c'), "wait"},
                {checkout('d'), "wait"},
                {withdraw('c'), ""},
                {giveBack(0), "wake b: hand out #0"},
                {giveBack(0), "wake d: hand out #0"},
            })},
           {"granted a connection: it goes back idle", 1,
            then(opening(1), {
                {checkout('b'), "wait"},
                {giveBack(0), "wake b: hand out #0"},
                {withdraw('b'), ""},
                {counts(), "idle 1, in use 0, generation 0"},
                {checkout('c'), "hand out #0"},
            })},
           {"granted an open: the turn passes on", 1,
            then(opening(1), {
                {checkout('b'), "wait"},
                {checkout('c'), "wait"},
                {giveBackClosed(0), "close it; wake b: open g0"},
                {withdraw('b'), "wake c: open g0"},
                {counts(), "idle 0, in use 1, generation 0"},
            })},
       })
    play(s);
}

TEST(PoolState, TheClosedPoolErrorText) {
  // The kind is checked along with the text. kPoolClosed in the operation state tests repeats this
  // wording by hand, and its rows compare it only with itself, so a change here has to be carried
  // there as well.
  auto e = poolClosedError();
  EXPECT_EQ(e.kind, ErrorKind::PoolClosed);
  EXPECT_EQ(e.text, "attempted to check out a connection from closed connection pool");
}
