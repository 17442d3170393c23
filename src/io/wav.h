// RIFF/WAVE and RF64 headers and the metadata carried between them.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/samples.h"

namespace varlo {

// A chunk carried from the source to the output: its id and its body (no
// pad byte).
struct Chunk {
    char id[4] = {0, 0, 0, 0};
    std::vector<unsigned char> body;
};

// The bytes a chunk with a body of len bytes takes in a file: its 8-byte
// header, the body and the pad byte of an odd length.
inline constexpr uint64_t chunkbytes(uint64_t len) { return 8 + len + (len & 1); }

// The most metadata one source brings to its output: chunks of at most
// maxchunkbody bytes each, at most maxcarriedchunks of them, taking at most
// maxcarriedbytes (counted with chunkbytes) in all.  The reader leaves out
// what lies beyond, and what carrychunks adds stays within the same caps, so
// that varlo's own output reads back whole.
inline constexpr uint64_t maxchunkbody = uint64_t(16) << 20;
inline constexpr size_t maxcarriedchunks = 4096;
inline constexpr uint64_t maxcarriedbytes = uint64_t(64) << 20;

// What the metadata carried from one source has taken of the caps above,
// and what was left out for want of room.  Every reader keeps one while it
// reads and asks it before it keeps an item (a chunk, a FLAC metadata
// block), so that what a source makes us hold stays within the caps however
// many items it has; the items left out are those that come last.  A FLAC
// stream's Vorbis comment block (one is kept) is no item: FLAC bounds it to
// one block, and varlo's FLAC output always has one.
struct MetaBudget {
    uint64_t items = 0;      // items kept
    uint64_t bytes = 0;      // their bytes, headers and pad bytes included
    uint64_t leftout = 0;    // items left out and not named in a warning of their own
    uint64_t leftbytes = 0;  // their bytes, counted the same way
    bool namedlarge = false;  // an item too large to carry has had its own warning
    // Whether an item taking size bytes (its header included) may be kept.
    bool fits(uint64_t size) const { return items < maxcarriedchunks && bytes + size <= maxcarriedbytes; }
    void keep(uint64_t size) {
        ++items;
        bytes += size;
    }
    void leave(uint64_t size) {
        ++leftout;
        leftbytes += size;
    }
};

// The one warning for the items a budget left out, what naming one of them
// ("metadata chunk") and caps all of them ("chunks"); empty when none was.
std::string leftoutwarning(const MetaBudget& m, const char* what, const char* caps = "chunks");

// A chunk of a file or a metadata block of a FLAC stream as a reader found
// it, for showing what a file holds: its name, the bytes of its body, and
// how many such stood one after another (a run of equal chunks is one Part).
struct Part {
    std::string name;
    uint64_t bytes = 0;
    uint64_t count = 1;
};

// The most Parts a reader records; the chunks beyond are only counted,
// but for the fmt and data chunks, which are always recorded.
inline constexpr size_t maxparts = 4096;

struct FlacBlocks;  // a FLAC source's metadata to carry to a FLAC output (flac.h)

// A picture block of a FLAC stream, as far as showing it goes.
struct PictureInfo {
    uint32_t type = 0;  // what it shows, as FLAC numbers them (3: the front cover)
    std::string mime;
    uint32_t width = 0, height = 0;  // in pixels, 0 when not given
    uint64_t bytes = 0;              // of the picture's data
};

// What readheader() learns from a source file.
struct WavInfo {
    int nch = 0;            // channels (a stereo frame is two samples)
    int sfrq = 0;           // sampling rate in Hz
    int bps = 0;            // bytes per input sample: 1..4, or 4 and 8 for float
    bool isfloat = false;   // IEEE floating-point samples
    int validbits = 0;      // the extensible format's valid bits; 0 when not given
    bool rf64 = false;      // an RF64 or BW64 file: the sizes are in its ds64 chunk
    // false: the data length is 0xFFFFFFFF (a stream), or an RF64 ds64 size
    // of 0 (a recording never finished)
    bool lengthknown = true;
    uint64_t datalen = 0;   // data length in bytes, as the header says
    uint64_t dataoffset = 0;  // the data body's first byte, from the start of the file
    // Whole frames to convert: the header's length, cut to what a regular
    // file holds; unknownframes for a stream of unknown length.
    uint64_t frames = 0;
    bool sized = false;     // a regular file: frames is what it holds, not only what its header says
    std::vector<Chunk> chunks;  // metadata to carry over, in file order
    std::vector<std::string> warnings;  // metadata that was found but is not carried
    // The speaker positions of the channels, the extensible format's
    // channel mask (or a FLAC stream's); 0 when the source gives none.
    uint32_t channelmask = 0;
    // Every chunk up to the data chunk, and the metadata after it, in file
    // order, runs folded (addpart); for a FLAC stream its metadata blocks.
    // The data chunk of an RF64 file has the size its ds64 chunk gives.
    std::vector<Part> parts;
    uint64_t partsleft = 0, partsleftbytes = 0;  // beyond maxparts: counted only
    // A FLAC stream: its own bits per sample (the words above hold them
    // shifted up to a whole byte), and its metadata.
    bool flac = false;
    int flacbits = 0;
    std::shared_ptr<FlacBlocks> flacblocks;
    bool md5set = false;        // a FLAC stream's STREAMINFO gives the MD5 of its samples:
    unsigned char md5[16] = {};  // this one
    uint64_t id3bytes = 0;      // the ID3v2 tag in front of a FLAC stream, 0 when none
    // Every picture block of a FLAC stream whose fields could be read, kept
    // or not, at most maxparts of them.
    std::vector<PictureInfo> pictures;

