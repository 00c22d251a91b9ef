#pragma once
// The C library's own allocator entry points, for the benchmark programs that replace malloc and
// its kin and still allocate through the C library underneath.
#include <cstddef>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}
