// mutex_holder.h - another thread that holds a mutex until the test lets it
// go: the other side of a refused lock (MutexMode 1), so a test can see what
// the refused caller leaves alone and that it never unlocks the holder's
// lock.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tarvex::test {

class MutexHolder {
 public:
  // Returns once the holder thread holds `mutex`.
  explicit MutexHolder(pthread_mutex_t* mutex) : mutex_(mutex) {
    thread_ = std::thread([this] {
      pthread_mutex_lock(mutex_);
      std::unique_lock<std::mutex> lk(mu_);
      holding_ = true;
      cv_.notify_all();
      cv_.wait(lk, [this] { return release_; });
      pthread_mutex_unlock(mutex_);
    });
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [this] { return holding_; });
  }
  ~MutexHolder() { Release(); }
  MutexHolder(const MutexHolder&) = delete;
  MutexHolder& operator=(const MutexHolder&) = delete;

  // Tells the holder to let go; any thread may ask (also a clock hook of
  // the refused caller). Does not wait for it.
  void LetGo() {
    std::lock_guard<std::mutex> lk(mu_);
    release_ = true;
    cv_.notify_all();
  }
  // Lets go and joins the holder thread.
  void Release() {
    LetGo();
    if (thread_.joinable()) thread_.join();
  }

 private:
  pthread_mutex_t* mutex_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool holding_ = false;
  bool release_ = false;
  std::thread thread_;
};

// True while some thread holds `mutex` (tried from this thread, which must
// not hold it).
inline bool HeldElsewhere(pthread_mutex_t* mutex) {
  if (pthread_mutex_trylock(mutex) != 0) return true;
  pthread_mutex_unlock(mutex);
  return false;
}

}  // namespace tarvex::test
