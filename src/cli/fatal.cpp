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

void endwith(const Error& e) {
    if (e.code == Errc::usage) {
        showusage();
        endprocess(failstatus);
    }
    if (abnormal(e)) abortprocess("%s", e.text.c_str());
    fatal("%s", e.text.c_str());
}

}  // namespace varlo
