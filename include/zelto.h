/* The C interface of the Zelto core library. */
#ifndef ZELTO_H
#define ZELTO_H

#include <stddef.h>
#include <stdint.h>
#include <stdbool.h>

#if defined(__GNUC__)
#define ZELTO_EXPORT __attribute__((visibility("default")))
#else
#define ZELTO_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* ZELTO_H */
