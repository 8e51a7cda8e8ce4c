#pragma once
// A program that this process starts holds a copy of every descriptor that
// was open when it was forked, close-on-exec ones too, until its own exec.
// A file that is about to become runnable must not be open for writing in
// such a child, or running it fails with "Text file busy". So starting a
// program takes this lock shared, around the fork and exec, and writing a
// file that will be runnable takes it alone, from its open to its close.
#include <shared_mutex>

namespace velk {

std::shared_mutex& spawn_lock();

}  // namespace velk
