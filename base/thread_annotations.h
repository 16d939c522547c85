// Annotations that let Clang's thread-safety analysis (-Wthread-safety)
// check the locking contracts our headers state: which lock guards which
// data, which functions must be called with a lock held or without it, and
// which functions take or give back a lock. Under other compilers they
// expand to nothing.
//
//   Mutex mu_;
//   int count_ GUARDED_BY(mu_);
//   void AddLocked(int n) REQUIRES(mu_);
//   void Add(int n) EXCLUDES(mu_);
//
// The names follow Clang's documentation of the analysis and Abseil's
// thread_annotations.h. Abseil's older internal header defines some of the
// same names with the same meaning; whichever comes first is kept.
#ifndef QUARNIX_BASE_THREAD_ANNOTATIONS_H_
#define QUARNIX_BASE_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define QUARNIX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUARNIX_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks (a mutex).
#ifndef CAPABILITY
#define CAPABILITY(name) QUARNIX_THREAD_ANNOTATION(capability(name))
#endif
// A type whose objects hold a lock for their scope (a lock guard).
#ifndef SCOPED_CAPABILITY
#define SCOPED_CAPABILITY QUARNIX_THREAD_ANNOTATION(scoped_lockable)
#endif

// The data member is read and written only with the lock held.
#ifndef GUARDED_BY
#define GUARDED_BY(x) QUARNIX_THREAD_ANNOTATION(guarded_by(x))
#endif
// What the pointer member points at is read and written only with the lock held.
#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(x) QUARNIX_THREAD_ANNOTATION(pt_guarded_by(x))
#endif
// The lock is taken before (after) the other ones, when both are held.
#ifndef ACQUIRED_BEFORE
#define ACQUIRED_BEFORE(...) QUARNIX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#endif
#ifndef ACQUIRED_AFTER
#define ACQUIRED_AFTER(...) QUARNIX_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#endif

// The caller must hold the locks (exclusively, or at least shared).
#ifndef REQUIRES
#define REQUIRES(...) QUARNIX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#endif
#ifndef REQUIRES_SHARED
#define REQUIRES_SHARED(...) QUARNIX_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#endif
// The caller must not hold the locks (the function takes them itself).
#ifndef EXCLUDES
#define EXCLUDES(...) QUARNIX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#endif

// The function takes (gives back) the locks, or the object's own when none is named.
#ifndef ACQUIRE
#define ACQUIRE(...) QUARNIX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#endif
#ifndef ACQUIRE_SHARED
#define ACQUIRE_SHARED(...) QUARNIX_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#endif
#ifndef RELEASE
#define RELEASE(...) QUARNIX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#endif
#ifndef RELEASE_SHARED
#define RELEASE_SHARED(...) QUARNIX_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#endif
// The function takes the locks when it returns `result` (true or false).
#ifndef TRY_ACQUIRE
#define TRY_ACQUIRE(...) QUARNIX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#endif
// The function checks at run time that the lock is held; the analysis takes it as held after it.
#ifndef ASSERT_CAPABILITY
#define ASSERT_CAPABILITY(x) QUARNIX_THREAD_ANNOTATION(assert_capability(x))
#endif
#ifndef ASSERT_SHARED_CAPABILITY
#define ASSERT_SHARED_CAPABILITY(x) QUARNIX_THREAD_ANNOTATION(assert_shared_capability(x))
#endif
// The function returns a reference to the lock.
#ifndef RETURN_CAPABILITY
#define RETURN_CAPABILITY(x) QUARNIX_THREAD_ANNOTATION(lock_returned(x))
#endif

// The function is not checked: for locking the analysis cannot follow
// (a lock handed between functions, or taken on some paths only). Say why
// where it is used.
#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS QUARNIX_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif

#endif  // QUARNIX_BASE_THREAD_ANNOTATIONS_H_
