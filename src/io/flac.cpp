// FLAC streams through libFLAC, and the metadata carried between FLAC and
// WAV.
#include "io/flac.h"

#include <FLAC/metadata.h>
#include <FLAC/stream_decoder.h>
#include <FLAC/stream_encoder.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>

#include <sys/stat.h>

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
// WAV output carries, as far as the budget has room; the RIFF header, fmt
// and data are the stream's own.
void foreignchunks(const unsigned char* b, size_t n, std::vector<Chunk>& out, MetaBudget& budget) {
    size_t at = 0;
    if (n >= 12 && (std::memcmp(b, "RIFF", 4) == 0 || std::memcmp(b, "RF64", 4) == 0) &&
        std::memcmp(b + 8, "WAVE", 4) == 0)
        at = 12;
    while (at + 8 <= n) {
        const uint32_t len = getle32(b + at + 4);
        const size_t body = std::min<size_t>(len, n - at - 8);
        Chunk c;
        std::memcpy(c.id, b + at, 4);
        const bool keep = std::memcmp(c.id, "bext", 4) == 0 || std::memcmp(c.id, "cue ", 4) == 0 ||
                          std::memcmp(c.id, "LIST", 4) == 0;
        if (keep && body == len) {
            if (budget.fits(chunkbytes(len))) {
                budget.keep(chunkbytes(len));
                c.body.assign(b + at + 8, b + at + 8 + len);
                out.push_back(std::move(c));
            } else {
                budget.leave(chunkbytes(len));
            }
        }
        at += 8 + size_t(len) + (len & 1);
    }
}

