// The audio hardware where there is none to drive yet: the system lists no
// process and no tap can be made. The process table and threads are real.
#include "platform/audio_hardware.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <system_error>

namespace platform::audio {

Status property_size(ObjectId object, const PropertyAddress& address, std::span<const std::byte>, uint32_t* size) {
  // Zero bytes with kNoErr reads as an empty list. Another object or selector fails and leaves
  // *size as it was.
  if (object == kSystemObject && address.selector == property::kProcessObjectList) {
    *size = 0;
    return kNoErr;
  }
  return kErrBadObject;
}

Status property_data(ObjectId object, const PropertyAddress& address, std::span<const std::byte>, uint32_t* size,
                     void*) {
  if (object == kSystemObject && address.selector == property::kProcessObjectList) {
    *size = 0;
    return kNoErr;
  }
  return kErrBadObject;
}

Status property_string(ObjectId, const PropertyAddress&, std::optional<std::string>*) { return kErrBadObject; }

Status create_process_tap(const TapDescription&, ObjectId*) { return kErrUnsupported; }
Status destroy_process_tap(ObjectId) { return kErrBadObject; }
Status create_aggregate_device(const AggregateDescription&, ObjectId*) { return kErrUnsupported; }
Status destroy_aggregate_device(ObjectId) { return kErrBadObject; }
Status create_io_proc(ObjectId, IOBlock, IOProcId*) { return kErrBadObject; }
Status destroy_io_proc(ObjectId, IOProcId) { return kErrBadObject; }
Status device_start(ObjectId, IOProcId) { return kErrBadObject; }
Status device_stop(ObjectId, IOProcId) { return kErrBadObject; }

// Gives nothing on success and the error text on failure. *thread must not hold a joinable thread
// on entry, because assigning over one ends the process.
std::optional<std::string> start_thread(const std::string& name, std::function<void()> body, std::thread* thread) {
  // The system refuses names over 15 bytes rather than cutting them.
  std::string shown = name.substr(0, 15);
  try {
    *thread = std::thread([shown = std::move(shown), body = std::move(body)] {
      // Named from inside the new thread, so `body` already runs under the name. The limit is 16
      // bytes with the terminating zero, hence the cut to 15.
      pthread_setname_np(pthread_self(), shown.c_str());
      body();
    });
  } catch (const std::system_error& e) {
    // Only a failed creation lands here, with *thread unchanged. An exception that leaves `body`
    // is raised on the other thread and ends the process.
    return e.what();
  }
  return std::nullopt;
}

// Reads the parent from the process table. Nothing is returned when the process is gone or its
// line cannot be parsed; a parent of 0, as process 1 has, comes back as 0.
std::optional<int32_t> parent_pid(int32_t pid) {
  if (pid < 1) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // "pid (name) state ppid ...": the name may hold ") (", so the fields
  // start after the last ")".
  std::string text;
  char chunk[512];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A signal may interrupt the read before any byte arrives, so it is tried again. Other errors
    // end the loop like end of file, and the text so far is parsed.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, size_t(n));
  }
  ::close(fd);
  // For "42 (a) b) S 7 1", the last ")" is the one after "b", which leaves " S 7 1". Searching
  // from the front would stop inside the name.
  const size_t close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return std::nullopt;
  std::string_view rest(text);
  rest.remove_prefix(close_paren + 1);
  // " S 1234 ..."
  if (rest.size() < 4 || rest[0] != ' ' || rest[2] != ' ') return std::nullopt;
  // Drops the space, the state letter and the next space: " S 7 1" becomes "7 1", and from_chars
  // stops at the space with 7.
  rest.remove_prefix(3);
  int32_t parent = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
  if (ec != std::errc() || end == rest.data()) return std::nullopt;
  return parent;
}

}  // namespace platform::audio
