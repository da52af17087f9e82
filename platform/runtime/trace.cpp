// Stack traces from Boost.Stacktrace's capture and libbacktrace's symbol and
// line tables. The walk allocates nothing itself (libbacktrace takes its
// memory with mmap), so the fatal-signal dump can use it too.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include <cxxabi.h>
#include <dlfcn.h>
#include <unistd.h>

#include <backtrace.h>
#include <boost/stacktrace/safe_dump_to.hpp>

#include "platform/runtime/internals.hpp"
#include "platform/runtime/output.hpp"
#include "platform/runtime/stop.hpp"
#include "platform/runtime/trace.hpp"

namespace runtime {

// Peels the text from its end inward: clone suffixes, then qualifiers, then the parameter list,
// and last the return type in front. The first three must keep this order, since each suffix hides
// the next. The result is a view into the argument, so that text must outlive it.
std::string_view routineName(std::string_view s) {
  while (s.ends_with(']')) {
    auto clone = s.rfind(" [clone ");
    if (clone == std::string_view::npos) break;
    s = s.substr(0, clone);
  }
  // Qualifiers can stack, so passes repeat until one removes nothing: "f() const &" loses " &" in
  // the first pass and " const" in the second.
  for (bool again = true; again;) {
    again = false;
    for (std::string_view qualifier : {" const", " volatile", " &&", " &", " noexcept"}) {
      if (s.ends_with(qualifier)) {
        s.remove_suffix(qualifier.size());
        again = true;
      }
    }
  }
  if (s.ends_with(')')) {
    int depth = 0;
    // Matching backwards from the last parenthesis keeps nested lists together: "f(void (*)(int))"
    // is cut at the parenthesis after f, where the depth first returns to 0.
    for (std::size_t i = s.size(); i-- > 0;) {
      if (s[i] == ')') {
        ++depth;
      } else if (s[i] == '(' && --depth == 0) {
        s = s.substr(0, i);
        break;
      }
    }
  }
  // A return type stands before the name, split off by a blank outside any
  // brackets; an operator's own name may hold brackets, so the scan ends there.
  int depth = 0;
  std::size_t nameStart = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // The character before must be a colon, a blank or the start, so a name like "my_operator"
    // does not end the scan.
    if (s.substr(i).starts_with("operator") && (i == 0 || s[i - 1] == ':' || s[i - 1] == ' ')) break;
    // Blanks inside brackets belong to the name: in "void g<unsigned int>" the blank after void
    // moves nameStart to 5, while the one at depth 1 is passed over.
    if (c == '<' || c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if ((c == '>' || c == ')' || c == ']' || c == '}') && depth > 0) {
      --depth;
    } else if (c == ' ' && depth == 0) {
      nameStart = i + 1;
    }
  }
  return s.substr(nameStart);
}

namespace internals {

void FdSink::put(std::string_view text) {
  // Flushing before a text that does not fit keeps the output in order and length_ within the
  // buffer. A text as large as the whole buffer or larger is then printed directly, and by that
  // point nothing older is still waiting.
  if (text.size() > sizeof buffer_ - length_) flush();
  if (text.size() >= sizeof buffer_) {
    printUnlocked(fd_, text);
    return;
  }
  std::memcpy(buffer_ + length_, text.data(), text.size());
  length_ += text.size();
}

void FdSink::flush() {
  printUnlocked(fd_, {buffer_, length_});
  length_ = 0;
}

Digits Digits::decimal(std::uint64_t value) {
  Digits d;
  // Digits go in from right to left as start_ steps down: 207 stores 7, 0, 2. Testing after the
  // first digit makes zero come out as "0" rather than as nothing.
  do {
    d.buffer_[--d.start_] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return d;
}

Digits Digits::hex(std::uint64_t value) {
  Digits d;
  do {
    d.buffer_[--d.start_] = "0123456789abcdef"[value & 0xf];
    value >>= 4;
  } while (value != 0);
  return d;
}

namespace {

// Lookup errors end here, so a failed lookup leaves the symbol or the places empty and the walk
// goes on with what it has.
void ignoreError(void*, const char*, int) {}

std::atomic<backtrace_state*> tracingState{nullptr};

// Creates the state on first use and shares it between threads. When two threads race, the failed
// exchange loads the winner's pointer into state, so both return the same one. A failed creation
// leaves null stored, and the next call tries again.
backtrace_state* traceState() {
  backtrace_state* state = tracingState.load(std::memory_order_acquire);
  if (state == nullptr) {
    // A state lost in a race is leaked: libbacktrace cannot free one.
    backtrace_state* fresh = backtrace_create_state(nullptr, 1, ignoreError, nullptr);
    if (tracingState.compare_exchange_strong(state, fresh, std::memory_order_acq_rel)) state = fresh;
  }
  return state;
}

bool startsWith(const char* text, std::string_view prefix) {
  // The comparison stops at the terminator of a text shorter than the prefix, so no length check
  // is needed.
  return std::strncmp(text, prefix.data(), prefix.size()) == 0;
}

// The frames of the trace machinery itself, by mangled name.
bool isTraceMachinery(const char* name) {
  if (name == nullptr) return false;
  // The numbers are part of the mangling and give the length of the name that follows; the _ZNK
  // form covers const member functions. These are prefixes, so everything nested in
  // runtime::internals matches too.
  for (std::string_view prefix : {"_ZN7runtime9internals", "_ZNK7runtime9internals", "_ZN7runtime4stop",
                                  "_ZN7runtime10stackTrace", "_ZN7runtime12currentStack", "_ZN5boost10stacktrace",
                                  "_Unwind_", "backtrace_"}) {
    if (startsWith(name, prefix)) return true;
  }
  return false;
}

// The C library's start-up and signal-return frames, which carry nothing
// of the program's own.
bool isStartup(const char* name) {
  for (const char* startup : {"_start", "__libc_start_main", "__libc_start_call_main", "start_thread", "clone",
                              "clone3", "__clone", "__clone3", "__restore_rt"}) {
    // Whole names are compared, so a program routine whose name merely begins with "clone" is
    // kept.
    if (std::strcmp(name, startup) == 0) return true;
  }
  return false;
}

class RoutineVisitor {
 public:
  // false ends the walk
  virtual bool routine(const char* name, const char* file, int line, std::uintptr_t pc,
                       std::uintptr_t symbolStart) = 0;

 protected:
  // Protected and not virtual: a visitor cannot be deleted through this base, so its owner has to
  // hold it by its own type.
  ~RoutineVisitor() = default;
};

struct SymbolInfo {
  const char* name = nullptr;
  std::uintptr_t start = 0;
};

void symbolCallback(void* data, std::uintptr_t, const char* name, std::uintptr_t value, std::uintptr_t) {
  // With no symbol the target keeps its cleared values, and a start of 0 later makes the writer
  // print the plain pc.
  if (name != nullptr) *static_cast<SymbolInfo*>(data) = {name, value};
}

// The routines at one pc, innermost first: the inlined ones, then the
// function the code belongs to.
struct Place {
  char function[256];
  char file[256];
  int line;
  bool hasFunction;
  bool hasFile;
};

void copyText(char (&to)[256], const char* from) {
  // strncpy adds no terminator when the source fills the space, so the last byte is set by hand; a
  // 300-byte name keeps its first 255 bytes.
  std::strncpy(to, from, sizeof to - 1);
  to[sizeof to - 1] = '\0';
}

// State of one pass over the stack. pc, symbol and the places describe the current frame and are
// refilled for the next; leading and stopped last for the whole pass. leading drops trace
// machinery at the top until the first other routine, after which such names are passed on like
// the rest.
struct Walk {
  RoutineVisitor& visitor;
  bool leading = true;
  bool stopped = false;
  std::uintptr_t pc = 0;
  SymbolInfo symbol{};
  static constexpr std::size_t kInlineDepth = 32;
  Place places[kInlineDepth] = {};
  std::size_t placeCount = 0;

  void routine(const char* name, const char* file, int line) {
    if (stopped) return;
    if (leading && isTraceMachinery(name)) return;
    leading = false;
    if (!visitor.routine(name, file, line, pc, symbol.start)) stopped = true;
  }

  // Places are gathered first because just the last one, the function holding the inlined code,
  // takes the symbol table's name, and which is last is known when the lookup has ended. With no
  // places, the symbol alone makes one routine.
  void emitPlaces() {
    for (std::size_t i = 0; i < placeCount; ++i) {
      const Place& p = places[i];
      // The symbol table names the function itself in full; the debug
      // information names inlined routines only as written in the source.
      const char* name = p.hasFunction ? p.function : nullptr;
      if (i + 1 == placeCount && symbol.name != nullptr) name = symbol.name;
      routine(name, p.hasFile ? p.file : nullptr, p.line);
    }
    if (placeCount == 0) routine(symbol.name, nullptr, 0);
  }
};

int lineCallback(void* data, std::uintptr_t, const char* file, int line, const char* function) {
  auto& walk = *static_cast<Walk*>(data);
  // A nonzero result tells libbacktrace to stop, which keeps placeCount within the array.
  if (walk.placeCount == Walk::kInlineDepth) return 1;
  Place& p = walk.places[walk.placeCount++];
  p.hasFunction = function != nullptr;
  if (p.hasFunction) copyText(p.function, function);
  p.hasFile = file != nullptr;
  if (p.hasFile) copyText(p.file, file);
  p.line = line;
  return 0;
}

void visitRoutines(void* const* frames, std::size_t count, std::uintptr_t startPc, RoutineVisitor& visitor) {
  std::size_t first = 0;
  // Frames before startPc are skipped. If it is zero or not among the frames, first stays 0 and
  // the trace starts at the top.
  if (startPc != 0) {
    for (std::size_t i = 0; i < count; ++i) {
      if (reinterpret_cast<std::uintptr_t>(frames[i]) == startPc) {
        first = i;
        break;
      }
    }
  }
  backtrace_state* state = traceState();
  Walk walk{.visitor = visitor};
  for (std::size_t i = first; i < count && !walk.stopped; ++i) {
    walk.pc = reinterpret_cast<std::uintptr_t>(frames[i]);
    if (walk.pc == 0) break;
    // A return address lies after the call: look up the call itself.
    std::uintptr_t lookup = walk.pc == startPc ? walk.pc : walk.pc - 1;
    // Without this reset, a frame that has no symbol would take over the name and places of the
    // frame before it.
    walk.symbol = {};
    walk.placeCount = 0;
    if (state != nullptr) {
      backtrace_syminfo(state, lookup, symbolCallback, ignoreError, &walk.symbol);
      backtrace_pcinfo(state, lookup, lineCallback, ignoreError, &walk);
    }
    // Without debug information the one place has neither file nor name.
    if (walk.placeCount == 1 && !walk.places[0].hasFile && !walk.places[0].hasFunction) walk.placeCount = 0;
    walk.emitPlaces();
  }
}

// Prints routines as they arrive, but holds back start-up and unidentified ones until a known
// routine follows. Those at the outer end of the stack therefore never show, while those between
// known routines appear in their place.
class TraceWriter final : public RoutineVisitor {
 public:
  TraceWriter(TextSink& out, const TraceOptions& options) : out_(out), options_(options) {}

  bool routine(const char* name, const char* file, int line, std::uintptr_t pc,
               std::uintptr_t symbolStart) override {
    bool known = name != nullptr ? !isStartup(name) : file != nullptr;
    if (!known) {
      // Shown only when a routine of the program's follows.
      if (pendingCount_ < kPending) {
        Pending& p = pending_[pendingCount_++];
        p.pc = pc;
        p.start = symbolStart;
        p.hasName = name != nullptr;
        if (p.hasName) {
          std::strncpy(p.name, name, sizeof p.name - 1);
          p.name[sizeof p.name - 1] = '\0';
        }
      }
      return true;
    }
    for (std::size_t i = 0; i < pendingCount_; ++i) {
      Pending& p = pending_[i];
      if (!emit(p.hasName ? p.name : nullptr, nullptr, 0, p.pc, p.start)) return false;
    }
    pendingCount_ = 0;
    if (!emit(name, file, line, pc, symbolStart)) return false;
    // main ends the walk, so the start-up frames that called it are not visited. Its name is not
    // mangled, which makes the plain comparison work.
    return std::strcmp(name != nullptr ? name : "", "main") != 0;
  }

 private:
  bool emit(const char* name, const char* file, int line, std::uintptr_t pc, std::uintptr_t symbolStart) {
    // Held-back routines count towards the limit too. The false result travels through routine()
    // to Walk, which then stops.
    if (printed_ == kMaxRoutines) {
      out_.put("...additional routines left out...\n");
      return false;
    }
    ++printed_;
    writeName(name);
    out_.put("(...)\n\t");
    Dl_info module{};
    if (file != nullptr) {
      out_.put(file);
      if (line > 0) {
        out_.put(":");
        out_.put(Digits::decimal(static_cast<std::uint64_t>(line)).view());
      }
    } else if (options_.moduleNames && dladdr(reinterpret_cast<void*>(pc), &module) != 0 &&
               module.dli_fname != nullptr) {
      out_.put(module.dli_fname);
    } else {
      out_.put("?");
    }
    // A start of 0x4000 and a pc of 0x4025 print " +0x25". Inlined routines show the offset of the
    // function around them, because pc and start belong to the frame.
    if (symbolStart != 0 && symbolStart <= pc) {
      out_.put(" +0x");
      out_.put(Digits::hex(pc - symbolStart).view());
    } else {
      out_.put(" pc=0x");
      out_.put(Digits::hex(pc).view());
    }
    out_.put("\n");
    return true;
  }

  void writeName(const char* name) {
    if (name == nullptr) {
      out_.put("??");
      return;
    }
    if (options_.demangle && startsWith(name, "_Z")) {
      int status = 0;
      // The demangled text is malloc memory and routineName returns a view into it, so it is
      // written before being freed. A null result falls through to the mangled name.
      if (char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status)) {
        out_.put(routineName(demangled));
        std::free(demangled);
        return;
      }
    }
    // A name from the debug information, or one left mangled, has no
    // parameter list to take off.
    out_.put(name);
  }

  static constexpr std::size_t kPending = 8;
  // The name is copied, cut to 127 bytes, because the pointer handed in may refer to Walk's
  // places, which the next frame overwrites.
  struct Pending {
    std::uintptr_t pc;
    std::uintptr_t start;
    bool hasName;
    char name[128];
  };

  TextSink& out_;
  TraceOptions options_;
  int printed_ = 0;
  std::size_t pendingCount_ = 0;
  Pending pending_[kPending];
};

// Keeps what TraceWriter filters: start-up frames, unidentified routines and those beyond main all
// become entries, with no limit on their number.
class FrameCollector final : public RoutineVisitor {
 public:
  explicit FrameCollector(std::vector<StackFrame>& out) : out_(out) {}

  bool routine(const char* name, const char* file, int line, std::uintptr_t pc, std::uintptr_t) override {
    StackFrame frame;
    if (name != nullptr) {
      int status = 0;
      char* demangled = startsWith(name, "_Z") ? abi::__cxa_demangle(name, nullptr, nullptr, &status) : nullptr;
      frame.function = demangled != nullptr ? demangled : name;
      // free accepts the null left by a plain name or a failed demangling.
      std::free(demangled);
    }
    if (file != nullptr) frame.file = file;
    frame.line = line;
    frame.pc = pc;
    out_.push_back(std::move(frame));
    return true;
  }

 private:
  std::vector<StackFrame>& out_;
};

}  // namespace

std::size_t captureFrames(void** frames, std::size_t capacity) {
  // The size is given in bytes. One slot goes to the terminator, so 256 slots hold at most 255
  // addresses.
  std::size_t stored = boost::stacktrace::safe_dump_to(0, frames, capacity * sizeof(void*));
  // The count includes a terminating null frame.
  return stored > 0 ? stored - 1 : 0;
}

void writeRoutines(TextSink& out, void* const* frames, std::size_t count, const TraceOptions& options) {
  TraceWriter writer(out, options);
  visitRoutines(frames, count, options.startPc, writer);
}

long threadNumber() {
  // On Linux the main thread's id equals the process id, so it shows as 1; other threads show
  // their kernel id.
  pid_t tid = gettid();
  return tid == getpid() ? 1 : tid;
}

void writeThreadHeader(TextSink& out, std::string_view state) {
  out.put("thread ");
  out.put(Digits::decimal(static_cast<std::uint64_t>(threadNumber())).view());
  out.put(" [");
  out.put(state);
  out.put("]:\n");
}

// Creating the state ahead of time spares a later trace that work.
void prepareTracing() { (void)traceState(); }

}  // namespace internals

namespace {
constexpr std::size_t kCaptureDepth = 256;
}

std::string stackTrace() {
  void* frames[kCaptureDepth];
  std::size_t count = internals::captureFrames(frames, kCaptureDepth);
  std::string text;
  internals::StringSink sink(text);
  internals::writeThreadHeader(sink, "running");
  internals::writeRoutines(sink, frames, count, {});
  return text;
}

std::vector<StackFrame> currentStack() {
  void* frames[kCaptureDepth];
  std::size_t count = internals::captureFrames(frames, kCaptureDepth);
  std::vector<StackFrame> stack;
  internals::FrameCollector collector(stack);
  internals::visitRoutines(frames, count, 0, collector);
  return stack;
}

}  // namespace runtime
