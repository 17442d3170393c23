// --info: what the reader finds in a source, shown without converting it.
#include <cerrno>
#include <cinttypes>
#include <iterator>
#include <cstdio>
#include <string>

#include "cli/cli.h"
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

}  // namespace

Result<std::string> describefile(const std::string& name) {
    const bool isstdin = name == stdioname;
    std::FILE* fp = isstdin ? stdin : std::fopen(name.c_str(), "rb");
    if (!fp) return witherrno(withfile(makeerror(Errc::read, "cannot open input file.\n"), name), errno);
    Result<OpenedSource> opened = opensource(fp, isstdin ? std::string("standard input") : name);
    // Closed before the result is tested, so a failed open releases the file too; stdin is left
    // open.
    if (!isstdin) std::fclose(fp);
    if (!opened) return withfile(opened.error(), name);
    const WavInfo& wi = opened->info;
    std::string t;
    t += "file : " + (isstdin ? std::string("standard input") : name) + "\n";
    t += std::string("container : ") + (wi.flac ? "FLAC" : wi.rf64 ? "RF64" : "WAV") + "\n";
    // FLAC is tested first because it has its own bit count. Otherwise bps counts bytes: 3 with
    // validbits 20 prints "24 bits per sample (20 valid)", while validbits of 0 or 24 prints the
    // plain line.
    if (wi.flac)
        t += textf("format : FLAC, %d bits per sample\n", wi.flacbits);
    else if (wi.isfloat)
        t += textf("format : IEEE floating point, %d bits per sample\n", wi.bps * 8);
    else if (wi.validbits && wi.validbits != wi.bps * 8)
        t += textf("format : integer PCM, %d bits per sample (%d valid)\n", wi.bps * 8, wi.validbits);
    else
        t += textf("format : integer PCM, %d bits per sample\n", wi.bps * 8);
    t += textf("frequency : %d Hz\n", wi.sfrq);
    if (wi.channelmask)
        t += textf("channels : %d (%s; mask 0x%X)\n", wi.nch, layoutof(wi.channelmask).c_str(), wi.channelmask);
    else
        t += textf("channels : %d\n", wi.nch);
    // The marker for an unknown length must be caught before it is printed as a count. The cast
    // keeps fractions of a second: 66150 frames at 44100 Hz give 1.5.
    if (wi.frames == unknownframes)
        t += "length : unknown\n";
    else
        t += textf("length : %" PRIu64 " frames, %g secs\n", wi.frames, double(wi.frames) / wi.sfrq);
    t += wi.flac ? "metadata blocks :\n" : "chunks :\n";
    for (const Part& p : wi.parts) {
        // Works on a copy to drop the padding, so "fmt " shows as "fmt"; one character is kept
        // even if the name is all spaces.
        std::string n = p.name;
        while (n.size() > 1 && n.back() == ' ') n.pop_back();
        t += textf("  %s : %" PRIu64 " bytes\n", n.c_str(), p.bytes);
    }
    // Warnings are appended unchanged, so each has to bring its own line end.
    for (const std::string& w : wi.warnings) t += w;
    return t;
}

}  // namespace varlo
