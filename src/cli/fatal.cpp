/*
 * Turns an Error into its message and ends the process, with held files removed on the way out.
 * endwith picks the route: usage errors show the usage text, errors that abnormal() selects go
 * through abortprocess, and the rest go through fatal to endprocess.
 */
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/cli.h"

namespace varlo {

void endprocess(int status) {
    // Whatever the run still holds is unfinished: a complete run has
    // released its files before it gets here.
    removeheld();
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
    // abort() skips endprocess and need not flush streams, so both steps are done here first.
    removeheld();
    std::fflush(stdout);
    std::va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
    std::abort();
}

std::string fileline(const Error& e, const std::string& file) {
    // A system error number takes precedence over the detail text; with neither, no second line is
    // printed.
    std::string why = e.syserr ? std::strerror(e.syserr) : e.detail;
    if (why.empty()) return "";
    return "varlo: " + (file.empty() ? "" : file + ": ") + why + "\n";
}

std::string clitext(const Error& e) {
    char line[64];
    if (e.code == Errc::shortwrite && e.number) {
        std::snprintf(line, sizeof line, "fwrite error(%d).\n", e.number);
        return line;
    }
    if (e.code == Errc::header && e.number) {
        std::snprintf(line, sizeof line, "unknown error %d\n", e.number);
        return line;
    }
    return e.text;
}

void endwith(const Error& e) {
    if (e.code == Errc::usage) {
        showusage();
        endprocess(failstatus);
    }
    const std::string text = clitext(e), line = fileline(e, e.file);
    // The texts are passed as arguments, so a percent sign in a file name is not read as a format.
    if (abnormal(e)) abortprocess("%s%s", text.c_str(), line.c_str());
    fatal("%s%s", text.c_str(), line.c_str());
}

}  // namespace varlo