    SampleFormat format() const { return {bps, isfloat}; }
};

// Records a chunk or block of a source in wi.parts: folded into the last
// Part when it has the same name and size, counted in partsleft beyond
// maxparts unless always (a WAV file's fmt and data chunks).
void addpart(WavInfo& wi, const std::string& name, uint64_t bytes, bool always = false);

// The fields of a LIST/INFO chunk's body: (id, text) pairs in file order,
// each text without its terminating zeros.
std::vector<std::pair<std::string, std::string>> infofields(const Chunk& c);

// Whether the chunk is a LIST of INFO fields.
bool isinfolist(const Chunk& c);

// Text a source chooses (a chunk id, a tag's name or value) as it may be
// shown on a terminal or in a message: every control character (C0, DEL,
// and C1 coded in UTF-8) becomes one space, so that a file cannot move the
// cursor or clear the screen.  Other bytes are kept.
std::string printable(const std::string& s);

// A source that is not WAV, from its first bytes (seen, nseen of them):
// the numbered fault naming the well-known format it is in, or what it
// begins with.
Error notwav(std::FILE* fp, const unsigned char* seen, size_t nseen);

// Reads and checks the header; leaves fp at the first byte of the data
// chunk's body.  The chunks are scanned in any order up to the data chunk,
// and, in a regular file, after it too for the metadata that follows the
// samples.  Metadata beyond the caps above is left out, with warnings.  Any
// fault of the header is an Errc::header error (a source in another
// well-known audio format is named in its detail); failing to seek back to
// the samples is Errc::read.
Result<WavInfo> readheader(std::FILE* fp);

// The numbered header faults: Errc::header with the fault in its number.
Error numberederror(int code);

// ---- The output file's header --------------------------------------------------
// Integer PCM (or IEEE floating point) at dfrq Hz, dbps bytes per sample;
// with a channel mask the fmt chunk is the 40-byte extensible one, with the
// mask and the PCM or float sub-format.  With no chunks and no room
// for 64-bit sizes the header is the plain 44 bytes: "RIFF", "WAVE", a
// 16-byte fmt chunk, "data".  Carried chunks stand between fmt and data, so
// a reader that does not seek finds them.  ds64room reserves a 28-byte JUNK
// chunk right after "WAVE" that becomes the ds64 chunk of an RF64 file if
// the sizes outgrow 32 bits.
struct OutputLayout {
    int nch = 0, dfrq = 0, dbps = 0;
    bool isfloat = false;   // IEEE floating point (tag 3): dbps 4 or 8
    uint32_t channelmask = 0;  // not 0: the extensible format, with this mask
    std::vector<Chunk> chunks;
    bool ds64room = false;
    uint64_t dataoffset = 44;  // where the samples begin
};

// The whole fmt chunk (its 8-byte header included) of such an output: 16
// bytes of body for integer PCM, 18 for float, 40 with a channel mask.
std::vector<unsigned char> fmtchunk(int nch, int rate, int bps, bool isfloat, uint32_t channelmask);

// The layout of an output whose data takes databytes (unknownframes when
// that is not known).  patchable: the sizes are written at the end; when
// the data may reach 4 GiB, or its size is not known, room for the ds64
// chunk is kept.  A stream that cannot be patched gets the room only when
// the size known in advance needs it.
OutputLayout planoutput(int nch, int dfrq, int dbps, std::vector<Chunk> chunks, uint64_t databytes,
                        bool patchable, bool isfloat = false, uint32_t channelmask = 0);

// Writes the header with both sizes 0, to be patched at the end.
void writeheader(std::FILE* fp, const OutputLayout& layout);
// Writes the header of a stream with its final sizes for databytes of data
// (RF64 when they need it and the layout has the room); unknownframes puts
// 0xFFFFFFFF, a stream's unknown length.
void writeheader(std::FILE* fp, const OutputLayout& layout, uint64_t databytes);

// Writes the final sizes from the length written, the stream's position
// when it is called (an RF64 header when they do not fit 32 bits), and
// flushes; an Errc::write error when that fails.
Status patchheader(std::FILE* fp, const OutputLayout& layout);

// The carried chunks adjusted to an output at dfrq Hz from sfrq: sample
// positions rescaled (bext TimeReference, cue points, adtl lengths) and one
// coding-history line appended to bext where it fits the caps above.
// Chunks that are malformed are dropped.
std::vector<Chunk> carrychunks(std::vector<Chunk> chunks, int sfrq, int dfrq, int nch, int dbps);

// The channel mask an output keeps: 0 (a plain header) when it says no
// more than a plain header does, one channel at the front centre or two at
// the front left and right.
inline uint32_t keptmask(int nch, uint32_t mask) {
    return (nch == 1 && mask == 0x4) || (nch == 2 && mask == 0x3) ? 0 : mask;
}

// The sample position p at sfrq Hz, at dfrq Hz: rounded to the nearest.
uint64_t rescaleposition(uint64_t p, int sfrq, int dfrq);

// Moves n bytes forward and returns how many were passed: by seeking where
// the stream can, else by reading through, up to its end.
uint64_t skipbytes(std::FILE* fp, uint64_t n);

// Little-endian fields on a stream.  They move 4 or 2 bytes in one call and
// report nothing; a short read yields the bytes that arrived, zero-padded.
uint32_t readle32(std::FILE* fp);
void writele32(std::FILE* fp, uint32_t v);
void writele16(std::FILE* fp, uint32_t v);
}  // namespace varlo
