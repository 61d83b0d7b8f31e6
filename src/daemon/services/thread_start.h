// thread_start.h - how the daemon starts a detached thread, as the linked
// set's default seam starts its own (storage monitor, sleep, reapers).
// Owns: nothing; the thread owns itself once started.
// Threads: any thread.
// Errors: the pthread error number.
#pragma once

#include <pthread.h>

namespace tarvex::daemon {

// pthread_create with default attributes, then detach: 0 started (*tid
// set), else the error number.
int CreateDetachedThread(void* (*body)(void*), void* arg, pthread_t* tid);

}  // namespace tarvex::daemon
