// varlo._varlo: the conversions of arrays on the C API, and the command
// line's file job, for the Python package varlo (python/varlo/__init__.py
// documents what it offers).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "io/open.h"
#include "io/wav.h"
#include "varlo/varlo.h"

namespace py = pybind11;

namespace {

// varlo.Error: a refused ratio, memory, a file, a stream used after its end.
struct VarloError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The options every array conversion takes.
struct Options {
    std::string profile = "standard";
    int threads = 0;
    std::optional<int> bits;
    int dither = 0;
    int pdf = 0;
    std::optional<double> pdf_amplitude;
    double attenuation_db = 0.0;
};

// The element type of an array, or of a dtype asked for.
struct Kind {
    varlo_type type;
    py::dtype dtype;
};

std::string text(py::handle h) { return py::str(h).cast<std::string>(); }

Kind kindof(const py::dtype& dt) {
    const char k = dt.kind();
    const size_t n = size_t(dt.itemsize());
    if (k == 'i' && n == 2) return {VARLO_INT16, py::dtype::of<int16_t>()};
    if (k == 'i' && n == 4) return {VARLO_INT32, py::dtype::of<int32_t>()};
    if (k == 'f' && n == 4) return {VARLO_FLOAT32, py::dtype::of<float>()};
    if (k == 'f' && n == 8) return {VARLO_FLOAT64, py::dtype::of<double>()};
    throw py::value_error("unsupported dtype " + text(dt) +
                          ": varlo converts int16, int32, float32 and float64");
}

bool integral(varlo_type t) { return t == VARLO_INT16 || t == VARLO_INT32; }

// A converter, released with the object that holds it.
struct Converter {
    varlo_converter* c = nullptr;
    Converter() = default;
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    ~Converter() { varlo_delete(c); }
};

[[noreturn]] void raise(varlo_status st, const char* text) {
    std::string why = text && *text ? text : varlo_status_text(st);
    if (st == VARLO_E_ARGUMENT) throw py::value_error(why);
    throw VarloError(why);
}

// A converter from in_rate to out_rate for frames of the type and channels;
// the options' word length is the integer values' own, in and out.
void makeconverter(Converter& conv, int in_rate, int out_rate, int channels, varlo_type type, const Options& o) {
    varlo_options vo;
    varlo_options_init(&vo);
    vo.profile = o.profile.c_str();
    // 0 keeps its meaning here: as many threads as help.
    if (o.threads < 0) throw py::value_error("threads must be 0 (as many as help) or more (got " +
                                             std::to_string(o.threads) + ")");
    vo.threads = o.threads == 0 ? VARLO_THREADS_AUTO : o.threads;
    vo.input = type;
    vo.output = type;
    if (o.bits) {
        if (!integral(type))
            throw py::value_error("bits is for integer arrays: floating-point output is not quantised");
        vo.bits = *o.bits;
        vo.input_bits = *o.bits;
    }
    vo.attenuation_db = o.attenuation_db;
    vo.dither = o.dither;
    vo.pdf = o.pdf;
    vo.pdf_amplitude = o.pdf_amplitude ? *o.pdf_amplitude : -1.0;
    if (o.pdf_amplitude && *o.pdf_amplitude < 0)
        throw py::value_error("pdf_amplitude must not be negative (None: the default of the p.d.f.)");
    const varlo_status st = varlo_new(in_rate, out_rate, channels, &vo, &conv.c);
    if (st != VARLO_OK) raise(st, conv.c ? varlo_error_text(conv.c) : nullptr);
}

// An array's frames as the C API reads them: C-contiguous, native byte
// order, of its own kind (a copy only when the array is not that already).
struct Frames {
    py::array a;
    Kind kind;
    size_t frames = 0;
    int channels = 1;
};

Frames framesof(const py::handle& x, std::optional<int> channels) {
    py::array a = py::array::ensure(x);
    if (!a) throw py::value_error("expected a NumPy array of shape (frames,) or (frames, channels)");
    Frames f{a, kindof(a.dtype())};
    if (a.ndim() != 1 && a.ndim() != 2)
        throw py::value_error("expected an array of shape (frames,) or (frames, channels), not one of " +
                              std::to_string(a.ndim()) + " dimensions");
    f.frames = size_t(a.shape(0));
    f.channels = a.ndim() == 2 ? int(a.shape(1)) : 1;
    if (a.ndim() == 2 && a.shape(1) < 1) throw py::value_error("the array has no channels (shape (n, 0))");
    if (channels && *channels != f.channels)
        throw py::value_error("the stream has " + std::to_string(*channels) + " channels; the array has " +
                              std::to_string(f.channels));
    // A channels-first array (the transpose of a C-contiguous one), another
    // byte order or a strided view: read through one copy.
    if (!(a.flags() & py::array::c_style) || !a.dtype().is(f.kind.dtype))
        f.a = py::array::ensure(py::module_::import("numpy").attr("ascontiguousarray")(a, f.kind.dtype));
    return f;
}

// Takes frames from in and hands out into out (room frames) until the
// input is all taken, or, with end, until the output is complete.  Runs
// without the GIL.  Returns the frames handed out.
size_t pump(varlo_converter* c, const unsigned char* in, size_t frames, size_t inframe, unsigned char* out,
            size_t room, size_t outframe, bool end) {
    size_t made = 0;
    varlo_status st = VARLO_OK;
    {
        py::gil_scoped_release unlocked;
        for (;;) {
            size_t u = 0, m = 0;
            st = varlo_process(c, in, frames, &u, out ? out + made * outframe : nullptr, room - made, &m, end);
            if (st != VARLO_OK) break;
            in += u * inframe;
            frames -= u;
            made += m;
            if (frames == 0 && (!end || m == 0)) break;
            if (u == 0 && m == 0) {  // nothing moves: no room left
                st = VARLO_E_STATE;
                break;
            }
        }
    }
    if (st != VARLO_OK) raise(st, varlo_error_text(c));
    return made;
}

py::array newframes(const Kind& k, size_t frames, int channels, bool mono) {
    std::vector<py::ssize_t> shape{py::ssize_t(frames)};
    if (!mono) shape.push_back(channels);
    return py::array(k.dtype, shape);
}

const unsigned char* datain(const py::array& a) { return static_cast<const unsigned char*>(a.data()); }

py::array resample(const py::handle& x, int in_rate, int out_rate, const Options& o) {
    Frames f = framesof(x, std::nullopt);
    Converter conv;
    makeconverter(conv, in_rate, out_rate, f.channels, f.kind.type, o);
    const size_t length = size_t(varlo_output_length(conv.c, f.frames));
    py::array out = newframes(f.kind, length, f.channels, f.a.ndim() == 1);
    const size_t frame = size_t(f.kind.dtype.itemsize()) * size_t(f.channels);
    const size_t made = pump(conv.c, datain(f.a), f.frames, frame, static_cast<unsigned char*>(out.mutable_data()),
                             length, frame, true);
    if (made != length) throw VarloError("the conversion handed out fewer frames than its length");
    return out;
}

// A conversion fed in pieces.
class Stream {
public:
    Stream(int in_rate, int out_rate, int channels, const py::object& dtype, Options o)
        : in_rate_(in_rate), out_rate_(out_rate), channels_(channels),
          kind_(kindof(py::dtype::from_args(dtype))), options_(std::move(o)) {
        makeconverter(conv_, in_rate, out_rate, channels, kind_.type, options_);
    }

