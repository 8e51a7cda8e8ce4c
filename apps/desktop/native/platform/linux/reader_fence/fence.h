#pragma once
// The fence around a process that reads an untrusted picture (velk-mac's
// picture reader, velk-recognize): whatever a decoder's bytes make it
// attempt, it starts no program or process, reaches no other process, socket
// or io_uring, and changes no file but by writing to a descriptor opened
// before. A small static library of its own, which both programs link.
#include <initializer_list>

namespace reader_fence {

// From now on this process reaches only what reading a picture (and encoding
// it again) needs: no thread of it starts a program or a process (execve,
// fork, vfork and posix_spawn fail; threads are still made), traces or reads
// another process, opens a socket or an io_uring, signals another process,
// opens a file to write, create or truncate it, or changes a file's size (but
// by writing to a descriptor opened before), mode, owner, times or extended
// attributes. Where the kernel has Landlock, it reads no file but those open
// at `readable` (the picture, and any other file the reader needs) and those
// under /usr, /lib*, /etc, /sys/devices/system/cpu and
// /sys/devices/system/node.
// Put up while the process has one thread (Landlock fences the calling
// thread and those it starts). False when the fence could not be put up.
bool put_up(std::initializer_list<int> readable);

}  // namespace reader_fence
