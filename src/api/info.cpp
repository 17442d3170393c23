// The C API's facts about a file and frames from a file: the readers of
// src/io behind opaque handles.
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "api/detail.h"
#include "io/facts.h"
#include "io/open.h"
#include "varlo/varlo.h"

namespace {

using varlo::Errc;
using varlo::api::oneline;
using varlo::api::statusof;

// The facts and the C views of them, which point into them.  Everything
// handed out lives as long as the object: a warning found while reading
// is added without moving what was handed out (the texts in a deque, each
// longer array of pointers made anew beside the ones before).
struct Held {
    // The strings the views point at live here, so this must not be replaced or its texts changed
    // once make() has run.
    varlo::FileFacts facts;
    // These four arrays are filled by make() and not touched again, because growing one could move
    // it away from under the view.
    std::vector<varlo_tag> tags;
    std::vector<varlo_chunk> chunks;
    std::vector<varlo_picture> pictures;
    std::vector<varlo_cue> cues;
    // A deque, since adding at its end leaves existing elements in place. In a vector, short
    // strings would move along with their characters and break the pointers handed out.
    std::deque<std::string> warningtexts;  // one line each, without the newline
    std::deque<std::vector<const char*>> warnings;  // the last is the view's
    // The one struct the caller sees. addwarning changes it in place, so a facts pointer fetched
    // earlier shows the new count too.
    varlo_file_facts view{};

    // Removes only newlines at the end; those inside the text stay. Within Held this name hides
    // the one taken from varlo::api.
    static std::string oneline(std::string t) {
        while (!t.empty() && t.back() == '\n') t.pop_back();
        return t;
    }

    // The views of the facts, once.
    void make() {
        // Needs the facts in their final place, as the pointers below go straight into them. The
        // warning texts are appended without clearing, so a second call would list them twice.
        const varlo::FileFacts& f = facts;
        tags.clear();
        for (const auto& t : f.tags) tags.push_back({t.key.c_str(), t.value.c_str()});
        chunks.clear();
        for (const auto& c : f.chunks) chunks.push_back({c.id.c_str(), c.bytes, c.count});
        pictures.clear();
        for (const auto& p : f.pictures) pictures.push_back({p.type, p.mime.c_str(), p.width, p.height, p.bytes});
        cues.clear();
        for (const auto& c : f.cues) cues.push_back({c.number, c.frame});
        for (const std::string& w : f.warnings) warningtexts.push_back(oneline(w));
        // Made even when there are no warnings, because addwarning copies the last list and needs
        // one to be there.
        std::vector<const char*>& list = warnings.emplace_back();
        for (const std::string& w : warningtexts) list.push_back(w.c_str());
        varlo_file_facts& v = view;
        v.size = sizeof v;
        v.container = f.container.c_str();
        v.format = f.format.c_str();
        v.rate = f.rate;
        v.channels = f.channels;
        v.channel_mask = f.channelmask;
        v.bits = f.bits;
        v.valid_bits = f.validbits;
        v.is_float = f.isfloat ? 1 : 0;
        v.frames = f.frames;
        v.frames_present = f.framespresent;
        // Null says that the file gives no MD5. Otherwise it points at the bytes inside the facts.
        v.md5 = f.hasmd5 ? f.md5 : nullptr;
        v.tag_count = tags.size();
        v.tags = tags.data();
        v.chunk_count = chunks.size();
        v.chunks = chunks.data();
        v.picture_count = pictures.size();
        v.pictures = pictures.data();
        v.cue_count = cues.size();
        v.cues = cues.data();
        v.warning_count = list.size();
        v.warnings = list.data();
    }

