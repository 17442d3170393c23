// Errors as values: what the library modules return instead of ending the
// process.  Only the command line turns an Error into a message, an exit
// status or an abnormal end.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace varlo {

// What went wrong, for the caller to act on; the text says it to the user.
enum class Errc {
    usage,       // wrong positional arguments: the usage text is shown
    option,      // an option or its value is refused
    header,      // the source header is malformed or not supported
    ratio,       // the pair of rates cannot be converted
    memory,      // an allocation failed
    read,        // reading the source failed
    write,       // writing the output or the temporary file failed
    shortwrite,  // a converter's block write came up short
    invariant,   // a converter's internal invariant broke
    cancelled,   // the caller asked the job to stop
};

struct Error {
    Errc code;
    std::string text;    // the whole message, final newline included
    std::string detail;  // what was found, for a second line that names the file; may be empty
    int syserr = 0;      // the system's errno when a system call failed, else 0
    // Which of a family of faults it was (the write of a block that came up
    // short, a numbered header fault), for a caller that tells them apart;
    // 0 when the code says all.
    int number = 0;
    std::string file;    // the file it concerns, when the caller knows it
};

// e with the system's reason attached (errno as it stands when called).
inline Error witherrno(Error e, int err) {
    e.syserr = err;
    return e;
}
inline Error withfile(Error e, std::string file) {
    e.file = std::move(file);
    return e;
}
inline Error withdetail(Error e, std::string detail) {
    e.detail = std::move(detail);
    return e;
}

// After a broken invariant nothing can be trusted: the command line ends the
// process abnormally instead of with a status.  A short write (a full disk)
// is an ordinary failure: reported, the run's files removed, status 255.
inline bool abnormal(const Error& e) { return e.code == Errc::invariant; }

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

// printf into a string, of any length.
inline std::string vtextf(const char* format, std::va_list ap) {
    std::va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, format, ap);
    std::string text(n > 0 ? size_t(n) : 0, '\0');
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}
inline std::string textf(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline std::string textf(const char* format, ...) {
    std::va_list ap;
    va_start(ap, format);
    std::string text = vtextf(format, ap);
    va_end(ap);
    return text;
}

// "N MiB, more than the M MiB allowed": a need of more bytes than allowed,
// both in the largest unit (MiB, KiB or bytes) in which the allowed figure
// is at least 1 and the two figures read differently.
inline std::string morethanallowed(double need, double allowed) {
    for (const char* unit : {"MiB", "KiB"}) {
        const double size = unit[0] == 'M' ? 1048576.0 : 1024.0;
        if (allowed < size) continue;
        const std::string a = textf("%.0f", need / size), b = textf("%.0f", allowed / size);
        if (a != b) return a + " " + unit + ", more than the " + b + " " + unit + " allowed";
    }
    return textf("%.0f bytes, more than the %.0f bytes allowed", need, allowed);
}

// An Error whose text is printf-formatted.
inline Error makeerror(Errc code, const char* format, ...) __attribute__((format(printf, 2, 3)));
inline Error makeerror(Errc code, const char* format, ...) {
    std::va_list ap;
    va_start(ap, format);
    std::string text = vtextf(format, ap);
    va_end(ap);
    return Error{code, std::move(text), {}, 0, 0, {}};
}

// The error of a job its caller stopped.
inline Error cancellederror() { return makeerror(Errc::cancelled, "Error: the conversion was cancelled.\n"); }

// A value or an Error.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T v) : v_(std::move(v)) {}
    Result(Error e) : v_(std::move(e)) {}
    explicit operator bool() const { return v_.index() == 0; }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const Error& error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

// Success, or an Error.
class [[nodiscard]] Status {
public:
    Status() = default;
    Status(Error e) : e_(std::move(e)) {}
    explicit operator bool() const { return !e_; }
    const Error& error() const { return *e_; }

private:
    std::optional<Error> e_;
};

}  // namespace varlo
