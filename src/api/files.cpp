// The C API for files: the library's file job with the caller's options,
// hooks and report.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/result.h"
#include "api/detail.h"
#include "dither/dither.h"
#include "job/batch.h"
#include "job/job.h"
#include "resample/resample.h"
#include "varlo/varlo.h"

namespace {

using varlo::Errc;
using varlo::textf;
using varlo::api::oneline;
using varlo::api::statusof;

// The bounds the command line puts on the same options.
constexpr double maxatt = 1000.0, maxamp = 1000.0;
// The largest thread count settingsof accepts. A request of 1025 is refused with a message, not
// lowered to 1024.
constexpr int maxthreads = 1024;

// The options as the library's defaults for a struct of this header's size.
varlo_file_options defaults() {
    // The zeroing also covers padding and any field not named below, so the whole struct can be
    // copied byte by byte. Null hooks mean no callbacks. The -1.0 amplitude and the -1 FLAC level
    // mark values the caller did not choose, because 0 is a legal choice for both.
    varlo_file_options o;
    std::memset(static_cast<void*>(&o), 0, sizeof o);
    o.size = sizeof o;
    o.rate = 0;
    o.bits = 0;
    o.attenuation_db = 0.0;
    o.dither = 0;
    o.pdf = 0;
    o.pdf_amplitude = -1.0;
    o.profile = "high";
    o.threads = 0;
    o.twopass = 0;
    o.normalize = 0;
    o.tmpfile = nullptr;
    o.format = nullptr;
    o.flac_level = -1;
    o.warn = nullptr;
    o.progress = nullptr;
    o.cancel = nullptr;
    o.user = nullptr;
    o.phase = nullptr;
    return o;
}

// The struct of 1.31 and 1.32, which ends with user.
constexpr size_t size131 = offsetof(varlo_file_options, phase);

// The caller's options (the struct of 1.31 and 1.32, or this header's) over
// the defaults into opt, or why they cannot be read.
std::string readfileoptions(const varlo_file_options* o, varlo_file_options& opt) {
    // The defaults go in first, so whatever a shorter caller struct lacks keeps a usable value,
    // and a null pointer means all defaults.
    opt = defaults();
    if (!o) return "";
    // The size is tested before anything else is read from the struct. A larger one may hold
    // settings this library would silently ignore, so it is refused rather than cut down.
    if (o->size > sizeof opt)
        return textf("the options' size is %zu, more than the %zu this library knows: the program was built "
                     "against a newer varlo",
                     o->size, sizeof opt);
    // Only the two known layouts pass. A size left at zero or filled with garbage ends here,
    // before the copy below could read by it.
    if (o->size != size131 && o->size != sizeof opt)
        return textf("the options' size is %zu, neither the %zu of varlo 1.31 nor the %zu of this one: set it with "
                     "varlo_file_options_init",
                     o->size, size131, sizeof opt);
    // Copies as many bytes as the caller declared. With the shorter struct the copy stops before
    // phase, which stays null from the defaults and so selects linear phase.
    std::memcpy(static_cast<void*>(&opt), o, o->size);
    // The copy brought the caller's size along. From here on opt is a full struct of this header's
    // layout, and its size has to say so.
    opt.size = sizeof opt;
    return "";
}

// The file job's settings for the options, or why there are none.
std::string settingsof(const varlo_file_options& o, varlo::FileSettings& s) {
    // The checks run in field order and the first refusal returns at once, leaving s partly
    // filled. A caller may use s only when the returned text is empty.
    if (o.rate < 0) return textf("rate must be 0 (the source's) or a rate in Hz (got %d)", o.rate);
    // The C API writes "keep the source's rate" as 0, the job as -1.
    s.dfrq = o.rate ? o.rate : -1;
    switch (o.bits) {
        case 0: break;
        case 8:
        case 16:
        case 24:
        // The job counts bytes per sample, so 24 bits become 3. With bits at 0 neither dbps nor
        // floatout is touched, and the job's own defaults stand.
        case 32: s.dbps = o.bits / 8; break;
        case VARLO_BITS_FLOAT32:
        case VARLO_BITS_FLOAT64:
            // Float output needs the flag as well as the width: 4 bytes alone would mean 32-bit
            // integers.
            s.dbps = o.bits == VARLO_BITS_FLOAT32 ? 4 : 8;
            s.floatout = true;
            break;
        default:
            return textf("bits must be 0, 8, 16, 24, 32, VARLO_BITS_FLOAT32 or VARLO_BITS_FLOAT64 (got %d)", o.bits);
    }
    // The finite test is needed beside the bound, because a NaN compares false with everything and
    // would pass the fabs test alone.
    if (!std::isfinite(o.attenuation_db) || std::fabs(o.attenuation_db) > maxatt)
        return textf("the attenuation must be a finite number of dB from %g to %g", -maxatt, maxatt);
    s.att = o.attenuation_db;
    // The lower bound is VARLO_DITHER_AUTO itself, so automatic choice is handed on as a value
    // like the others.
    if (o.dither < VARLO_DITHER_AUTO || o.dither > 4)
        return textf("dither must be 0 to 4 or VARLO_DITHER_AUTO (got %d)", o.dither);
    s.dither = o.dither;
    // This range check has to come before the amplitude, which uses pdf as an index into pdfamps.
    if (o.pdf < 0 || o.pdf > 2) return textf("pdf must be 0 to 2 (got %d)", o.pdf);
    s.pdf = o.pdf;
    // A negative amplitude, such as the default -1.0, asks for the usual one of the chosen p.d.f.:
    // defaultamp for 0, the table's entry for 1 and 2. A NaN is not below zero, fails the finite
    // test next and is refused.
    if (o.pdf_amplitude < 0)
        s.amp = o.pdf == 0 ? varlo::defaultamp : varlo::pdfamps[o.pdf];
    else if (std::isfinite(o.pdf_amplitude) && o.pdf_amplitude <= maxamp)
        s.amp = o.pdf_amplitude;
    else
        return textf("the p.d.f.'s amplitude must be a finite number of steps up to %g", maxamp);
    // A null profile name means "high", the same as the defaults give, so a caller may clear the
    // field.
    const varlo::Profile* p = varlo::findprofile(o.profile ? o.profile : "high");
    if (!p) return textf("unknown profile \"%.64s\": high, standard or fast", o.profile);
    s.profile = *p;
    // The phase is checked after the profile because it depends on it: "minimum" is refused for a
    // profile without minimum phase filters. A null name leaves linear.
    if (std::string why = varlo::api::checkphase(o.phase, *p, &s.phase); !why.empty()) return why;
    if (o.threads < -1 || o.threads > maxthreads)
        return textf("threads must be -1 (automatic), 0 (one) or up to %d (got %d)", maxthreads, o.threads);
    // The job's 0 is the command line's own choice.
    s.threads = o.threads == -1 ? 0 : o.threads == 0 ? 1 : o.threads;
    // Normalizing implies two passes, so a caller who sets only normalize gets both flags.
    s.twopass = o.twopass || o.normalize;
    s.normalize = o.normalize != 0;
    // Left unset when null. varlo_batch_plan tells by this whether the caller named a temporary
    // file, so even an empty string counts as naming one.
    if (o.tmpfile) s.tmpname = std::string(o.tmpfile);
    // With no format given, the choice is left to the destination's name. The comparison is exact,
    // so "WAV" is refused.
    if (!o.format)
        s.format = varlo::FileSettings::Format::fromname;
    else if (std::strcmp(o.format, "wav") == 0)
        s.format = varlo::FileSettings::Format::wav;
    else if (std::strcmp(o.format, "flac") == 0)
        s.format = varlo::FileSettings::Format::flac;
    else
        return textf("format must be \"wav\", \"flac\" or null (got \"%.64s\")", o.format);
    // Checked whatever the format is, so a bad level is refused for WAV output too. The -1 is
    // passed on unchanged.
    if (o.flac_level < -1 || o.flac_level > 8)
        return textf("flac_level must be -1 (5) or 0 to 8 (got %d)", o.flac_level);
    s.flaclevel = o.flac_level;
    return "";
}

// The caller's hooks as the job's.
struct Hooks final : varlo::JobHooks {
    // A reference, not a copy: the options must outlive the hooks. In varlo_convert_file both are
    // locals, with the options declared first.
    const varlo_file_options& o;
    // Counts warnings even when the caller has no warn hook. The total goes into the report.
    unsigned warnings = 0;
    bool stopped = false;  // the progress hook asked to stop

