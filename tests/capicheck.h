/* The C tests' check: a failed condition is counted and printed with its
 * line and the values that make it fail; the test goes on. */
#ifndef VARLO_TESTS_CAPICHECK_H
#define VARLO_TESTS_CAPICHECK_H

#include <stdio.h>

static int failures;
#define CHECK(cond, ...)                                    \
    do {                                                    \
        if (!(cond)) {                                      \
            ++failures;                                     \
            printf("FAIL (line %d) %s: ", __LINE__, #cond); \
            printf(__VA_ARGS__);                            \
            printf("\n");                                   \
        }                                                   \
    } while (0)

#endif
