// What the C API's parts share: the status of a library error and its
// text in one line.  Private to src/api.
#pragma once

#include <cstring>
#include <string>

#include "base/result.h"
#include "varlo/varlo.h"

namespace varlo::api {

// The status a library error is reported with at the C boundary.
inline varlo_status statusof(Errc e) {
    switch (e) {
        case Errc::usage:
        case Errc::option: return VARLO_E_ARGUMENT;
        case Errc::ratio: return VARLO_E_RATIO;
        case Errc::memory: return VARLO_E_MEMORY;
        case Errc::header: return VARLO_E_FORMAT;
        case Errc::read: return VARLO_E_READ;
        case Errc::write:
        case Errc::shortwrite: return VARLO_E_WRITE;
        case Errc::cancelled: return VARLO_E_CANCELLED;
        case Errc::invariant: break;
    }
    return VARLO_E_STATE;
}

// A message in one line: its lines joined, the leading "Error: " and the
// final newline left out.
inline std::string oneline(const std::string& text) {
    size_t from = text.compare(0, 7, "Error: ") == 0 ? 7 : 0, to = text.size();
    while (to > from && text[to - 1] == '\n') --to;
    std::string s;
    s.reserve(to - from);
    for (size_t i = from; i < to; ++i) s.push_back(text[i] == '\n' ? ' ' : text[i]);
    return s;
}

// An error in one line, then the file it concerns and what was found or
// the system's reason, as the command line's second line gives them:
// "cannot open input file. (in.wav: No such file or directory)".
inline std::string oneline(const Error& e) {
    std::string s = oneline(e.text);
    const std::string why = e.syserr ? std::strerror(e.syserr) : e.detail;
    if (!e.file.empty() || !why.empty())
        s += " (" + e.file + (e.file.empty() || why.empty() ? "" : ": ") + why + ")";
    return s;
}

}  // namespace varlo::api