    // A warning found after the views were made.
    void addwarning(const std::string& w) {
        facts.warnings.push_back(w);
        warningtexts.push_back(oneline(w));
        // A copy, extended by one pointer. With two warnings handed out, a third makes a new array
        // of three, and the array of two stays valid for a caller still walking it.
        std::vector<const char*> list = warnings.back();
        list.push_back(warningtexts.back().c_str());
        // Moving the vector into the deque keeps its allocated array, and the lists already there
        // do not move.
        warnings.push_back(std::move(list));
        view.warning_count = warnings.back().size();
        view.warnings = warnings.back().data();
    }
};

// The name for texts meant for people. Only the exact path "-" is replaced.
std::string shownname(const char* path) { return std::strcmp(path, "-") == 0 ? "standard input" : path; }

}  // namespace

// Handed out even when opening fails, so that the error text can be read. The facts are given only
// once ok is set.
struct varlo_info {
    Held held;
    bool ok = false;
    std::string error;
};

struct varlo_source {
    Held held;
    bool ok = false;
    // Once set after opening, every further read is refused with VARLO_E_STATE.
    bool failed = false;
    std::string error;
    std::FILE* fp = nullptr;
    // Kept for error texts, which withfile completes with the path as the caller gave it.
    std::string path;
    std::string name;  // as warnings name it
    varlo::SampleFormat format;
    int nch = 0;
    std::unique_ptr<varlo::FrameSource> frames;
    // Raw words as read from the file, before conversion. Kept between calls so that repeated
    // reads do not allocate again.
    std::vector<unsigned char> words;
    // No more frames will come. Later reads succeed with a count of 0.
    bool ended = false;
    bool endsaid = false;     // what was found at the end is in the facts
    // The frames delivered over all calls, compared at the end with the number the header gives.
    uint64_t framesread = 0;

    ~varlo_source() {
        // Standard input belongs to the process, so it is left open.
        if (fp && fp != stdin) std::fclose(fp);
    }
};

