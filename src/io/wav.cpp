// Reading the source header and writing the output header.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "io/io.h"
#include "io/wav.h"

namespace varlo {

Error numberederror(int code) {
    Error e = makeerror(Errc::header, "Error: not a WAV file varlo reads (header fault %d).\n", code);
    e.number = code;
    return e;
}

uint32_t readle32(std::FILE* fp) {
    unsigned char b[4] = {0, 0, 0, 0};
    (void)readbytes(fp, b, 4);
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

uint64_t skipbytes(std::FILE* fp, uint64_t n) {
    if (n == 0) return 0;
    if (n <= 0x7fffffffu && std::fseek(fp, static_cast<long>(n), SEEK_CUR) == 0) return n;
    unsigned char buf[4096];
    uint64_t done = 0;
    while (done < n) {
        size_t want = n - done < sizeof buf ? static_cast<size_t>(n - done) : sizeof buf;
        size_t got = readbytes(fp, buf, want);
        if (got == 0) break;
        done += got;
    }
    return done;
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
        const int c = readbyte(fp);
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

// A well-known audio format that is not WAV, from the first four bytes of
// a source (seen) and, for those that need it, as many more as tell it; ""
// when it is none of them.
std::string otherformat(std::FILE* fp, const unsigned char* seen, size_t nseen) {
    if (nseen < 4) return "";
    const auto decodeit = [](const char* what, const char* tools) {
        return std::string(what) + " file, not WAV: decode it to WAV first (for example with " + tools + ")";
    };
    // The bytes after the first four, read only when they are needed: a
    // pipe gives nothing back.
    unsigned char more[12];
    const auto next = [&](size_t n) { return readbytes(fp, more, n) == n; };
    if (std::memcmp(seen, "fLaC", 4) == 0) return decodeit("a FLAC", "flac -d or ffmpeg");
    if (std::memcmp(seen, "OggS", 4) == 0) return decodeit("an Ogg", "ffmpeg");
    if (std::memcmp(seen, "caff", 4) == 0) return decodeit("a CAF", "ffmpeg");
    if (std::memcmp(seen, "ID3", 3) == 0) return decodeit("an MP3", "ffmpeg");
    // An MPEG audio frame: 11 bits of sync, a version and a layer that are
    // not the reserved ones, a bit rate and a sampling rate that are allowed.
    if (seen[0] == 0xFF && (seen[1] & 0xE0) == 0xE0) {
        const int version = (seen[1] >> 3) & 3, layer = (seen[1] >> 1) & 3;
        const int bitrate = seen[2] >> 4, rate = (seen[2] >> 2) & 3;
        if (version != 1 && layer != 0 && bitrate != 15 && rate != 3)
            return decodeit(layer == 1 ? "an MP3" : "an MPEG audio", "ffmpeg");
    }
    if (std::memcmp(seen, "FORM", 4) == 0 && next(8)) {
        if (std::memcmp(more + 4, "AIFF", 4) == 0) return decodeit("an AIFF", "sox or ffmpeg");
        if (std::memcmp(more + 4, "AIFC", 4) == 0) return decodeit("an AIFF-C", "sox or ffmpeg");
    }
    // Wave64: "riff" is the first four bytes of its 16-byte GUID.
    static constexpr unsigned char w64[12] = {0x2E, 0x91, 0xCF, 0x11, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00};
    if (std::memcmp(seen, "riff", 4) == 0 && next(12) && std::memcmp(more, w64, 12) == 0)
        return decodeit("a Wave64", "sox or ffmpeg");
    return "";
}


Error cutfmt() { return makeerror(Errc::header, "Error: the header ends inside the fmt chunk.\n"); }

// The source as it is scanned: the stream and the bytes consumed so far.
struct Scan {
    std::FILE* fp;
    uint64_t pos = 0;
    bool pad = false;  // the last chunk body had an odd length
};

size_t readinto(Scan& s, unsigned char* b, size_t n) {
    const size_t got = readbytes(s.fp, b, n);
    s.pos += got;
    return got;
}

void skip(Scan& s, uint64_t n) { s.pos += skipbytes(s.fp, n); }

// The next chunk's id and length.  RIFF pads an odd-sized body with one
// zero byte; some writers leave it out, so a byte that is not zero where the
// pad should be is taken as the first byte of the id.  Missing bytes read as
// zero; the caller tests the end of the stream.
void chunkheader(Scan& s, char* id, uint32_t& len) {
    int c = readbyte(s.fp);
    if (c != EOF) ++s.pos;
    if (s.pad && c == 0) {
        c = readbyte(s.fp);
        if (c != EOF) ++s.pos;
    }
    s.pad = false;
    id[0] = c == EOF ? '\0' : static_cast<char>(c);
    for (int i = 1; i < 4; ++i) {
        c = readbyte(s.fp);
        if (c != EOF) ++s.pos;
        id[i] = c == EOF ? '\0' : static_cast<char>(c);
    }
    unsigned char b[4] = {0, 0, 0, 0};
    readinto(s, b, 4);
    len = getle32(b);
}

// The metadata carried over to the output: bext, cue points, and the LIST
// chunks of INFO tags and of cue labels.  A LIST chunk's type is the first
// four bytes of its body.
bool maycarry(const char* id) {
    return std::memcmp(id, "bext", 4) == 0 || std::memcmp(id, "cue ", 4) == 0 || std::memcmp(id, "LIST", 4) == 0;
}
bool carriedlist(const unsigned char* type) {
    return std::memcmp(type, "INFO", 4) == 0 || std::memcmp(type, "adtl", 4) == 0;
}

// The fixed part of a bext body, before its coding history.
constexpr size_t bextfixed = 602;

std::string chunkname(const char* id) {
    std::string n(id, 4);
    while (!n.empty() && n.back() == ' ') n.pop_back();
    return n;
}

// Reads a chunk body of len bytes into wi.chunks when it is metadata to
// carry and there is room for it, else passes it.  Nothing is allocated for
// a chunk that is not kept, so the memory stays within the caps whatever
// the stream holds.  False when the stream ended inside the body.
bool takechunk(Scan& s, WavInfo& wi, const char* id, uint32_t len, MetaBudget& m) {
    s.pad = (len & 1) != 0;
    if (!maycarry(id)) {
        skip(s, len);
        return true;
    }
    Chunk c;
    std::memcpy(c.id, id, 4);
    if (std::memcmp(id, "LIST", 4) == 0) {
        // Only a LIST chunk's type tells whether it would be carried.
        if (len < 4) {
            skip(s, len);
            return true;
        }
        c.body.resize(4);
        if (readinto(s, c.body.data(), 4) != 4) return false;
        if (!carriedlist(c.body.data())) {
            skip(s, len - 4);
            return true;
        }
    }
    // Chunks that could not be carried anyway: a bext without its fixed
    // fields, a cue chunk without its count of points.
    const bool isbext = std::memcmp(id, "bext", 4) == 0, iscue = std::memcmp(id, "cue ", 4) == 0;
    if ((isbext && len < bextfixed) || (iscue && len < 4)) {
        skip(s, len);
        return true;
    }
    const uint64_t size = chunkbytes(len);
    if (len > maxchunkbody || !m.fits(size)) {
        if (len > maxchunkbody && !m.namedlarge) {
            wi.warnings.push_back("Warning: the " + printable(chunkname(id)) + " chunk of " + std::to_string(len) +
                                  " bytes is too large to carry over; it is left out.\n");
            m.namedlarge = true;
        } else {
            m.leave(size);
        }
        skip(s, len - c.body.size());
        return true;
    }
    // Read in pieces, so that a length field that claims more than the file
    // holds costs no more memory than the bytes that are there.
    constexpr size_t piece = 65536;
    while (c.body.size() < len) {
        const size_t at = c.body.size(), want = std::min<size_t>(piece, len - at);
        c.body.resize(at + want);
        if (readinto(s, c.body.data() + at, want) != want) return false;
    }
    if (iscue && 4 + uint64_t(getle32(c.body.data())) * 24 > len) return true;
    m.keep(size);
    wi.chunks.push_back(std::move(c));
    return true;
}

// The one warning for all the chunks the caps left out.
void warnleftout(WavInfo& wi, const MetaBudget& m) {
    if (std::string w = leftoutwarning(m, "metadata chunk"); !w.empty()) wi.warnings.push_back(std::move(w));
}

// The standard GUID of the extensible format's sub-format, after its first
// two bytes (the format tag it stands for).
constexpr unsigned char guidtail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                        0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

Error notpcm(std::string detail) {
    return withdetail(makeerror(Errc::header, "Error: Only PCM is supported.\n"), std::move(detail));
}

// The fmt chunk of len bytes: the format, channels, rate and bytes per
// sample.
Status readfmt(Scan& s, WavInfo& wi, uint32_t fmtlen) {
    // Only the first 16 bytes of the fmt body are used, 40 for the extensible
    // format.  A longer body is skipped, never allocated, whatever its length
    // field claims; a shorter one lacks the fields that define the format.
    if (fmtlen < 16)
        return makeerror(Errc::header, "Error: the fmt chunk is %u bytes long; at least 16 are needed.\n",
                         fmtlen);
    unsigned char fmt[40];
    if (readinto(s, fmt, 16) != 16) return fault(s.fp, cutfmt(), "");
    uint32_t tag = getle16(fmt);
    const uint32_t want = tag == 0xFFFE && fmtlen >= 40 ? 40 : 16;
    if (readinto(s, fmt + 16, want - 16) != want - 16) return fault(s.fp, cutfmt(), "");
    skip(s, fmtlen - want);
    s.pad = (fmtlen & 1) != 0;

    if (tag == 0xFFFE) {
        if (fmtlen < 40)
            return notpcm("it is in the extensible format, but its fmt chunk is " + std::to_string(fmtlen) +
                          " bytes long, not 40");
        const uint32_t sub = getle16(fmt + 24);
        if ((sub != 1 && sub != 3) || std::memcmp(fmt + 26, guidtail, sizeof guidtail) != 0)
            return notpcm("it is in the extensible format with a sub-format that is neither integer PCM "
                          "nor IEEE floating point");
        tag = sub;
        wi.validbits = int(getle16(fmt + 18));
        wi.channelmask = getle32(fmt + 20);
    }
    if (tag != 1 && tag != 3)
        return notpcm("its format tag is " + std::to_string(tag) +
                      ", not 1 (integer PCM), 3 (floating point) or 65534 (extensible)");
    wi.isfloat = tag == 3;
    wi.nch = int(getle16(fmt + 2));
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
    return {};
}

// The file's size when it is a regular file (or a stream in memory), else -1.
int64_t regularsize(std::FILE* fp, int64_t& here) {
    here = -1;
    const int fd = fileno(fp);
    if (fd >= 0) {
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    }
    here = ftello(fp);
    if (here < 0 || fseeko(fp, 0, SEEK_END) != 0) return -1;
    const int64_t size = ftello(fp);
    if (fseeko(fp, here, SEEK_SET) != 0) return -1;
    return size;
}

// Metadata after the data chunk, in a regular file: scanned from from to
// the end of the file.  The scan stops quietly at anything that is not a
// whole chunk.
void scantrailing(std::FILE* fp, WavInfo& wi, int64_t from, bool pad, MetaBudget& meta) {
    if (fseeko(fp, from, SEEK_SET) != 0) return;
    Scan s{fp, 0, pad};
    for (;;) {
        char id[4];
        uint32_t len = 0;
        chunkheader(s, id, len);
        if (std::feof(fp) || std::ferror(fp)) return;
        for (char c : id)
            if (c < 0x20 || c > 0x7e) return;
        addpart(wi, std::string(id, 4), len);
        // A body cut short by the end of the file is not carried.
        if (!takechunk(s, wi, id, len, meta) || std::feof(fp)) return;
    }
}

}  // namespace

std::string leftoutwarning(const MetaBudget& m, const char* what, const char* caps) {
    if (m.leftout == 0) return "";
    const bool one = m.leftout == 1;
    return "Warning: " + std::to_string(m.leftout) + " " + what + (one ? "" : "s") + " (" +
           std::to_string(m.leftbytes) + " bytes) " + (one ? "is" : "are") + " left out: at most " +
           std::to_string(maxcarriedchunks) + " " + caps + " of up to " + std::to_string(maxchunkbody >> 20) + " MiB, " +
           std::to_string(maxcarriedbytes >> 20) + " MiB in all, are carried over.\n";
}

void addpart(WavInfo& wi, const std::string& name, uint64_t bytes, bool always) {
    if (!wi.parts.empty() && wi.partsleft == 0) {
        Part& last = wi.parts.back();
        if (last.name == name && last.bytes == bytes) {
            ++last.count;
            return;
        }
    }
    if (wi.parts.size() >= maxparts && !always) {
        ++wi.partsleft;
        wi.partsleftbytes += bytes;
        return;
    }
    wi.parts.push_back({name, bytes, 1});
}

Error notwav(std::FILE* fp, const unsigned char* seen, size_t nseen) {
    std::string what = otherformat(fp, seen, nseen);
    if (what.empty()) what = "not a RIFF/WAVE file (" + foundtext("RIFF", seen, nseen, 0) + ")";
    return fault(fp, numberederror(1), what);
}

std::string printable(const std::string& s) {
    std::string t;
    t.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7f) {
            t += ' ';
        } else if (c == 0xC2 && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0x80) {
            t += ' ';  // U+0080 to U+009F
            ++i;
        } else {
            t += char(c);
        }
    }
    return t;
}

