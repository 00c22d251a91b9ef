// Whether this test is built with AddressSanitizer or ThreadSanitizer: ZELTO_TEST_SANITIZED is 1
// then, 0 otherwise. Their allocators are their own, so the C library's counts and thresholds never
// see the blocks a sanitized test allocates.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZELTO_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZELTO_TEST_SANITIZED 1
#endif
#endif
#ifndef ZELTO_TEST_SANITIZED
#define ZELTO_TEST_SANITIZED 0
#endif