    py::array process(const py::handle& x, bool last) {
        if (ended_) throw VarloError("the stream has ended: process(..., last=True) was called already");
        Frames f = framesof(x, channels_);
        if (f.kind.type != kind_.type)
            throw py::value_error("the stream converts " + text(kind_.dtype) +
                                  " frames; the array holds " + text(f.a.dtype()));
        const size_t frame = size_t(kind_.dtype.itemsize()) * size_t(channels_);
        const bool mono = f.a.ndim() == 1;
        if (last) ended_ = true;
        const size_t room = last ? size_t(varlo_output_length(conv_.c, taken_ + f.frames) - made_)
                                 : varlo_output_room(conv_.c, f.frames);
        py::array out = newframes(kind_, room, channels_, mono);
        const size_t made = pump(conv_.c, datain(f.a), f.frames, frame,
                                 static_cast<unsigned char*>(out.mutable_data()), room, frame, last);
        taken_ += f.frames;
        made_ += made;
        if (made != room) {
            std::vector<py::ssize_t> shape{py::ssize_t(made)};
            if (!mono) shape.push_back(channels_);
            out.resize(shape, false);
        }
        return out;
    }

    uint64_t output_length(uint64_t n) const { return varlo_output_length(conv_.c, n); }
    double peak() const { return varlo_peak(conv_.c); }

