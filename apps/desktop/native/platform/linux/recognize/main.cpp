// velk-recognize BUDGET PARENT: the text of the picture open on its standard
// input, written to its standard output as platform/linux/recognition_answer.h
// says. BUDGET is the processor time it may take, in milliseconds; PARENT the
// process that started it, with which it ends.
//
// One process reads one picture, the one `velk` opened and handed it, and
// ends. Before anything of the picture is read it bounds itself (memory,
// processor time) and puts up the same fence as velk-mac's picture reader:
// whatever a decoder's bytes make it do, it reaches no file but the picture
// and Tesseract's data, no socket and no other process, and `velk` takes its
// answer only whole. Then, in this order: the picture is sized from bounded
// reads (a refusal is answered there, before Tesseract's data is loaded),
// decoded, and read by Tesseract.
#include <fcntl.h>
#include <omp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/reader_fence/fence.h"
#include "platform/linux/recognition_answer.h"
#include "platform/linux/recognize/allocations.h"
#include "platform/linux/recognize/lines.h"
#include "platform/linux/recognize/picture.h"

namespace {

namespace answer = platform::recognition_answer;

// The address space the process may hold, its libraries included. What it
// is measured against (bench_ocr): a whole 7680 × 4320 screen of text and a
// 7071 × 7071 grey picture of text, the pixel cap, are read whole under it.
// Past it an allocation fails, and the process gives no answer (allocations.h):
// an error sentence.
constexpr uint64_t kMostMemory = uint64_t{640} << 20;

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELK_RECOGNIZE_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VELK_RECOGNIZE_ASAN 1
#endif

// The address space the limit counts from. AddressSanitizer reserves
// terabytes for its shadow and its allocator as the process starts: under
// it the limit counts from what is reserved by then, so that what is mapped
// afterwards (every large block, and so every picture, tag or text chunk a
// decoder keeps) stays within the same figure.
uint64_t held_at_start() {
#ifdef VELK_RECOGNIZE_ASAN
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmSize:")) return std::strtoull(line.c_str() + 7, nullptr, 10) << 10;
#endif
  return 0;
}

std::optional<uint64_t> number(std::string_view s) {
  if (s.empty() || s.size() > 12) return std::nullopt;
  uint64_t n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// Ends with the process that started it, even one killed with SIGKILL; leaves
// no core behind and no way in for a debugger; holds no more than its
// memory limit, and is killed by the kernel once its processor time passes
// the budget by a quarter and a second, should `velk` not end it at the
// budget itself. (The kernel's count for the limit, in whole ticks, runs a
// few per cent ahead of the user and system time that waiting for the
// process reports, by which `velk` decides: a second alone was passed
// before the budget was, by that time.)
bool bound_self(uint64_t budget_ms, pid_t parent) {
  const rlim_t memory = held_at_start() + kMostMemory;
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) return false;
  const rlimit no_core{0, 0};
  if (::setrlimit(RLIMIT_CORE, &no_core) != 0 || ::prctl(PR_SET_DUMPABLE, 0) != 0) return false;
  const rlim_t seconds = (budget_ms * 5 / 4 + 999) / 1000 + 1;
  const rlimit cpu{seconds, seconds};
  const rlimit as{memory, memory};
  return ::setrlimit(RLIMIT_CPU, &cpu) == 0 && ::setrlimit(RLIMIT_AS, &as) == 0;
}

// Tesseract's English data where TESSDATA_PREFIX puts it, opened to be named
// to the fence; -1 where Tesseract looks in the folder it was built with,
// which the fence lets it read as the system's own.
int tessdata() {
  const char* prefix = std::getenv("TESSDATA_PREFIX");
  if (!prefix || !*prefix) return -1;
  std::string file = prefix;
  if (!file.ends_with('/')) file += '/';
  file += "eng.traineddata";
  return ::open(file.c_str(), O_PATH | O_CLOEXEC);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Ends with _exit: no exit handler runs behind the fence (a leak checker's
// would stop the world through ptrace). Where memory ran out on the way, what
// was read may be short of what is there: no answer then, but for a picture
// too large to read, which is told from its header whatever ran out after.
[[noreturn]] void answer_and_end(const answer::Answer& a) {
  if (a.refusal != answer::Refusal::too_large && velk_recognize::an_allocation_failed()) ::_exit(3);
  ::_exit(write_all(STDOUT_FILENO, answer::written(a)) ? 0 : 1);
}

[[noreturn]] void refuse(answer::Refusal why) {
  answer::Answer a;
  a.refusal = why;
  answer_and_end(a);
}

}  // namespace

int main(int argc, char** argv) {
  const auto budget = argc == 3 ? number(argv[1]) : std::nullopt;
  const auto parent = argc == 3 ? number(argv[2]) : std::nullopt;
  if (!budget || !parent || *parent == 0) {
    static constexpr std::string_view kUsage = "usage: velk-recognize BUDGET-MS PARENT-PID < PICTURE\n";
    write_all(STDERR_FILENO, kUsage);
    return 2;
  }
  if (!bound_self(*budget, static_cast<pid_t>(*parent))) ::_exit(1);
  // The recognition's parallel loops run on this thread alone: spinning
  // helpers on busy cores made a page take ten times as long.
  omp_set_max_active_levels(0);
  const int data = tessdata();
  const bool fenced = data >= 0 ? reader_fence::put_up({STDIN_FILENO, data}) : reader_fence::put_up({STDIN_FILENO});
  // Nothing of the picture has been read: this answer is still the program's
  // own.
  if (!fenced) refuse(answer::Refusal::no_engine);
  // Leptonica's complaints about a bad file go nowhere: the answer says it.
  setMsgSeverity(L_SEVERITY_NONE);
  try {
    auto picture = velk_recognize::read_picture(STDIN_FILENO);
    if (!picture.pix) refuse(picture.refusal);
    answer_and_end(velk_recognize::read_lines(std::move(picture.pix)));
  } catch (...) {
    // Memory ran out (the limit), or a library gave up: no answer.
    ::_exit(1);
  }
}
