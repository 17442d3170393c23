// FLAC streams through libFLAC, and the metadata carried between FLAC and
// WAV.
#include "io/flac.h"

#include <FLAC/metadata.h>
#include <FLAC/stream_decoder.h>
#include <FLAC/stream_encoder.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

namespace varlo {

// Decodes FLAC streams to interleaved little-endian words and encodes such words to FLAC, both
// through libFLAC. openflac runs the decoder through the metadata, whose callback fills a WavInfo
// and clones blocks; read then drains a buffer that the write callback fills one FLAC frame at a
// time. makeflacsink builds the metadata blocks before the encoder starts, and write and finish
// then feed and close it. flactowav turns the kept comments into a WAV INFO chunk. Callbacks reach
// their FlacSource or FlacSink by raw pointer, so that object must not move while the codec lives.
struct MetaDeleter {
    void operator()(FLAC__StreamMetadata* m) const { FLAC__metadata_object_delete(m); }
};
using MetaPtr = std::unique_ptr<FLAC__StreamMetadata, MetaDeleter>;

// A FLAC source's metadata that a FLAC output may carry.
struct FlacBlocks {
    MetaPtr comments;                   // the Vorbis comments, or null
    std::vector<MetaPtr> pictures;
    MetaPtr cuesheet;                   // or null
    std::vector<MetaPtr> applications;  // application blocks but the foreign metadata
};

// The caller must have four readable bytes at b, as no length is passed to check.
bool isflac(const unsigned char* b) { return std::memcmp(b, "fLaC", 4) == 0; }

// One bit per speaker, so the bits set equal the channel count: 0x3F has six. Mono, stereo and
// counts outside 3 to 8 give 0, which stands for no mask.
uint32_t flacdefaultmask(int nch) {
    switch (nch) {
        case 3: return 0x7;      // FL FR FC
        case 4: return 0x33;     // FL FR BL BR
        case 5: return 0x37;     // FL FR FC BL BR
        case 6: return 0x3F;     // FL FR FC LFE BL BR
        case 7: return 0x70F;    // FL FR FC LFE BC SL SR
        case 8: return 0x63F;    // FL FR FC LFE BL BR SL SR
        default: return 0;
    }
}

namespace {

// The application id of foreign metadata from a RIFF file: its chunks,
// each in a block of its own, in file order.
constexpr char riffapp[4] = {'r', 'i', 'f', 'f'};

// Kept in upper case because it is compared with names that splitcomment has upper-cased.
constexpr const char* maskname = "WAVEFORMATEXTENSIBLE_CHANNEL_MASK";

// The cast to unsigned char is needed: toupper is undefined for the negative values a plain char
// may hold. Names reach the comparisons here in upper case, which makes them case-insensitive as
// Vorbis comment names are.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// A Vorbis comment as its name (upper case) and its value.
std::pair<std::string, std::string> splitcomment(const FLAC__StreamMetadata_VorbisComment_Entry& e) {
    const std::string s(reinterpret_cast<const char*>(e.entry), e.length);
    // The split is at the first '=', so a value may hold more of them: "title=a=b" gives TITLE and
    // "a=b". An entry without one becomes a name with an empty value.
    const size_t eq = s.find('=');
    if (eq == std::string::npos) return {upper(s), ""};
    return {upper(s.substr(0, eq)), s.substr(eq + 1)};
}

// LIST/INFO fields and the Vorbis comments they are.
struct InfoName {
    // Four characters and a terminating zero, so infoof can return it as a C string.
    char id[5];
    const char* comment;
};
// Both lookups take the first match, so order matters where a comment name appears twice: IPRT and
// ITRK are both read as TRACKNUMBER, but TRACKNUMBER is written as IPRT.
constexpr InfoName infonames[] = {
    {"INAM", "TITLE"},     {"IART", "ARTIST"},      {"IPRD", "ALBUM"},   {"ICMT", "COMMENT"},
    {"ICRD", "DATE"},      {"IGNR", "GENRE"},       {"ICOP", "COPYRIGHT"}, {"IPRT", "TRACKNUMBER"},
    {"ITRK", "TRACKNUMBER"}, {"ISFT", "ENCODER"},   {"IENG", "ENGINEER"}, {"ILNG", "LANGUAGE"},
    {"ISRC", "SOURCE"},    {"IKEY", "KEYWORDS"},    {"ISBJ", "SUBJECT"}, {"ITCH", "TECHNICIAN"},
};

// Compares four bytes, so id must have that many but needs no terminator. Null means the field has
// no comment name in the table.
const char* commentof(const char* id) {
    for (const InfoName& n : infonames)
        if (std::memcmp(n.id, id, 4) == 0) return n.comment;
    return nullptr;
}
// Expects the name in upper case, as splitcomment gives it. DESCRIPTION shares ICMT with COMMENT,
// so a file with both has them joined in flactowav.
const char* infoof(const std::string& comment) {
    if (comment == "DESCRIPTION") return "ICMT";
    for (const InfoName& n : infonames)
        if (comment == n.comment) return n.id;
    return nullptr;
}

// Appends the low n bytes of v, least significant first, whatever the machine's byte order: 0x0102
// with n = 4 adds 02 01 00 00.
void putle(std::vector<unsigned char>& b, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// A LIST/INFO text as UTF-8, which Vorbis comments hold: cut at its first
// zero byte, and taken as Latin-1 (as INFO texts often are) unless it is
// UTF-8 already.
std::string utf8of(std::string t) {
    // With no zero byte find returns the end, and nothing is erased.
    t.erase(std::find(t.begin(), t.end(), '\0'), t.end());
    const auto* b = reinterpret_cast<const unsigned char*>(t.data());
    bool valid = true;
    for (size_t i = 0; i < t.size() && valid;) {
        const unsigned c = b[i];
        // The sequence length comes from the lead byte's top bits: 110 gives 2, 1110 gives 3,
        // 11110 gives 4. Zero marks a byte that cannot start a sequence, such as a stray
        // continuation byte.
        const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // A sequence running past the end is refused before its later bytes are read.
        if (n == 0 || i + n > t.size()) {
            valid = false;
            break;
        }
        // Continuation bytes must have the top bits 10. Latin-1 "é" (E9) before a plain letter
        // fails here, as E9 announces a three-byte sequence.
        for (size_t k = 1; k < n; ++k) valid = valid && (b[i + k] >> 6) == 2;
        i += n;
    }
    // The scan above looks at lengths and top bits alone; libFLAC's own test must also pass, since
    // the text has to be accepted as a comment value later.
    if (valid && FLAC__format_vorbiscomment_entry_value_is_legal(b, uint32_t(t.size()))) return t;
    std::string u;
    for (const unsigned char c : t) {
        if (c < 0x80) {
            u.push_back(static_cast<char>(c));
        } else {
            // Latin-1 codes equal the first 256 Unicode code points, so two bytes are enough: E9
            // becomes C3 A9.
            u.push_back(static_cast<char>(0xC0 | c >> 6));
            u.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return u;
}

// The size test comes before the memcmp on the body, which may be shorter than four bytes.
bool isinfo(const Chunk& c) {
    return std::memcmp(c.id, "LIST", 4) == 0 && c.body.size() >= 4 && std::memcmp(c.body.data(), "INFO", 4) == 0;
}

// The fields of a LIST/INFO body: (id, text) pairs, the text without its
// terminating zeros.
std::vector<std::pair<std::string, std::string>> infofields(const Chunk& c) {
    std::vector<std::pair<std::string, std::string>> f;
    const std::vector<unsigned char>& b = c.body;
    // Skips the "INFO" tag, which isinfo has checked for.
    size_t at = 4;
    while (at + 8 <= b.size()) {
        const uint32_t len = getle32(&b[at + 4]);
        // The loop condition keeps this subtraction from wrapping. A field that claims more than
        // is left ends the walk, and the fields before it are kept.
        if (len > b.size() - at - 8) break;
        std::string text(reinterpret_cast<const char*>(&b[at + 8]), len);
        while (!text.empty() && text.back() == '\0') text.pop_back();
        f.emplace_back(std::string(reinterpret_cast<const char*>(&b[at]), 4), text);
        // Fields start on even offsets, and the pad byte is not part of the stored length: a
        // 5-byte text advances 8 + 5 + 1 = 14.
        at += 8 + len + (len & 1);
    }
    return f;
}

// The inverse of infofields: each text is written with a terminating zero that its length counts
// and, when that length is odd, a pad byte that it does not. "Song" is stored with length 5 and
// one pad byte, "Title" with length 6 and none.
Chunk infochunk(const std::vector<std::pair<std::string, std::string>>& fields) {
    Chunk c;
    std::memcpy(c.id, "LIST", 4);
    c.body = {'I', 'N', 'F', 'O'};
    for (const auto& [id, text] : fields) {
        c.body.insert(c.body.end(), id.begin(), id.end());
        const uint32_t len = uint32_t(text.size() + 1);
        putle(c.body, len, 4);
        c.body.insert(c.body.end(), text.begin(), text.end());
        c.body.push_back(0);
        if (len & 1) c.body.push_back(0);
    }
    return c;
}

// The chunks of a foreign-metadata block: bext, cue and the LIST chunks a
// WAV output carries; the RIFF header, fmt and data are the stream's own.
void foreignchunks(const unsigned char* b, size_t n, std::vector<Chunk>& out) {
    // A block may begin with the 12-byte RIFF or RF64 header or directly with a chunk; the header
    // is stepped over so that chunks behind it are found too.
    size_t at = 0;
    if (n >= 12 && (std::memcmp(b, "RIFF", 4) == 0 || std::memcmp(b, "RF64", 4) == 0) &&
        std::memcmp(b + 8, "WAVE", 4) == 0)
        at = 12;
    while (at + 8 <= n) {
        const uint32_t len = getle32(b + at + 4);
        // What the block really holds of the chunk. A data chunk's header stored alone has a
        // length far beyond the block, so body comes out smaller than len.
        const size_t body = std::min<size_t>(len, n - at - 8);
        Chunk c;
        std::memcpy(c.id, b + at, 4);
        const bool keep = std::memcmp(c.id, "bext", 4) == 0 || std::memcmp(c.id, "cue ", 4) == 0 ||
                          std::memcmp(c.id, "LIST", 4) == 0;
        // A chunk cut off by the end of the block is dropped whole rather than carried with a
        // false length.
        if (keep && body == len) {
            c.body.assign(b + at + 8, b + at + 8 + len);
            out.push_back(std::move(c));
        }
        // Steps by the stated length, not by what was there, so an overlong chunk takes the
        // position past n and ends the loop.
        at += 8 + size_t(len) + (len & 1);
    }
}

std::string blockname(const FLAC__StreamMetadata* m) {
    switch (m->type) {
        case FLAC__METADATA_TYPE_STREAMINFO: return "STREAMINFO";
        case FLAC__METADATA_TYPE_PADDING: return "PADDING";
        case FLAC__METADATA_TYPE_APPLICATION: {
            std::string id(reinterpret_cast<const char*>(m->data.application.id), 4);
            // The id is four arbitrary bytes from the file; those that are not printable ASCII
            // become '?' so that it can be shown.
            for (char& c : id)
                if (c < 0x20 || c > 0x7e) c = '?';
            return "APPLICATION \"" + id + "\"";
        }
        case FLAC__METADATA_TYPE_SEEKTABLE: return "SEEKTABLE";
        case FLAC__METADATA_TYPE_VORBIS_COMMENT: return "VORBIS_COMMENT";
        case FLAC__METADATA_TYPE_CUESHEET: return "CUESHEET";
        case FLAC__METADATA_TYPE_PICTURE: return "PICTURE";
        default: return "block type " + std::to_string(int(m->type));
    }
}

const char* decodererror(FLAC__StreamDecoderErrorStatus s) {
    switch (s) {
        case FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC: return "the decoder lost synchronisation in a damaged frame";
        case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_HEADER: return "a frame header is corrupt";
        case FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH: return "a frame's CRC does not match its data";
        case FLAC__STREAM_DECODER_ERROR_STATUS_UNPARSEABLE_STREAM: return "the stream uses coding the decoder does not know";
        default: return "a metadata block is corrupt";
    }
}

// ---- The source ---------------------------------------------------------------------------

struct FlacSource final : FrameSource {
    // Used by the read callback and not closed by the destructor, so it must stay open as long as
    // the source is read.
    std::FILE* fp = nullptr;
    std::string name;
    // The first bytes, which the caller has already taken from fp. readcb hands them to the
    // decoder before reading on, so the input need not be able to seek.
    unsigned char magic[4] = {};
    size_t nmagic = 0, magicat = 0;
    FLAC__StreamDecoder* dec = nullptr;
    // Points into openflac's local result, and is therefore set to null before that result is
    // returned.
    WavInfo* info = nullptr;  // filled while the metadata is read
    bool haveinfo = false;
    // bits is the stream's own sample width; shift is how far a sample moves up to fill its
    // whole-byte word.
    int bits = 0, shift = 0;
    // Samples per channel by STREAMINFO, where 0 means the length is not known.
    FLAC__uint64 total = 0;
    bool md5set = false;
    // Holds whole interleaved frames; pendingat is the byte offset of the first one not yet handed
    // out.
    std::vector<unsigned char> pending;  // decoded words not yet read
    size_t pendingat = 0;
    uint64_t decoded = 0;  // frames decoded
    bool ended = false;
    // Doubles as the flag that an error happened: the callbacks and decodemore test whether it is
    // empty.
    std::string fault;     // the first error the decoder reported
    bool faultmid = false; // a frame was decoded after it: the stream is damaged, not cut short
    int readerr = 0;       // errno of a failed read

    ~FlacSource() override {
        if (dec) FLAC__stream_decoder_delete(dec);
    }

    Result<size_t> read(unsigned char* words, size_t want, bool& done) override;
    Status decodemore();
};

// Supplies the decoder with the saved magic bytes first and the file after them. Zero bytes mean
// the end of the stream, so a short read that got something still says continue.
FLAC__StreamDecoderReadStatus readcb(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes, void* data) {
    FlacSource& s = *static_cast<FlacSource*>(data);
    size_t n = 0;
    while (n < *bytes && s.magicat < s.nmagic) buffer[n++] = s.magic[s.magicat++];
    if (n < *bytes) n += std::fread(buffer + n, 1, *bytes - n, s.fp);
    *bytes = n;
    if (std::ferror(s.fp)) {
        // errno is saved at once, before libFLAC or other calls can change it; decodemore and
        // openflac check it ahead of the decoder's own state.
        s.readerr = errno;
        return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    }
    return n == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__bool eofcb(const FLAC__StreamDecoder*, void* data) {
    FlacSource& s = *static_cast<FlacSource*>(data);
    // The end is not reached while saved magic bytes are still waiting, even if fp is already at
    // its end.
    return s.magicat == s.nmagic && std::feof(s.fp);
}

FLAC__StreamDecoderWriteStatus writecb(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                       const FLAC__int32* const buffer[], void* data) {
    FlacSource& s = *static_cast<FlacSource*>(data);
    // A frame after an error: the error was inside the stream.
    if (!s.fault.empty()) {
        s.faultmid = true;
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    const unsigned nch = frame->header.channels, n = frame->header.blocksize;
    // Readers size their buffers by the format openflac settled, so a frame of another shape
    // cannot be passed on. It is marked as damage inside the stream, which makes decodemore fail
    // instead of ending early.
    if (int(nch) != s.nch || int(frame->header.bits_per_sample) != s.bits) {
        s.fault = "a frame's channels or word length differ from the stream's, after " + std::to_string(s.decoded) +
                  " frames";
        s.faultmid = true;
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    const int bps = s.format.bps;
    // Reuses the buffer once it has been fully read. Without this it would grow to the size of the
    // whole decoded stream.
    if (s.pendingat == s.pending.size()) {
        s.pending.clear();
        s.pendingat = 0;
    }
    const size_t at = s.pending.size();
    s.pending.resize(at + size_t(n) * nch * size_t(bps));
    unsigned char* o = s.pending.data() + at;
    for (unsigned i = 0; i < n; ++i)
        for (unsigned c = 0; c < nch; ++c) {
            // Shifted as unsigned, since left-shifting a negative value is not well defined in
            // older C++. A 12-bit sample of 1 becomes 16 in a 16-bit word.
            const uint32_t v = uint32_t(buffer[c][i]) << s.shift;
            // One-byte words are unsigned with 128 as silence, as in WAV: a sample of -1 becomes
            // 127. Wider words stay two's complement, low byte first.
            if (bps == 1) {
                *o++ = static_cast<unsigned char>(v + 128);
            } else {
                for (int k = 0; k < bps; ++k) *o++ = static_cast<unsigned char>(v >> (8 * k));
            }
        }
    s.decoded += n;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

// Runs inside openflac, while info is set. Each block is listed in parts, whether or not it is
// kept. The block belongs to the decoder and lasts just for this call, which is why kept ones are
// cloned.
void metadatacb(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* data) {
    FlacSource& s = *static_cast<FlacSource*>(data);
    WavInfo& wi = *s.info;
    wi.parts.push_back({blockname(m), m->length});
    FlacBlocks& kept = *wi.flacblocks;
    switch (m->type) {
        case FLAC__METADATA_TYPE_STREAMINFO: {
            const FLAC__StreamMetadata_StreamInfo& si = m->data.stream_info;
            s.haveinfo = true;
            s.bits = int(si.bits_per_sample);
            s.total = si.total_samples;
            // An all-zero signature is FLAC's way of saying that none was stored, so there is
            // nothing to compare at the end.
            s.md5set = std::any_of(si.md5sum, si.md5sum + 16, [](FLAC__byte b) { return b != 0; });
            wi.nch = int(si.channels);
            wi.sfrq = int(si.sample_rate);
            break;
        }
        // A copy that cannot be had for want of memory is a block not kept.
        case FLAC__METADATA_TYPE_VORBIS_COMMENT:
            // The first comment block and the first cue sheet win; later ones are listed in parts
            // but not kept.
            if (!kept.comments) kept.comments.reset(FLAC__metadata_object_clone(m));
            break;
        case FLAC__METADATA_TYPE_PICTURE:
            if (MetaPtr p{FLAC__metadata_object_clone(m)}) kept.pictures.push_back(std::move(p));
            break;
        case FLAC__METADATA_TYPE_CUESHEET:
            if (!kept.cuesheet) kept.cuesheet.reset(FLAC__metadata_object_clone(m));
            break;
        case FLAC__METADATA_TYPE_APPLICATION:
            if (std::memcmp(m->data.application.id, riffapp, 4) == 0) {
                // The block length counts the four id bytes, which are not part of data, so four
                // come off. These chunks go straight to wi.chunks and the block itself is not kept
                // among the applications.
                if (m->length > 4) foreignchunks(m->data.application.data, m->length - 4, wi.chunks);
            } else if (MetaPtr p{FLAC__metadata_object_clone(m)}) {
                kept.applications.push_back(std::move(p));
            }
            break;
        default: break;  // the seek table and padding are made anew
    }
}

void errorcb(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* data) {
    FlacSource& s = *static_cast<FlacSource*>(data);
    // Keeps the first error, as those after it are often just its consequences. The frame count
    // tells the user where the sound stops being good.
    if (s.fault.empty())
        s.fault = std::string(decodererror(status)) + " (" + FLAC__StreamDecoderErrorStatusString[status] +
                  "), after " + std::to_string(s.decoded) + " frames";
}

Error damaged(const std::string& why) {
    // The reason goes in as detail, so the message proper is the same for all kinds of damage.
    return withdetail(makeerror(Errc::read, "Error: the FLAC stream is damaged.\n"), why);
}

// Advances the decoder by one step, which may add a frame to pending, reach the end or add
// nothing; read therefore calls it in a loop. The checks go from cause to effect: a failed read or
// an aborting callback also makes libFLAC's call fail, and its state string would say less.
Status FlacSource::decodemore() {
    const bool ok = FLAC__stream_decoder_process_single(dec);
    if (readerr) return witherrno(makeerror(Errc::read, "Error: cannot read the input file.\n"), readerr);
    if (faultmid) return damaged(fault);
    const FLAC__StreamDecoderState st = FLAC__stream_decoder_get_state(dec);
    if (st == FLAC__STREAM_DECODER_END_OF_STREAM) {
        ended = true;
        // An error with no frame after it is a stream cut short inside its
        // last frame: converted as far as it goes, like any source that
        // ends early (said by the conversion when the length was known).
        if (!fault.empty()) {
            // With 600 of a stated 1000 frames decoded nothing is added here, because the
            // shortfall shows in the count. With an unknown length, or with all stated frames
            // already decoded, this is the one sign of trouble.
            if (total == 0 || decoded >= total)
                warnings.push_back("Warning: the end of " + name + " cannot be decoded (" + fault +
                                   "); it is converted up to there.\n");
            // The result is ignored: a signature over an incomplete stream would not match anyway.
            FLAC__stream_decoder_finish(dec);
            return {};
        }
        // The signature is checked when the whole stream was decoded; a
        // stream cut short is said by the conversion's own warning.
        if (!FLAC__stream_decoder_finish(dec) && md5set && (total == 0 || decoded == total))
            warnings.push_back("Warning: the MD5 signature of " + name +
                               " does not match its samples: the stream is damaged or was altered.\n");
        return {};
    }
    // Reached when the step failed with neither a read error nor a fault followed by a frame, so
    // the decoder's state is the best reason left.
    if (!ok) return damaged(FLAC__StreamDecoderStateString[st]);
    return {};
}

// Copies up to want frames into words, decoding more whenever pending runs dry, and returns the
// frames copied. Fewer than want come back only when the stream has ended.
Result<size_t> FlacSource::read(unsigned char* words, size_t want, bool& done) {
    // Cannot be zero, as openflac refuses streams with no channels or fewer than 4 bits.
    const size_t framebytes = size_t(format.bps) * size_t(nch);
    size_t got = 0;
    while (got < want) {
        const size_t avail = (pending.size() - pendingat) / framebytes;
        if (avail) {
            const size_t take = std::min(avail, want - got);
            std::memcpy(words + got * framebytes, pending.data() + pendingat, take * framebytes);
            pendingat += take * framebytes;
            got += take;
            continue;
        }
        if (ended) break;
        if (Status st = decodemore(); !st) return st.error();
    }
    // The end is known only after the decoder has been asked for more. If want is met by exactly
    // the last frames, done may still be false, and the next call returns 0 frames with done true.
    done = ended && pendingat == pending.size();
    return got;
}

}  // namespace

// Takes over a stream whose first nmagic bytes have been read from fp already. On failure src goes
// out of scope and its destructor frees the decoder.
Result<FlacOpened> openflac(std::FILE* fp, const unsigned char* magic, size_t nmagic, const std::string& name) {
    auto src = std::make_unique<FlacSource>();
    FlacSource& s = *src;
    s.fp = fp;
    s.name = name;
    // No more than the four bytes that FlacSource::magic has room for.
    s.nmagic = std::min<size_t>(nmagic, 4);
    std::memcpy(s.magic, magic, s.nmagic);
    FlacOpened o;
    o.info.flac = true;
    o.info.flacblocks = std::make_shared<FlacBlocks>();
    s.info = &o.info;
    s.dec = FLAC__stream_decoder_new();
    if (!s.dec) return makeerror(Errc::memory, "Error: not enough memory for the FLAC decoder.\n");
    // This and the next call must come before the decoder is initialised, after which libFLAC
    // ignores such settings.
    FLAC__stream_decoder_set_md5_checking(s.dec, true);
    // libFLAC reports just STREAMINFO by default; the comments, pictures and other blocks would
    // never reach metadatacb without this.
    FLAC__stream_decoder_set_metadata_respond_all(s.dec);
    if (FLAC__stream_decoder_init_stream(s.dec, readcb, nullptr, nullptr, nullptr, eofcb, writecb, metadatacb,
                                         errorcb, &s) != FLAC__STREAM_DECODER_INIT_STATUS_OK)
        return makeerror(Errc::memory, "Error: the FLAC decoder cannot start.\n");
    // Stops ahead of the first audio frame. That leaves room to set nch, format and shift below,
    // which writecb needs before it can store samples.
    const bool ok = FLAC__stream_decoder_process_until_end_of_metadata(s.dec);
    if (s.readerr) return witherrno(makeerror(Errc::read, "Error: cannot read the input file.\n"), s.readerr);
    // A fault alone is enough to refuse here: with no sound decoded yet there is nothing worth
    // saving, unlike an error at the end in decodemore.
    if (!ok || !s.haveinfo || !s.fault.empty()) {
        const std::string why = !s.fault.empty() ? s.fault
                                : !s.haveinfo     ? "it ends before its STREAMINFO block"
                                                  : FLAC__StreamDecoderStateString[FLAC__stream_decoder_get_state(s.dec)];
        return withdetail(makeerror(Errc::header, "Error: not a FLAC stream varlo can read.\n"), why);
    }
    WavInfo& wi = o.info;
    // These bounds keep the later arithmetic sound: read divides by the frame size, and shift must
    // lie between 0 and 7.
    if (wi.nch < 1 || wi.sfrq < 1 || s.bits < 4 || s.bits > 32)
        return withdetail(makeerror(Errc::header, "Error: not a FLAC stream varlo can read.\n"),
                          "its STREAMINFO gives " + std::to_string(wi.nch) + " channels, " +
                              std::to_string(wi.sfrq) + " Hz and " + std::to_string(s.bits) + " bits");
    wi.flacbits = s.bits;
    // Rounds up to whole bytes and leaves the spare low bits zero: 12 bits give 2 bytes and a
    // shift of 4, 20 bits give 3 and 4, 24 bits give 3 and 0.
    wi.bps = (s.bits + 7) / 8;
    s.shift = wi.bps * 8 - s.bits;
    wi.validbits = s.bits;
    wi.lengthknown = s.total != 0;
    wi.frames = s.total ? uint64_t(s.total) : unknownframes;
    // 1000 frames of 16-bit stereo give 1000 * 2 * 2 = 4000 bytes. An unknown length is told by
    // lengthknown, not by the 0 here.
    wi.datalen = s.total ? uint64_t(s.total) * uint64_t(wi.bps) * uint64_t(wi.nch) : 0;
    // The channel mask a comment gives, else FLAC's own layouts.
    if (const FlacBlocks& b = *wi.flacblocks; b.comments) {
        const FLAC__StreamMetadata_VorbisComment& vc = b.comments->data.vorbis_comment;
        for (uint32_t i = 0; i < vc.num_comments; ++i) {
            auto [key, value] = splitcomment(vc.comments[i]);
            // Base 0 accepts hexadecimal with 0x as well as decimal. Text that is no number gives
            // 0, which falls through to the default layout below; with several such comments the
            // last one counts.
            if (key == maskname) wi.channelmask = uint32_t(std::strtoul(value.c_str(), nullptr, 0));
        }
    }
    if (!wi.channelmask) wi.channelmask = flacdefaultmask(wi.nch);
    s.nch = wi.nch;
    s.rate = wi.sfrq;
    s.format = wi.format();
    s.frames = wi.frames;
    // o is about to be moved to the caller, and this pointer into it would dangle.
    s.info = nullptr;
    o.source = std::move(src);
    return o;
}

// ---- Metadata for a WAV output --------------------------------------------------------------

void flactowav(const WavInfo& info, const std::string& name, std::vector<Chunk>& chunks,
               std::vector<std::string>& warnings) {
    // Set by openflac alone in this code, so a source without FLAC blocks has nothing to convert
    // here.
    if (!info.flacblocks) return;
    const FlacBlocks& b = *info.flacblocks;
    // An INFO or cue chunk already among the chunks, for instance from foreign metadata, is used
    // as it stands. Adding a second one made from the FLAC blocks would say things twice.
    const bool haveinfo = std::any_of(chunks.begin(), chunks.end(), isinfo);
    const bool havecue = std::any_of(chunks.begin(), chunks.end(),
                                     [](const Chunk& c) { return std::memcmp(c.id, "cue ", 4) == 0; });
    std::vector<std::string> left;
    if (b.comments && !haveinfo) {
        std::vector<std::pair<std::string, std::string>> fields;
        const FLAC__StreamMetadata_VorbisComment& vc = b.comments->data.vorbis_comment;
        for (uint32_t i = 0; i < vc.num_comments; ++i) {
            auto [key, value] = splitcomment(vc.comments[i]);
            // The mask describes the channel layout and is not text for an INFO field, so it is
            // neither converted nor reported as left out.
            if (key == maskname) continue;
            const char* id = infoof(key);
            if (!id) {
                // A name is listed once however many values it has, to keep the warning short.
                if (std::find(left.begin(), left.end(), key) == left.end()) left.push_back(key);
                continue;
            }
            // Values of one name are joined, as one INFO field holds one text.
            auto same = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == id; });
            if (same != fields.end())
                same->second += "; " + value;
            else
                fields.emplace_back(id, value);
        }
        if (!fields.empty()) chunks.push_back(infochunk(fields));
    }
    std::string what;
    // Joins the parts of the warning with commas; what stays empty when nothing was lost, and then
    // no warning is given.
    auto add = [&](const std::string& w) { what += (what.empty() ? "" : ", ") + w; };
    if (!left.empty()) {
        std::string names;
        for (const std::string& k : left) names += (names.empty() ? "" : " ") + k;
        add("the Vorbis comment" + std::string(left.size() > 1 ? "s " : " ") + names);
    }
    if (!b.pictures.empty())
        add(std::to_string(b.pictures.size()) + " picture" + (b.pictures.size() > 1 ? "s" : ""));
    // The sheet is named as lost only if no cue chunk is carried already.
    if (b.cuesheet && !havecue) add("the cue sheet");
    if (!b.applications.empty())
        add(std::to_string(b.applications.size()) + " application block" + (b.applications.size() > 1 ? "s" : ""));
    if (!what.empty())
        warnings.push_back("Warning: a WAV file has no place for " + what + " of " + name + "; left out.\n");
}

// ---- The sink -------------------------------------------------------------------------------

namespace {

struct FlacSink final : FrameSink {
    std::FILE* fp = nullptr;
    std::string name;
    FLAC__StreamEncoder* enc = nullptr;
    std::vector<MetaPtr> blocks;          // owned until the encoder is done
    // Raw pointers to the same blocks, in the order they are written, in the array form libFLAC
    // takes.
    std::vector<FLAC__StreamMetadata*> order;
    int nch = 0, bits = 16;
    // Room for 4096 interleaved frames, sized in makeflacsink; write derives its step from this
    // size.
    std::vector<FLAC__int32> buf;
    int err = 0;  // errno of a failed write

    ~FlacSink() override {
        // The destructor body runs before the members are destroyed, so the encoder is gone before
        // the blocks it points to.
        if (enc) FLAC__stream_encoder_delete(enc);
    }
    Error failure() const {
        Error e = makeerror(Errc::write, "Error: cannot write the output file.\n");
        // A system error explains more than the encoder's state, which would merely say that a
        // callback failed.
        if (err) return withfile(witherrno(e, err), name);
        const FLAC__StreamEncoderState st = FLAC__stream_encoder_get_state(enc);
        return withfile(withdetail(e, std::string("the FLAC encoder failed: ") + FLAC__StreamEncoderStateString[st]),
                        name);
    }
    Status write(const unsigned char* bytes, size_t frames, size_t framebytes) override;
    Status finish() override;
};

FLAC__StreamEncoderWriteStatus encwrite(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes,
                                        uint32_t, uint32_t, void* data) {
    FlacSink& s = *static_cast<FlacSink*>(data);
    if (bytes && std::fwrite(buffer, 1, bytes, s.fp) != bytes) {
        // fwrite need not set errno, so EIO stands in. err has to be nonzero, because failure and
        // finish take zero to mean that no write failed.
        s.err = errno ? errno : EIO;
        return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
    }
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}
FLAC__StreamEncoderSeekStatus encseek(const FLAC__StreamEncoder*, FLAC__uint64 at, void* data) {
    FlacSink& s = *static_cast<FlacSink*>(data);
    // The encoder seeks back to fill in STREAMINFO and the seek table once the sound is written.
    // fseeko with off_t reaches past 2 GB where off_t is 64 bits wide.
    return fseeko(s.fp, off_t(at), SEEK_SET) == 0 ? FLAC__STREAM_ENCODER_SEEK_STATUS_OK
                                                  : FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
}
FLAC__StreamEncoderTellStatus enctell(const FLAC__StreamEncoder*, FLAC__uint64* at, void* data) {
    FlacSink& s = *static_cast<FlacSink*>(data);
    const off_t p = ftello(s.fp);
    if (p < 0) return FLAC__STREAM_ENCODER_TELL_STATUS_ERROR;
    *at = FLAC__uint64(p);
    return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

// Turns interleaved little-endian words into the signed 32-bit integers libFLAC takes, at most
// 4096 frames at a time. The word size follows from framebytes and must agree with the bits the
// encoder was set up for.
Status FlacSink::write(const unsigned char* bytes, size_t frames, size_t framebytes) {
    const int bps = int(framebytes) / nch;
    const size_t per = buf.size() / size_t(nch);
    while (frames) {
        const size_t n = std::min(frames, per), samples = n * size_t(nch);
        for (size_t i = 0; i < samples; ++i) {
            const unsigned char* p = bytes + i * size_t(bps);
            switch (bps) {
                // Undoes the offset of unsigned 8-bit words: 0 becomes -128 and 255 becomes 127.
                case 1: buf[i] = FLAC__int32(p[0]) - 128; break;
                // The cast through int16_t extends the sign: FF FF becomes -1, not 65535.
                case 2: buf[i] = int16_t(uint16_t(p[0] | p[1] << 8)); break;
                // Moves the 24 bits to the top of the word and back down, so that bit 23 fills the
                // upper byte: FF FF FF becomes FFFFFF00 and then -1.
                case 3: buf[i] = FLAC__int32(uint32_t(p[0] | p[1] << 8 | p[2] << 16) << 8) >> 8; break;
                default: buf[i] = FLAC__int32(getle32(p)); break;
            }
        }
        if (!FLAC__stream_encoder_process_interleaved(enc, buf.data(), uint32_t(n))) return failure();
        bytes += n * framebytes;
        frames -= n;
    }
    return {};
}

Status FlacSink::finish() {
    // Encodes the samples still held back and, if the output can seek, rewrites STREAMINFO with
    // the final length and MD5. Success of the earlier writes says nothing about these last ones.
    const bool ok = FLAC__stream_encoder_finish(enc);
    if (!ok || err) return failure();
    // Data still in stdio's buffer can fail as late as this, for example on a full disk. The file
    // is flushed but not closed.
    if (std::fflush(fp) != 0 || std::ferror(fp)) {
        Error e = witherrno(makeerror(Errc::write, "Error: cannot write the output file.\n"), errno);
        return withfile(e, name);
    }
    return {};
}

MetaPtr newblock(FLAC__MetadataType t) { return MetaPtr(FLAC__metadata_object_new(t)); }

// False means no memory or a name or value libFLAC holds illegal. The caller treats both as lack
// of memory, so values have to be UTF-8 beforehand, which utf8of sees to.
bool addcomment(FLAC__StreamMetadata* vc, const std::string& key, const std::string& value) {
    FLAC__StreamMetadata_VorbisComment_Entry e;
    if (!FLAC__metadata_object_vorbiscomment_entry_from_name_value_pair(&e, key.c_str(), value.c_str())) return false;
    // false for copy hands the entry's allocated memory over to the block instead of duplicating
    // it.
    return FLAC__metadata_object_vorbiscomment_append_comment(vc, e, false);
}

// The foreign metadata of the chunks: the header of the WAV file they came
// with, its fmt chunk, the chunks and the data chunk's header, one block
// each, as the WAV file the output would decode to holds them.
std::vector<MetaPtr> foreignblocks(const FlacOutput& o) {
    std::vector<std::vector<unsigned char>> parts;
    const uint32_t bps = uint32_t(o.bits / 8);
    std::vector<unsigned char> fmt = fmtchunk(o.nch, o.rate, int(bps), false, o.channelmask);
    // The RIFF size leaves out its own 8-byte header but counts the 4 bytes of "WAVE". The fmt
    // chunk, the other chunks, the data header and the padded data are added to it.
    uint64_t riff = 4 + fmt.size();
    for (const Chunk& c : o.chunks) {
        std::vector<unsigned char> p(c.id, c.id + 4);
        // The stored size is that of the body without the pad byte, while riff takes in the padded
        // whole.
        putle(p, uint32_t(c.body.size()), 4);
        p.insert(p.end(), c.body.begin(), c.body.end());
        if (c.body.size() & 1) p.push_back(0);
        riff += p.size();
        parts.push_back(std::move(p));
    }
    // 1000 frames of 16-bit stereo make 4000 bytes. With an fmt chunk of, say, 24 bytes and no
    // others, riff ends as 4 + 24 + 8 + 4000 = 4036.
    const uint64_t data = o.frames == unknownframes ? 0 : o.frames * uint64_t(o.nch) * bps;
    riff += 8 + data + (data & 1);
    std::vector<unsigned char> head = {'R', 'I', 'F', 'F'};
    // A size that does not fit its 32-bit field is capped rather than left to wrap round to a
    // small, plausible number.
    putle(head, riff > 0xffffffffu ? 0xffffffffu : uint32_t(riff), 4);
    head.insert(head.end(), {'W', 'A', 'V', 'E'});
    std::vector<unsigned char> datahead = {'d', 'a', 't', 'a'};
    putle(datahead, data > 0xffffffffu ? 0xffffffffu : uint32_t(data), 4);
    // Inserted at the front one after the other, so the header ends up first and fmt second.
    parts.insert(parts.begin(), std::move(fmt));
    parts.insert(parts.begin(), std::move(head));
    parts.push_back(std::move(datahead));
    std::vector<MetaPtr> blocks;
    for (const std::vector<unsigned char>& p : parts) {
        MetaPtr b = newblock(FLAC__METADATA_TYPE_APPLICATION);
        // An empty result means no memory. It cannot be mistaken for success, which gives at least
        // the header, fmt and data blocks.
        if (!b) return {};
        std::memcpy(b->data.application.id, riffapp, 4);
        if (!FLAC__metadata_object_application_set_data(b.get(), const_cast<FLAC__byte*>(p.data()),
                                                        uint32_t(p.size()), true))
            return {};
        blocks.push_back(std::move(b));
    }
    return blocks;
}

// The source's cue sheet at the output's rate: offsets rescaled, the lead
// out at the output's end.  Null when it cannot be made a legal one.
MetaPtr rescaledcuesheet(const FLAC__StreamMetadata* src, int sfrq, int dfrq, uint64_t frames) {
    MetaPtr c(FLAC__metadata_object_clone(src));
    if (!c) return nullptr;
    FLAC__StreamMetadata_CueSheet& cs = c->data.cue_sheet;
    if (sfrq != dfrq) {
        cs.lead_in = rescaleposition(cs.lead_in, sfrq, dfrq);
        for (uint32_t t = 0; t < cs.num_tracks; ++t) {
            FLAC__StreamMetadata_CueSheet_Track& tr = cs.tracks[t];
            // Index offsets count from their track's start, so the absolute position is rescaled
            // and the new start taken off again; rounding the two apart could shift an index. From
            // 44100 to 48000 Hz, a track at 44100 with an index at 22050 gives 48000 and 72000 -
            // 48000 = 24000.
            const uint64_t start = tr.offset, at = rescaleposition(start, sfrq, dfrq);
            tr.offset = at;
            for (uint32_t i = 0; i < tr.num_indices; ++i)
                tr.indices[i].offset = rescaleposition(start + tr.indices[i].offset, sfrq, dfrq) - at;
        }
    }
    // The last track of a FLAC cue sheet is the lead-out. The exact length is set here, as a
    // rescaled one could differ from what is really written.
    if (cs.num_tracks && frames != unknownframes) cs.tracks[cs.num_tracks - 1].offset = frames;
    const char* why = nullptr;
    // A CD sheet must keep its offsets on CD sector bounds of 588 samples, which another rate or
    // length can break. The sheet is then kept as an ordinary one instead of being lost.
    if (cs.is_cd && !FLAC__format_cuesheet_is_legal(&cs, true, &why)) {
        // No longer a CD's: its lead-out becomes track 255.
        cs.is_cd = false;
        if (cs.num_tracks && cs.tracks[cs.num_tracks - 1].number == 170) cs.tracks[cs.num_tracks - 1].number = 255;
    }
    // Checked again under the rules that now apply; the caller turns null into a warning and goes
    // on without the sheet.
    if (!FLAC__format_cuesheet_is_legal(&cs, cs.is_cd, &why)) return nullptr;
    // Its length counted again from what it holds.
    if (!FLAC__metadata_object_cuesheet_resize_tracks(c.get(), cs.num_tracks)) return nullptr;
    return c;
}

}  // namespace

// Builds all metadata first, then configures and starts the encoder. Content that cannot be
// carried costs a warning, while lack of memory or a refusing encoder is an error; the unfinished
// sink then frees what it holds.
Result<std::unique_ptr<FrameSink>> makeflacsink(std::FILE* fp, bool seekable, const std::string& name,
                                                 const FlacOutput& o, std::vector<std::string>& warnings) {
    auto sink = std::make_unique<FlacSink>();
    FlacSink& s = *sink;
    s.fp = fp;
    s.name = name;
    s.nch = o.nch;
    s.bits = o.bits;
    const Error nomemory = makeerror(Errc::memory, "Error: not enough memory for the FLAC encoder.\n");
    s.enc = FLAC__stream_encoder_new();
    if (!s.enc) return nomemory;
    // nch must be at least 1: write divides by it and takes its step from this size.
    s.buf.resize(size_t(4096) * size_t(o.nch));

    // Vorbis comments: the source's (its channel mask left to be said
    // anew), then the LIST/INFO fields of WAV metadata.  The blocks are made
    // anew from the source's contents, each length counted again: a source
    // block's own length field need not agree with what it holds.
    MetaPtr vc = newblock(FLAC__METADATA_TYPE_VORBIS_COMMENT);
    if (!vc) return nomemory;
    size_t malformed = 0;
    if (o.blocks && o.blocks->comments) {
        const FLAC__StreamMetadata_VorbisComment& src = o.blocks->comments->data.vorbis_comment;
        for (uint32_t i = 0; i < src.num_comments; ++i) {
            const FLAC__StreamMetadata_VorbisComment_Entry& e = src.comments[i];
            // Illegal entries are counted and skipped one by one, so a bad comment does not cost
            // the good ones.
            if (!FLAC__format_vorbiscomment_entry_is_legal(e.entry, e.length)) {
                ++malformed;
                continue;
            }
            // The mask is added again below from o.channelmask. Copying the source's as well could
            // leave two that disagree.
            if (splitcomment(e).first == maskname) continue;
            // true makes a copy, because the entry still belongs to the source's block.
            if (!FLAC__metadata_object_vorbiscomment_append_comment(vc.get(), e, true)) return nomemory;
        }
    }
    if (malformed)
        warnings.push_back("Warning: " + std::to_string(malformed) + " malformed Vorbis comment" +
                           (malformed > 1 ? "s" : "") + " of the source left out.\n");
    for (const Chunk& c : o.chunks)
        if (isinfo(c))
            for (const auto& [id, text] : infofields(c))
                if (const char* key = commentof(id.c_str()))
                    if (!addcomment(vc.get(), key, utf8of(text))) return nomemory;
    // Said even where it is FLAC's own default for the channel count: not
    // every reader takes FLAC's defaults (one takes 5.1 for side speakers).
    if (o.channelmask) {
        char hex[16];
        // 0x3F is written as 0x003F, a form openflac reads back through strtoul with base 0.
        std::snprintf(hex, sizeof hex, "0x%04X", o.channelmask);
        if (!addcomment(vc.get(), maskname, hex)) return nomemory;
    }
    s.blocks.push_back(std::move(vc));
    if (o.blocks) {
        // As the encoder takes them: legal, a file icon (type 1) a 32x32
        // PNG, and at most one of each kind of file icon.
        size_t badpictures = 0;
        bool icon = false, othericon = false;
        for (const MetaPtr& p : o.blocks->pictures) {
            const char* why = nullptr;
            const FLAC__StreamMetadata_Picture& pc = p->data.picture;
            bool ok = FLAC__format_picture_is_legal(&pc, &why);
            if (pc.type == FLAC__STREAM_METADATA_PICTURE_TYPE_FILE_ICON_STANDARD) {
                // The slot is taken by the first icon that passes, so a malformed one does not
                // block a good one after it. The type "-->" marks a picture given as a link.
                ok = ok && !icon && (std::strcmp(pc.mime_type, "image/png") == 0 || std::strcmp(pc.mime_type, "-->") == 0) &&
                     pc.width == 32 && pc.height == 32;
                icon = icon || ok;
            } else if (pc.type == FLAC__STREAM_METADATA_PICTURE_TYPE_FILE_ICON) {
                ok = ok && !othericon;
                othericon = othericon || ok;
            }
            if (!ok) {
                ++badpictures;
                continue;
            }
            MetaPtr c = newblock(FLAC__METADATA_TYPE_PICTURE);
            const FLAC__StreamMetadata_Picture& pic = p->data.picture;
            if (!c) return nomemory;
            c->data.picture.type = pic.type;
            c->data.picture.width = pic.width;
            c->data.picture.height = pic.height;
            c->data.picture.depth = pic.depth;
            c->data.picture.colors = pic.colors;
            // Text and data are copied, so the new block does not depend on how long the source's
            // blocks live.
            if (!FLAC__metadata_object_picture_set_mime_type(c.get(), pic.mime_type, true) ||
                !FLAC__metadata_object_picture_set_description(c.get(), pic.description, true) ||
                !FLAC__metadata_object_picture_set_data(c.get(), pic.data, pic.data_length, true))
                return nomemory;
            s.blocks.push_back(std::move(c));
        }
        if (badpictures)
            warnings.push_back("Warning: " + std::to_string(badpictures) + " malformed picture block(s) of the "
                               "source left out.\n");
        if (o.blocks->cuesheet) {
            MetaPtr cs = rescaledcuesheet(o.blocks->cuesheet.get(), o.sfrq, o.rate, o.frames);
            if (cs)
                s.blocks.push_back(std::move(cs));
            else
                warnings.push_back("Warning: the cue sheet of the source cannot be rescaled to " +
                                   std::to_string(o.rate) + " Hz; left out.\n");
        }
        if (!o.blocks->applications.empty()) {
            // Application data is opaque here, so positions inside it could not be rescaled;
            // blocks pass through only when the rate stays the same.
            if (o.sfrq == o.rate) {
                for (const MetaPtr& p : o.blocks->applications) {
                    MetaPtr c = newblock(FLAC__METADATA_TYPE_APPLICATION);
                    if (!c) return nomemory;
                    std::memcpy(c->data.application.id, p->data.application.id, 4);
                    // The length counts the four id bytes. A block with nothing after them is kept
                    // with no data, and the test also prevents the unsigned subtraction from
                    // wrapping.
                    const uint32_t n = p->length > 4 ? p->length - 4 : 0;
                    if (n && !FLAC__metadata_object_application_set_data(c.get(), p->data.application.data, n, true))
                        return nomemory;
                    s.blocks.push_back(std::move(c));
                }
            } else {
                warnings.push_back("Warning: " + std::to_string(o.blocks->applications.size()) +
                                   " application block(s) of the source may hold sample positions that a new "
                                   "rate changes; left out.\n");
            }
        }
    }
    if (!o.chunks.empty()) {
        std::vector<MetaPtr> foreign = foreignblocks(o);
        if (foreign.empty()) return nomemory;
        for (MetaPtr& b : foreign) s.blocks.push_back(std::move(b));
    }
    // The points are placed up front as a template, which needs the total length, and the encoder
    // seeks back to fill in their real offsets, which needs a seekable file.
    if (seekable && o.frames != unknownframes && o.frames > 0) {
        MetaPtr st = newblock(FLAC__METADATA_TYPE_SEEKTABLE);
        // One point in ten seconds of sound: at 44100 Hz they lie 441000 samples apart.
        if (!st || !FLAC__metadata_object_seektable_template_append_spaced_points_by_samples(
                       st.get(), uint32_t(std::max(1, o.rate) * 10), o.frames) ||
            !FLAC__metadata_object_seektable_template_sort(st.get(), true))
            return nomemory;
        s.blocks.push_back(std::move(st));
    }
    MetaPtr pad = newblock(FLAC__METADATA_TYPE_PADDING);
    if (!pad) return nomemory;
    pad->length = 8192;  // room to retag without rewriting the file
    s.blocks.push_back(std::move(pad));
    // Done when blocks has its final contents, so order matches it one to one. The pointers stay
    // good if the vector moves, since the blocks themselves do not.
    for (const MetaPtr& b : s.blocks) {
        if (!b) return nomemory;
        s.order.push_back(b.get());
    }

    // All settings from here to the metadata must precede the init call; libFLAC refuses them once
    // the encoder runs.
    FLAC__stream_encoder_set_channels(s.enc, uint32_t(o.nch));
    FLAC__stream_encoder_set_bits_per_sample(s.enc, uint32_t(o.bits));
    FLAC__stream_encoder_set_sample_rate(s.enc, uint32_t(o.rate));
    FLAC__stream_encoder_set_compression_level(s.enc, uint32_t(o.level));
    // Rates and word lengths outside the streamable subset (32 bits, odd
    // rates above 65535 Hz, anything above 655350 Hz) are still FLAC.
    if (!FLAC__format_sample_rate_is_subset(uint32_t(o.rate)) || o.bits > 24)
        FLAC__stream_encoder_set_streamable_subset(s.enc, false);
    // Goes into the STREAMINFO written at the start. For an output that cannot seek this is the
    // length that stays in the file, as it cannot be corrected afterwards.
    if (o.frames != unknownframes) FLAC__stream_encoder_set_total_samples_estimate(s.enc, o.frames);
    FLAC__stream_encoder_set_metadata(s.enc, s.order.data(), uint32_t(s.order.size()));
    // Without seeking both callbacks are null, and libFLAC then leaves the header as first
    // written. The sink's address is passed as client data and holds when the unique_ptr is moved
    // on return.
    const FLAC__StreamEncoderInitStatus init = FLAC__stream_encoder_init_stream(
        s.enc, encwrite, seekable ? encseek : nullptr, seekable ? enctell : nullptr, nullptr, &s);
    if (init != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
        // Starting the encoder already writes the metadata, so a full disk can show here. That is
        // reported as a write error, and not as an option the encoder refuses.
        if (s.err) return s.failure();
        return withdetail(makeerror(Errc::option, "Error: the FLAC encoder refuses this output.\n"),
                          FLAC__StreamEncoderInitStatusString[init]);
    }
    return std::unique_ptr<FrameSink>(std::move(sink));
}

}  // namespace varlo