bool isinfolist(const Chunk& c) {
    return std::memcmp(c.id, "LIST", 4) == 0 && c.body.size() >= 4 && std::memcmp(c.body.data(), "INFO", 4) == 0;
}

std::vector<std::pair<std::string, std::string>> infofields(const Chunk& c) {
    std::vector<std::pair<std::string, std::string>> f;
    const std::vector<unsigned char>& b = c.body;
    size_t at = 4;
    while (at + 8 <= b.size()) {
        const uint32_t len = getle32(&b[at + 4]);
        if (len > b.size() - at - 8) break;
        std::string text(reinterpret_cast<const char*>(&b[at + 8]), len);
        while (!text.empty() && text.back() == '\0') text.pop_back();
        f.emplace_back(std::string(reinterpret_cast<const char*>(&b[at]), 4), text);
        at += 8 + len + (len & 1);
    }
    return f;
}

Result<WavInfo> readheader(std::FILE* fp) {
    WavInfo wi;
    unsigned char seen[8];
    size_t nseen = 0;
    int64_t base = -1;
    const int64_t filesize = regularsize(fp, base);
    Scan s{fp};

    // RIFF, or RF64 / BW64 whose sizes are in a ds64 chunk.
    const bool riff = matchbytes(fp, "RIFF", seen, nseen);
    wi.rf64 = !riff && nseen == 4 && (std::memcmp(seen, "RF64", 4) == 0 || std::memcmp(seen, "BW64", 4) == 0);
    if (!riff && !wi.rf64) return notwav(fp, seen, nseen);
    (void)readle32(fp);  // RIFF size: not relied on
    if (!matchbytes(fp, "WAVE", seen, nseen)) {
        const std::string what = nseen < 4 ? "it ends within its first 12 bytes"
                                           : "bytes 8 to 11 are " + shown(seen, nseen);
        return fault(fp, numberederror(2), "a RIFF file, but not WAVE (" + what + ")");
    }
    s.pos = 12;

    // The chunks up to the data chunk, in any order; fmt must be among them.
    bool havefmt = false, haveds64 = false;
    uint64_t ds64data = 0;
    MetaBudget meta;
    uint32_t len = 0;
    for (;;) {
        char id[4];
        chunkheader(s, id, len);
        if (!std::feof(fp) && !std::ferror(fp))
            addpart(wi, std::string(id, 4), len,
                    std::memcmp(id, "data", 4) == 0 || (std::memcmp(id, "fmt ", 4) == 0 && !havefmt));
        if (std::memcmp(id, "data", 4) == 0) break;
        // A failing read sets no end-of-file indicator: without its own test
        // the scan would go on for ever.
        if (std::feof(fp) || std::ferror(fp)) {
            if (std::memcmp(id, "fmt ", 4) == 0 && !havefmt) return fault(fp, cutfmt(), "");
            break;
        }
        if (std::memcmp(id, "fmt ", 4) == 0 && !havefmt) {
            if (Status st = readfmt(s, wi, len); !st) return st.error();
            havefmt = true;
        } else if (std::memcmp(id, "ds64", 4) == 0 && wi.rf64 && !haveds64) {
            unsigned char b[28];
            if (len < 28)
                return makeerror(Errc::header, "Error: the ds64 chunk is %u bytes long; at least 28 are needed.\n",
                                 len);
            if (readinto(s, b, 28) != 28) continue;  // the end of the file: reported below
            skip(s, len - 28);
            s.pad = (len & 1) != 0;
            ds64data = getle64(b + 8);
            haveds64 = true;
        } else if (!takechunk(s, wi, id, len, meta)) {
            break;
        }
    }
    if (std::feof(fp) || std::ferror(fp)) {
        if (!havefmt && !std::ferror(fp))
            return withdetail(numberederror(2), "a WAVE file that ends before any fmt chunk");
        return fault(fp, makeerror(Errc::header, "Couldn't find data chank\n"),
                     "no data chunk before the end of the file");
    }
    if (!havefmt) return withdetail(numberederror(2), "a WAVE file whose data chunk comes before its fmt chunk");
    if (wi.isfloat) {
        if (wi.bps != 4 && wi.bps != 8)
            return withdetail(
                makeerror(Errc::header, "Error: Only 32-bit and 64-bit floating-point samples are supported.\n"),
                "its byte rate gives " + std::to_string(wi.bps) + " bytes per sample");
    } else if (wi.bps < 1 || wi.bps > 4) {
        return withdetail(
            makeerror(Errc::header, "Error : Only 8bit, 16bit, 24bit and 32bit PCM are supported.\n"),
            "its byte rate gives " + std::to_string(wi.bps) + " bytes per sample");
    }

    // The data length: in RF64 the ds64 chunk's when the data chunk's field
    // is all ones; in RIFF all ones is what a writer puts for a stream.  A
    // ds64 data size of 0 is the mark of a recording that was never
    // finished (the sizes are written last): its samples run to the end.
    wi.datalen = len;
    if (wi.rf64 && len == 0xffffffffu) {
        if (!haveds64)
            return makeerror(Errc::header, "Error: the RF64 file has no ds64 chunk before its data chunk.\n");
        wi.datalen = ds64data;
        if (ds64data == 0) wi.lengthknown = false;
    } else if (!wi.rf64 && len == 0xffffffffu) {
        wi.lengthknown = false;
    }
    if (wi.rf64 && !wi.parts.empty() && wi.parts.back().name == "data" && wi.parts.back().count == 1)
        wi.parts.back().bytes = wi.datalen;
    wi.dataoffset = s.pos;
    // Writers that stream a WAV file put a placeholder where the data size
    // goes, the largest size they dare, some rounded down to whole frames
    // (sox: 0x7FFFEFFC for 24-bit stereo): on a pipe, or beyond the end of a
    // regular file, it promises nothing.
    const uint64_t framebytes = uint64_t(wi.bps) * uint64_t(wi.nch);
    const auto isplaceholder = [&](uint64_t p) { return len == p || len == p - p % framebytes; };
    const bool placeholder = !wi.rf64 && (isplaceholder(0x7ffff000u) || isplaceholder(0x7fffffffu));

    // Whole frames only; a regular file gives no more than it holds.
    if (filesize >= 0) {
        const int64_t start = base + int64_t(wi.dataoffset);
        const uint64_t avail = filesize > start ? uint64_t(filesize - start) : 0;
        if (placeholder && wi.datalen > avail) wi.lengthknown = false;
        const uint64_t bytes = wi.lengthknown && wi.datalen < avail ? wi.datalen : avail;
        wi.frames = bytes / framebytes;
        wi.sized = true;
        if (wi.lengthknown && wi.datalen < avail)
            scantrailing(fp, wi, start + int64_t(wi.datalen), (wi.datalen & 1) != 0, meta);
        if (fseeko(fp, start, SEEK_SET) != 0)
            return witherrno(makeerror(Errc::read, "Error: cannot read the input file.\n"), errno);
        std::clearerr(fp);
    } else {
        if (placeholder) wi.lengthknown = false;
        wi.frames = wi.lengthknown ? wi.datalen / framebytes : unknownframes;
    }
    warnleftout(wi, meta);
    return wi;
}

