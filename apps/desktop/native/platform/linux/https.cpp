// HTTPS through libcurl.
#include "platform/https.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace platform::https {
namespace {

// Global set-up runs once; threads that come meanwhile wait in call_once until it is done.
void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string data;
  uint64_t cap = 0;
  bool too_big = false;
};

// Keeps data.size() at or below cap, so the subtraction cannot wrap: with a cap of 10 and 8 bytes
// held, a chunk of 3 is refused whole.
size_t on_data(char* ptr, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  if (n > sink->cap - sink->data.size()) {
    sink->too_big = true;
    return 0;  // ends the transfer
  }
  sink->data.append(ptr, n);
  return n;
}

}  // namespace

bool available() { return true; }

// Blocks the calling thread until the transfer ends. The sink and the error buffer are locals that
// libcurl writes to through pointers, so they must outlive curl_easy_perform. Without a handle the
// result is a default Fetched.
Fetched get(const std::string& url, const Limits& limits) {
  init_curl();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return {};
  CURL* c = curl.get();
  Sink sink;
  sink.cap = limits.cap;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // HTTPS only, redirects included.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_time.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.transfer.count()));
  // Lets libcurl refuse by the length the server announces; on_data holds the cap when none is
  // announced.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.cap));
  // Keeps libcurl's timeouts from using signals, which do not suit a process with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A status of 400 or more fails the fetch instead of giving its error page as the body.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_USERAGENT, limits.user_agent.c_str());
  if (!limits.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, limits.ca_file.c_str());

  const CURLcode code = curl_easy_perform(c);
  Fetched fetched;
  // Tested first, because a transfer that on_data stops comes back as a plain write error.
  if (sink.too_big || code == CURLE_FILESIZE_EXCEEDED) {
    fetched.outcome = Fetched::Outcome::TooLarge;
  } else if (code != CURLE_OK) {
    fetched.outcome = Fetched::Outcome::Failed;
    // libcurl may leave the buffer empty; the code's general text then serves.
    fetched.reason = error[0] ? error : curl_easy_strerror(code);
  } else {
    fetched.outcome = Fetched::Outcome::Done;
    fetched.body = std::move(sink.data);
  }
  return fetched;
}

}  // namespace platform::https
