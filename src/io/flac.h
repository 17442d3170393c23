// FLAC streams through libFLAC: a frame source that decodes one, a frame
// sink that encodes one, and the metadata carried between FLAC and WAV.
//
// A FLAC source's samples come out as the words a WAV file of the same
// word length holds: 8-bit offset binary, 16, 24 or 32-bit little-endian,
// a stream of another length in the next whole byte, its values shifted up
// (a 20-bit stream as 24-bit words).  Everything after the source is then
// the WAV path's for the same words.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "io/io.h"
#include "io/wav.h"

namespace varlo {

// Whether 4 bytes are a FLAC stream's magic, "fLaC".
bool isflac(const unsigned char* b);

// A FLAC stream's metadata and the source of its samples.  fp stands after
// the nmagic bytes of magic already read from it (at most 4).  name is how
// the stream is named in warnings.  The source's warnings (a signature that
// does not match) are in its warnings once it has ended.
struct FlacOpened {
    WavInfo info;
    std::unique_ptr<FrameSource> source;
};
Result<FlacOpened> openflac(std::FILE* fp, const unsigned char* magic, size_t nmagic, const std::string& name);

// The highest rate a FLAC stream holds.
inline constexpr int flacmaxrate = 1048575;

// The default speaker positions FLAC gives to 3 to 8 channels (0 for 1 and
// 2: a plain header).
uint32_t flacdefaultmask(int nch);

// What a FLAC output holds besides its samples.
struct FlacOutput {
    int nch = 0, rate = 0, bits = 16;  // bits 8, 16, 24 or 32
    int level = 5;                     // compression level 0..8
    uint64_t frames = unknownframes;   // the frames it will hold, when known
    uint32_t channelmask = 0;
    // Metadata of a WAV file (or carried from a FLAC source's foreign
    // metadata), already at the output's rate: LIST/INFO fields become
    // Vorbis comments, and every chunk is kept as foreign metadata.
    std::vector<Chunk> chunks;
    // A FLAC source's own metadata, and its rate (its cue sheet is
    // rescaled to the output's).
    std::shared_ptr<FlacBlocks> blocks;
    int sfrq = 0;
};

// An encoder writing to fp, its metadata written when it is made.
// seekable: fp is a file written from its start, where the finished
// stream's signature, length and seek table are written back.  What cannot
// be carried is added to warnings.
Result<std::unique_ptr<FrameSink>> makeflacsink(std::FILE* fp, bool seekable, const std::string& name,
                                                 const FlacOutput& out, std::vector<std::string>& warnings);

// A FLAC source's Vorbis comments as (NAME as written, value) pairs, and
// the tracks of its cue sheet as (number, first frame) pairs.
std::vector<std::pair<std::string, std::string>> flaccomments(const WavInfo& info);
std::vector<std::pair<uint32_t, uint64_t>> flactracks(const WavInfo& info);

// A FLAC source's metadata for a WAV output: Vorbis comments as a LIST/INFO
// chunk (unless the foreign metadata brought one) added to chunks, and a
// warning, naming the source, for what a WAV file has no place for.
void flactowav(const WavInfo& info, const std::string& name, std::vector<Chunk>& chunks,
               std::vector<std::string>& warnings);

}  // namespace varlo
