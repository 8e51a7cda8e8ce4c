#pragma once
// A program that this process starts holds a copy of every descriptor that
// was open when it was forked, close-on-exec ones too, until it closes them
// on its way to exec. A file that is about to become runnable must not be
// open for writing in such a child, or running it fails with "Text file
// busy". So starting a program takes this lock shared, around posix_spawn,
// and writing a file that will be runnable takes it alone, from its open to
// its close.
#include <pthread.h>

namespace velk {

// A readers-writer lock that lets a waiting writer in before new readers:
// programs started back to back must not keep a file from being written.
class SpawnLock {
 public:
  SpawnLock();
  ~SpawnLock();
  SpawnLock(const SpawnLock&) = delete;
  SpawnLock& operator=(const SpawnLock&) = delete;

  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t rw_;
};

SpawnLock& spawn_lock();

}  // namespace velk