// ---- The output header ----------------------------------------------------------

namespace {

constexpr uint64_t max32 = 0xffffffffu;

uint64_t metabytes(const std::vector<Chunk>& chunks) {
    uint64_t n = 0;
    for (const Chunk& c : chunks) n += chunkbytes(c.body.size());
    return n;
}

void writebytes(std::FILE* fp, const void* b, size_t n) { (void)std::fwrite(b, 1, n, fp); }

// The header with the given 32-bit size fields; ds64 is the 28-byte body of
// the reserved chunk (null: JUNK of zeros).
void writelayout(std::FILE* fp, const OutputLayout& l, bool rf64, uint32_t riff, uint32_t data,
                 const unsigned char* ds64, uint32_t factframes = 0) {
    writebytes(fp, rf64 ? "RF64" : "RIFF", 4);
    writele32(fp, riff);
    writebytes(fp, "WAVE", 4);
    if (l.ds64room) {
        static constexpr unsigned char zeros[28] = {};
        writebytes(fp, ds64 ? "ds64" : "JUNK", 4);
        writele32(fp, 28);
        writebytes(fp, ds64 ? ds64 : zeros, 28);
    }
    const std::vector<unsigned char> fmt = fmtchunk(l.nch, l.dfrq, l.dbps, l.isfloat, l.channelmask);
    writebytes(fp, fmt.data(), fmt.size());
    // A format other than integer PCM says its length in frames.
    if (l.isfloat) {
        writebytes(fp, "fact", 4);
        writele32(fp, 4);
        writele32(fp, factframes);
    }
    // An odd body is written with its pad byte counted in its length, as a
    // zero at its end that closes a bext's coding history or pads the last
    // entry of a LIST: some readers of RF64 files do not skip a pad byte
    // that the length leaves out.
    for (const Chunk& c : l.chunks) {
        const size_t n = c.body.size();
        writebytes(fp, c.id, 4);
        writele32(fp, uint32_t(n + (n & 1)));
        writebytes(fp, c.body.data(), n);
        if (n & 1) writebytes(fp, "", 1);
    }
    writebytes(fp, "data", 4);
    writele32(fp, data);
}

}  // namespace

