// Clang's thread-safety annotations: which lock guards which data, which
// functions need it held. The thread-safety preset builds the libraries with
// -Wthread-safety as errors; other compilers see nothing.
#pragma once

#if defined(__clang__)
#define ZANTOR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZANTOR_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) ZANTOR_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ZANTOR_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) ZANTOR_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ZANTOR_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) ZANTOR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) ZANTOR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) ZANTOR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ZANTOR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) ZANTOR_THREAD_ANNOTATION(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS ZANTOR_THREAD_ANNOTATION(no_thread_safety_analysis)
