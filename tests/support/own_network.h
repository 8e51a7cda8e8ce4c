#pragma once
// A network of the test's own, so that a test that needs the fixed page port
// never meets another test program's, nor anything on the machine.
#include <functional>
#include <optional>
#include <string>

namespace testing_support {

struct OwnNetwork {
  // Whether the loopback keeps its addresses (127.0.0.1/8 and ::1); without
  // them no address can be bound.
  bool addresses = true;
  // When given, /etc/hosts holds this text there.
  std::optional<std::string> hosts;
};

// Runs `body` on a thread of its own, in a network namespace of its own (and
// a mount namespace of its own when `hosts` is given). The sockets the body
// makes and the programs it starts live there; the rest of the process does
// not. A failure to make the namespaces is a failure of the test.
void in_own_network(const OwnNetwork& network, const std::function<void()>& body);

}  // namespace testing_support
