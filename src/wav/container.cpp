// Reading the source header and writing the output header.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "wav/wav.h"

namespace varlo {

Error numberederror(int code) { return makeerror(Errc::header, "unknown error %d\n", code); }

uint32_t readle32(std::FILE* fp) {
    unsigned char b[4] = {0, 0, 0, 0};
    (void)std::fread(b, 1, 4, fp);
    return getle32(b);
}

void writele32(std::FILE* fp, uint32_t v) {
    unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                          static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    (void)std::fwrite(b, 1, 4, fp);
}

void writele16(std::FILE* fp, uint32_t v) {
    unsigned char b[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
    (void)std::fwrite(b, 1, 2, fp);
}

namespace {

// Reads the bytes of word one at a time; false at the first that differs or
// at the end of the file.  After a mismatch the rest of word's length is read
// too, for the message; the bytes read go to seen, their count to nseen.
bool matchbytes(std::FILE* fp, const char* word, unsigned char* seen, size_t& nseen) {
    const size_t len = std::strlen(word);
    nseen = 0;
    bool same = true;
    while (nseen < len) {
        const int c = std::fgetc(fp);
        if (c == EOF) return false;
        if (c != static_cast<unsigned char>(word[nseen])) same = false;
        seen[nseen++] = static_cast<unsigned char>(c);
    }
    return same;
}

// Bytes as they would be typed: printable ASCII as it is, others as \xNN.
std::string shown(const unsigned char* b, size_t n) {
    std::string s = "\"";
    for (size_t i = 0; i < n; ++i) {
        if (b[i] >= 0x20 && b[i] < 0x7f && b[i] != '"' && b[i] != '\\') {
            s += char(b[i]);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", b[i]);
            s += hex;
        }
    }
    return s + "\"";
}

// The reason for a header fault: the system's when the stream failed.
Error fault(std::FILE* fp, Error e, std::string detail) {
    if (std::ferror(fp)) return witherrno(std::move(e), errno);
    return withdetail(std::move(e), std::move(detail));
}

// What stood where word was expected (at offset, after offset bytes that
// matched): the file ends there or earlier, or these bytes.
std::string foundtext(const char* word, const unsigned char* seen, size_t nseen, size_t offset) {
    const size_t total = offset + nseen;
    if (total == 0) return "the file is empty";
    if (std::memcmp(seen, word, nseen) == 0)
        return offset == 0 ? "it ends after " + std::to_string(total) + " bytes"
                           : std::string("it ends within its first 16 bytes");
    return (offset == 0 ? "it begins with " : "bytes 8 to 15 are ") + shown(seen, nseen);
}

// Moves n bytes forward.  Seeks where the stream can; a pipe is read through.
void skipbytes(std::FILE* fp, uint64_t n) {
    if (n == 0) return;
    if (n <= 0x7fffffffu && std::fseek(fp, static_cast<long>(n), SEEK_CUR) == 0) return;
    unsigned char buf[4096];
    while (n > 0) {
        size_t want = n < sizeof buf ? static_cast<size_t>(n) : sizeof buf;
        size_t got = std::fread(buf, 1, want, fp);
        if (got == 0) return;
        n -= got;
    }
}

Error cutfmt() { return makeerror(Errc::header, "Error: the header ends inside the fmt chunk.\n"); }

}  // namespace

Result<WavInfo> readheader(std::FILE* fp) {
    WavInfo wi;
    unsigned char seen[8];
    size_t nseen = 0;
    if (!matchbytes(fp, "RIFF", seen, nseen))
        return fault(fp, numberederror(1), "not a RIFF/WAVE file (" + foundtext("RIFF", seen, nseen, 0) + ")");
    (void)readle32(fp);  // RIFF size: not relied on
    if (!matchbytes(fp, "WAVEfmt ", seen, nseen))
        return fault(fp, numberederror(2),
                     "a RIFF file, but not WAVE with its fmt chunk first (" +
                         foundtext("WAVEfmt ", seen, nseen, 8) + ")");

    uint32_t fmtlen = readle32(fp);
    if (std::feof(fp) || std::ferror(fp)) return fault(fp, cutfmt(), "");
    // Only the first 16 bytes of the fmt body are used.  A longer body (18 or
    // 40 bytes are common) is skipped, never allocated, whatever its length
    // field claims; a shorter one lacks the fields that define the format.
    if (fmtlen < 16)
        return makeerror(Errc::header, "Error: the fmt chunk is %u bytes long; at least 16 are needed.\n",
                         fmtlen);
    unsigned char fmt[16];
    if (std::fread(fmt, 1, 16, fp) != 16) return fault(fp, cutfmt(), "");
    skipbytes(fp, fmtlen - 16u);

    if (getle16(fmt) != 1)
        return withdetail(makeerror(Errc::header, "Error: Only PCM is supported.\n"),
                          "its format tag is " + std::to_string(getle16(fmt)) + ", not 1 (integer PCM)");
    wi.nch = int16_t(getle16(fmt + 2));
    wi.sfrq = int32_t(getle32(fmt + 4));
    int32_t byterate = int32_t(getle32(fmt + 8));
    // Zero or negative counts would divide by zero below or make no sense.
    if (wi.nch <= 0)
        return makeerror(Errc::header, "Error: the header gives %d channels; at least 1 is needed.\n", wi.nch);
    if (wi.sfrq <= 0)
        return makeerror(Errc::header, "Error: the header gives a sampling rate of %d Hz.\n", wi.sfrq);
    // 64-bit products: sfrq times nch can leave the 32-bit range.
    if (int64_t(byterate % wi.sfrq) * wi.nch != 0)
        return withdetail(numberederror(4), "its byte rate " + std::to_string(byterate) +
                                                " is not a whole multiple of its sampling rate " +
                                                std::to_string(wi.sfrq) + " Hz");
    wi.bps = static_cast<int>(byterate / (int64_t(wi.sfrq) * wi.nch));

    uint32_t len = 0;
    for (;;) {
        char id[4];
        for (char& c : id) {
            int ch = std::fgetc(fp);
            c = ch == EOF ? '\0' : static_cast<char>(ch);
        }
        len = readle32(fp);
        if (std::memcmp(id, "data", 4) == 0) break;
        // A failing read sets no end-of-file indicator: without its own test
        // the scan would go on for ever.
        if (std::feof(fp) || std::ferror(fp)) break;
        skipbytes(fp, len);
    }
    if (std::feof(fp) || std::ferror(fp))
        return fault(fp, makeerror(Errc::header, "Couldn't find data chank\n"),
                     "no data chunk before the end of the file");
    if (wi.bps < 1 || wi.bps > 4)
        return withdetail(
            makeerror(Errc::header, "Error : Only 8bit, 16bit, 24bit and 32bit PCM are supported.\n"),
            "its byte rate gives " + std::to_string(wi.bps) + " bytes per sample");
    wi.datalen = len;
    return wi;
}

void writeheader(std::FILE* fp, int nch, int dfrq, int dbps) {
    std::fwrite("RIFF", 1, 4, fp);
    writele32(fp, 0);
    std::fwrite("WAVEfmt ", 1, 8, fp);
    writele32(fp, 16);
    writele16(fp, 1);
    writele16(fp, uint32_t(nch));
    writele32(fp, uint32_t(dfrq));
    writele32(fp, uint32_t(dfrq) * uint32_t(nch) * uint32_t(dbps));
    writele16(fp, uint32_t(dbps * nch));
    writele16(fp, uint32_t(dbps * 8));
    std::fwrite("data", 1, 4, fp);
    writele32(fp, 0);
}

Status patchheader(std::FILE* fp) {
    // Seeking flushes what is buffered, so a full disk shows up here at the
    // latest; every step is checked so that a failed write is never reported
    // as a finished file.
    errno = 0;
    bool ok = std::fseek(fp, 0, SEEK_END) == 0;
    long n = ok ? std::ftell(fp) : -1;
    ok = ok && n >= 44;
    if (ok) {
        ok = std::fseek(fp, 4, SEEK_SET) == 0;
        if (ok) writele32(fp, uint32_t(n - 8));
        ok = ok && std::fseek(fp, 40, SEEK_SET) == 0;
        if (ok) writele32(fp, uint32_t(n - 44));
        ok = ok && std::fflush(fp) == 0 && !std::ferror(fp);
    }
    if (!ok) return witherrno(makeerror(Errc::write, "Error: cannot write the output file.\n"), errno);
    return {};
}

}  // namespace varlo