extern "C" {

varlo_status varlo_info_open(const char* path, varlo_info** out) {
    if (!out) return VARLO_E_ARGUMENT;
    *out = nullptr;
    // The plain new would throw across the C boundary. Here a failure becomes a status, and *out
    // stays null.
    varlo_info* i = new (std::nothrow) varlo_info;
    if (!i) return VARLO_E_MEMORY;
    *out = i;
    // The handle is already with the caller at this point, so after this failure, as after the
    // ones below, it still has to be closed.
    if (!path) {
        i->error = "no path (null)";
        return VARLO_E_ARGUMENT;
    }
    try {
        varlo::Result<std::FILE*> opened = varlo::opensourcefile(path);
        if (!opened) {
            i->error = oneline(opened.error());
            return statusof(opened.error().code);
        }
        std::FILE* fp = opened.value();
        varlo::Result<varlo::FileFacts> read = varlo::readfacts(fp, shownname(path));
        // Closed before the result is looked at, so success and failure both release the file. The
        // facts need no open file afterwards.
        if (fp != stdin) std::fclose(fp);
        if (!read) {
            const varlo::Error e = varlo::withfile(read.error(), path);
            i->error = oneline(e);
            return statusof(e.code);
        }
        // The facts are moved into the handle before the views are made. A short string keeps its
        // characters inside itself, so pointers taken before the move would go stale.
        i->held.facts = std::move(read.value());
        i->held.make();
    } catch (const std::bad_alloc&) {
        i->error = "not enough memory for the facts of the file";
        return VARLO_E_MEMORY;
    }
    i->ok = true;
    return VARLO_OK;
}

const varlo_file_facts* varlo_info_facts(const varlo_info* i) { return i && i->ok ? &i->held.view : nullptr; }

const char* varlo_info_error_text(const varlo_info* i) { return i ? i->error.c_str() : "no facts (null)"; }

void varlo_info_close(varlo_info* i) { delete i; }

varlo_status varlo_source_open(const char* path, varlo_source** out) {
    if (!out) return VARLO_E_ARGUMENT;
    *out = nullptr;
    varlo_source* s = new (std::nothrow) varlo_source;
    if (!s) return VARLO_E_MEMORY;
    *out = s;
    // Marked failed until everything below has worked, so a read on a source that did not open
    // gets VARLO_E_STATE and never reaches the missing frames object.
    s->failed = true;
    if (!path) {
        s->error = "no path (null)";
        return VARLO_E_ARGUMENT;
    }
    try {
        s->path = path;
        s->name = shownname(path);
        varlo::Result<std::FILE*> file = varlo::opensourcefile(path);
        if (!file) {
            s->error = oneline(file.error());
            return statusof(file.error().code);
        }
        // Stored at once, so the destructor closes the file on whichever path the opening ends.
        s->fp = file.value();
        varlo::Result<varlo::OpenedSource> opened = varlo::opensource(s->fp, s->name);
        if (!opened) {
            const varlo::Error e = varlo::withfile(opened.error(), path);
            s->error = oneline(e);
            return statusof(e.code);
        }
        // Same order as in varlo_info_open: facts into the handle first, then the views that point
        // into them.
        s->held.facts = varlo::factsof(opened->info);
        s->held.make();
        s->frames = std::move(opened->source);
        s->format = s->frames->format;
        s->nch = s->frames->nch;
    } catch (const std::bad_alloc&) {
        s->error = "not enough memory for the source";
        return VARLO_E_MEMORY;
    }
    // The two flags change together, and only here, after the last step that can fail.
    s->ok = true;
    s->failed = false;
    return VARLO_OK;
}

const varlo_file_facts* varlo_source_facts(const varlo_source* s) { return s && s->ok ? &s->held.view : nullptr; }

varlo_status varlo_source_read(varlo_source* s, void* buffer, size_t frames, varlo_type type, size_t* got) {
    // Zero before any check, so the count can be trusted after each refusal or error.
    if (got) *got = 0;
    if (!s) return VARLO_E_ARGUMENT;
    // The error text is left alone here, so it still tells what first went wrong.
    if (s->failed) return VARLO_E_STATE;
    // Refuses one call without spoiling the source: failed stays false, and a corrected call goes
    // on from the same place.
    const auto refuse = [s](std::string why) {
        s->error = std::move(why);
        return VARLO_E_ARGUMENT;
    };
    // The type as an integer: a value outside the enumeration is refused,
    // not converted.
    const int t = int(type);
    if (t < VARLO_INT16 || t > VARLO_FLOAT64) return refuse("unknown frame type " + std::to_string(t));
    // A null buffer is accepted when no frames are asked for.
    if (!got || (!buffer && frames)) return refuse("a null pointer was passed to varlo_source_read");
    // Bytes of one output sample: 2 for VARLO_INT16, 8 for VARLO_FLOAT64, 4 for the other two.
    const size_t width = t == VARLO_INT16 ? 2 : t == VARLO_FLOAT64 ? 8 : 4;
    const bool integral = t == VARLO_INT16 || t == VARLO_INT32;
    if (integral && s->format.isfloat)
        return refuse("the file holds floating-point samples: read them as VARLO_FLOAT32 or VARLO_FLOAT64");
    // Integer words are never shortened. A 24-bit file (bps 3) is refused as VARLO_INT16, while
    // 8-bit and 16-bit words fit.
    if (t == VARLO_INT16 && s->format.bps > 2)
        return refuse("the file's words have " + std::to_string(8 * s->format.bps) +
                      " bits: read them as VARLO_INT32 or a floating-point type");
    const size_t nch = size_t(s->nch);
    // Divides by 8, the widest sample, so the byte offsets computed below cannot overflow for any
    // type.
    if (frames > SIZE_MAX / nch / 8) return refuse("more frames asked for than a buffer can hold");
    s->error.clear();
    if (s->ended || frames == 0) return VARLO_OK;
    const size_t bps = size_t(s->format.bps), framebytes = bps * nch;
    constexpr size_t piece = 65536;  // bytes of words read at a time
    // Whole frames per piece: 16-bit stereo has 4 bytes a frame, so 65536 / 4 = 16384 frames. The
    // minimum of 1 keeps the loop going if one frame is larger than a piece.
    const size_t per = std::max<size_t>(1, piece / framebytes);
    auto* o = static_cast<unsigned char*>(buffer);
    size_t done = 0;
    try {
        if (s->words.size() < per * framebytes) s->words.resize(per * framebytes);
        while (done < frames && !s->ended) {
            // The last piece is cut to what is still asked for, so the caller's buffer is not
            // overrun.
            const size_t want = std::min(per, frames - done);
            bool ended = false;
            varlo::Result<size_t> r = s->frames->read(s->words.data(), want, ended);
            if (!r) {
                // A read error is final. The count stays 0 even if earlier pieces of this call are
                // already in the buffer.
                s->failed = true;
                s->error = oneline(varlo::withfile(r.error(), s->path));
                return statusof(r.error().code);
            }
            const size_t n = r.value(), samples = n * nch;
            const unsigned char* w = s->words.data();
            // Pieces follow each other without a gap, each starting after the done frames already
            // written.
            unsigned char* at = o + done * nch * width;
            if (t == VARLO_FLOAT32) {
                varlo::decodewords(w, s->format, samples, reinterpret_cast<float*>(at));
            } else if (t == VARLO_FLOAT64) {
                varlo::decodewords(w, s->format, samples, reinterpret_cast<double*>(at));
            } else {
                // The words as they are, sign-extended into the type.
                for (size_t k = 0; k < samples; ++k) {
                    const unsigned char* b = w + k * bps;
                    int32_t v;
                    switch (bps) {
                        // 8-bit words are unsigned with 128 as silence: 0 becomes -128 and 200
                        // becomes 72. Values are not scaled up to the wider type.
                        case 1: v = int32_t(b[0]) - 128; break;
                        case 2: v = int16_t(uint16_t(b[0] | b[1] << 8)); break;
                        // The three bytes go to the top of 32 bits and are shifted back down,
                        // which copies the sign: FF FF FF becomes FFFFFF00 and then -1.
                        case 3: v = int32_t(uint32_t(b[0] | b[1] << 8 | b[2] << 16) << 8) >> 8; break;
                        default: v = int32_t(varlo::getle32(b)); break;
                    }
                    if (t == VARLO_INT16) {
                        const int16_t v16 = int16_t(v);
                        // Copied by bytes, so the caller's buffer need not be aligned for the
                        // integer types.
                        std::memcpy(at + k * 2, &v16, 2);
                    } else {
                        std::memcpy(at + k * 4, &v, 4);
                    }
                }
            }
            done += n;
            s->framesread += n;
            // A read that brings nothing counts as the end even without the flag, or the loop
            // would never finish.
            if (ended || n == 0) s->ended = true;
        }
        if (s->ended && !s->endsaid) {
            // What the end tells: the source's own warnings, and a source
            // that holds fewer frames than its header gives (a FLAC stream
            // cut short is found only here).
            s->endsaid = true;
            for (const std::string& w : s->frames->warnings) s->held.addwarning(w);
            varlo::FileFacts& f = s->held.facts;
            // A negative count means the header gives none, so there is nothing to compare. A
            // header of 1000 frames with 900 read gives the warning.
            if (f.frames >= 0 && s->framesread < uint64_t(f.frames)) {
                s->held.addwarning("Warning: " + s->name + " ends early: its header gives " +
                                   std::to_string(f.frames) + " frames, " + std::to_string(s->framesread) +
                                   " are present.\n");
                f.framespresent = int64_t(s->framesread);
                // The view holds this number by value, so changing the facts alone would not reach
                // the caller.
                s->held.view.frames_present = f.framespresent;
            }
        }
    } catch (const std::bad_alloc&) {
        s->failed = true;
        s->error = "not enough memory for reading the source";
        return VARLO_E_MEMORY;
    }
    *got = done;
    return VARLO_OK;
}

// Empty after a successful read. The pointer is into the handle, so a later call that changes the
// error can make it stale.
const char* varlo_source_error_text(const varlo_source* s) { return s ? s->error.c_str() : "no source (null)"; }

// Ends the facts and every text obtained from the source, and closes its file unless that is
// standard input.
void varlo_source_close(varlo_source* s) { delete s; }

}  // extern "C"
