// The C API: a conversion job fed from the caller's buffers.
#include "varlo/varlo.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "api/detail.h"
#include "base/rounding.h"
#include "convert/convert.h"
#include "dither/dither.h"

// Frames are in the machine's byte order; the coding is little-endian.
static_assert(std::endian::native == std::endian::little, "the C API's frames are coded little-endian");

// settings.quant can point at quant in this same struct, so a converter stays at the address where
// varlo_new made it and must not be copied or moved. Unless failed is set, a converter that
// varlo_new has finished has a job.
struct varlo_converter {
    varlo::JobSettings settings;
    varlo::DitherState quant;
    varlo::ConversionPtr job;
    std::string error;  // empty while nothing failed
    bool failed = false;
    // Tells the first call after the end, which succeeds with 0 frames, from a further one, which
    // fails.
    bool drained = false;  // a call after the end handed out nothing
};

namespace {

using varlo::Errc;
using varlo::api::oneline;
using varlo::api::statusof;

constexpr int maxthreads = 1024;
// The command line's bound on --att.
constexpr double maxatt = 1000.0;

// The layout of 1.30, which ends with input_bits: a struct of its size
// holds those fields and means what it meant then.
struct Options130 {
    size_t size;
    const char* profile;
    int threads;
    varlo_type input, output;
    int bits;
    double attenuation_db;
    int dither;
    int pdf;
    double pdf_amplitude;
    int input_bits;
};
constexpr size_t size130 = offsetof(varlo_options, memory_limit);
static_assert(sizeof(Options130) == size130, "the 1.30 options end where memory_limit begins");
static_assert(sizeof(varlo_type) == sizeof(int), "a varlo_type is read as an int");

// A failure that ends the converter.
varlo_status fail(varlo_converter* c, varlo_status st, std::string text) {
    c->failed = true;
    c->error = std::move(text);
    c->job.reset();
    return st;
}

// A call refused; the converter stays as it was.
varlo_status refuse(varlo_converter* c, varlo_status st, std::string text) {
    c->error = std::move(text);
    return st;
}

bool finite(double v) { return std::isfinite(v); }

// The caller's options, read field by field from as many bytes as its
// struct holds; the sample types as integers, checked before they are ever
// held as a varlo_type.
struct Options {
    size_t size = sizeof(varlo_options);
    const char* profile = nullptr;  // null: the default of the layout
    int threads = 0;
    int input = VARLO_FLOAT32, output = VARLO_FLOAT32;
    int bits = 0;
    double attenuation_db = 0.0;
    int dither = 0;
    int pdf = 0;
    double pdf_amplitude = -1.0;
    int input_bits = 0;
    uint64_t memory_limit = 0;
    const char* phase = nullptr;  // null: linear
    bool legacy = false;  // a struct of 1.30: threads 0 and a null profile mean what they meant then
};

template <class T>
void readfield(const unsigned char* from, size_t size, size_t offset, T& to) {
    if (offset + sizeof to <= size) std::memcpy(&to, from + offset, sizeof to);
}

// Why the options cannot be read, or empty.
std::string readoptions(const varlo_options* o, Options* r) {
    if (!o) {
        // Null: the defaults of 1.30, for the programs that passed it then.
        r->size = size130;
        r->legacy = true;
        return "";
    }
    const unsigned char* b = reinterpret_cast<const unsigned char*>(o);
    size_t size = 0;
    std::memcpy(&size, b, sizeof size);
    if (size < size130)
        return varlo::textf("the options' size is %zu, less than the %zu of varlo 1.30's: set it with "
                            "varlo_options_init",
                            size, size130);
    if (size > sizeof(varlo_options))
        return varlo::textf("the options' size is %zu, more than the %zu this library knows: the program was "
                            "built against a newer varlo",
                            size, sizeof(varlo_options));
    r->size = size;
    r->legacy = size == size130;
    readfield(b, size, offsetof(varlo_options, profile), r->profile);
    readfield(b, size, offsetof(varlo_options, threads), r->threads);
    readfield(b, size, offsetof(varlo_options, input), r->input);
    readfield(b, size, offsetof(varlo_options, output), r->output);
    readfield(b, size, offsetof(varlo_options, bits), r->bits);
    readfield(b, size, offsetof(varlo_options, attenuation_db), r->attenuation_db);
    readfield(b, size, offsetof(varlo_options, dither), r->dither);
    readfield(b, size, offsetof(varlo_options, pdf), r->pdf);
    readfield(b, size, offsetof(varlo_options, pdf_amplitude), r->pdf_amplitude);
    readfield(b, size, offsetof(varlo_options, input_bits), r->input_bits);
    readfield(b, size, offsetof(varlo_options, memory_limit), r->memory_limit);
    readfield(b, size, offsetof(varlo_options, phase), r->phase);
    return "";
}

// Takes an int because a C caller can store any number in the enum. The range test relies on the
// four types having consecutive values.
bool knowntype(int t) { return t >= VARLO_INT16 && t <= VARLO_FLOAT64; }

varlo::SampleFormat formatof(int t) {
    switch (t) {
        case VARLO_INT16: return {2, false};
        case VARLO_INT32: return {4, false};
        case VARLO_FLOAT32: return {4, true};
        default: return {8, true};
    }
}

// printf into a string (string concatenation trips a false -Wrestrict of
// g++ 12).
using varlo::textf;

// Why the options cannot make a converter, or empty.
std::string checkoptions(int sfrq, int dfrq, int nch, const Options& o, const varlo::Profile** profile,
                         varlo::Phase* phase) {
    if (sfrq < 1 || dfrq < 1) return textf("the rates must be at least 1 Hz (got %d and %d)", sfrq, dfrq);
    if (nch < 1) return textf("the channel count must be at least 1 (got %d)", nch);
    *profile = varlo::findprofile(o.profile ? o.profile : o.legacy ? "standard" : "high");
    if (!*profile) return textf("unknown profile \"%.64s\": standard, fast or high", o.profile);
    if (std::string why = varlo::api::checkphase(o.phase, **profile, phase); !why.empty()) return why;
    if (o.threads < VARLO_THREADS_AUTO || o.threads > maxthreads)
        return textf("threads must be -1 (as many as help), 0 or 1 to %d (got %d)", maxthreads, o.threads);
    if (!knowntype(o.input)) return textf("unknown input type %d", o.input);
    if (!knowntype(o.output)) return textf("unknown output type %d", o.output);
    const bool integral = o.output == VARLO_INT16 || o.output == VARLO_INT32;
    if (integral) {
        const int most = o.output == VARLO_INT16 ? 16 : 32;
        if (o.bits != 0 && (o.bits % 8 != 0 || o.bits < 8 || o.bits > most))
            return textf("bits must be 0 or 8 to %d in steps of 8 for this output (got %d)", most, o.bits);
    } else if (o.bits != 0) {
        return textf("floating-point output takes no word length (bits %d)", o.bits);
    }
    if (o.input_bits != 0) {
        const int own = o.input == VARLO_INT16 ? 16 : o.input == VARLO_INT32 ? 32 : 0;
        if (own == 0) return textf("floating-point input takes no word length (input_bits %d)", o.input_bits);
        if (o.input_bits % 8 != 0 || o.input_bits < 8 || o.input_bits > own)
            return textf("input_bits must be 0 or 8 to %d in steps of 8 for this input (got %d)", own, o.input_bits);
    }
    if (!finite(o.attenuation_db) || std::fabs(o.attenuation_db) > maxatt)
        return textf("the attenuation must be a finite number of dB from %g to %g (got %g)", -maxatt, maxatt,
                     o.attenuation_db);
    if (o.dither < 0 || o.dither > 4) return textf("dither must be 0 to 4 (got %d)", o.dither);
    if (o.dither && !integral) return "floating-point output is not quantised: it takes no dither";
    if (o.pdf < 0 || o.pdf > 2) return textf("pdf must be 0 to 2 (got %d)", o.pdf);
    if (!(o.pdf_amplitude < 0) && !finite(o.pdf_amplitude)) return "the p.d.f.'s amplitude must be finite";
    if (o.memory_limit > varlo::maxconversionbytes)
        return textf("memory_limit must be 0 or at most %llu bytes (1 GiB; got %llu)",
                     static_cast<unsigned long long>(varlo::maxconversionbytes),
                     static_cast<unsigned long long>(o.memory_limit));
    return "";
}

}  // namespace