std::vector<unsigned char> fmtchunk(int nch, int rate, int bps, bool isfloat, uint32_t channelmask) {
    const uint32_t tag = isfloat ? 3 : 1;
    const uint32_t len = channelmask ? 40 : isfloat ? 18 : 16;
    std::vector<unsigned char> b(8 + len, 0);
    unsigned char* p = b.data();
    std::memcpy(p, "fmt ", 4);
    putle32(p + 4, len);
    putle16(p + 8, channelmask ? 0xFFFE : tag);
    putle16(p + 10, uint32_t(nch));
    putle32(p + 12, uint32_t(rate));
    putle32(p + 16, uint32_t(rate) * uint32_t(nch) * uint32_t(bps));
    putle16(p + 20, uint32_t(bps * nch));
    putle16(p + 22, uint32_t(bps * 8));
    if (channelmask) {
        putle16(p + 24, 22);
        putle16(p + 26, uint32_t(bps * 8));  // every bit of the word is valid
        putle32(p + 28, channelmask);
        putle16(p + 32, tag);
        std::memcpy(p + 34, guidtail, sizeof guidtail);
    }
    // Float without a mask: cbSize 0, no extra format bytes.
    return b;
}

namespace {

// The ds64 body for a file of riff + 8 bytes whose data takes data bytes.
void ds64body(unsigned char* b, const OutputLayout& l, uint64_t riff, uint64_t data) {
    putle64(b, riff);
    putle64(b + 8, data);
    putle64(b + 16, data / (uint64_t(l.nch) * uint64_t(l.dbps)));
    putle32(b + 24, 0);  // no table of other chunks' sizes
}

}  // namespace

