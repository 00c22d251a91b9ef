/* The check of the C hosts: a failed check names itself and is counted; the host's main reports
 * the count and fails at the end, so one run shows every check that does not hold. */
#ifndef ZELTO_TESTS_C_CHECK_H
#define ZELTO_TESTS_C_CHECK_H

#include <stdio.h>

static int failures = 0;

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      failures++;                                                              \
    }                                                                          \
  } while (0)

#endif
