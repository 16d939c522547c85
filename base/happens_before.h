// Happens-before edges for ThreadSanitizer where a library that is not
// built with it hands our objects between its own threads.
//
// gRPC from the system passes a call's reactor and interceptors from one of
// its threads to another with synchronisation that ThreadSanitizer can not
// see. The code that gRPC calls back marks the hand-over: the side that
// gives an object up calls QUARNIX_HAPPENS_BEFORE(object) after its last
// write, the side that receives it QUARNIX_HAPPENS_AFTER(object) before its
// first read. Both compile to nothing outside ThreadSanitizer builds.
#ifndef QUARNIX_BASE_HAPPENS_BEFORE_H_
#define QUARNIX_BASE_HAPPENS_BEFORE_H_

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#define QUARNIX_HAPPENS_BEFORE(object) __tsan_release(static_cast<void*>(object))
#define QUARNIX_HAPPENS_AFTER(object) __tsan_acquire(static_cast<void*>(object))
#else
#define QUARNIX_HAPPENS_BEFORE(object) static_cast<void>(0)
#define QUARNIX_HAPPENS_AFTER(object) static_cast<void>(0)
#endif

#endif  // QUARNIX_BASE_HAPPENS_BEFORE_H_
