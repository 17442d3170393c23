// What a source file holds, as a reader finds it without converting it:
// the facts --info shows and the library hands out.  Text is the caller's
// to make; the record holds values.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "io/wav.h"

namespace varlo {

struct FileFacts {
    std::string container;  // "WAV", "RF64" or "FLAC"
    std::string format;     // "integer PCM", "IEEE floating point" or "FLAC"
    int rate = 0;           // Hz
    int channels = 0;
    uint32_t channelmask = 0;  // the speakers, as the extensible format gives them; 0: none given
    int bits = 0;           // bits per sample: the container's word, a FLAC stream's own
    int validbits = 0;      // the valid bits of the word when the header gives fewer; else bits
    bool isfloat = false;
    int64_t frames = -1;         // the frames the header gives; -1: unknown
    int64_t framespresent = -1;  // the whole frames the file holds; -1: unknown (a pipe, a FLAC stream)
    bool hasmd5 = false;         // a FLAC stream's STREAMINFO gives the MD5 of its samples:
    unsigned char md5[16] = {};  // this one
    // Tags: a FLAC stream's Vorbis comments (NAME as written, value); a WAV
    // file's LIST/INFO fields (the four-letter id) and bext fields
    // ("bext Description", "bext Originator", "bext OriginatorReference",
    // "bext OriginationDate", "bext OriginationTime", and "bext
    // TimeReference", a count of samples since midnight).  A Vorbis comment
    // may have any of these names too: only the bext chunk's own time
    // reference has timereference, the count its value gives in decimal.
    struct Tag {
        std::string key, value;
        std::optional<uint64_t> timereference;
    };
    std::vector<Tag> tags;
    // The chunks of a WAV file, or the metadata blocks of a FLAC stream (an
    // ID3v2 tag in front of it first), in file order, runs of equal ones
    // folded.
    struct ChunkRun {
        std::string id;
        uint64_t bytes = 0;  // of one body
        uint64_t count = 1;
    };
    std::vector<ChunkRun> chunks;
    std::vector<PictureInfo> pictures;
    // Cue points of a WAV file, or of the foreign metadata of a FLAC
    // stream (its id, its sample offset), and the tracks of a FLAC cue
    // sheet (its number, its first frame; track true).
    struct Cue {
        uint32_t number = 0;
        uint64_t frame = 0;
        bool track = false;
    };
    std::vector<Cue> cues;
    // What the reader found wrong or left out, one line each (the newline
    // included), and, last, the chunks too many to list.
    std::vector<std::string> warnings;
};

// The facts of a source as opensource found it.
FileFacts factsof(const WavInfo& wi);

// The facts of the source fp stands at the start of, read without
// converting it (name: how it is named in warnings).  The errors are
// opensource's.
Result<FileFacts> readfacts(std::FILE* fp, const std::string& name);

}  // namespace varlo
