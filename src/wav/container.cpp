// Reading the source header and writing the output header.
#include <cstdint>
#include <cstdio>
#include <cstring>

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
// at the end of the file.
bool matchbytes(std::FILE* fp, const char* word) {
    for (const char* p = word; *p; ++p)
        if (std::fgetc(fp) != static_cast<unsigned char>(*p)) return false;
    return true;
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
    if (!matchbytes(fp, "RIFF")) return numberederror(1);
    (void)readle32(fp);  // RIFF size: not relied on
    if (!matchbytes(fp, "WAVEfmt ")) return numberederror(2);

    uint32_t fmtlen = readle32(fp);
    if (std::feof(fp)) return cutfmt();
    // Only the first 16 bytes of the fmt body are used.  A longer body (18 or
    // 40 bytes are common) is skipped, never allocated, whatever its length
    // field claims; a shorter one lacks the fields that define the format.
    if (fmtlen < 16)
        return makeerror(Errc::header, "Error: the fmt chunk is %u bytes long; at least 16 are needed.\n",
                         fmtlen);
    unsigned char fmt[16];
    if (std::fread(fmt, 1, 16, fp) != 16) return cutfmt();
    skipbytes(fp, fmtlen - 16u);

    if (getle16(fmt) != 1) return makeerror(Errc::header, "Error: Only PCM is supported.\n");
    wi.nch = int16_t(getle16(fmt + 2));
    wi.sfrq = int32_t(getle32(fmt + 4));
    int32_t byterate = int32_t(getle32(fmt + 8));
    // Zero or negative counts would divide by zero below or make no sense.
    if (wi.nch <= 0)
        return makeerror(Errc::header, "Error: the header gives %d channels; at least 1 is needed.\n", wi.nch);
    if (wi.sfrq <= 0)
        return makeerror(Errc::header, "Error: the header gives a sampling rate of %d Hz.\n", wi.sfrq);
    // 64-bit products: sfrq times nch can leave the 32-bit range.
    if (int64_t(byterate % wi.sfrq) * wi.nch != 0) return numberederror(4);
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
        if (std::feof(fp)) break;
        skipbytes(fp, len);
    }
    if (std::feof(fp)) return makeerror(Errc::header, "Couldn't find data chank\n");
    if (wi.bps < 1 || wi.bps > 4)
        return makeerror(Errc::header, "Error : Only 8bit, 16bit, 24bit and 32bit PCM are supported.\n");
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
    if (!ok) return makeerror(Errc::write, "Error: cannot write the output file.\n");
    return {};
}

}  // namespace varlo
