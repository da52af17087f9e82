// Signal dispositions and the fatal diagnostics (SIGQUIT, SIGABRT, memory
// exhausted). The dumps run in signal context: they take no lock another
// thread may hold, do not allocate and write with plain write(2).
#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <new>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include "platform/runtime/internals.hpp"
#include "platform/runtime/output.hpp"

namespace runtime::internals {

namespace {

constexpr std::size_t kDumpDepth = 128;

// The thread that writes the dump; 0 while none does.
std::atomic<pid_t> dumpOwner{0};
// The thread asked to write its own stack, and whether it has.
std::atomic<pid_t> peerTarget{0};
std::atomic<bool> peerDone{false};

int peerSignal() { return SIGRTMIN + 3; }

void setAction(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

void setSignalAction(int signal, void (*handler)(int, siginfo_t*, void*), int flags) {
  struct sigaction action {};
  action.sa_sigaction = handler;
  action.sa_flags = SA_SIGINFO | flags;
  sigfillset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

bool ignoredAtStart(int signal) {
  struct sigaction old {};
  return sigaction(signal, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN;
}

void writeOwnStack(int fd, std::string_view state, bool demangle, std::uintptr_t startPc) {
  void* frames[kDumpDepth];
  std::size_t count = captureFrames(frames, kDumpDepth);
  FdSink out(fd);
  writeThreadHeader(out, state);
  writeRoutines(out, frames, count, {.demangle = demangle, .moduleNames = false, .startPc = startPc});
}

std::uintptr_t interruptedPc(void* context) {
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#else
  (void)context;
  return 0;
#endif
}

void peerHandler(int, siginfo_t*, void* context) {
  int saved = errno;
  if (peerTarget.load() == gettid()) {
    writeOwnStack(2, "interrupted", false, interruptedPc(context));
    peerDone.store(true);
  }
  errno = saved;
}

void pauseBriefly() {
  timespec pause{0, 1'000'000};
  nanosleep(&pause, nullptr);
}

void writeOtherThreads(int fd) {
  setSignalAction(peerSignal(), peerHandler, SA_RESTART);
  int dir = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  pid_t self = gettid();
  alignas(8) char entries[4096];
  for (;;) {
    long n = syscall(SYS_getdents64, dir, entries, sizeof entries);
    if (n <= 0) break;
    for (long offset = 0; offset < n;) {
      auto* entry = reinterpret_cast<dirent64*>(entries + offset);
      offset += entry->d_reclen;
      pid_t tid = 0;
      const char* c = entry->d_name;
      if (*c < '0' || *c > '9') continue;
      for (; *c >= '0' && *c <= '9'; ++c) tid = tid * 10 + (*c - '0');
      if (tid == self) continue;
      printUnlocked(fd, "\n");
      peerDone.store(false);
      peerTarget.store(tid);
      bool answered = false;
      if (syscall(SYS_tgkill, getpid(), tid, peerSignal()) == 0) {
        for (int waited = 0; waited < 1000 && !(answered = peerDone.load()); ++waited) pauseBriefly();
      }
      peerTarget.store(0);
      if (!answered) {
        FdSink out(fd);
        out.put("thread ");
        out.put(Digits::decimal(static_cast<std::uint64_t>(tid)).view());
        out.put(" [unreachable]:\n");
      }
    }
  }
  close(dir);
}

// Ensures one dump per process; a thread that comes second waits for the
// first to end the process.
void claimDump() {
  pid_t expected = 0;
  pid_t self = gettid();
  if (dumpOwner.compare_exchange_strong(expected, self)) return;
  if (expected == self) _exit(2);  // failed inside the dump itself
  for (;;) pause();
}

void writeRegisters(int fd, void* context) {
#if defined(__x86_64__)
  static constexpr struct {
    const char* name;
    int index;
  } kRegisters[] = {{"rax", REG_RAX}, {"rbx", REG_RBX}, {"rcx", REG_RCX}, {"rdx", REG_RDX},
                    {"rdi", REG_RDI}, {"rsi", REG_RSI}, {"rbp", REG_RBP}, {"rsp", REG_RSP},
                    {"r8", REG_R8},   {"r9", REG_R9},   {"r10", REG_R10}, {"r11", REG_R11},
                    {"r12", REG_R12}, {"r13", REG_R13}, {"r14", REG_R14}, {"r15", REG_R15},
                    {"rip", REG_RIP}, {"rflags", REG_EFL}, {"cs", REG_CSGSFS}};
  const auto* gregs = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
  FdSink out(fd);
  out.put("\n");
  for (const auto& reg : kRegisters) {
    std::string_view name = reg.name;
    out.put(name);
    out.put(std::string_view("        ", 8 - name.size()));
    out.put("0x");
    auto value = static_cast<std::uint64_t>(gregs[reg.index]);
    if (reg.index == REG_CSGSFS) value &= 0xffff;
    out.put(Digits::hex(value).view());
    out.put("\n");
  }
#else
  (void)fd;
  (void)context;
#endif
}

void fatalSignalHandler(int signal, siginfo_t*, void* context) {
  claimDump();
  FdSink out(2);
  out.put(signal == SIGQUIT ? "SIGQUIT: quit\n" : "SIGABRT: abort\n");
  out.put("PC=0x");
  out.put(Digits::hex(interruptedPc(context)).view());
  out.put("\n\n");
  out.flush();
  writeAllThreads(2, false, interruptedPc(context));
  writeRegisters(2, context);
  _exit(2);
}

// Address space held back for the out-of-memory dump: reading the symbol
// and line tables needs mappings of its own.
void* memoryReserve = nullptr;
constexpr std::size_t kMemoryReserve = 64u << 20;

void outOfMemory() {
  claimDump();
  if (memoryReserve != nullptr) munmap(memoryReserve, kMemoryReserve);
  printUnlocked(2, "fatal error: out of memory\n\n");
  writeAllThreads(2, true, 0);
  _exit(2);
}

void ignoreSignal(int) {}

}  // namespace

void writeAllThreads(int fd, bool demangleOwn, std::uintptr_t startPc) {
  writeOwnStack(fd, "running", demangleOwn, startPc);
  writeOtherThreads(fd);
}

void installSignalDispositions() {
  // Writes to a closed socket must fail with EPIPE rather than kill.
  setAction(SIGPIPE, SIG_IGN);
  // Termination ends the process even when ignored at start; hang-up and
  // interrupt keep an ignoring disposition they were started with.
  setAction(SIGTERM, SIG_DFL);
  for (int signal : {SIGHUP, SIGINT}) {
    if (!ignoredAtStart(signal)) setAction(signal, SIG_DFL);
  }
  for (int signal : {SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGIO, SIGPWR, SIGXCPU, SIGXFSZ, SIGURG, SIGWINCH}) {
    setAction(signal, SIG_IGN);
  }
  // SIGCHLD is caught and dropped rather than set to SIG_IGN, which would
  // change how children are reaped for any library that starts one.
  struct sigaction child {};
  child.sa_handler = ignoreSignal;
  child.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigemptyset(&child.sa_mask);
  sigaction(SIGCHLD, &child, nullptr);
  for (int signal : {SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT}) setAction(signal, SIG_DFL);
  setSignalAction(SIGQUIT, fatalSignalHandler, 0);
  setSignalAction(SIGABRT, fatalSignalHandler, 0);

  sigset_t unblock;
  sigemptyset(&unblock);
  for (int signal : {SIGTERM, SIGQUIT, SIGABRT}) sigaddset(&unblock, signal);
  pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);

  void* reserve = mmap(nullptr, kMemoryReserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (reserve != MAP_FAILED) memoryReserve = reserve;
  std::set_new_handler(outOfMemory);
  prepareTracing();
}

}  // namespace runtime::internals
