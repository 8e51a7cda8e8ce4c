/*
 * Wraps a pthread readers-writer lock that favours writers, and hands out one instance for the
 * whole process.
 */
#include "util/spawn_lock.h"

namespace velk {

SpawnLock::SpawnLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // The default kind favours readers. With this one, a thread that already holds the lock shared
  // must not take it shared again.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&rw_, &attr);
  pthread_rwlockattr_destroy(&attr);
}

SpawnLock::~SpawnLock() { pthread_rwlock_destroy(&rw_); }

void SpawnLock::lock() { pthread_rwlock_wrlock(&rw_); }
void SpawnLock::unlock() { pthread_rwlock_unlock(&rw_); }
void SpawnLock::lock_shared() { pthread_rwlock_rdlock(&rw_); }
void SpawnLock::unlock_shared() { pthread_rwlock_unlock(&rw_); }

SpawnLock& spawn_lock() {
  static auto* lock = new SpawnLock;  // never destroyed: threads may still start programs at exit
  return *lock;
}

}  // namespace velk