    // Explicit and by reference, so the caller's function pointers and user value are read from
    // the options at each call.
    explicit Hooks(const varlo_file_options& o) : o(o) {}
    void warn(const std::string& text) override {
        // Counted before the hook is looked at, so the report's number does not depend on who
        // listens.
        ++warnings;
        if (!o.warn) return;
        // The job's text may end in newlines, which a C caller gets removed. The pointer passed on
        // is into this local copy, so a hook that keeps the text must copy it before returning.
        std::string line = text;
        while (!line.empty() && line.back() == '\n') line.pop_back();
        o.warn(o.user, line.c_str());
    }
    // The first argument is dropped: the C hook gets only the counts done and total.
    void progress(double, uint64_t done, uint64_t total) override { tell(done, total); }
    // No total comes with this form, so the hook is given 0 and must not divide by it.
    void progresstime(double, uint64_t done) override { tell(done, 0); }
    // Two ways to stop meet here: an earlier nonzero answer from the progress hook, or the cancel
    // hook asked now. Once stopped is set the cancel hook is no longer called.
    bool cancelled() override { return stopped || (o.cancel && o.cancel(o.user) != 0); }
    void tell(uint64_t done, uint64_t total) {
        // The flag is only ever set, so a later zero from the hook does not take the request back.
        // The job learns of it when it next asks cancelled().
        if (o.progress && o.progress(o.user, done, total) != 0) stopped = true;
    }
};

// The report, into the caller's struct of this header's size.
void give(varlo_file_report* r, const varlo_file_report& full) {
    // Copies the whole struct, so r must already have passed the size check in varlo_convert_file.
    std::memcpy(static_cast<void*>(r), &full, sizeof full);
}

void setmessage(varlo_file_report& r, const std::string& text) {
    // A text longer than the field is cut to fit and still ends in a null byte. Passing it through
    // "%s" keeps a percent sign in a file name from being read as a format.
    std::snprintf(r.message, sizeof r.message, "%s", text.c_str());
}

}  // namespace

