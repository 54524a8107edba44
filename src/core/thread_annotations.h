// Clang's thread-safety analysis: the attributes that let the compiler check
// that shared records are touched only with the library lock held. Other
// compilers see empty macros.
#pragma once

#if defined(__clang__)
#define HTTP_AUTH_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define HTTP_AUTH_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks.
#define CAPABILITY(x) HTTP_AUTH_THREAD_ANNOTATION(capability(x))
// A type whose objects hold a lock for their own lifetime.
#define SCOPED_CAPABILITY HTTP_AUTH_THREAD_ANNOTATION(scoped_lockable)
// A variable read or written only with the lock held.
#define GUARDED_BY(x) HTTP_AUTH_THREAD_ANNOTATION(guarded_by(x))
// A pointer whose target is read or written only with the lock held.
#define PT_GUARDED_BY(x) HTTP_AUTH_THREAD_ANNOTATION(pt_guarded_by(x))
// A function called with the lock held.
#define REQUIRES(...) HTTP_AUTH_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that takes the lock and returns holding it.
#define ACQUIRE(...) HTTP_AUTH_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// A function called with the lock held, shared or alone.
#define REQUIRES_SHARED(...) HTTP_AUTH_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// A function that takes the lock shared and returns holding it.
#define ACQUIRE_SHARED(...) HTTP_AUTH_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
// A function that releases a lock it was called with.
#define RELEASE(...) HTTP_AUTH_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function that releases a shared hold it was called with.
#define RELEASE_SHARED(...) HTTP_AUTH_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// A function that takes the lock when it returns true.
#define TRY_ACQUIRE(...) HTTP_AUTH_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// A function that must not be called with the lock held.
#define EXCLUDES(...) HTTP_AUTH_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// Tells the analysis that the lock is held here (a check it cannot follow).
#define ASSERT_CAPABILITY(x) HTTP_AUTH_THREAD_ANNOTATION(assert_capability(x))
// A function whose locking the analysis cannot follow; say why at each use.
#define NO_THREAD_SAFETY_ANALYSIS HTTP_AUTH_THREAD_ANNOTATION(no_thread_safety_analysis)
