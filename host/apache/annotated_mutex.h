// A std::mutex that clang's thread-safety analysis knows as a lock, so that
// the module's records guarded by one are checked to be touched only with it
// held. The module includes nothing of the library's sources; these are its
// own few macros (other compilers see them empty).
#pragma once

#include <mutex>

#if defined(__clang__)
#define MODULE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define MODULE_THREAD_ANNOTATION(x)
#endif

#define MODULE_CAPABILITY(x) MODULE_THREAD_ANNOTATION(capability(x))
#define MODULE_SCOPED_CAPABILITY MODULE_THREAD_ANNOTATION(scoped_lockable)
#define MODULE_GUARDED_BY(x) MODULE_THREAD_ANNOTATION(guarded_by(x))
#define MODULE_ACQUIRE(...) MODULE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define MODULE_RELEASE(...) MODULE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

namespace http_auth_host {

class MODULE_CAPABILITY("mutex") annotated_mutex {
 public:
  constexpr annotated_mutex() noexcept = default;
  annotated_mutex(const annotated_mutex &) = delete;
  annotated_mutex &operator=(const annotated_mutex &) = delete;
  void lock() noexcept MODULE_ACQUIRE() { mutex_.lock(); }
  void unlock() noexcept MODULE_RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

class MODULE_SCOPED_CAPABILITY mutex_hold {
 public:
  explicit mutex_hold(annotated_mutex &mutex) noexcept MODULE_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~mutex_hold() MODULE_RELEASE() { mutex_.unlock(); }
  mutex_hold(const mutex_hold &) = delete;
  mutex_hold &operator=(const mutex_hold &) = delete;

 private:
  annotated_mutex &mutex_;
};

}  // namespace http_auth_host
