#pragma once

// Clang's thread-safety annotations under the project's own names: clang
// builds check them (-Wthread-safety, an error there); other compilers see
// nothing. A member that names its lock with GUARDED_BY is read or written
// only with that lock held, and a function that expects its caller to hold a
// lock says so with REQUIRES; the compiler, not a comment, then keeps them.
// Locks are Sorn::Mutex (sorn/core/common/Mutex.h): std::mutex carries no
// annotations in libstdc++.
// Abseil's headers define three of the same names the same way (the same
// attributes, clang only): whichever comes first stands.

#if defined(__clang__)
#define PYLO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PYLO_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks ("mutex").
#define CAPABILITY(x) PYLO_THREAD_ANNOTATION(capability(x))
// A type whose objects hold a lock for their lifetime (a lock guard).
#define SCOPED_CAPABILITY PYLO_THREAD_ANNOTATION(scoped_lockable)
// A member read or written only with the lock held.
#ifndef GUARDED_BY
#define GUARDED_BY(x) PYLO_THREAD_ANNOTATION(guarded_by(x))
#endif
// A pointer member whose pointee is read or written only with the lock held.
#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(x) PYLO_THREAD_ANNOTATION(pt_guarded_by(x))
#endif
// The caller holds the locks.
#define REQUIRES(...) PYLO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The function takes the locks and returns with them held.
#define ACQUIRE(...) PYLO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// The function lets go of locks the caller held.
#define RELEASE(...) PYLO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The function takes the lock when it returns the value given.
#define TRY_ACQUIRE(...) PYLO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The caller must not hold the locks (the function takes them itself).
#define EXCLUDES(...) PYLO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function returns a reference to the lock named.
#define RETURN_CAPABILITY(x) PYLO_THREAD_ANNOTATION(lock_returned(x))
// For the few functions whose locking the analysis cannot follow; each use
// says why beside it.
#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS PYLO_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif
