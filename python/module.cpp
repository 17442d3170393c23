// varlo._varlo: the compiled core of the Python package varlo, a client of
// the C API in <varlo/varlo.h> alone.  The package (python/varlo/__init__.py)
// checks the arguments and shapes the arrays; this file runs the converters
// and the file job without the GIL, stops them for a signal the interpreter
// has to handle (Ctrl-C), and serialises the calls made on one converter.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "varlo/varlo.h"

namespace py = pybind11;

namespace {

// varlo.Error: a refused ratio, memory, a file, a stream used after its end.
struct VarloError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The library's one-line texts name the command line's options in a few
// places a Python caller can reach; these are the package's words for them.
std::string pythonwords(std::string text) {
    static const std::pair<const char*, const char*> words[] = {
        {"Use --profile high", "Use profile=\"high\""},
        {"--bits 32f", "bits=\"32f\""},
        {"--bits 64f", "bits=\"64f\""},
        {"(--format wav)", "(format=\"wav\")"},
        {"--flac-level", "flac_level"},
    };
    for (const auto& [from, to] : words)
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + std::strlen(to)))
            text.replace(at, std::strlen(from), to);
    return text;
}

[[noreturn]] void raise(varlo_status st, const char* text) {
    std::string why = pythonwords(text && *text ? text : varlo_status_text(st));
    if (st == VARLO_E_ARGUMENT) throw py::value_error(why);
    throw VarloError(why);
}

// ---- Signals ----------------------------------------------------------------
//
// The interpreter runs its signal handlers (KeyboardInterrupt for Ctrl-C) in
// the main thread only, between bytecodes.  Work done here without the GIL
// looks for them now and then by taking the GIL for an instant; in other
// threads there is nothing to look for, and the GIL is never taken.

unsigned long mainthread = 0;  // the interpreter's main thread, as PyThread_get_thread_ident gives it

// What a look for signals found: the exception a handler raised, kept until
// the GIL is held again to raise it.
class Signals {
public:
    Signals() : active_(PyThread_get_thread_ident() == mainthread), last_(std::chrono::steady_clock::now()) {}
    Signals(const Signals&) = delete;
    Signals& operator=(const Signals&) = delete;
    ~Signals() {
        if (type_ || value_ || trace_) {
            py::gil_scoped_acquire gil;
            Py_XDECREF(type_);
            Py_XDECREF(value_);
            Py_XDECREF(trace_);
        }
    }

    // Without the GIL: true once a handler has raised.  Looks once every
    // few milliseconds of work, none in a shorter call.
    bool interrupted() {
        if (!active_ || raised()) return raised();
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < every) return false;
        last_ = now;
        py::gil_scoped_acquire gil;
        if (PyErr_CheckSignals() != 0) PyErr_Fetch(&type_, &value_, &trace_);
        return raised();
    }

    // With the GIL: true once a handler has raised, now or before.
    bool look() {
        if (!raised() && PyErr_CheckSignals() != 0) PyErr_Fetch(&type_, &value_, &trace_);
        return raised();
    }

    // With the GIL: a handler's exception, or one raised since (a signal
    // that came while the library was failing for it: a read cut short).
    void rethrow() {
        if (!look()) return;
        PyErr_Restore(type_, value_, trace_);
        type_ = value_ = trace_ = nullptr;
        throw py::error_already_set();
    }

    bool raised() const { return type_ != nullptr; }
    bool active() const { return active_; }

private:
    static constexpr std::chrono::milliseconds every{10};
    bool active_;
    std::chrono::steady_clock::time_point last_;
    PyObject *type_ = nullptr, *value_ = nullptr, *trace_ = nullptr;
};

// ---- Converters -------------------------------------------------------------

varlo_type typefor(const py::dtype& dt) {
    const char k = dt.kind();
    const size_t n = size_t(dt.itemsize());
    if (k == 'i' && n == 2) return VARLO_INT16;
    if (k == 'i' && n == 4) return VARLO_INT32;
    if (k == 'f' && n == 4) return VARLO_FLOAT32;
    if (k == 'f' && n == 8) return VARLO_FLOAT64;
    throw py::value_error("unsupported dtype " + std::string(py::str(py::handle(dt))) +
                          ": varlo converts int16, int32, float32 and float64");
}

py::dtype dtypeof(varlo_type t) {
    switch (t) {
        case VARLO_INT16: return py::dtype::of<int16_t>();
        case VARLO_INT32: return py::dtype::of<int32_t>();
        case VARLO_FLOAT32: return py::dtype::of<float>();
        default: return py::dtype::of<double>();
    }
}

bool integral(varlo_type t) { return t == VARLO_INT16 || t == VARLO_INT32; }

// One converter of the C API.  Every call on it takes the object's lock,
// always after the GIL is released, so a thread that holds the GIL never
// waits for the lock and one converter shared by threads runs their calls
// one after another.  (The holder of the lock takes the GIL to look for
// signals, in the main thread only, and at the end of a call to return; every
// thread waiting for the lock has released the GIL before.)
//
// Input once taken is never lost silently: a call that raises after the
// converter took some of its input (a KeyboardInterrupt, or any exception
// on the way out) leaves the converter failed, so that later calls raise
// instead of handing out a stream with a hole in it.  A call refused
// before it took anything (a stream that has ended, too little memory for
// its output, a Ctrl-C while it waited for the lock) leaves it as it was.
class Converter {
public:
    Converter(int in_rate, int out_rate, int channels, const py::dtype& in, const py::dtype& out, const std::string& profile,
              int threads, int bits, int input_bits, int dither, int pdf, double pdf_amplitude, double attenuation_db,
              const std::string& phase)
        : in_(typefor(in)), out_(typefor(out)), channels_(channels) {
        varlo_options o;
        varlo_options_init(&o);
        o.profile = profile.c_str();
        o.phase = phase.c_str();
        o.threads = threads;
        o.input = in_;
        o.output = out_;
        o.bits = bits;
        o.input_bits = input_bits;
        o.dither = dither;
        o.pdf = pdf;
        o.pdf_amplitude = pdf_amplitude;
        o.attenuation_db = attenuation_db;
        varlo_status st;
        {
            py::gil_scoped_release unlocked;
            st = varlo_new(in_rate, out_rate, channels, &o, &c_);
        }
        if (st != VARLO_OK) {
            const std::string why = c_ ? varlo_error_text(c_) : "";
            varlo_delete(c_);
            c_ = nullptr;
            raise(st, why.c_str());
        }
        inframe_ = size_t(dtypeof(in_).itemsize()) * size_t(channels);
        outframe_ = size_t(dtypeof(out_).itemsize()) * size_t(channels);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    ~Converter() { varlo_delete(c_); }

    // Converts the frames of x, a C-contiguous (frames, channels) array of
    // the input type; last says that they end the stream.  Returns the
    // frames ready, as a (frames, channels) array of the output type, and
    // the peak of the first call whose output clipped (0.0 for any other).
    py::tuple process(const py::array& x, bool last) {
        handed = 0;
        if (x.ndim() != 2 || x.shape(1) != channels_ || !(x.flags() & py::array::c_style) ||
            !x.dtype().is(dtypeof(in_)))
            throw py::value_error("internal: process takes C-contiguous (frames, channels) frames of the input type");
        const auto* in = static_cast<const unsigned char*>(x.data());
        const size_t frames = size_t(x.shape(0));
        Run run;
        {
            Hold hold;
            {
                py::gil_scoped_release unlocked;
                hold = acquire(run);
                if (hold) convert(in, frames, last, run);
            }
            // With the GIL and still under the lock: a signal that came
            // during the call, even one it did not look for, is seen here,
            // and fails the converter if the call took input.
            if (hold && run.signals.look() && run.took && failure_.empty())
                failure_ = "the stream was interrupted while it converted: make a new one";
        }
        run.signals.rethrow();
        if (!run.error.empty()) {
            if (run.status == VARLO_E_ARGUMENT) throw py::value_error(run.error);
            throw VarloError(run.error);
        }
        unsigned char* data = run.out.release();
        py::capsule owner(data, [](void* p) { delete[] static_cast<unsigned char*>(p); });
        py::array y(dtypeof(out_), {py::ssize_t(run.made), py::ssize_t(channels_)}, data, owner);
        py::tuple result = py::make_tuple(y, run.clip);
        handed = id_;
        return result;
    }

    // Said by the package when an exception leaves its process after this
    // thread's last call here returned: that call's frames are lost with
    // it, and the converter is failed.
    void lost() {
        if (handed != id_) return;
        handed = 0;
        lost_.store(true);
    }

    uint64_t output_length(uint64_t n) {
        uint64_t r = 0;
        call([&] { r = varlo_output_length(c_, n); });
        return r;
    }

    double peak() {
        double r = 0.0;
        call([&] { r = varlo_peak(c_); });
        return r;
    }

    uint64_t latency() {
        uint64_t r = 0;
        call([&] { r = varlo_latency(c_); });
        return r;
    }

private:
    // What one process call did.
    struct Run {
        std::unique_ptr<unsigned char[]> out;
        size_t made = 0;
        double clip = 0.0;
        bool took = false;  // the converter took input or handed out frames
        varlo_status status = VARLO_OK;
        std::string error;
        Signals signals;
    };

    // The converter's lock while a call holds it; the holder's thread is
    // known, so that a call made again from it is refused.
    struct Hold {
        Hold() = default;
        explicit Hold(Converter* c) : held(c) {}
        Hold(Hold&& o) noexcept : held(std::exchange(o.held, nullptr)) {}
        Hold& operator=(Hold&& o) noexcept {
            release();
            held = std::exchange(o.held, nullptr);
            return *this;
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() { release(); }
        explicit operator bool() const { return held != nullptr; }
        void release() {
            if (!held) return;
            held->owner_.store(std::thread::id());
            held->lock_.unlock();
            held = nullptr;
        }
        Converter* held = nullptr;
    };

    // The lock, without the GIL.  A call made again from the thread that
    // holds it (a signal handler that uses the converter while it runs) is
    // refused rather than waited for.  The main thread looks for signals
    // while it waits, and gives up, having taken nothing, when a handler
    // raises.
    Hold acquire(Run& run) {
        if (owner_.load() == std::this_thread::get_id()) {
            run.status = VARLO_E_STATE;
            run.error = "the converter is busy in this thread: it was called again while it ran (from a signal handler?)";
            return Hold();
        }
        if (!run.signals.active())
            lock_.lock();
        else
            while (!lock_.try_lock_for(std::chrono::milliseconds(5)))
                if (run.signals.interrupted()) return Hold();
        owner_.store(std::this_thread::get_id());
        return Hold(this);
    }

    template <class F>
    void call(F f) {
        Run run;
        {
            py::gil_scoped_release unlocked;
            if (Hold hold = acquire(run)) f();
        }
        run.signals.rethrow();
        if (!run.error.empty()) throw VarloError(run.error);
    }

    // A call refused before it changed anything: the converter stays usable.
    static void refuse(Run& run, varlo_status st, std::string why) {
        run.status = st;
        run.error = std::move(why);
    }

    // A failure that leaves the converter failed: later calls raise.
    void fail(Run& run, varlo_status st, std::string why) {
        refuse(run, st, std::move(why));
        if (failure_.empty()) failure_ = run.error;
    }

    // The work of process, under the lock.  Input is fed in slices of at
    // most about a quarter of a million samples in or out, and between them
    // the main thread looks for signals: an interrupted converter is failed.
    void convert(const unsigned char* in, size_t frames, bool last, Run& run) {
        if (lost_.load() && failure_.empty())
            failure_ = "the stream lost the frames of a call that raised after it took them: make a new one";
        if (!failure_.empty()) return refuse(run, VARLO_E_STATE, failure_);
        if (ended_) return refuse(run, VARLO_E_STATE, "the stream has ended: process(..., last=True) was called already");
        if (frames > UINT64_MAX - taken_ || varlo_output_length(c_, taken_ + frames) == UINT64_MAX)
            return refuse(run, VARLO_E_ARGUMENT, "more input than the output's length can count");
        const uint64_t length = varlo_output_length(c_, taken_ + frames);
        const size_t room = last ? size_t(length - made_) : varlo_output_room(c_, frames);
        if (room > SIZE_MAX / outframe_)
            return refuse(run, VARLO_E_MEMORY, "not enough memory for the output");
        run.out.reset(new (std::nothrow) unsigned char[room * outframe_ + 1]);
        if (!run.out) return refuse(run, VARLO_E_MEMORY, "not enough memory for the output");
        const uint64_t ratio = std::max<uint64_t>(1, varlo_output_length(c_, 1u << 16) >> 16);
        const size_t slice = std::max<size_t>(64, (size_t(1) << 18) / (size_t(channels_) * size_t(ratio)));
        unsigned char* out = run.out.get();
        bool fed = false;  // the end was said
        for (;;) {
            const size_t n = std::min(frames, slice);
            const bool end = last && n == frames;
            size_t used = 0, made = 0;
            const varlo_status st = varlo_process(c_, frames ? in : nullptr, n, &used, out + run.made * outframe_,
                                                  room - run.made, &made, end);
            if (st != VARLO_OK) {
                // A bad argument changes nothing in the library's converter.
                if (st == VARLO_E_ARGUMENT && !run.took) return refuse(run, st, pythonwords(varlo_error_text(c_)));
                return fail(run, st, pythonwords(varlo_error_text(c_)));
            }
            in += used * inframe_;
            frames -= used;
            taken_ += used;
            run.made += made;
            made_ += made;
            fed = fed || end;
            run.took = run.took || used > 0 || made > 0 || end;
            if (fed && made == 0 && frames == 0) {
                ended_ = true;
                break;
            }
            if (!last && frames == 0) break;
            if (used == 0 && made == 0 && !fed)
                return fail(run, VARLO_E_STATE, "internal: the converter took no input and gave no output");
            if (run.signals.interrupted())
                return fail(run, VARLO_E_STATE, "the stream was interrupted while it converted: make a new one");
        }
        if (last && run.made != room)
            return fail(run, VARLO_E_STATE, "internal: the conversion gave fewer frames than its length");
        if (integral(out_) && !clipped_ && varlo_peak(c_) > 1.0) {
            clipped_ = true;
            run.clip = varlo_peak(c_);
        }
    }

    // The id of the converter whose process last returned in this thread,
    // 0 when its frames were received (or the call raised).
    static thread_local uint64_t handed;
    static std::atomic<uint64_t> made_ids;

    varlo_converter* c_ = nullptr;
    varlo_type in_, out_;
    int channels_;
    size_t inframe_ = 0, outframe_ = 0;
    const uint64_t id_ = ++made_ids;
    std::timed_mutex lock_;
    std::atomic<std::thread::id> owner_{};
    std::atomic<bool> lost_{false};  // said by lost(), taken into failure_ by the next call
    // Under the lock:
    uint64_t taken_ = 0, made_ = 0;
    bool ended_ = false, clipped_ = false;
    std::string failure_;  // why the converter is failed; empty while it is not
};

thread_local uint64_t Converter::handed = 0;
std::atomic<uint64_t> Converter::made_ids{0};

// ---- Files ------------------------------------------------------------------

std::optional<std::string> textornone(const py::object& o) {
    if (o.is_none()) return std::nullopt;
    return o.cast<std::string>();
}

// The options of a file job, as the Python layer has checked them; the
// strings they point into live as long as the record.
struct FileArgs {
    int rate = 0, bits = 0;
    double attenuation_db = 0;
    int dither = 0, pdf = 0;
    double pdf_amplitude = -1;
    std::string profile = "high";
    std::string phase = "linear";
    int threads = 0;
    bool twopass = false, normalize = false;
    std::optional<std::string> tmpfile, format;
    int flac_level = -1;

    void fill(varlo_file_options& o) const {
        varlo_file_options_init(&o);
        o.rate = rate;
        o.bits = bits;
        o.attenuation_db = attenuation_db;
        o.dither = dither;
        o.pdf = pdf;
        o.pdf_amplitude = pdf_amplitude;
        o.profile = profile.c_str();
        o.phase = phase.c_str();
        o.threads = threads;
        o.twopass = twopass;
        o.normalize = normalize;
        o.tmpfile = tmpfile ? tmpfile->c_str() : nullptr;
        o.format = format ? format->c_str() : nullptr;
        o.flac_level = flac_level;
    }
};

FileArgs fileargs(int rate, int bits, double attenuation_db, int dither, int pdf, double pdf_amplitude,
                  const std::string& profile, int threads, bool twopass, bool normalize, const py::object& tmpfile,
                  const py::object& format, int flac_level, const std::string& phase) {
    FileArgs a;
    a.phase = phase;
    a.rate = rate;
    a.bits = bits;
    a.attenuation_db = attenuation_db;
    a.dither = dither;
    a.pdf = pdf;
    a.pdf_amplitude = pdf_amplitude;
    a.profile = profile;
    a.threads = threads;
    a.twopass = twopass;
    a.normalize = normalize;
    a.tmpfile = textornone(tmpfile);
    a.format = textornone(format);
    a.flac_level = flac_level;
    return a;
}

// The file job; the report as a dict, the warnings in it, and with
// manifest its manifest line (the source and destination measured).
py::dict convertfile(const py::bytes& source, const py::bytes& destination, int rate, int bits, double attenuation_db,
                     int dither, int pdf, double pdf_amplitude, const std::string& profile, int threads, bool twopass,
                     bool normalize, const py::object& tmpfile, const py::object& format, int flac_level,
                     const std::string& phase, bool manifest) {
    const std::string src = source, dst = destination;
    const FileArgs args = fileargs(rate, bits, attenuation_db, dither, pdf, pdf_amplitude, profile, threads, twopass,
                                   normalize, tmpfile, format, flac_level, phase);
    struct Hooks {
        std::vector<std::string> warnings;
        Signals signals;
    } hooks;
    varlo_file_options o;
    args.fill(o);
    o.user = &hooks;
    o.warn = [](void* user, const char* text) { static_cast<Hooks*>(user)->warnings.emplace_back(text); };
    o.cancel = [](void* user) { return static_cast<Hooks*>(user)->signals.interrupted() ? 1 : 0; };
    varlo_file_report r;
    std::memset(static_cast<void*>(&r), 0, sizeof r);
    r.size = sizeof r;
    varlo_status st;
    char* line = nullptr;
    {
        py::gil_scoped_release unlocked;
        st = varlo_convert_file(src.c_str(), dst.c_str(), &o, &r);
        if (st == VARLO_OK && manifest) line = varlo_manifest_line(src.c_str(), dst.c_str(), &o, "converted", "", &r);
    }
    if (st != VARLO_OK) {
        hooks.signals.rethrow();
        raise(st, r.message);
    }
    py::dict d;
    if (manifest) {
        if (!line) throw std::bad_alloc();
        d["manifest"] = py::str(line);
        varlo_free(line);
    }
    d["source_rate"] = r.source_rate;
    d["rate"] = r.rate;
    d["channels"] = r.channels;
    d["source_bits"] = r.source_bits;
    d["source_float"] = bool(r.source_float);
    d["bits"] = r.bits;
    d["float"] = bool(r.output_float);
    d["format"] = r.format ? r.format : "";
    d["frames_in"] = r.frames_in;
    d["frames_out"] = r.frames_out;
    d["peak"] = r.peak;
    d["sample_peak"] = r.sample_peak;
    d["clipped"] = r.clipped;
    d["dither"] = r.dither;
    py::list warnings;
    for (const std::string& w : hooks.warnings) warnings.append(py::str(w));
    d["warnings"] = warnings;
    return d;
}

// The manifest line of a source that was not converted (skipped, failed).
py::str manifestline(const py::bytes& source, const py::object& destination, int rate, int bits,
                     double attenuation_db, int dither, int pdf, double pdf_amplitude, const std::string& profile,
                     int threads, bool twopass, bool normalize, const py::object& format, int flac_level,
                     const std::string& status, const std::string& message, const std::string& phase) {
    const std::string src = source;
    const std::string dst = destination.is_none() ? std::string() : std::string(destination.cast<py::bytes>());
    const FileArgs args = fileargs(rate, bits, attenuation_db, dither, pdf, pdf_amplitude, profile, threads, twopass,
                                   normalize, py::none(), format, flac_level, phase);
    varlo_file_options o;
    args.fill(o);
    char* line = varlo_manifest_line(src.c_str(), dst.c_str(), &o, status.c_str(), message.c_str(), nullptr);
    if (!line) throw std::bad_alloc();
    py::str text(line);
    varlo_free(line);
    return text;
}

// A collection planned: (source, destination or None, format, action,
// message) for each source, and the count of files that are not audio.
py::tuple batchplan(const py::list& sources, const py::bytes& output_dir, int bits,
                    const py::object& format, int flac_level, int rate, int existing) {
    std::vector<std::string> names;
    for (const py::handle& b : sources) names.emplace_back(std::string(b.cast<py::bytes>()));
    std::vector<const char*> pointers;
    for (const std::string& n : names) pointers.push_back(n.c_str());
    const std::string out = output_dir;
    const std::optional<std::string> fmt = textornone(format);
    varlo_file_options o;
    varlo_file_options_init(&o);
    o.bits = bits;
    o.rate = rate;
    o.format = fmt ? fmt->c_str() : nullptr;
    o.flac_level = flac_level;
    varlo_batch* b = nullptr;
    char message[1024];
    varlo_status st;
    {
        py::gil_scoped_release unlocked;
        st = varlo_batch_plan(pointers.data(), pointers.size(), out.c_str(), &o, existing, &b, message, sizeof message);
    }
    if (st != VARLO_OK) raise(st, message);
    std::unique_ptr<varlo_batch, void (*)(varlo_batch*)> owned(b, varlo_batch_free);
    py::list items;
    for (size_t i = 0; i < varlo_batch_count(b); ++i) {
        const char* d = varlo_batch_destination(b, i);
        items.append(py::make_tuple(py::bytes(varlo_batch_source(b, i)),
                                    d ? py::object(py::bytes(d)) : py::object(py::none()),
                                    py::str(varlo_batch_format(b, i)), varlo_batch_action(b, i),
                                    py::str(varlo_batch_message(b, i))));
    }
    return py::make_tuple(items, varlo_batch_not_audio(b));
}

// A file's bytes as text: UTF-8, with what is not UTF-8 replaced.
py::str decoded(const char* s) {
    if (!s) return py::str("");
    PyObject* u = PyUnicode_DecodeUTF8(s, Py_ssize_t(std::strlen(s)), "replace");
    if (!u) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(u);
}

py::object ornone(int64_t n) {
    if (n < 0) return py::none();
    return py::int_(n);
}

// The facts of a file as a dict.
py::dict info(const py::bytes& path) {
    const std::string p = path;
    varlo_info* i = nullptr;
    varlo_status st;
    {
        py::gil_scoped_release unlocked;
        st = varlo_info_open(p.c_str(), &i);
    }
    std::unique_ptr<varlo_info, void (*)(varlo_info*)> hold(i, varlo_info_close);
    if (st != VARLO_OK) raise(st, i ? varlo_info_error_text(i) : nullptr);
    const varlo_file_facts& f = *varlo_info_facts(i);
    py::dict d;
    d["container"] = f.container;
    d["format"] = f.format;
    d["rate"] = f.rate;
    d["channels"] = f.channels;
    d["channel_mask"] = f.channel_mask;
    d["word_bits"] = f.bits;
    d["bits"] = f.valid_bits;
    d["float"] = bool(f.is_float);
    d["frames"] = ornone(f.frames);
    d["frames_present"] = ornone(f.frames_present);
    d["md5"] = f.md5 ? py::object(py::bytes(reinterpret_cast<const char*>(f.md5), 16)) : py::object(py::none());
    py::list tags, chunks, pictures, cues, warnings;
    for (size_t k = 0; k < f.tag_count; ++k) tags.append(py::make_tuple(decoded(f.tags[k].key), decoded(f.tags[k].value)));
    for (size_t k = 0; k < f.chunk_count; ++k)
        chunks.append(py::make_tuple(decoded(f.chunks[k].id), f.chunks[k].bytes, f.chunks[k].count));
    for (size_t k = 0; k < f.picture_count; ++k) {
        const varlo_picture& c = f.pictures[k];
        pictures.append(py::make_tuple(c.type, decoded(c.mime), c.width, c.height, c.bytes));
    }
    for (size_t k = 0; k < f.cue_count; ++k) cues.append(py::make_tuple(f.cues[k].number, f.cues[k].frame));
    for (size_t k = 0; k < f.warning_count; ++k) warnings.append(decoded(f.warnings[k]));
    d["tags"] = tags;
    d["chunks"] = chunks;
    d["pictures"] = pictures;
    d["cues"] = cues;
    d["warnings"] = warnings;
    return d;
}

}  // namespace

PYBIND11_MODULE(_varlo, m) {
    m.doc() = "The compiled core of the varlo package: import varlo instead.";
    py::register_exception<VarloError>(m, "Error", PyExc_Exception);
    mainthread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();

    py::class_<Converter>(m, "Converter")
        .def(py::init<int, int, int, const py::dtype&, const py::dtype&, const std::string&, int, int, int, int, int,
                      double, double, const std::string&>(),
             py::arg("in_rate"), py::arg("out_rate"), py::arg("channels"), py::arg("dtype"), py::arg("out_dtype"),
             py::arg("profile"), py::arg("threads"), py::arg("bits"), py::arg("input_bits"), py::arg("dither"),
             py::arg("pdf"), py::arg("pdf_amplitude"), py::arg("attenuation_db"), py::arg("phase"))
        .def("process", &Converter::process, py::arg("x"), py::arg("last"))
        .def("lost", &Converter::lost)
        .def("output_length", &Converter::output_length, py::arg("n"))
        .def_property_readonly("peak", &Converter::peak)
        .def_property_readonly("latency", &Converter::latency);

    m.def("convert", &convertfile, py::arg("source"), py::arg("destination"), py::arg("rate"), py::arg("bits"),
          py::arg("attenuation_db"), py::arg("dither"), py::arg("pdf"), py::arg("pdf_amplitude"), py::arg("profile"),
          py::arg("threads"), py::arg("twopass"), py::arg("normalize"), py::arg("tmpfile"), py::arg("format"),
          py::arg("flac_level"), py::arg("phase"), py::arg("manifest") = false);
    m.def("manifest_line", &manifestline, py::arg("source"), py::arg("destination"), py::arg("rate"), py::arg("bits"),
          py::arg("attenuation_db"), py::arg("dither"), py::arg("pdf"), py::arg("pdf_amplitude"), py::arg("profile"),
          py::arg("threads"), py::arg("twopass"), py::arg("normalize"), py::arg("format"), py::arg("flac_level"),
          py::arg("status"), py::arg("message"), py::arg("phase"));
    m.def("batch_plan", &batchplan, py::arg("sources"), py::arg("output_dir"), py::arg("bits"), py::arg("format"),
          py::arg("flac_level"), py::arg("rate"), py::arg("existing"));
    m.def("info", &info, py::arg("path"));
    m.attr("version") = varlo_version();
}