OutputLayout planoutput(int nch, int dfrq, int dbps, std::vector<Chunk> chunks, uint64_t databytes,
                        bool patchable, bool isfloat, uint32_t channelmask) {
    OutputLayout l;
    l.nch = nch;
    l.dfrq = dfrq;
    l.dbps = dbps;
    l.isfloat = isfloat;
    l.channelmask = channelmask;
    l.chunks = std::move(chunks);
    const uint64_t head = 44 + (channelmask ? 24 : isfloat ? 2 : 0) + (isfloat ? 12 : 0) + metabytes(l.chunks);
    const bool known = databytes != unknownframes;
    const bool big = !known || databytes > max32 || head - 8 + databytes > max32;
    l.ds64room = patchable ? big : known && big;
    l.dataoffset = head + (l.ds64room ? 36 : 0);
    return l;
}

void writeheader(std::FILE* fp, const OutputLayout& layout) { writelayout(fp, layout, false, 0, 0, nullptr); }

void writeheader(std::FILE* fp, const OutputLayout& layout, uint64_t databytes) {
    if (databytes == unknownframes) {
        writelayout(fp, layout, false, uint32_t(max32), uint32_t(max32), nullptr, uint32_t(max32));
        return;
    }
    const uint64_t riff = layout.dataoffset - 8 + databytes;
    const uint64_t frames = databytes / (uint64_t(layout.nch) * uint64_t(layout.dbps));
    const uint32_t fact = frames > max32 ? uint32_t(max32) : uint32_t(frames);
    if (layout.ds64room && (riff > max32 || databytes > max32)) {
        unsigned char b[28];
        ds64body(b, layout, riff, databytes);
        writelayout(fp, layout, true, uint32_t(max32), uint32_t(max32), b, fact);
    } else {
        writelayout(fp, layout, false, uint32_t(riff), uint32_t(databytes), nullptr, fact);
    }
}

