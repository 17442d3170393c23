/*
 * Gathers what opening a source already learned into one flat record of values. Opening fills a
 * WavInfo; the conversion copies its format fields, derives frame counts from byte lengths, and
 * turns comments, INFO fields and bext fields into tags and cue chunks and cue sheet tracks into
 * cues. Chunk bodies are raw file bytes, so each parser checks the size before it reads at fixed
 * offsets.
 */
#include "io/facts.h"

#include <algorithm>
#include <cstring>

#include "io/flac.h"
#include "io/open.h"

namespace varlo {

namespace {

// A fixed-size text field of a bext chunk: up to its first zero byte.
std::string fixedtext(const std::vector<unsigned char>& b, size_t at, size_t n) {
    // The caller must make sure that at + n lies within b. A field with no zero byte yields all n
    // characters.
    const auto* p = reinterpret_cast<const char*>(b.data() + at);
    return std::string(p, std::find(p, p + n, '\0'));
}

void bexttags(const Chunk& c, std::vector<FileFacts::Tag>& tags) {
    const std::vector<unsigned char>& b = c.body;
    // 346 is the end of the 8-byte time reference at 338; the text fields end there (330 + 8), so
    // this one check covers every read below.
    if (b.size() < 346) return;
    static constexpr struct {
        const char* key;
        size_t at, n;
    } fields[] = {{"bext Description", 0, 256},      {"bext Originator", 256, 32},
                  {"bext OriginatorReference", 288, 32}, {"bext OriginationDate", 320, 10},
                  {"bext OriginationTime", 330, 8}};
    for (const auto& f : fields)
        if (std::string v = fixedtext(b, f.at, f.n); !v.empty()) tags.push_back({f.key, std::move(v), {}});
    const uint64_t samples = getle64(&b[338]);
    tags.push_back({"bext TimeReference", std::to_string(samples), samples});
}

void cuepoints(const Chunk& c, std::vector<FileFacts::Cue>& cues) {
    const std::vector<unsigned char>& b = c.body;
    if (b.size() < 4) return;
    // The count the chunk claims is capped by the whole 24-byte records present: a claim of 10 in
    // a body of 54 bytes gives 50 / 24 = 2.
    const uint64_t n = std::min<uint64_t>(getle32(b.data()), (b.size() - 4) / 24);
    for (uint64_t i = 0; i < n; ++i) {
        const unsigned char* p = &b[4 + i * 24];
        cues.push_back({getle32(p), getle32(p + 20), false});
    }
}

}  // namespace

FileFacts factsof(const WavInfo& wi) {
    FileFacts f;
    f.container = wi.flac ? "FLAC" : wi.rf64 ? "RF64" : "WAV";
    f.format = wi.flac ? "FLAC" : wi.isfloat ? "IEEE floating point" : "integer PCM";
    f.rate = wi.sfrq;
    f.channels = wi.nch;
    f.channelmask = wi.channelmask;
    f.bits = wi.flac ? wi.flacbits : wi.bps * 8;
    f.validbits = wi.validbits && wi.validbits < f.bits ? wi.validbits : f.bits;
    f.isfloat = wi.isfloat;
    const uint64_t framebytes = uint64_t(wi.bps) * uint64_t(wi.nch);
    // A trailing partial frame is dropped: 10 bytes at 4 bytes a frame give 2. Zero framebytes
    // would divide by zero, so frames then stays -1.
    if (wi.lengthknown && framebytes) f.frames = int64_t(wi.datalen / framebytes);
    if (wi.sized && wi.frames != unknownframes) f.framespresent = int64_t(wi.frames);
    f.hasmd5 = wi.md5set;
    std::memcpy(f.md5, wi.md5, 16);
    for (auto& [key, value] : flaccomments(wi)) f.tags.push_back({std::move(key), std::move(value), {}});
    for (const Chunk& c : wi.chunks) {
        if (isinfolist(c))
            for (auto& [id, text] : infofields(c)) f.tags.push_back({std::move(id), std::move(text), {}});
        else if (std::memcmp(c.id, "bext", 4) == 0)
            bexttags(c, f.tags);
        else if (std::memcmp(c.id, "cue ", 4) == 0)
            cuepoints(c, f.cues);
    }
    for (const auto& [number, frame] : flactracks(wi)) f.cues.push_back({number, frame, true});
    if (wi.id3bytes) f.chunks.push_back({"ID3v2", wi.id3bytes, 1});
    for (const Part& p : wi.parts) f.chunks.push_back({p.name, p.bytes, p.count});
    f.pictures = wi.pictures;
    f.warnings = wi.warnings;
    // Must follow the assignment of wi.warnings, which would overwrite it.
    if (wi.partsleft)
        f.warnings.push_back("Warning: " + std::to_string(wi.partsleft) + " more " +
                             (wi.flac ? "metadata blocks" : "chunks") + " (" + std::to_string(wi.partsleftbytes) +
                             " bytes) are not listed: at most " + std::to_string(maxparts) + " runs are.\n");
    return f;
}

Result<FileFacts> readfacts(std::FILE* fp, const std::string& name) {
    Result<OpenedSource> opened = opensource(fp, name);
    if (!opened) return opened.error();
    return factsof(opened->info);
}

}  // namespace varlo