// The name of a block of the type, with the application id (4 bytes) of an
// application block.
std::string blockname(int type, const unsigned char* appid) {
    switch (type) {
        case FLAC__METADATA_TYPE_STREAMINFO: return "STREAMINFO";
        case FLAC__METADATA_TYPE_PADDING: return "PADDING";
        case FLAC__METADATA_TYPE_APPLICATION: {
            std::string id(reinterpret_cast<const char*>(appid), 4);
            for (char& c : id)
                if (c < 0x20 || c > 0x7e) c = '?';
            return "APPLICATION \"" + id + "\"";
        }
        case FLAC__METADATA_TYPE_SEEKTABLE: return "SEEKTABLE";
        case FLAC__METADATA_TYPE_VORBIS_COMMENT: return "VORBIS_COMMENT";
        case FLAC__METADATA_TYPE_CUESHEET: return "CUESHEET";
        case FLAC__METADATA_TYPE_PICTURE: return "PICTURE";
        default: return "block type " + std::to_string(type);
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

// The source reads the stream's metadata blocks itself and hands the
// decoder only STREAMINFO and the blocks it keeps, one at a time, each
// within the caps of what a source may make us hold (wav.h); what it does
// not keep is passed over unread where the stream can seek.  After the
// stream's last block the decoder sees an empty padding block marked last,
// then the frames as they are.
struct FlacSource final : FrameSource {
    std::FILE* fp = nullptr;
    std::string name;
    std::vector<unsigned char> feed;  // the bytes the decoder reads next, before the stream's own
    size_t feedat = 0;
    bool inmeta = true;       // the stream's metadata blocks are still to be read
    bool firstblock = true;
    bool havecomments = false, havecuesheet = false;
    MetaBudget budget;
    FLAC__StreamDecoder* dec = nullptr;
    WavInfo* info = nullptr;  // filled while the metadata is read
    bool haveinfo = false;
    int bits = 0, shift = 0;
    FLAC__uint64 total = 0;
    bool md5set = false;
    unsigned char md5[16] = {};
    std::vector<unsigned char> pending;  // decoded words not yet read
    size_t pendingat = 0;
    uint64_t decoded = 0;  // frames decoded
    bool ended = false;
    std::string fault;     // the first error the decoder reported
    bool faultmid = false; // a frame was decoded after it: the stream is damaged, not cut short
    int readerr = 0;       // errno of a failed read
    bool cut = false;      // the stream ended inside its metadata blocks: it is refused
    bool streaminfo = false;  // its STREAMINFO block was read whole

    ~FlacSource() override {
        if (dec) FLAC__stream_decoder_delete(dec);
    }

    Result<size_t> read(unsigned char* words, size_t want, bool& done) override;
    Status decodemore();
    bool nextblock();
    bool readbody(uint64_t len);
    bool skip(uint64_t len);
};

// Appends len bytes of the stream to feed, in pieces, so that a length
// that claims more than the stream holds costs no more than what is there.
// False when the stream ended (or failed) first.
bool FlacSource::readbody(uint64_t len) {
    constexpr size_t piece = 65536;
    while (len) {
        const size_t at = feed.size(), want = size_t(std::min<uint64_t>(piece, len));
        feed.resize(at + want);
        const size_t got = readbytes(fp, feed.data() + at, want);
        feed.resize(at + got);
        if (got < want) return false;
        len -= got;
    }
    return true;
}

// The fields of a picture block's body (its first n bytes, which need not
// reach its data); false when they are not all there.
bool picturefields(const unsigned char* b, size_t n, uint32_t blocklen, PictureInfo& p) {
    const auto be32 = [b](size_t at) { return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3]; };
    if (n < 8) return false;
    p.type = be32(0);
    const uint64_t mimelen = be32(4);
    if (8 + mimelen + 4 > n) return false;
    p.mime.assign(reinterpret_cast<const char*>(b + 8), size_t(mimelen));
    const uint64_t desc = 8 + mimelen, desclen = be32(size_t(desc));
    const uint64_t dims = desc + 4 + desclen;
    if (dims + 20 > n) return false;
    p.width = be32(size_t(dims));
    p.height = be32(size_t(dims + 4));
    p.bytes = std::min<uint64_t>(be32(size_t(dims + 16)), blocklen - (dims + 20));
    return true;
}

// Passes len bytes of the stream; false when it ended first.  A regular
// file seeks past its end without a complaint: there the position is
// checked against its size, so that a file cut short is found as a pipe
// cut short is.
bool FlacSource::skip(uint64_t len) {
    if (skipbytes(fp, len) < len) return false;
    struct stat st;
    if (fstat(fileno(fp), &st) != 0 || !S_ISREG(st.st_mode)) return true;
    const off_t at = ftello(fp);
    return at < 0 || at <= st.st_size;
}

// The next metadata block of the stream into feed, as the decoder is to
// see it.  A stream that ends before its last block does is cut inside its
// metadata: cut, and false, whichever block it is, so that it is refused
// the same way from a file and a pipe.  False too when reading fails
// (readerr).
bool FlacSource::nextblock() {
    feed.clear();
    feedat = 0;
    unsigned char h[4];
    const size_t got = readbytes(fp, h, 4);
    if (std::ferror(fp)) {
        readerr = errno;
        return false;
    }
    if (got < 4) {
        cut = true;
        return false;
    }
    const bool last = (h[0] & 0x80) != 0;
    const int type = h[0] & 0x7f;
    const uint32_t len = uint32_t(h[1]) << 16 | uint32_t(h[2]) << 8 | h[3];
    // A block the decoder sees is never marked last: the padding after the
    // stream's last block is.
    feed.assign(h, h + 4);
    feed[0] = static_cast<unsigned char>(type);
    if (firstblock) {
        firstblock = false;
        // Not STREAMINFO first: the decoder reads the stream as it is, and
        // says what it makes of it.
        if (type != FLAC__METADATA_TYPE_STREAMINFO) {
            feed[0] = h[0];
            inmeta = false;
            return true;
        }
        addpart(*info, blockname(type, nullptr), len);
        const bool whole = readbody(len);
        if (std::ferror(fp)) {
            readerr = errno;
            return false;
        }
        if (!whole) {
            cut = true;
            return false;
        }
        streaminfo = true;
        if (last && inmeta) {
            feed[0] |= 0x80;
            inmeta = false;
        }
        return true;
    }
    feed.clear();
    unsigned char appid[4] = {'?', '?', '?', '?'};
    uint64_t left = len;  // of the body, not yet read or passed
    bool whole = true;  // the block's bytes were all there
    if (type == FLAC__METADATA_TYPE_APPLICATION) {
        const size_t n = readbytes(fp, appid, std::min<size_t>(4, len));
        left -= n;
        whole = n == std::min<size_t>(4, len);
    }
    addpart(*info, blockname(type, appid), len);
    // The one Vorbis comment block kept is held apart from the caps: FLAC
    // bounds it to one block of at most 16 MiB, and every FLAC stream varlo
    // writes has one (its vendor string at least), which must not take the
    // room of the items the stream carries, or what varlo writes would not
    // read back whole.
    const bool apart = type == FLAC__METADATA_TYPE_VORBIS_COMMENT;
    const bool fits = apart || budget.fits(4 + uint64_t(len));
    bool keep = false;
    switch (type) {
        case FLAC__METADATA_TYPE_VORBIS_COMMENT: keep = !havecomments; havecomments = true; break;
        case FLAC__METADATA_TYPE_CUESHEET: keep = !havecuesheet; havecuesheet = true; break;
        case FLAC__METADATA_TYPE_PICTURE:
        case FLAC__METADATA_TYPE_APPLICATION: keep = true; break;
        case 127: break;  // not a block type: said by the decoder below
        default: break;   // the seek table and padding are made anew; other types are not known
    }
    if (!whole) {
        // Cut inside an application block's id.
    } else if (type == FLAC__METADATA_TYPE_APPLICATION && left + 4 == len && std::memcmp(appid, riffapp, 4) == 0) {
        // Foreign metadata: its chunks are carried as WAV chunks, each
        // within the budget; the decoder need not see the block.
        feed.clear();
        whole = readbody(left);
        if (whole) foreignchunks(feed.data(), feed.size(), info->chunks, budget);
        feed.clear();
    } else if (type == 127) {
        feed.assign(h, h + 4);
        whole = readbody(left);
    } else if (keep && fits && left + (type == FLAC__METADATA_TYPE_APPLICATION ? 4 : 0) == len) {
        feed.assign(h, h + 4);
        feed[0] = static_cast<unsigned char>(type);
        if (type == FLAC__METADATA_TYPE_APPLICATION) feed.insert(feed.end(), appid, appid + 4);
        if (!apart) budget.keep(4 + uint64_t(len));
        whole = readbody(left);
        if (whole && type == FLAC__METADATA_TYPE_PICTURE && info->pictures.size() < maxparts) {
            PictureInfo p;
            if (picturefields(feed.data() + 4, feed.size() - 4, len, p)) info->pictures.push_back(std::move(p));
        }
    } else {
        if (keep) budget.leave(4 + uint64_t(len));
        if (type == FLAC__METADATA_TYPE_PICTURE && info->pictures.size() < maxparts) {
            // Its fields, from as much of its start as holds them; its data
            // is passed over.
            const size_t head = size_t(std::min<uint64_t>(left, 65536));
            if (readbody(head)) {
                PictureInfo p;
                if (picturefields(feed.data(), feed.size(), len, p)) info->pictures.push_back(std::move(p));
            }
            left -= feed.size();
            feed.clear();
        }
        whole = skip(left);
    }
    if (std::ferror(fp)) {
        readerr = errno;
        return false;
    }
    if (!whole) {
        cut = true;
        return false;
    }
    if (last && inmeta) {
        static constexpr unsigned char endpadding[4] = {0x80 | FLAC__METADATA_TYPE_PADDING, 0, 0, 0};
        feed.insert(feed.end(), endpadding, endpadding + 4);
        inmeta = false;
    }
    return true;
}

FLAC__StreamDecoderReadStatus readcb(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes, void* data) {
    FlacSource& s = *static_cast<FlacSource*>(data);
    size_t n = 0;
    while (n < *bytes) {
        if (s.feedat < s.feed.size()) {
            const size_t k = std::min(*bytes - n, s.feed.size() - s.feedat);
            std::memcpy(buffer + n, s.feed.data() + s.feedat, k);
            s.feedat += k;
            n += k;
            continue;
        }
        if (!s.inmeta) {
            if (!s.feed.empty()) std::vector<unsigned char>().swap(s.feed);  // its memory, given back
            n += readbytes(s.fp, buffer + n, *bytes - n);
            break;
        }
        if (!s.nextblock()) break;
    }
    *bytes = n;
    if (s.readerr || std::ferror(s.fp)) {
        if (!s.readerr) s.readerr = errno;
        return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    }
    if (s.cut) return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    return n == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__bool eofcb(const FLAC__StreamDecoder*, void* data) {
    FlacSource& s = *static_cast<FlacSource*>(data);
    return s.feedat == s.feed.size() && !s.inmeta && std::feof(s.fp);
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
    if (int(nch) != s.nch || int(frame->header.bits_per_sample) != s.bits) {
        s.fault = "a frame's channels or word length differ from the stream's, after " + std::to_string(s.decoded) +
                  " frames";
        s.faultmid = true;
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    if (frame->header.sample_rate != unsigned(s.rate)) {
        s.fault = "a frame's rate (" + std::to_string(frame->header.sample_rate) + " Hz) differs from the stream's (" +
                  std::to_string(s.rate) + " Hz), after " + std::to_string(s.decoded) + " frames";
        s.faultmid = true;
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    const int bps = s.format.bps;
    if (s.pendingat == s.pending.size()) {
        s.pending.clear();
        s.pendingat = 0;
    }
    const size_t at = s.pending.size();
    s.pending.resize(at + size_t(n) * nch * size_t(bps));
    unsigned char* o = s.pending.data() + at;
    for (unsigned i = 0; i < n; ++i)
        for (unsigned c = 0; c < nch; ++c) {
            const uint32_t v = uint32_t(buffer[c][i]) << s.shift;
            if (bps == 1) {
                *o++ = static_cast<unsigned char>(v + 128);
            } else {
                for (int k = 0; k < bps; ++k) *o++ = static_cast<unsigned char>(v >> (8 * k));
            }
        }
    s.decoded += n;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void metadatacb(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* data) {
    FlacSource& s = *static_cast<FlacSource*>(data);
    WavInfo& wi = *s.info;
    FlacBlocks& kept = *wi.flacblocks;
    switch (m->type) {
        case FLAC__METADATA_TYPE_STREAMINFO: {
            const FLAC__StreamMetadata_StreamInfo& si = m->data.stream_info;
            s.haveinfo = true;
            s.bits = int(si.bits_per_sample);
            s.total = si.total_samples;
            s.md5set = std::any_of(si.md5sum, si.md5sum + 16, [](FLAC__byte b) { return b != 0; });
            std::memcpy(s.md5, si.md5sum, 16);
            wi.nch = int(si.channels);
            wi.sfrq = int(si.sample_rate);
            break;
        }
        // A copy that cannot be had for want of memory is a block not kept.
        case FLAC__METADATA_TYPE_VORBIS_COMMENT:
            if (!kept.comments) kept.comments.reset(FLAC__metadata_object_clone(m));
            break;
        case FLAC__METADATA_TYPE_PICTURE:
            if (MetaPtr p{FLAC__metadata_object_clone(m)}) kept.pictures.push_back(std::move(p));
            break;
        case FLAC__METADATA_TYPE_CUESHEET:
            if (!kept.cuesheet) kept.cuesheet.reset(FLAC__metadata_object_clone(m));
            break;
        case FLAC__METADATA_TYPE_APPLICATION:
            if (MetaPtr p{FLAC__metadata_object_clone(m)}) kept.applications.push_back(std::move(p));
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

Result<FlacOpened> openflac(std::FILE* fp, const unsigned char* magic, size_t nmagic, const std::string& name) {
    auto src = std::make_unique<FlacSource>();
    FlacSource& s = *src;
    s.fp = fp;
    s.name = name;
    s.feed.assign(magic, magic + std::min<size_t>(nmagic, 4));
    FlacOpened o;
    o.info.flac = true;
    o.info.flacblocks = std::make_shared<FlacBlocks>();
    s.info = &o.info;
    s.dec = FLAC__stream_decoder_new();
    if (!s.dec) return makeerror(Errc::memory, "Error: not enough memory for the FLAC decoder.\n");
    FLAC__stream_decoder_set_md5_checking(s.dec, true);
    FLAC__stream_decoder_set_metadata_respond_all(s.dec);
    if (FLAC__stream_decoder_init_stream(s.dec, readcb, nullptr, nullptr, nullptr, eofcb, writecb, metadatacb,
                                         errorcb, &s) != FLAC__STREAM_DECODER_INIT_STATUS_OK)
        return makeerror(Errc::memory, "Error: the FLAC decoder cannot start.\n");
    const bool ok = FLAC__stream_decoder_process_until_end_of_metadata(s.dec);
    if (s.readerr) return witherrno(makeerror(Errc::read, "Error: cannot read the input file.\n"), s.readerr);
    if (!ok || !s.haveinfo || !s.fault.empty() || s.cut) {
        const FLAC__StreamDecoderState st = FLAC__stream_decoder_get_state(s.dec);
        // The decoder reads ahead: a cut is found before it has seen the
        // blocks before it.
        const std::string why =
            s.cut && !s.streaminfo                             ? "it ends before its STREAMINFO block does"
            : s.cut                                            ? "it ends inside its metadata blocks"
            : !s.fault.empty()                                 ? s.fault
            : !s.haveinfo                                      ? "it ends before its STREAMINFO block does"
            : st == FLAC__STREAM_DECODER_END_OF_STREAM         ? "it ends inside its metadata blocks"
            : st == FLAC__STREAM_DECODER_MEMORY_ALLOCATION_ERROR ? "not enough memory for its metadata"
                                                               : FLAC__StreamDecoderStateString[st];
        return withdetail(makeerror(Errc::header, "Error: not a FLAC stream varlo can read.\n"), why);
    }
    WavInfo& wi = o.info;
    if (std::string w = leftoutwarning(s.budget, "metadata item", "items"); !w.empty()) wi.warnings.push_back(std::move(w));
    wi.md5set = s.md5set;
    std::memcpy(wi.md5, s.md5, 16);
    if (wi.nch < 1 || wi.sfrq < 1 || s.bits < 4 || s.bits > 32)
        return withdetail(makeerror(Errc::header, "Error: not a FLAC stream varlo can read.\n"),
                          "its STREAMINFO gives " + std::to_string(wi.nch) + " channels, " +
                              std::to_string(wi.sfrq) + " Hz and " + std::to_string(s.bits) + " bits");
    wi.flacbits = s.bits;
    wi.bps = (s.bits + 7) / 8;
    s.shift = wi.bps * 8 - s.bits;
    wi.validbits = s.bits;
    wi.lengthknown = s.total != 0;
    wi.frames = s.total ? uint64_t(s.total) : unknownframes;
    wi.datalen = s.total ? uint64_t(s.total) * uint64_t(wi.bps) * uint64_t(wi.nch) : 0;
    // The channel mask a comment gives, else FLAC's own layouts.
    if (const FlacBlocks& b = *wi.flacblocks; b.comments) {
        const FLAC__StreamMetadata_VorbisComment& vc = b.comments->data.vorbis_comment;
        for (uint32_t i = 0; i < vc.num_comments; ++i) {
            auto [key, value] = splitcomment(vc.comments[i]);
            if (key == maskname) wi.channelmask = uint32_t(std::strtoul(value.c_str(), nullptr, 0));
        }
    }
    if (!wi.channelmask) wi.channelmask = flacdefaultmask(wi.nch);
    s.nch = wi.nch;
    s.rate = wi.sfrq;
    s.format = wi.format();
    s.frames = wi.frames;
    s.info = nullptr;
    o.source = std::move(src);
    return o;
}

std::vector<std::pair<std::string, std::string>> flaccomments(const WavInfo& info) {
    std::vector<std::pair<std::string, std::string>> t;
    if (!info.flacblocks || !info.flacblocks->comments) return t;
    const FLAC__StreamMetadata_VorbisComment& vc = info.flacblocks->comments->data.vorbis_comment;
    for (uint32_t i = 0; i < vc.num_comments; ++i) {
        const std::string e(reinterpret_cast<const char*>(vc.comments[i].entry), vc.comments[i].length);
        const size_t eq = e.find('=');
        if (eq == std::string::npos)
            t.emplace_back(e, "");
        else
            t.emplace_back(e.substr(0, eq), e.substr(eq + 1));
    }
    return t;
}

std::vector<std::pair<uint32_t, uint64_t>> flactracks(const WavInfo& info) {
    std::vector<std::pair<uint32_t, uint64_t>> t;
    if (!info.flacblocks || !info.flacblocks->cuesheet) return t;
    const FLAC__StreamMetadata_CueSheet& cs = info.flacblocks->cuesheet->data.cue_sheet;
    for (uint32_t i = 0; i < cs.num_tracks; ++i) t.emplace_back(cs.tracks[i].number, cs.tracks[i].offset);
    return t;
}

// ---- Metadata for a WAV output --------------------------------------------------------------

void flactowav(const WavInfo& info, const std::string& name, std::vector<Chunk>& chunks,
               std::vector<std::string>& warnings) {
    if (!info.flacblocks) return;
    const FlacBlocks& b = *info.flacblocks;
    const bool haveinfo = std::any_of(chunks.begin(), chunks.end(), isinfolist);
    const bool havecue = std::any_of(chunks.begin(), chunks.end(),
                                     [](const Chunk& c) { return std::memcmp(c.id, "cue ", 4) == 0; });
    // The names without a field, each once, in the order they come.
    std::vector<std::string> left;
    std::set<std::string> seen;
    std::string what;
    auto add = [&](const std::string& w) { what += (what.empty() ? "" : ", ") + w; };
    if (b.comments && !haveinfo) {
        std::vector<std::pair<std::string, std::string>> fields;
        const FLAC__StreamMetadata_VorbisComment& vc = b.comments->data.vorbis_comment;
        for (uint32_t i = 0; i < vc.num_comments; ++i) {
            auto [key, value] = splitcomment(vc.comments[i]);
            if (key == maskname) continue;
            const char* id = infoof(key);
            if (!id) {
                if (seen.insert(key).second) left.push_back(key);
                continue;
            }
            // Values of one name are joined, as one INFO field holds one text.
            auto same = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == id; });
            if (same != fields.end())
                same->second += "; " + value;
            else
                fields.emplace_back(id, value);
        }
        if (!fields.empty()) {
            // Within the caps the chunks already carried leave, so that the
            // output reads back whole.
            Chunk list = infochunk(fields);
            uint64_t used = 0;
            for (const Chunk& c : chunks) used += chunkbytes(c.body.size());
            const uint64_t size = chunkbytes(list.body.size());
            if (list.body.size() <= maxchunkbody && chunks.size() < maxcarriedchunks && used + size <= maxcarriedbytes)
                chunks.push_back(std::move(list));
            else
                add("a LIST/INFO chunk of " + std::to_string(list.body.size()) + " bytes made of the Vorbis comments "
                    "(beyond the " + std::to_string(maxcarriedchunks) + " chunks and " +
                    std::to_string(maxcarriedbytes >> 20) + " MiB of metadata carried)");
        }
    }
    if (!left.empty()) {
        // A few names are named; many are counted.
        constexpr size_t named = 10;
        std::string names;
        for (size_t i = 0; i < left.size() && i < named; ++i) names += (names.empty() ? "" : " ") + printable(left[i]);
        if (left.size() > named) names += " and " + std::to_string(left.size() - named) + " other names";
        add("the Vorbis comment" + std::string(left.size() > 1 ? "s " : " ") + names);
    }
    if (!b.pictures.empty())
        add(std::to_string(b.pictures.size()) + " picture" + (b.pictures.size() > 1 ? "s" : ""));
    if (b.cuesheet && !havecue) add("the cue sheet");
    if (!b.applications.empty())
        add(std::to_string(b.applications.size()) + " application block" + (b.applications.size() > 1 ? "s" : ""));
    if (!what.empty())
        warnings.push_back("Warning: a WAV file has no place for " + what + " of " + name + "; left out.\n");
}

// ---- The sink -------------------------------------------------------------------------------

namespace {

// Why the encoder stopped, in words.
const char* encoderstate(FLAC__StreamEncoderState st) {
    switch (st) {
        case FLAC__STREAM_ENCODER_VERIFY_DECODER_ERROR:
        case FLAC__STREAM_ENCODER_VERIFY_MISMATCH_IN_AUDIO_DATA:
            return "its check of what it wrote found a difference";
        case FLAC__STREAM_ENCODER_CLIENT_ERROR: return "writing its output failed";
        case FLAC__STREAM_ENCODER_IO_ERROR: return "a read or write of its output failed";
        case FLAC__STREAM_ENCODER_FRAMING_ERROR: return "a frame could not be coded";
        case FLAC__STREAM_ENCODER_MEMORY_ALLOCATION_ERROR: return "it ran out of memory";
        default: return FLAC__StreamEncoderStateString[st];
    }
}

// Why the encoder refuses to start on an output, in words.
const char* refusal(FLAC__StreamEncoderInitStatus st) {
    switch (st) {
        case FLAC__STREAM_ENCODER_INIT_STATUS_INVALID_NUMBER_OF_CHANNELS: return "FLAC holds 1 to 8 channels";
        case FLAC__STREAM_ENCODER_INIT_STATUS_INVALID_BITS_PER_SAMPLE: return "FLAC holds words of 4 to 32 bits";
        case FLAC__STREAM_ENCODER_INIT_STATUS_INVALID_SAMPLE_RATE: return "FLAC holds rates of 1 to 1048575 Hz";
        case FLAC__STREAM_ENCODER_INIT_STATUS_INVALID_METADATA:
            return "a metadata block is one that FLAC does not allow (too large, or malformed)";
        case FLAC__STREAM_ENCODER_INIT_STATUS_ENCODER_ERROR: return "the encoder could not start (out of memory?)";
        case FLAC__STREAM_ENCODER_INIT_STATUS_NOT_STREAMABLE:
            return "the output is not in the streamable subset the encoder was held to";
        default: return FLAC__StreamEncoderInitStatusString[st];
    }
}

struct FlacSink final : FrameSink {
    std::FILE* fp = nullptr;
    std::string name;
    FLAC__StreamEncoder* enc = nullptr;
    std::vector<MetaPtr> blocks;          // owned until the encoder is done
    std::shared_ptr<FlacBlocks> source;   // the source's blocks the encoder writes as they are
    // Raw pointers to the same blocks, in the order they are written, in the array form libFLAC
    // takes.
    std::vector<FLAC__StreamMetadata*> order;
    int nch = 0, bits = 16;
    // Room for 4096 interleaved frames, sized in makeflacsink; write derives its step from this
    // size.
    std::vector<FLAC__int32> buf;
    int err = 0;  // errno of a failed write

    ~FlacSink() override {
        if (enc) FLAC__stream_encoder_delete(enc);
    }
    Error failure() const {
        Error e = makeerror(Errc::write, "Error: cannot write the output file.\n");
        if (err) return withfile(witherrno(e, err), name);
        return withfile(withdetail(e, std::string("the FLAC encoder failed: ") +
                                          encoderstate(FLAC__stream_encoder_get_state(enc))),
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

// The most bytes of a metadata block the encoder writes: its length field
// has 24 bits, but libFLAC (1.4) codes the block and its 4-byte header in a
// buffer of at most 16 MiB, and fails to start on a longer one.
constexpr uint64_t maxblock = (uint64_t(1) << 24) - 4;

// The one warning for blocks of the source too large to write.
void warnlarge(std::vector<std::string>& warnings, size_t n, const char* what) {
    if (n)
        warnings.push_back("Warning: " + std::to_string(n) + " " + what + (n > 1 ? "s" : "") + " of the source " +
                           (n > 1 ? "are" : "is") + " too large for the FLAC encoder (at most " +
                           std::to_string(maxblock) + " bytes a block); left out.\n");
}

// The most Vorbis comments a block may hold for libFLAC's decoder (1.4),
// which refuses a block of more as damaged, and so does the flac tool.
constexpr size_t maxcomments = 100000;

// A Vorbis comment block of the entries ("NAME=value" each), made at once.
// libFLAC's own way of adding a comment counts the whole block's length
// again each time, which makes n comments take n^2 steps; here the array is
// sized once, each entry handed over in memory from malloc in place of the
// empty one the resize made (the block frees its entries with free), and
// the length counted once.
MetaPtr commentblock(const std::vector<std::string>& entries) {
    MetaPtr vc = newblock(FLAC__METADATA_TYPE_VORBIS_COMMENT);
    if (!vc || !FLAC__metadata_object_vorbiscomment_resize_comments(vc.get(), uint32_t(entries.size())))
        return nullptr;
    FLAC__StreamMetadata_VorbisComment& c = vc->data.vorbis_comment;
    uint64_t length = 8 + uint64_t(c.vendor_string.length);
    for (size_t i = 0; i < entries.size(); ++i) {
        const std::string& e = entries[i];
        auto* bytes = static_cast<FLAC__byte*>(std::malloc(e.size() + 1));
        if (!bytes) return nullptr;
        std::memcpy(bytes, e.data(), e.size());
        bytes[e.size()] = 0;
        std::free(c.comments[i].entry);  // the empty entry the resize made
        c.comments[i].entry = bytes;
        c.comments[i].length = uint32_t(e.size());
        length += 4 + e.size();
    }
    vc->length = uint32_t(length);
    return vc;
}

// The bytes a Vorbis comment block made of no entries takes.
uint64_t emptycomments() {
    MetaPtr vc = newblock(FLAC__METADATA_TYPE_VORBIS_COMMENT);
    return vc ? 8 + uint64_t(vc->data.vorbis_comment.vendor_string.length) : 8;
}

// A picture block's length counted from what it holds.
uint32_t picturelength(const FLAC__StreamMetadata_Picture& p) {
    const size_t desc = p.description ? std::strlen(reinterpret_cast<const char*>(p.description)) : 0;
    return uint32_t(32 + std::strlen(p.mime_type) + desc + p.data_length);
}

// The foreign metadata of the chunks: the header of the WAV file they came
// with, its fmt chunk, the chunks and the data chunk's header, one block
// each, as the WAV file the output would decode to holds them.  A chunk too
// large for a block of its own is left out, and said in warnings.
std::vector<MetaPtr> foreignblocks(const FlacOutput& o, std::vector<std::string>& warnings) {
    std::vector<std::vector<unsigned char>> parts;
    const uint32_t bps = uint32_t(o.bits / 8);
    std::vector<unsigned char> fmt = fmtchunk(o.nch, o.rate, int(bps), false, o.channelmask);
    uint64_t riff = 4 + fmt.size();
    for (const Chunk& c : o.chunks) {
        // The block holds its application id and the whole chunk.
        if (const uint64_t block = 4 + chunkbytes(c.body.size()); block > maxblock) {
            warnings.push_back("Warning: the " + printable(std::string(c.id, 4)) + " chunk of " +
                               std::to_string(c.body.size()) + " bytes takes " + std::to_string(block) +
                               " bytes as a FLAC metadata block (with its 8-byte header, any pad byte and the "
                               "block's 4-byte id), more than the " + std::to_string(maxblock) +
                               " a block holds; it is left out.\n");
            continue;
        }
        std::vector<unsigned char> p(c.id, c.id + 4);
        putle(p, uint32_t(c.body.size()), 4);
        p.insert(p.end(), c.body.begin(), c.body.end());
        if (c.body.size() & 1) p.push_back(0);
        riff += p.size();
        parts.push_back(std::move(p));
    }
    const uint64_t data = o.frames == unknownframes ? 0 : o.frames * uint64_t(o.nch) * bps;
    riff += 8 + data + (data & 1);
    std::vector<unsigned char> head = {'R', 'I', 'F', 'F'};
    putle(head, riff > 0xffffffffu ? 0xffffffffu : uint32_t(riff), 4);
    head.insert(head.end(), {'W', 'A', 'V', 'E'});
    std::vector<unsigned char> datahead = {'d', 'a', 't', 'a'};
    putle(datahead, data > 0xffffffffu ? 0xffffffffu : uint32_t(data), 4);
    parts.insert(parts.begin(), std::move(fmt));
    parts.insert(parts.begin(), std::move(head));
    parts.push_back(std::move(datahead));
    std::vector<MetaPtr> blocks;
    for (const std::vector<unsigned char>& p : parts) {
        MetaPtr b = newblock(FLAC__METADATA_TYPE_APPLICATION);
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
    s.buf.resize(size_t(4096) * size_t(o.nch));
    // The blocks in the order they are written: those made here, and the
    // source's own written as they are.
    const auto add = [&s](MetaPtr b) {
        s.order.push_back(b.get());
        s.blocks.push_back(std::move(b));
    };

    // Vorbis comments: the source's (its channel mask left to be said
    // anew), then the LIST/INFO fields of WAV metadata.  The blocks are made
    // anew from the source's contents, each length counted again: a source
    // block's own length field need not agree with what it holds.
    std::vector<std::string> entries;
    size_t malformed = 0;
    if (o.blocks && o.blocks->comments) {
        const FLAC__StreamMetadata_VorbisComment& src = o.blocks->comments->data.vorbis_comment;
        for (uint32_t i = 0; i < src.num_comments; ++i) {
            const FLAC__StreamMetadata_VorbisComment_Entry& e = src.comments[i];
            if (!FLAC__format_vorbiscomment_entry_is_legal(e.entry, e.length)) {
                ++malformed;
                continue;
            }
            if (splitcomment(e).first == maskname) continue;
            entries.emplace_back(reinterpret_cast<const char*>(e.entry), e.length);
        }
    }
    if (malformed)
        warnings.push_back("Warning: " + std::to_string(malformed) + " malformed Vorbis comment" +
                           (malformed > 1 ? "s" : "") + " of the source left out.\n");
    for (const Chunk& c : o.chunks)
        if (isinfolist(c))
            for (const auto& [id, text] : infofields(c))
                if (const char* key = commentof(id.c_str())) entries.push_back(std::string(key) + "=" + utf8of(text));
    // Said even where it is FLAC's own default for the channel count: not
    // every reader takes FLAC's defaults (one takes 5.1 for side speakers).
    std::string mask;
    if (o.channelmask) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%04X", o.channelmask);
        mask = std::string(maskname) + "=" + hex;
    }
    // What does not fit one block that reads back is left out, the comments
    // that come last first; the channel mask always has its place.
    uint64_t size = emptycomments() + (mask.empty() ? 0 : 4 + mask.size());
    const size_t most = maxcomments - (mask.empty() ? 0 : 1);
    size_t fit = 0;
    while (fit < entries.size() && fit < most && size + 4 + entries[fit].size() <= maxblock)
        size += 4 + entries[fit++].size();
    if (fit < entries.size()) {
        uint64_t bytes = 0;
        for (size_t i = fit; i < entries.size(); ++i) bytes += 4 + entries[i].size();
        const size_t n = entries.size() - fit;
        warnings.push_back("Warning: " + std::to_string(n) + " Vorbis comment" + (n > 1 ? "s" : "") + " (" +
                           std::to_string(bytes) + " bytes) " + (n > 1 ? "are" : "is") +
                           " left out: a FLAC stream carries at most " + std::to_string(maxcomments) +
                           " comments, " + std::to_string(maxblock) + " bytes in all.\n");
        entries.resize(fit);
    }
    if (!mask.empty()) entries.push_back(std::move(mask));
    MetaPtr vc = commentblock(entries);
    if (!vc) return nomemory;
    entries = {};
    add(std::move(vc));
    if (o.blocks) {
        s.source = o.blocks;
        // As the encoder takes them: legal, a file icon (type 1) a 32x32
        // PNG, and at most one of each kind of file icon.
        size_t badpictures = 0, large = 0;
        bool icon = false, othericon = false;
        for (const MetaPtr& p : o.blocks->pictures) {
            const char* why = nullptr;
            const FLAC__StreamMetadata_Picture& pc = p->data.picture;
            bool ok = FLAC__format_picture_is_legal(&pc, &why);
            if (pc.type == FLAC__STREAM_METADATA_PICTURE_TYPE_FILE_ICON_STANDARD) {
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
            // Written as it is, not copied: only its length is counted
            // again from what it holds.
            p->length = picturelength(pc);
            if (p->length > maxblock) {
                ++large;
                continue;
            }
            s.order.push_back(p.get());
        }
        warnlarge(warnings, large, "picture");
        if (badpictures)
            warnings.push_back("Warning: " + std::to_string(badpictures) + " malformed picture block(s) of the "
                               "source left out.\n");
        if (o.blocks->cuesheet) {
            MetaPtr cs = rescaledcuesheet(o.blocks->cuesheet.get(), o.sfrq, o.rate, o.frames);
            if (cs)
                add(std::move(cs));
            else
                warnings.push_back("Warning: the cue sheet of the source cannot be rescaled to " +
                                   std::to_string(o.rate) + " Hz; left out.\n");
        }
        if (!o.blocks->applications.empty()) {
            if (o.sfrq == o.rate) {
                // An application block's length is its id and its data.
                size_t largeapps = 0;
                for (const MetaPtr& p : o.blocks->applications) {
                    if (p->length > maxblock)
                        ++largeapps;
                    else
                        s.order.push_back(p.get());
                }
                warnlarge(warnings, largeapps, "application block");
            } else {
                warnings.push_back("Warning: " + std::to_string(o.blocks->applications.size()) +
                                   " application block(s) of the source may hold sample positions that a new "
                                   "rate changes; left out.\n");
            }
        }
    }
    if (!o.chunks.empty()) {
        std::vector<MetaPtr> foreign = foreignblocks(o, warnings);
        if (foreign.empty()) return nomemory;
        for (MetaPtr& b : foreign) add(std::move(b));
    }
    if (seekable && o.frames != unknownframes && o.frames > 0) {
        MetaPtr st = newblock(FLAC__METADATA_TYPE_SEEKTABLE);
        if (!st || !FLAC__metadata_object_seektable_template_append_spaced_points_by_samples(
                       st.get(), uint32_t(std::max(1, o.rate) * 10), o.frames) ||
            !FLAC__metadata_object_seektable_template_sort(st.get(), true))
            return nomemory;
        add(std::move(st));
    }
    MetaPtr pad = newblock(FLAC__METADATA_TYPE_PADDING);
    if (!pad) return nomemory;
    pad->length = 8192;  // room to retag without rewriting the file
    add(std::move(pad));

    FLAC__stream_encoder_set_channels(s.enc, uint32_t(o.nch));
    FLAC__stream_encoder_set_bits_per_sample(s.enc, uint32_t(o.bits));
    FLAC__stream_encoder_set_sample_rate(s.enc, uint32_t(o.rate));
    FLAC__stream_encoder_set_compression_level(s.enc, uint32_t(o.level));
    // Rates and word lengths outside the streamable subset (32 bits, odd
    // rates above 65535 Hz, anything above 655350 Hz) are still FLAC.
    if (!FLAC__format_sample_rate_is_subset(uint32_t(o.rate)) || o.bits > 24)
        FLAC__stream_encoder_set_streamable_subset(s.enc, false);
    if (o.frames != unknownframes) FLAC__stream_encoder_set_total_samples_estimate(s.enc, o.frames);
    FLAC__stream_encoder_set_metadata(s.enc, s.order.data(), uint32_t(s.order.size()));
    const FLAC__StreamEncoderInitStatus init = FLAC__stream_encoder_init_stream(
        s.enc, encwrite, seekable ? encseek : nullptr, seekable ? enctell : nullptr, nullptr, &s);
    if (init != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
        if (s.err) return s.failure();
        return withfile(withdetail(makeerror(Errc::option, "Error: the FLAC encoder refuses this output.\n"),
                                   refusal(init)),
                        name);
    }
    return std::unique_ptr<FrameSink>(std::move(sink));
}

}  // namespace varlo
