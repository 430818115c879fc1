// Clang's thread-safety attributes: which lock guards a member, which
// locks a function needs held or not held, and which types are locks. The
// clang tree checks them (-Wthread-safety); other compilers see nothing.
//
//   util::Mutex m_mutex;
//   int m_count GUARDED_BY(m_mutex);
//   void bump() REQUIRES(m_mutex);
//
// NO_THREAD_SAFETY_ANALYSIS is for the few places the analysis cannot
// follow (a lock held across a callback); say why beside it.
#pragma once

#if defined(__clang__)
#define HALVETS_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define HALVETS_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) HALVETS_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY HALVETS_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) HALVETS_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) HALVETS_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) HALVETS_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) HALVETS_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) HALVETS_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) HALVETS_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) HALVETS_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) HALVETS_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) HALVETS_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) HALVETS_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) HALVETS_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) HALVETS_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS HALVETS_THREAD_ANNOTATION(no_thread_safety_analysis)