extern "C" {

// Defaults in the first size bytes of *o: those of 1.30 for a struct of its
// size (or less), of this version for a larger one; what lies beyond this
// version's struct is zeroed.
void varlo_options_init_sized(varlo_options* o, size_t size) {
    if (!o) return;
    varlo_options d;
    std::memset(static_cast<void*>(&d), 0, sizeof d);
    d.size = size;
    d.profile = size <= size130 ? "standard" : "high";
    d.threads = 0;
    d.input = VARLO_FLOAT32;
    d.output = VARLO_FLOAT32;
    d.bits = 0;
    d.attenuation_db = 0.0;
    d.dither = 0;
    d.pdf = 0;
    d.pdf_amplitude = -1.0;
    d.input_bits = 0;
    d.memory_limit = 0;
    d.phase = nullptr;
    unsigned char* to = reinterpret_cast<unsigned char*>(o);
    std::memcpy(to, &d, std::min(size, sizeof d));
    if (size > sizeof d) std::memset(to + sizeof d, 0, size - sizeof d);
}

// The function of 1.30, which binaries built against 1.30 call: the 1.30
// layout and its defaults.  The header's varlo_options_init is a macro over
// varlo_options_init_sized.
#undef varlo_options_init
VARLO_API void varlo_options_init(varlo_options* o);
void varlo_options_init(varlo_options* o) { varlo_options_init_sized(o, size130); }

varlo_status varlo_new(int source_rate, int target_rate, int channels, const varlo_options* o,
                       varlo_converter** out) {
    if (!out) return VARLO_E_ARGUMENT;
    *out = nullptr;
    varlo_converter* c = new (std::nothrow) varlo_converter;
    if (!c) return VARLO_E_MEMORY;
    *out = c;
    Options opt;
    if (std::string why = readoptions(o, &opt); !why.empty()) return fail(c, VARLO_E_ARGUMENT, why);
    const varlo::Profile* profile = nullptr;
    varlo::Phase phase = varlo::Phase::linear;
    if (std::string why = checkoptions(source_rate, target_rate, channels, opt, &profile, &phase); !why.empty())
        return fail(c, VARLO_E_ARGUMENT, why);

    varlo::JobSettings& s = c->settings;
    s.sfrq = source_rate;
    s.dfrq = target_rate;
    s.nch = channels;
    s.profile = *profile;
    s.phase = phase;
    s.in = formatof(opt.input);
    if (opt.input_bits && opt.input_bits < 8 * s.in.bps) s.in.bits = opt.input_bits;
    switch (opt.output) {
        case VARLO_INT16: s.out = {varlo::OutKind::int16, opt.bits ? opt.bits : 16}; break;
        case VARLO_INT32: s.out = {varlo::OutKind::int32, opt.bits ? opt.bits : 32}; break;
        case VARLO_FLOAT32: s.out = {varlo::OutKind::float32, 0}; break;
        default: s.out = {varlo::OutKind::float64, 0}; break;
    }
    s.gain = varlo::attgain(opt.attenuation_db);
    s.dither = opt.dither;
    if (opt.memory_limit) s.memorylimit = opt.memory_limit;
    // 0 is one thread, unless the struct is of 1.30, where it was the
    // library's choice, as -1 is now.
    if (opt.threads == VARLO_THREADS_AUTO || (opt.threads == 0 && opt.legacy))
        varlo::choosethreads(s, false);
    else
        s.threads = opt.threads == 0 ? 1 : opt.threads;
    // The plan first: nothing is allocated for a conversion that would take
    // more memory than allowed.
    if (varlo::Status st = varlo::checkjob(s); !st) return fail(c, statusof(st.error().code), oneline(st.error().text));
    if (opt.dither) {
        const varlo::OutRange& range = varlo::outranges[s.out.bits / 8];
        // The command line's defaults: without --pdf the rectangular p.d.f.
        // has amplitude 0.18; the others as --pdf gives them.
        const double amp = !(opt.pdf_amplitude < 0) ? opt.pdf_amplitude
                           : opt.pdf == 0           ? varlo::defaultamp
                                                    : varlo::pdfamps[opt.pdf];
        try {
            varlo::dithersetup(c->quant, target_rate, channels, range.lo, range.hi, opt.dither, opt.pdf, amp);
        } catch (const std::bad_alloc&) {
            return fail(c, VARLO_E_MEMORY, "not enough memory for the dither tables");
        }
        s.quant = &c->quant;
    }
    // Nothing thrown crosses into C: what the library allocates in
    // standard containers can only fail for want of memory.
    try {
        varlo::Result<varlo::ConversionPtr> job = varlo::makeconversion(s);
        if (!job) return fail(c, statusof(job.error().code), oneline(job.error().text));
        c->job = std::move(job.value());
    } catch (const std::bad_alloc&) {
        return fail(c, VARLO_E_MEMORY, "not enough memory for the converter");
    }
    return VARLO_OK;
}

varlo_status varlo_process(varlo_converter* c, const void* in, size_t in_frames, size_t* in_used, void* out,
                           size_t out_room, size_t* out_made, int end_of_input) {
    if (in_used) *in_used = 0;
    if (out_made) *out_made = 0;
    if (!c) return VARLO_E_ARGUMENT;
    if (c->failed) return VARLO_E_STATE;
    if (!in_used || !out_made || (!in && in_frames) || (!out && out_room))
        return refuse(c, VARLO_E_ARGUMENT, "a null pointer was passed to varlo_process");
    if (c->drained)
        return refuse(c, VARLO_E_STATE, "the output was complete and handed out: the converter is done");
    if (varlo::conversiondone(*c->job)) {
        if (in_frames) return refuse(c, VARLO_E_STATE, "the output is complete: no more input is taken");
        c->drained = true;
        c->error.clear();
        return VARLO_OK;
    }
    if (const uint64_t most = varlo::conversionlimit(*c->job); in_frames > most)
        return refuse(c, VARLO_E_ARGUMENT,
                      textf("%zu input frames are more than the %llu the output's length can still count",
                            in_frames, static_cast<unsigned long long>(most)));
    varlo::Result<varlo::JobStep> step =
        varlo::convertsome(*c->job, static_cast<const unsigned char*>(in), in_frames, end_of_input != 0,
                           static_cast<unsigned char*>(out), out_room);
    if (!step) return fail(c, statusof(step.error().code), oneline(step.error().text));
    *in_used = step->used;
    *out_made = step->made;
    c->error.clear();
    return VARLO_OK;
}

// 0 after a failure, as the job is gone. A caller should size its buffer just before each call,
// since the answer comes from the job and not from the settings alone.
size_t varlo_output_room(const varlo_converter* c, size_t in_frames) {
    if (!c || !c->job) return 0;
    return varlo::conversionroom(*c->job, in_frames);
}

// Works from the settings, so it also answers after a failed conversion. checkoptions refuses
// fewer than 1 channel, so 0 here means that varlo_new never filled the settings in.
uint64_t varlo_output_length(const varlo_converter* c, uint64_t in_frames) {
    if (!c || c->settings.nch == 0) return 0;
    return varlo::joblength(c->settings, in_frames);
}

uint64_t varlo_latency(const varlo_converter* c) {
    if (!c || !c->job) return 0;
    return varlo::conversionlatency(*c->job);
}

varlo_status varlo_reset(varlo_converter* c) {
    if (!c) return VARLO_E_ARGUMENT;
    if (c->failed) return VARLO_E_STATE;
    varlo::conversionreset(*c->job);
    if (c->settings.quant) varlo::ditherreset(c->quant);
    c->drained = false;
    c->error.clear();
    return VARLO_OK;
}

double varlo_peak(const varlo_converter* c) {
    if (!c || !c->job) return 0.0;
    return varlo::conversionpeak(*c->job);
}

// The pointer leads into the converter: it holds until the next call that changes the text, or
// until varlo_delete. It is an empty string, not null, while nothing has failed.
const char* varlo_error_text(const varlo_converter* c) {
    if (!c) return "no converter (null)";
    return c->error.c_str();
}

// Null is allowed, as for delete itself.
void varlo_delete(varlo_converter* c) { delete c; }

const char* varlo_status_text(varlo_status s) {
    // As an integer: a value outside the enumeration is not held in it.
    int v = 0;
    std::memcpy(&v, &s, sizeof v);
    switch (v) {
        case VARLO_OK: return "success";
        case VARLO_E_ARGUMENT: return "bad argument";
        case VARLO_E_RATIO: return "the pair of rates is not converted by this profile";
        case VARLO_E_MEMORY: return "not enough memory";
        case VARLO_E_STATE: return "the converter cannot take this call now";
        case VARLO_E_READ: return "the file cannot be read";
        case VARLO_E_FORMAT: return "not a file varlo reads";
        case VARLO_E_WRITE: return "the destination cannot be written";
        case VARLO_E_CANCELLED: return "cancelled";
    }
    return "unknown status";
}

const char* varlo_version(void) { return VARLO_VERSION; }

}  // extern "C"
