// A stand-in for velk-recognize, put in its place by the tests of what the
// program takes from it: it answers the bytes of the file it is handed on
// its standard input, after that file's first line, which says how it then
// ends:
//   exit N     exits with status N
//   signal N   is ended by signal N
//   spin       keeps the processor busy until it is ended
//   flood      answers the rest, then the same bytes again and again
// It carries the build's note, as the program's own files do.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

int main() {
  std::string file;
  char buf[65536];
  for (ssize_t n; (n = ::read(STDIN_FILENO, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 125;
    file.append(buf, static_cast<size_t>(n));
  }
  const size_t line = file.find('\n');
  if (line == std::string::npos) return 125;
  const std::string how = file.substr(0, line);
  const std::string_view answer = std::string_view(file).substr(line + 1);
  if (how == "flood") {
    while (write_all(answer)) {
    }
    return 0;
  }
  write_all(answer);
  if (how == "spin") {
    for (;;) asm volatile("" ::: "memory");
  }
  if (how.starts_with("signal ")) ::raise(std::atoi(how.c_str() + 7));
  if (how.starts_with("exit ")) return std::atoi(how.c_str() + 5);
  return 125;
}