    int in_rate_, out_rate_, channels_;
    Kind kind_;
    Options options_;

private:
    Converter conv_;
    uint64_t taken_ = 0, made_ = 0;
    bool ended_ = false;
};

// An error of the file job or the reader in one line, "text (file: why)",
// raised as ValueError for an option, varlo.Error otherwise.
[[noreturn]] void raisefor(const varlo::Error& e) {
    std::string text = varlo::clitext(e);
    if (text.compare(0, 7, "Error: ") == 0) text.erase(0, 7);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    for (char& ch : text)
        if (ch == '\n') ch = ' ';
    const std::string why = e.syserr ? std::strerror(e.syserr) : e.detail;
    if (!e.file.empty() || !why.empty())
        text += " (" + e.file + (e.file.empty() || why.empty() ? "" : ": ") + why + ")";
    if (e.code == varlo::Errc::option || e.code == varlo::Errc::usage) throw py::value_error(text);
    throw VarloError(text);
}

// The file job with the command line's options: argv as the command line
// takes it (the package puts "--quiet" first); the report as a dict, the
// warnings in it.
py::dict convertfile(std::vector<std::string> args) {
    std::vector<char*> argv;
    std::string name = "varlo";
    argv.push_back(name.data());
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    varlo::Result<varlo::RunSettings> parsed = varlo::parseoptions(int(argv.size() - 1), argv.data());
    // The warnings are handed back instead of printed; no file is held for
    // signal handlers that this process does not have.
    struct Collect final : varlo::JobHooks {
        std::vector<std::string> warnings;
        void warn(const std::string& text) override { warnings.push_back(text); }
    } hooks;
    varlo::Result<varlo::FileReport> run = varlo::FileReport{};
    if (!parsed) {
        run = parsed.error();
    } else {
        if (parsed->ask != varlo::RunSettings::Ask::convert) throw py::value_error("not a conversion");
        const varlo::FileSettings settings = parsed.value();
        py::gil_scoped_release unlocked;
        run = varlo::runfile(settings, hooks, nullptr);
    }
    if (!run) {
        raisefor(run.error());
    }
    const varlo::FileReport& r = run.value();
    py::dict d;
    d["source_rate"] = r.sfrq;
    d["rate"] = r.dfrq;
    d["channels"] = r.nch;
    d["source_bits"] = r.in.bits ? r.in.bits : r.in.bps * 8;
    d["source_float"] = r.in.isfloat;
    d["bits"] = r.outbits;
    d["float"] = r.outfloat;
    d["format"] = r.flac ? "flac" : "wav";
    d["dither"] = r.dither;
    d["frames_in"] = r.framesread;
    d["frames_out"] = r.frameswritten;
    d["peak"] = r.peak;
    d["clipped"] = r.clipped;
    d["warnings"] = hooks.warnings;
    return d;
}

// What the reader finds in a file's header.
py::dict info(const std::string& path) {
    std::FILE* fp = path == varlo::stdioname ? stdin : std::fopen(path.c_str(), "rb");
    if (!fp)
        raisefor(varlo::withfile(varlo::witherrno(varlo::makeerror(varlo::Errc::read, "cannot open input file.\n"), errno),
                                 path));
    varlo::Result<varlo::OpenedSource> header = [fp, &path] {
        py::gil_scoped_release unlocked;
        return varlo::opensource(fp, path);
    }();
    if (!header) {
        if (fp != stdin) std::fclose(fp);
        raisefor(varlo::withfile(header.error(), path));
    }
    const varlo::WavInfo& wi = header->info;
    py::dict d;
    d["container"] = wi.flac ? "FLAC" : wi.rf64 ? "RF64" : "WAV";
    d["channel_mask"] = wi.channelmask;
    d["rate"] = wi.sfrq;
    d["channels"] = wi.nch;
    d["bits"] = wi.flac ? wi.flacbits : wi.validbits ? wi.validbits : wi.bps * 8;
    d["float"] = wi.isfloat;
    if (wi.frames == varlo::unknownframes)
        d["frames"] = py::none();
    else
        d["frames"] = wi.frames;
    py::list chunks;
    for (const varlo::Part& p : wi.parts) {
        std::string name = p.name;
        while (name.size() > 1 && name.back() == ' ') name.pop_back();
        chunks.append(py::make_tuple(name, p.bytes));
    }
    d["chunks"] = chunks;
    d["warnings"] = wi.warnings;
    if (fp != stdin) std::fclose(fp);
    return d;
}

}  // namespace

PYBIND11_MODULE(_varlo, m) {
    m.doc() = "The compiled core of the varlo package: import varlo instead.";
    py::register_exception<VarloError>(m, "Error", PyExc_Exception);

    py::class_<Options>(m, "_Options")
        .def(py::init<>())
        .def_readwrite("profile", &Options::profile)
        .def_readwrite("threads", &Options::threads)
        .def_readwrite("bits", &Options::bits)
        .def_readwrite("dither", &Options::dither)
        .def_readwrite("pdf", &Options::pdf)
        .def_readwrite("pdf_amplitude", &Options::pdf_amplitude)
        .def_readwrite("attenuation_db", &Options::attenuation_db);

    m.def("resample", &resample, py::arg("x"), py::arg("in_rate"), py::arg("out_rate"), py::arg("options"));

    py::class_<Stream>(m, "Stream")
        .def(py::init<int, int, int, const py::object&, Options>(), py::arg("in_rate"), py::arg("out_rate"),
             py::arg("channels"), py::arg("dtype"), py::arg("options"))
        .def("process", &Stream::process, py::arg("x"), py::arg("last") = false)
        .def("output_length", &Stream::output_length, py::arg("n"))
        .def_property_readonly("peak", &Stream::peak)
        .def_property_readonly("in_rate", [](const Stream& s) { return s.in_rate_; })
        .def_property_readonly("out_rate", [](const Stream& s) { return s.out_rate_; })
        .def_property_readonly("channels", [](const Stream& s) { return s.channels_; })
        .def_property_readonly("dtype", [](const Stream& s) { return s.kind_.dtype; })
        .def_property_readonly("options", [](const Stream& s) { return s.options_; });

    m.def("convert", &convertfile, py::arg("args"));
    m.def("info", &info, py::arg("path"));
    m.attr("version") = varlo_version();
}