Status patchheader(std::FILE* fp, const OutputLayout& layout) {
    // The sizes are those of what was written: the file ends where the
    // writing stopped, whatever else a file opened over an older one still
    // holds after it.  Flushing first makes a full disk show up here at the
    // latest; every step is checked so that a failed write is never reported
    // as a finished file.
    errno = 0;
    bool ok = std::fflush(fp) == 0 && !std::ferror(fp);
    const int64_t n = ok ? ftello(fp) : -1;
    ok = ok && n >= int64_t(layout.dataoffset);
    if (!ok) return witherrno(makeerror(Errc::write, "Error: cannot write the output file.\n"), errno);
    const uint64_t riff = uint64_t(n) - 8, data = uint64_t(n) - layout.dataoffset;
    if (layout.isfloat) {
        // The fact chunk's count of frames, right after the fmt chunk.
        const uint64_t frames = data / (uint64_t(layout.nch) * uint64_t(layout.dbps));
        const int64_t at = 12 + (layout.ds64room ? 36 : 0) + 8 + (layout.channelmask ? 40 : 18) + 8;
        ok = fseeko(fp, at, SEEK_SET) == 0;
        if (ok) writele32(fp, frames > max32 ? uint32_t(max32) : uint32_t(frames));
        if (!ok) return witherrno(makeerror(Errc::write, "Error: cannot write the output file.\n"), errno);
    }
    if (riff <= max32) {
        ok = fseeko(fp, 4, SEEK_SET) == 0;
        if (ok) writele32(fp, uint32_t(riff));
        ok = ok && fseeko(fp, int64_t(layout.dataoffset) - 4, SEEK_SET) == 0;
        if (ok) writele32(fp, uint32_t(data));
    } else {
        // Sizes that do not fit 32 bits are never written wrapped: the room
        // kept for them becomes the ds64 chunk of an RF64 file.
        if (!layout.ds64room)
            return makeerror(Errc::write, "Error: the output file grew beyond the sizes its header can hold.\n");
        unsigned char b[28];
        ds64body(b, layout, riff, data);
        ok = fseeko(fp, 0, SEEK_SET) == 0;
        if (ok) {
            writebytes(fp, "RF64", 4);
            writele32(fp, uint32_t(max32));
        }
        ok = ok && fseeko(fp, 12, SEEK_SET) == 0;
        if (ok) {
            writebytes(fp, "ds64", 4);
            writele32(fp, 28);
            writebytes(fp, b, 28);
        }
        ok = ok && fseeko(fp, int64_t(layout.dataoffset) - 4, SEEK_SET) == 0;
        if (ok) writele32(fp, uint32_t(max32));
    }
    ok = ok && std::fflush(fp) == 0 && !std::ferror(fp);
    if (!ok) return witherrno(makeerror(Errc::write, "Error: cannot write the output file.\n"), errno);
    return {};
}