extern "C" {

void varlo_file_options_init_sized(varlo_file_options* o, size_t size) {
    // A null struct is ignored, as there is no status to return.
    if (!o) return;
    varlo_file_options d = defaults();
    // Records the caller's size, not this library's, since readfileoptions later uses it to tell
    // which layout it was given.
    d.size = size;
    // Whole fields only: a field that does not fit the caller's struct is
    // not the caller's.
    size_t n = 0;
    // The end offset of each field in declaration order. The order matters, because the loop below
    // keeps the last end that fits. A field added to the struct needs its own entry here.
    const size_t ends[] = {
        offsetof(varlo_file_options, size) + sizeof d.size,
        offsetof(varlo_file_options, rate) + sizeof d.rate,
        offsetof(varlo_file_options, bits) + sizeof d.bits,
        offsetof(varlo_file_options, attenuation_db) + sizeof d.attenuation_db,
        offsetof(varlo_file_options, dither) + sizeof d.dither,
        offsetof(varlo_file_options, pdf) + sizeof d.pdf,
        offsetof(varlo_file_options, pdf_amplitude) + sizeof d.pdf_amplitude,
        offsetof(varlo_file_options, profile) + sizeof d.profile,
        offsetof(varlo_file_options, threads) + sizeof d.threads,
        offsetof(varlo_file_options, twopass) + sizeof d.twopass,
        offsetof(varlo_file_options, normalize) + sizeof d.normalize,
        offsetof(varlo_file_options, tmpfile) + sizeof d.tmpfile,
        offsetof(varlo_file_options, format) + sizeof d.format,
        offsetof(varlo_file_options, flac_level) + sizeof d.flac_level,
        offsetof(varlo_file_options, warn) + sizeof d.warn,
        offsetof(varlo_file_options, progress) + sizeof d.progress,
        offsetof(varlo_file_options, cancel) + sizeof d.cancel,
        offsetof(varlo_file_options, user) + sizeof d.user,
        sizeof d,
    };
    // A size that stops in the middle of a field leaves n at the end of the field before. A size
    // of 0 leaves n at 0 and nothing is written. A size larger than this struct gives sizeof d, so
    // the bytes beyond are left alone.
    for (size_t end : ends)
        if (end <= size) n = end;
    std::memcpy(static_cast<void*>(o), &d, n);
}

varlo_status varlo_convert_file(const char* source, const char* destination, const varlo_file_options* o,
                                varlo_file_report* r) {
    // A report of another size is another layout: not even its message is
    // where this library would write it.
    if (r && r->size != sizeof(varlo_file_report)) return VARLO_E_ARGUMENT;
    // Everything is gathered in this local copy and reaches the caller in one step, on success or
    // failure, so the caller never sees a half-filled report.
    varlo_file_report report;
    // The zeroing leaves the message empty, which varlo_manifest_line reads as a sign of success,
    // and gives zeros for facts a failed job never reached.
    std::memset(static_cast<void*>(&report), 0, sizeof report);
    if (r) report.size = r->size;
    // The one way out for failures after the size check. The text is lost when the caller gave no
    // report, and the status is then all it gets.
    auto failed = [&](varlo_status st, const std::string& why) {
        if (r) {
            setmessage(report, why);
            give(r, report);
        }
        return st;
    };
    // The caller's options over the defaults, as far as its struct goes.
    varlo_file_options opt;
    if (std::string why = readfileoptions(o, opt); !why.empty()) return failed(VARLO_E_ARGUMENT, why);
    if (!source || !destination) return failed(VARLO_E_ARGUMENT, "the source and the destination must be given");
    varlo::FileSettings s;
    if (std::string why = settingsof(opt, s); !why.empty()) return failed(VARLO_E_ARGUMENT, why);
    s.srcfile = source;
    s.dstfile = destination;
    // The job is asked to measure only when there is a report to carry the result.
    s.measure = r != nullptr;
    Hooks hooks(opt);
    // Nothing thrown crosses into C: what the job allocates in standard
    // containers can only fail for want of memory.
    try {
        varlo::Result<varlo::FileReport> done = varlo::runfile(std::move(s), hooks, nullptr);
        // Taken before the result is tested, so a failed conversion also reports how many warnings
        // came first.
        report.warnings = hooks.warnings;
        // The library's error becomes a C status and a one-line text. A cancelled job also leaves
        // here, as VARLO_E_CANCELLED.
        if (!done) return failed(statusof(done.error().code), oneline(done.error()));
        const varlo::FileReport& f = done.value();
        report.source_rate = f.sfrq;
        report.rate = f.dfrq;
        report.channels = f.nch;
        report.source_bits = f.sourcebits;
        report.bits = f.outbits;
        report.source_float = f.in.isfloat;
        report.output_float = f.outfloat;
        // A string literal, so the pointer stays valid after the call and the caller must not free
        // it.
        report.format = f.flac ? "flac" : "wav";
        report.frames_in = f.framesread;
        report.frames_out = f.frameswritten;
        report.peak = f.outpeak;
        report.sample_peak = f.samplepeak;
        report.clipped = f.samplesclipped;
        report.dither = f.dither;
    } catch (const std::bad_alloc&) {
        return failed(VARLO_E_MEMORY, "not enough memory for the conversion");
    }
    if (r) give(r, report);
    return VARLO_OK;
}


// The handle owns the plan, and the texts handed out by the functions below point into it. They
// hold until varlo_batch_free, as nothing here changes a plan once it is made.
struct varlo_batch {
    varlo::BatchPlan plan;
};

varlo_status varlo_batch_plan(const char* const* sources, size_t count, const char* output_dir,
                              const varlo_file_options* o, int existing, varlo_batch** batch, char* message,
                              size_t message_size) {
    // The message buffer is optional and may be short: the text is cut to message_size, with its
    // null byte included.
    auto refuse = [&](varlo_status st, const std::string& why) {
        if (message && message_size) std::snprintf(message, message_size, "%s", why.c_str());
        return st;
    };
    // Cleared first, so after success the caller finds an empty text and not an old one.
    if (message && message_size) message[0] = '\0';
    if (!batch) return refuse(VARLO_E_ARGUMENT, "batch must not be null");
    *batch = nullptr;
    // Null sources are accepted with a count of 0. An empty output folder name is refused like a
    // null one.
    if ((!sources && count) || !output_dir || !*output_dir)
        return refuse(VARLO_E_ARGUMENT, "the sources and the output folder must be given");
    if (existing < VARLO_EXISTING_REFUSE || existing > VARLO_EXISTING_SKIP)
        return refuse(VARLO_E_ARGUMENT, textf("existing must be VARLO_EXISTING_REFUSE, _OVERWRITE or _SKIP (got %d)",
                                              existing));
    varlo_file_options opt;
    if (std::string why = readfileoptions(o, opt); !why.empty()) return refuse(VARLO_E_ARGUMENT, why);
    varlo::FileSettings s;
    if (std::string why = settingsof(opt, s); !why.empty()) return refuse(VARLO_E_ARGUMENT, why);
    // One named temporary file cannot serve several conversions, so a plan with a name set is
    // refused.
    if (s.tmpname) return refuse(VARLO_E_ARGUMENT, "a collection's two-pass files make their own temporary files");
    try {
        std::vector<std::string> names;
        for (size_t i = 0; i < count; ++i) {
            if (!sources[i]) return refuse(VARLO_E_ARGUMENT, "a source is null");
            // Only the exact text "-" means standard input here. Each source is checked as it is
            // copied, and the first bad one refuses the whole collection.
            if (std::strcmp(sources[i], "-") == 0)
                return refuse(VARLO_E_ARGUMENT, "- (standard input) cannot be a source of a collection");
            names.emplace_back(sources[i]);
        }
        const varlo::Existing how = existing == VARLO_EXISTING_OVERWRITE ? varlo::Existing::overwrite
                                    : existing == VARLO_EXISTING_SKIP    ? varlo::Existing::skip
                                                                         : varlo::Existing::refuse;
        // Gets only the names, the folder, the format and the rule for existing files. The other
        // settings come in with checkbatch.
        varlo::Result<varlo::BatchPlan> planned = varlo::planbatch(names, output_dir, s.format, how);
        if (!planned) return refuse(statusof(planned.error().code), oneline(planned.error()));
        // The plan must also agree with the settings before a handle is made. Until then *batch
        // stays null, so a refused call leaves nothing to free.
        if (varlo::Status st = varlo::checkbatch(planned.value(), s); !st)
            return refuse(statusof(st.error().code), oneline(st.error()));
        *batch = new varlo_batch{std::move(planned.value())};
    } catch (const std::bad_alloc&) {
        return refuse(VARLO_E_MEMORY, "not enough memory for the plan");
    }
    return VARLO_OK;
}

// A null handle counts as an empty plan, so a loop over it simply does not run.
size_t varlo_batch_count(const varlo_batch* b) { return b ? b->plan.items.size() : 0; }

namespace {
const varlo::BatchItem* itemof(const varlo_batch* b, size_t i) {
    // The shared bounds check for the accessors: a null handle or an index past the end gives
    // null, which each of them turns into its own "no such item" value.
    return b && i < b->plan.items.size() ? &b->plan.items[i] : nullptr;
}
}  // namespace

const char* varlo_batch_source(const varlo_batch* b, size_t i) {
    const varlo::BatchItem* item = itemof(b, i);
    return item ? item->source.c_str() : nullptr;
}

const char* varlo_batch_destination(const varlo_batch* b, size_t i) {
    const varlo::BatchItem* item = itemof(b, i);
    // Null covers both a missing item and one whose destination is empty. Compare the index with
    // varlo_batch_count to tell them apart.
    return item && !item->destination.empty() ? item->destination.c_str() : nullptr;
}

const char* varlo_batch_format(const varlo_batch* b, size_t i) {
    const varlo::BatchItem* item = itemof(b, i);
    if (!item) return nullptr;
    // Anything other than FLAC is reported as "wav".
    return item->format == varlo::FileSettings::Format::flac ? "flac" : "wav";
}

int varlo_batch_action(const varlo_batch* b, size_t i) {
    const varlo::BatchItem* item = itemof(b, i);
    // A value of its own for a missing item, so it is not taken for one planned to fail.
    if (!item) return -1;
    switch (item->action) {
        case varlo::BatchItem::Action::convert: return VARLO_BATCH_CONVERT;
        case varlo::BatchItem::Action::skip: return VARLO_BATCH_SKIP;
        case varlo::BatchItem::Action::fail: break;
    }
    return VARLO_BATCH_FAIL;
}

const char* varlo_batch_message(const varlo_batch* b, size_t i) {
    const varlo::BatchItem* item = itemof(b, i);
    // An item without a message gives an empty text, not null. Null means there is no such item.
    return item ? item->message.c_str() : nullptr;
}

uint64_t varlo_batch_not_audio(const varlo_batch* b) { return b ? b->plan.notaudio : 0; }

// Null is accepted. Every text obtained from the plan ends with it.
void varlo_batch_free(varlo_batch* b) { delete b; }

// Writes a line for whatever it is given: unreadable options fall back to the defaults, settings
// that are refused are left out, and null texts become empty. Only a lack of memory gives null.
char* varlo_manifest_line(const char* source, const char* destination, const varlo_file_options* o,
                          const char* status, const char* message, const varlo_file_report* r) {
    try {
        varlo_file_options opt;
        if (!readfileoptions(o, opt).empty()) opt = defaults();
        varlo::FileSettings s;
        const bool haveoptions = settingsof(opt, s).empty();
        varlo::FileReport f;
        // The report counts as that of a finished conversion only with the right size, a format
        // and an empty message. A failed varlo_convert_file leaves a message, and a report that
        // was only zeroed has no format, so neither passes. The size is tested first because the
        // other fields are found by it.
        const bool ran = r && r->size == sizeof(varlo_file_report) && r->format && r->message[0] == '\0';
        // The reverse of the copying in varlo_convert_file, limited to the fields set here. The
        // peaks and the warning count are not carried over.
        if (ran) {
            f.sfrq = r->source_rate;
            f.dfrq = r->rate;
            f.nch = r->channels;
            f.sourcebits = r->source_bits;
            f.outbits = r->bits;
            f.in.isfloat = r->source_float != 0;
            f.outfloat = r->output_float != 0;
            f.flac = std::strcmp(r->format, "flac") == 0;
            f.framesread = r->frames_in;
            f.frameswritten = r->frames_out;
            f.samplesclipped = r->clipped;
            f.dither = r->dither;
        }
        // The entry points at s and f, which live until the line is built. Null in place of either
        // says that part is not known.
        varlo::ManifestEntry e{source ? source : "", destination ? destination : "", status ? status : "",
                               message ? message : "", haveoptions ? &s : nullptr, ran ? &f : nullptr, nullptr,
                               nullptr};
        const std::string line = ran ? varlo::measuredmanifestline(e) : varlo::manifestline(e);
        // Allocated with malloc because varlo_free releases it with free. The extra byte holds the
        // terminating null.
        char* out = static_cast<char*>(std::malloc(line.size() + 1));
        if (out) std::memcpy(out, line.c_str(), line.size() + 1);
        return out;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// For memory from varlo_manifest_line. Handles have their own functions, as they are made with new
// and need their destructors run.
void varlo_free(void* p) { std::free(p); }

}  // extern "C"
