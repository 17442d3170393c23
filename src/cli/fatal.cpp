#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "cli/cli.h"

namespace varlo {

void endprocess(int status) {
    std::fflush(stdout);
    std::exit(status);
}

void fatal(const char* format, ...) {
    std::va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
    endprocess(failstatus);
}

void abortprocess(const char* format, ...) {
    std::fflush(stdout);
    std::va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
    std::abort();
}

void assertfail(const char* expr, const char* function, int line) {
    abortprocess("Assertion failed: (%s), function %s, file varlo, line %d.\n", expr, function, line);
}

}  // namespace varlo