// ---- Carried metadata ---------------------------------------------------------------

uint64_t rescaleposition(uint64_t p, int sfrq, int dfrq) {
    if (sfrq == dfrq) return p;
    const unsigned __int128 num = (unsigned __int128)p * unsigned(dfrq) * 2u + unsigned(sfrq);
    const unsigned __int128 q = num / (unsigned(sfrq) * 2ull);
    return q > UINT64_MAX ? UINT64_MAX : uint64_t(q);
}

namespace {

void rescale32(unsigned char* b, int sfrq, int dfrq) {
    const uint64_t v = rescaleposition(getle32(b), sfrq, dfrq);
    putle32(b, v > max32 ? uint32_t(max32) : uint32_t(v));
}

// Broadcast extension: TimeReference (a sample count since midnight) at the
// new rate.
bool carrybext(Chunk& c, int sfrq, int dfrq) {
    constexpr size_t timeref = 338;
    std::vector<unsigned char>& b = c.body;
    if (b.size() < bextfixed) return false;
    putle64(&b[timeref], rescaleposition(getle64(&b[timeref]), sfrq, dfrq));
    return true;
}

// One line of coding history in the EBU R 98 form appended to a bext body,
// when the body and all the metadata (used bytes, counted with chunkbytes)
// stay within the reader's caps; else the body stays as it is.
void addhistory(Chunk& c, int dfrq, int nch, int dbps, uint64_t& used) {
    std::vector<unsigned char> b = c.body;
    while (b.size() > bextfixed && b.back() == 0) b.pop_back();
    if (b.size() > bextfixed && !(b.size() >= bextfixed + 2 && b[b.size() - 2] == '\r' && b.back() == '\n')) {
        b.push_back('\r');
        b.push_back('\n');
    }
    char line[96];
    const char* mode = nch == 1 ? ",M=mono" : nch == 2 ? ",M=stereo" : "";
    std::snprintf(line, sizeof line, "A=PCM,F=%d,W=%d%s,T=varlo\r\n", dfrq, dbps * 8, mode);
    b.insert(b.end(), line, line + std::strlen(line));
    const uint64_t before = chunkbytes(c.body.size()), after = chunkbytes(b.size());
    if (b.size() > maxchunkbody || used - before + after > maxcarriedbytes) return;
    used = used - before + after;
    c.body = std::move(b);
}

// Cue points: each point's position and its offset in the data.
bool carrycue(Chunk& c, int sfrq, int dfrq) {
    std::vector<unsigned char>& b = c.body;
    if (b.size() < 4) return false;
    const uint64_t n = getle32(b.data());
    if (4 + n * 24 > b.size()) return false;
    for (uint64_t i = 0; i < n; ++i) {
        unsigned char* p = &b[4 + i * 24];
        rescale32(p + 4, sfrq, dfrq);   // dwPosition
        rescale32(p + 20, sfrq, dfrq);  // dwSampleOffset
    }
    return true;
}

// Labels of cue points: the length of each labelled region (ltxt) in
// samples; labl and note are text.
bool carryadtl(Chunk& c, int sfrq, int dfrq) {
    std::vector<unsigned char>& b = c.body;
    size_t i = 4;
    while (i + 8 <= b.size()) {
        const uint32_t len = getle32(&b[i + 4]);
        if (len > b.size() - i - 8) return false;
        if (std::memcmp(&b[i], "ltxt", 4) == 0 && len >= 8) rescale32(&b[i + 12], sfrq, dfrq);
        i += 8 + len + (len & 1);
    }
    return true;
}

}  // namespace

std::vector<Chunk> carrychunks(std::vector<Chunk> chunks, int sfrq, int dfrq, int nch, int dbps) {
    std::vector<Chunk> out;
    // Each chunk is moved, not copied: metadata takes its memory once.
    for (Chunk& c : chunks) {
        bool keep = true;
        if (std::memcmp(c.id, "bext", 4) == 0)
            keep = carrybext(c, sfrq, dfrq);
        else if (std::memcmp(c.id, "cue ", 4) == 0)
            keep = carrycue(c, sfrq, dfrq);
        else if (c.body.size() >= 4 && std::memcmp(c.body.data(), "adtl", 4) == 0)
            keep = carryadtl(c, sfrq, dfrq);
        if (keep) out.push_back(std::move(c));
    }
    // The history lines come last: they take only the room the caps leave.
    uint64_t used = metabytes(out);
    for (Chunk& c : out)
        if (std::memcmp(c.id, "bext", 4) == 0) addhistory(c, dfrq, nch, dbps, used);
    return out;
}

}  // namespace varlo
