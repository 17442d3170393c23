// --info: what the reader finds in a source, shown without converting it.
#include <cinttypes>
#include <iterator>
#include <cstdio>
#include <string>

#include "cli/cli.h"
#include "io/facts.h"
#include "io/open.h"

namespace varlo {

namespace {

// The speakers of the extensible format's channel mask, bit by bit.
constexpr const char* speakers[] = {"FL", "FR", "FC", "LFE", "BL", "BR", "FLC", "FRC", "BC",
                                    "SL", "SR", "TC", "TFL", "TFC", "TFR", "TBL", "TBC", "TBR"};

// Bit b of the mask selects entry b of the table, lowest bit first, so 0x3 gives "FL FR". The
// table ends at bit 17; a higher bit is shown by number, so 0x40001 gives "FL bit18".
std::string layoutof(uint32_t mask) {
    std::string s;
    for (int b = 0; b < 32; ++b) {
        if (!(mask >> b & 1)) continue;
        if (!s.empty()) s += ' ';
        s += b < int(std::size(speakers)) ? speakers[b] : "bit" + std::to_string(b);
    }
    return s;
}

// What a picture shows, by its type.
constexpr const char* picturetypes[] = {
    "other",          "file icon",       "other file icon", "front cover",     "back cover",
    "leaflet page",   "media",           "lead artist",     "artist",          "conductor",
    "band",           "composer",        "lyricist",        "recording location", "during recording",
    "during performance", "video screen capture", "a bright coloured fish", "illustration", "band logo",
    "publisher logo"};

// A position in frames as hours, minutes and seconds to the millisecond.
std::string timeof(uint64_t frames, int rate) {
    const uint64_t ms = uint64_t((static_cast<unsigned __int128>(frames) * 1000 + unsigned(rate) / 2) / unsigned(rate));
    return textf("%" PRIu64 ":%02u:%02u.%03u", ms / 3600000, unsigned(ms / 60000 % 60), unsigned(ms / 1000 % 60),
                 unsigned(ms % 1000));
}

// A tag's name or value on one line: control characters as spaces, and a
// long one cut (at a character's start) with its length said.
std::string shownvalue(const std::string& v) {
    constexpr size_t most = 160;
    std::string s = v;
    size_t cut = s.size();
    if (s.size() > most) {
        cut = most;
        while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
        s.resize(cut);
    }
    s = printable(s);
    if (cut < v.size()) s += textf("... (%zu bytes)", v.size());
    return s;
}

std::string trimmed(std::string n) {
    while (n.size() > 1 && n.back() == ' ') n.pop_back();
    return n;
}

}  // namespace

Result<std::string> describefile(const std::string& name) {
    const bool isstdin = name == stdioname;
    Result<std::FILE*> opened = opensourcefile(name);
    if (!opened) return opened.error();
    std::FILE* fp = opened.value();
    Result<FileFacts> read = readfacts(fp, isstdin ? std::string("standard input") : name);
    if (!isstdin) std::fclose(fp);
    if (!read) return withfile(read.error(), name);
    const FileFacts& f = read.value();
    const bool flac = f.container == "FLAC";
    std::string t;
    t += "file : " + (isstdin ? std::string("standard input") : name) + "\n";
    t += "container : " + f.container + "\n";
    if (f.validbits != f.bits)
        t += textf("format : %s, %d bits per sample (%d valid)\n", f.format.c_str(), f.bits, f.validbits);
    else
        t += textf("format : %s, %d bits per sample\n", f.format.c_str(), f.bits);
    t += textf("frequency : %d Hz\n", f.rate);
    if (f.channelmask)
        t += textf("channels : %d (%s; mask 0x%X)\n", f.channels, layoutof(f.channelmask).c_str(), f.channelmask);
    else
        t += textf("channels : %d\n", f.channels);
    // The frames to convert: those the file holds, else those its header gives.
    const int64_t frames = f.framespresent >= 0 ? f.framespresent : f.frames;
    if (frames < 0)
        t += "length : unknown\n";
    else
        t += textf("length : %" PRId64 " frames, %g secs\n", frames, double(frames) / f.rate);
    if (f.frames >= 0 && f.framespresent >= 0 && f.framespresent < f.frames)
        t += textf("ends early: the header gives %" PRId64 " frames, %" PRId64 " are present\n", f.frames,
                   f.framespresent);
    if (f.hasmd5) {
        t += "MD5 : ";
        for (const unsigned char b : f.md5) t += textf("%02x", b);
        t += "\n";
    }
    t += flac ? "metadata blocks :\n" : "chunks :\n";
    for (const FileFacts::ChunkRun& c : f.chunks) {
        t += textf("  %s : %" PRIu64 " bytes", trimmed(printable(c.id)).c_str(), c.bytes);
        t += c.count > 1 ? textf(", %" PRIu64 " times\n", c.count) : "\n";
    }
    if (!f.tags.empty()) t += "tags :\n";
    for (const FileFacts::Tag& g : f.tags) {
        std::string value = shownvalue(g.value);
        if (g.timereference) value = timeof(*g.timereference, f.rate) + " (" + g.value + " samples)";
        t += "  " + shownvalue(g.key) + "=" + value + "\n";
    }
    if (!f.pictures.empty()) t += "pictures :\n";
    for (const PictureInfo& p : f.pictures) {
        const std::string what = p.type < std::size(picturetypes) ? picturetypes[p.type] : "type " + std::to_string(p.type);
        t += textf("  %s, %s, %u x %u, %" PRIu64 " bytes\n", what.c_str(), shownvalue(p.mime).c_str(), p.width,
                   p.height, p.bytes);
    }
    // Each under the heading of where it came from: a WAV cue chunk (also
    // carried in a FLAC stream's foreign metadata) or a FLAC cue sheet.
    for (const bool tracks : {false, true}) {
        bool headed = false;
        for (const FileFacts::Cue& c : f.cues) {
            if (c.track != tracks) continue;
            if (!headed) t += tracks ? "cue sheet tracks :\n" : "cue points :\n";
            headed = true;
            t += textf("  %u : %s (frame %" PRIu64 ")\n", c.number, timeof(c.frame, f.rate).c_str(), c.frame);
        }
    }
    for (const std::string& w : f.warnings) t += w;
    return t;
}

}  // namespace varlo
