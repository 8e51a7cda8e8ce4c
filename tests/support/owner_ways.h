#pragma once
// The ways a page server can learn whose a loopback connection is, and the
// fences that leave it only one of them. A fence is put up on a thread of the
// test's own and holds for that thread and every thread it starts (the
// server's loop among them), never for the rest of the test process, so the
// tests after it meet the machine as it is.
#include <functional>

namespace testing_support {

enum class OwnerWay {
  table,          // the kernel's socket table, as the machine has it
  table_refused,  // its socket cannot be opened (EAFNOSUPPORT), as in a sandbox that allows only
                  // AF_UNIX, AF_INET and AF_INET6
  table_blind,    // it answers ENOENT for every connection, as a kernel without its TCP part does
                  // (here: its socket is opened in a network namespace of its own)
  nothing,        // the table refused, and no file can be opened: /proc/net cannot be read
};

const char* name(OwnerWay way);

// Runs `start` on a thread of its own behind the fence of `way` and waits
// for it. False, with a failure added, when the fence could not be put up
// (the blind table needs root).
bool behind_fence(OwnerWay way, const std::function<void()>& start);

}  // namespace testing_support
