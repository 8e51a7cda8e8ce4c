/*
 * Checks a page server over real loopback sockets, and its target and Accept-Encoding parsers by
 * direct calls. The fixture starts a server on a free port for each test and gives it a look-up
 * over the manifest's page table as its source of pages. Ordinary requests go through an httplib
 * client, while raw_http sends exact bytes where the wire format itself is the point. The socket
 * tests take the start apart: listen_on opens a socket and serve then takes it over, so a client
 * can connect between the two.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>

#include <thread>
#include <vector>

#include "manifest/config.h"
#include "manifest/pages.h"
#include "shell/startup.h"
#include "support.h"
#include "toolkit/page_server.h"
#include "util/errors.h"
#include "util/fd.h"

using testing_support::free_port;
using testing_support::raw_http;

namespace {

class PageServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = free_port();
    const std::string policy(manifest::kContentSecurityPolicy);
    // The server keeps this look-up after SetUp returns, so the lambda holds its own copy of the
    // policy rather than a reference to the local string.
    server_ = tk::PageServer::start("localhost", port_, [policy](std::string_view path) {
      return tk::lookup_page(manifest::page_table(), path, policy);
    });
    // Waits up to five seconds for the server to come up. A fatal failure here makes GoogleTest
    // skip the test body.
    ASSERT_TRUE(shell::wait_for_auth_server("localhost", port_, std::chrono::seconds(5)).ok());
  }

  // Opens a new connection per call. The Result is false when no answer came, so callers assert it
  // before they dereference it.
  httplib::Result get(const std::string& target) {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(3);
    return client.Get(target.c_str());
  }

  uint16_t port_ = 0;
  std::unique_ptr<tk::PageServer> server_;
};

}  // namespace

TEST_F(PageServerTest, AnswersPagesWithTheirThreeHeaders) {
  // A query or fragment must not change the page, and a path without an entry, even a script's,
  // gets the index page with status 200 rather than a 404.
  for (const char* target : {"/", "/index.html?from=tray#top", "/settings", "/assets/gone-12345678.js"}) {
    auto res = get(target);
    ASSERT_TRUE(res) << target;
    EXPECT_EQ(res->status, 200) << target;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html") << target;
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache") << target;
    // The first digest must follow the configured sources directly, which shows that the hashes
    // were added inside script-src and not elsewhere in the policy.
    EXPECT_NE(res->get_header_value("Content-Security-Policy").find("script-src 'self' https: blob: 'sha256-"),
              std::string::npos)
        << target;
    EXPECT_NE(res->body.find("<title>VelkOS</title>"), std::string::npos) << target;
  }
}

TEST_F(PageServerTest, ScriptsAndPicturesComeWithoutPolicy) {
  auto page = get("/notch.html");
  ASSERT_TRUE(page);
  const auto at = page->body.find("/assets/notch-");
  ASSERT_NE(at, std::string::npos);
  // Cuts the script's path out of the page, from the prefix to the closing quote: with the prefix
  // at 300 and the quote at 330, 30 characters. The first match must be the script, or the media
  // type check below fails.
  const std::string script = page->body.substr(at, page->body.find('"', at) - at);
  auto res = get(script);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/javascript");
  EXPECT_FALSE(res->has_header("Content-Security-Policy"));
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache");

  // The same look-up as the asset scheme: the same page and policy.
  auto via_scheme = tk::lookup_page(manifest::page_table(), "/notch.html", manifest::kContentSecurityPolicy);
  EXPECT_EQ(page->body, via_scheme->body);
  EXPECT_EQ(page->get_header_value("Content-Security-Policy"), *via_scheme->policy);
}

TEST_F(PageServerTest, AnyMethodGetsThePage) {
  httplib::Client client("127.0.0.1", port_);
  auto res = client.Post("/settings", "x=1", "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html");
}

TEST_F(PageServerTest, BadRequestsAreAnsweredOrDroppedAndServingGoesOn) {
  const std::string huge_header = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100000, 'a') + "\r\n\r\n";
  const std::string requests[] = {
      "GARBAGE\r\n\r\n",
      "GET\r\n\r\n",
      "GET %%%zz HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET / HTTP/9.9\r\n\r\n",
      huge_header,
      "GET /" + std::string(20000, 'x') + " HTTP/1.1\r\nHost: x\r\n\r\n",
      std::string("GET /\xff\xfe HTTP/1.1\r\nHost: x\r\n\r\n"),
      "GET / HTTP/1.1\r\nHo",  // closed half-way
  };
  // An answer and a dropped connection are both acceptable, so the result is ignored. The plain
  // request after the loop is the real check: the server must still be serving.
  for (const auto& r : requests) (void)raw_http(port_, r, 1000);
  auto res = get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(PageServerTest, RawTargetIsDecodedOnce) {
  // "%252E" must stay "%2E" after one decoding, so it names no page.
  const std::string answer = raw_http(port_, "GET /notch%252Ehtml HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(answer.find("<title>VelkOS</title>"), std::string::npos);
  // Here one decoding gives "/notch.html", which is known by its body class. The double-encoded
  // target above fell back to the index page.
  const std::string notch = raw_http(port_, "GET /notch%2Ehtml HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(notch.find("velkos-notch"), std::string::npos);
}

TEST(PageServerTarget, PathOfATarget) {
  struct Case {
    const char *target, *path;
  } cases[] = {
      {"/", "/"},
      {"/a?b=c", "/a"},
      {"/a#frag", "/a"},
      {"http://localhost:24752/x?y", "/x"},
      {"http://localhost:24752", "/"},
      {"*", "*"},
      {"not a uri", "not a uri"},
  };
  for (const auto& c : cases) EXPECT_EQ(tk::PageServer::target_path(c.target), c.path) << c.target;
}

// An entry for br outranks the wildcard wherever both appear, so "br;q=0, *" refuses while "gzip,
// *;q=0.1" accepts. Names match whole and in either case, and an unreadable q-value counts as a
// refusal.
TEST(PageServerCodings, BrotliOnlyWhenAcceptedWithAPositiveQValue) {
  struct Case {
    const char* accept_encoding;
    bool brotli;
  } cases[] = {
      {"", false},
      {"gzip, deflate", false},
      {"identity", false},
      {"br", true},
      {"gzip, deflate, br", true},
      {"BR;Q=1", true},
      {"br;q=0.5", true},
      {"br ; q=0.001", true},
      {"br;q=0", false},
      {"br;q=0.000", false},
      {"br;q=0, gzip", false},
      {"br;q=x", false},
      {"*", true},
      {"*;q=0", false},
      {"br;q=0, *", false},
      {"gzip, *;q=0.1", true},
      {"brotli", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tk::PageServer::accepts_brotli(c.accept_encoding), c.brotli) << c.accept_encoding;
}

TEST_F(PageServerTest, SendsTheStoredBrotliBytesOrTheDecompressedOnes) {
  const tk::PageEntry* index = tk::find_page(manifest::page_table(), "/index.html");
  ASSERT_NE(index, nullptr);
  // Built from pointer and size because compressed bytes may contain zeros, which would end a C
  // string early.
  const std::string stored(reinterpret_cast<const char*>(index->data), index->size);
  const std::string identity =
      tk::lookup_page(manifest::page_table(), "/index.html", manifest::kContentSecurityPolicy)->body;
  for (const char* accept : {"", "gzip, deflate", "br;q=0", "gzip, deflate, br"}) {
    const bool brotli = tk::PageServer::accepts_brotli(accept);
    std::string request = "GET /settings HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    // The empty case sends no Accept-Encoding header at all, rather than one with an empty value.
    if (*accept) request += std::string("Accept-Encoding: ") + accept + "\r\n";
    const std::string answer = raw_http(port_, request + "\r\n");
    const size_t end = answer.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << accept;
    // Keeps the CRLF that ends the last header, so a search for a header between two CRLFs also
    // works for the last one. With the blank line found at 200, the head is 202 bytes long and the
    // body starts at 204.
    const std::string head = answer.substr(0, end + 2);
    const std::string body = answer.substr(end + 4);
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << accept;
    // Expected on the uncompressed answers too, since a cache must know that the body depends on
    // the request header.
    EXPECT_NE(head.find("\r\nVary: Accept-Encoding\r\n"), std::string::npos) << accept;
    EXPECT_NE(head.find("\r\nContent-Security-Policy: "), std::string::npos) << accept;
    EXPECT_EQ(head.find("\r\nContent-Encoding: br\r\n") != std::string::npos, brotli) << accept;
    EXPECT_EQ(head.find("gzip\r\n"), std::string::npos) << accept;
    EXPECT_EQ(body, brotli ? stored : identity) << accept;
    // The length counts the bytes sent, so it is the compressed size when brotli is used.
    EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << accept;
  }
}

namespace {

std::optional<tk::Page> main_pages(std::string_view path) {
  return tk::lookup_page(manifest::page_table(), path, manifest::kContentSecurityPolicy);
}

tk::SocketAddress loopback(uint16_t port) { return tk::numeric_address("127.0.0.1", port).value(); }

}  // namespace

TEST(PageServerSockets, ARequestMadeBeforeServingIsAnsweredOnTheSameSocket) {
  const uint16_t port = free_port();
  auto listening = tk::PageServer::listen_on(loopback(port));
  ASSERT_TRUE(listening.fd.ok()) << velk::errno_text(listening.error);
  // Asked while nothing serves yet: the request waits in the backlog.
  velk::Fd client(testing_support::connect_loopback(port));
  ASSERT_TRUE(client.ok());
  // HTTP/1.0 without keep-alive asks the server to close after its answer, and that close is what
  // ends the receive loop below.
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_EQ(::send(client.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));

  std::vector<velk::Fd> sockets;
  // serve takes ownership of the descriptors, so listening.fd is spent from here on.
  sockets.push_back(std::move(listening.fd));
  auto server = tk::PageServer::serve(std::move(sockets), main_pages);
  ASSERT_TRUE(server.ok()) << server.error();
  std::string answer;
  char buf[16384];
  for (ssize_t n; (n = ::recv(client.get(), buf, sizeof(buf), 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 200);
  EXPECT_NE(answer.find("<title>VelkOS</title>"), std::string::npos);
}

TEST(PageServerSockets, NoSocketIsNoServer) {
  auto server = tk::PageServer::serve({}, main_pages);
  ASSERT_FALSE(server.ok());
  EXPECT_EQ(server.error(), "no address");
}

// The first listener stays open through the loop to keep the port taken. The other address is from
// a range reserved for documentation, so the host is expected not to own it and bind must fail.
TEST(PageServerSockets, AFailedListenSaysWhy) {
  const uint16_t port = free_port();
  auto first = tk::PageServer::listen_on(loopback(port));
  ASSERT_TRUE(first.fd.ok());
  struct Case {
    tk::SocketAddress at;
    int error;
  } cases[] = {
      {loopback(port), EADDRINUSE},
      {tk::numeric_address("192.0.2.1", port).value(), EADDRNOTAVAIL},
  };
  for (const auto& c : cases) {
    auto listening = tk::PageServer::listen_on(c.at);
    EXPECT_FALSE(listening.fd.ok()) << c.at.display;
    EXPECT_EQ(listening.error, c.error) << c.at.display << ": " << velk::errno_text(listening.error);
  }
}
