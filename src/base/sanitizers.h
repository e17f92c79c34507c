// Which sanitizers the translation unit is built with, as GCC and Clang each say it:
// NORV_ASAN (AddressSanitizer) and NORV_TSAN (ThreadSanitizer) are defined as 1 when it is.
#ifndef NORV_BASE_SANITIZERS_H_
#define NORV_BASE_SANITIZERS_H_

#if defined(__SANITIZE_ADDRESS__)
#define NORV_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NORV_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define NORV_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NORV_TSAN 1
#endif
#endif

#endif  // NORV_BASE_SANITIZERS_H_
