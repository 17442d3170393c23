// Planning a collection, and the manifest's lines.
#include "job/batch.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "dither/dither.h"
#include "io/flac.h"
#include "io/paths.h"

#ifndef VARLO_VERSION
#error "VARLO_VERSION is set by the build"
#endif

namespace varlo {

namespace {

// a/b without doubled slashes.
std::string joinpath(const std::string& a, const std::string& b) {
    // An empty folder gives the name alone, because adding a slash would turn a relative name into
    // one at the root. "out/" and "out" with "x.wav" both give "out/x.wav".
    if (a.empty()) return b;
    return a.back() == '/' ? a + b : a + "/" + b;
}

// The name with its extension replaced by ext (".wav"), or ext added when
// it has none.
std::string withextension(const std::string& name, const char* ext) {
    const size_t slash = name.rfind('/');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = name.rfind('.');
    // Only a dot after the first character of the last component starts an extension. In
    // "a.b/take" the dot (1) lies before base (4), so the result is "a.b/take.wav"; ".take"
    // becomes ".take.wav". "take.1.flac" loses only its last part and becomes "take.1.wav".
    if (dot == std::string::npos || dot <= base) return name + ext;
    return name.substr(0, dot) + ext;
}

// The last component of a path, trailing slashes taken away.
std::string basename(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    // The loop above keeps at least one character, so "a/b//" gives "b" while "/" gives an empty
    // name.
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Collects items into a plan it holds by reference, so the plan must outlive it. A folder that
// cannot be read becomes a failed item, and the walk goes on with the rest.
struct Walker {
    BatchPlan& plan;
    FileSettings::Format format;

    void add(const std::string& source, const std::string& destination, SourceKind kind) {
        BatchItem item;
        item.source = source;
        // A format asked for wins over the source's kind; otherwise each output stays in the
        // format its source was found to be in.
        const bool flac = format != FileSettings::Format::fromname ? format == FileSettings::Format::flac
                                                                   : kind == SourceKind::flac;
        item.format = flac ? FileSettings::Format::flac : FileSettings::Format::wav;
        // With fromname the name is kept even when its extension disagrees with the contents. With
        // a fixed format the extension is replaced, so "a.wav" and "a.flac" in one folder both
        // become "a.wav", a clash that planbatch refuses.
        item.destination = format == FileSettings::Format::fromname ? destination
                                                                    : withextension(destination, flac ? ".flac" : ".wav");
        plan.items.push_back(std::move(item));
    }

    // A failed item has no destination, which is why later passes must test the action before they
    // use that field.
    void fail(const std::string& source, std::string message) {
        BatchItem item;
        item.source = source;
        item.action = BatchItem::Action::fail;
        item.message = std::move(message);
        plan.items.push_back(std::move(item));
    }

    // The files of the folder dir (named so in messages), mirrored under
    // out.
    void walk(const std::string& dir, const std::string& out) {
        DIR* d = ::opendir(dir.c_str());
        if (!d) {
            fail(dir, textf("cannot read the folder (%s)", std::strerror(errno)));
            return;
        }
        // The names are gathered and the folder closed before any subfolder is entered, so a deep
        // tree does not hold one open descriptor per level.
        std::vector<std::string> names;
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It must be 0 before each call, as adding a name may change it.
        errno = 0;
        while (const dirent* e = ::readdir(d)) {
            // Besides hidden files this drops "." and "..", which would otherwise make the walk
            // recurse without end. They are not counted in notaudio.
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
            errno = 0;
        }
        // Saved before closedir, which may set errno itself.
        const int err = errno;
        ::closedir(d);
        // A listing that broke off is not used in part: the names read so far are dropped and the
        // folder gives one failed item.
        if (err) {
            fail(dir, textf("cannot read the folder (%s)", std::strerror(err)));
            return;
        }
        // The order of readdir is unspecified; sorting makes the plan, and the item a clash names
        // first, the same from run to run.
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            const std::string path = joinpath(dir, name);
            struct stat st;
            if (::lstat(path.c_str(), &st) != 0) continue;
            if (S_ISLNK(st.st_mode)) {
                // A link is followed to a file, never to a folder.
                if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
                    // A link to a folder is passed over uncounted; not following it also keeps a
                    // link to a parent folder from making the walk endless.
                    if (!S_ISDIR(st.st_mode)) ++plan.notaudio;
                    continue;
                }
            }
            if (S_ISDIR(st.st_mode)) {
                walk(path, joinpath(out, name));
            } else if (!S_ISREG(st.st_mode)) {
                ++plan.notaudio;  // a device, a FIFO, a socket: never opened
            } else if (const SourceKind kind = sniff(path); kind == SourceKind::none) {
                ++plan.notaudio;
            } else {
                add(path, joinpath(out, name), kind);
            }
        }
    }
};

// Compares text only, so both paths must be resolved first. The added slash keeps "/music2" from
// counting as inside "/music"; a folder counts as inside itself.
bool inside(const std::string& path, const std::string& folder) {
    if (path == folder) return true;
    const std::string prefix = folder == "/" ? folder : folder + "/";
    return path.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// Judges by the first bytes and not by the name. A file that cannot be opened or is too short
// gives none, the same answer as for one in another format.
SourceKind sniff(const std::string& path) {
    std::FILE* fp = std::fopen(path.c_str(), "rbe");
    if (!fp) return SourceKind::none;
    unsigned char b[12] = {};
    size_t n = std::fread(b, 1, sizeof b, fp);
    SourceKind kind = SourceKind::none;
    if (n >= 4 && isflac(b)) {
        kind = SourceKind::flac;
    } else if (n == 12 && (std::memcmp(b, "RIFF", 4) == 0 || std::memcmp(b, "RF64", 4) == 0 ||
                           std::memcmp(b, "BW64", 4) == 0) &&
               std::memcmp(b + 8, "WAVE", 4) == 0) {
        kind = SourceKind::wav;
    } else if (n >= 10 && std::memcmp(b, "ID3", 3) == 0 && b[3] != 0xFF && b[4] != 0xFF) {
        // A FLAC stream behind an ID3v2 tag, as the reader takes it.
        uint64_t size = uint64_t(b[6] & 0x7f) << 21 | uint64_t(b[7] & 0x7f) << 14 | uint64_t(b[8] & 0x7f) << 7 |
                        (b[9] & 0x7f);
        // The tag's size has 7 bits in each of four bytes and leaves out the 10-byte header: 0, 0,
        // 2, 1 means 2 * 128 + 1 = 257, so the stream starts at 267. A version 4 tag with a footer
        // has 10 bytes more, giving 277.
        if (b[3] == 4 && (b[5] & 0x10)) size += 10;
        unsigned char magic[4];
        // Seeking past the end of a file succeeds, so it is the short read that catches a tag size
        // larger than the file.
        if (fseeko(fp, off_t(10 + size), SEEK_SET) == 0 && std::fread(magic, 1, 4, fp) == 4 && isflac(magic))
            kind = SourceKind::flac;
    }
    std::fclose(fp);
    return kind;
}

// A returned error refuses the whole run, while trouble with one source stays in the plan as a
// failed item. Nothing is created or written here.
Result<BatchPlan> planbatch(const std::vector<std::string>& sources, const std::string& outdir,
                            FileSettings::Format format, Existing existing) {
    BatchPlan plan;
    Walker walker{plan, format};
    struct stat outst;
    // An output folder that does not exist yet passes.
    if (::stat(outdir.c_str(), &outst) == 0 && !S_ISDIR(outst.st_mode))
        return makeerror(Errc::option, "Error: the output folder %s is a file, not a folder.\n", outdir.c_str());
    const std::string outresolved = resolvepath(outdir);
    for (const std::string& source : sources) {
        struct stat st;
        const bool found = ::stat(source.c_str(), &st) == 0;
        if (found && S_ISDIR(st.st_mode)) {
            const std::string folder = resolvepath(source);
            // Otherwise the walk could meet the run's own output, and a later run would take
            // earlier results as sources.
            if (inside(outresolved, folder))
                return makeerror(Errc::option, "Error: the output folder %s is inside the source folder %s.\n",
                                 outdir.c_str(), source.c_str());
            walker.walk(source, outdir);
        } else {
            // A file named as it is: one that cannot be read fails when it
            // is converted, with the reader's reason.  Only a regular file
            // is looked into here: a FIFO would wait for its writer.
            SourceKind kind = found && S_ISREG(st.st_mode) ? sniff(source) : SourceKind::none;
            // The extension decides only when the contents gave no answer: "TAKE.FLAC" is FLAC,
            // and any other name, or one shorter than five characters, is taken as WAV.
            if (kind == SourceKind::none) {
                std::string ext = source.size() >= 5 ? source.substr(source.size() - 5) : "";
                for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                kind = ext == ".flac" ? SourceKind::flac : SourceKind::wav;
            }
            // Only the last component is kept for a file named directly, so "a/x.wav" and
            // "b/x.wav" meet at one destination and are refused below.
            walker.add(source, joinpath(outdir, basename(source)), kind);
        }
    }
    // Every destination is known before anything is written: two sources
    // for one destination, or a destination that is a source, refuse the
    // whole run.
    std::map<std::string, const BatchItem*> bydestination;
    // Files are known by device and inode, so a hard link or another spelling of a path is still
    // recognised as the source.
    std::set<std::pair<unsigned long long, unsigned long long>> sourcefiles;
    // This pass must finish before the next one starts, since an item's destination may be the
    // source of a later item.
    for (const BatchItem& item : plan.items) {
        if (item.action == BatchItem::Action::fail) continue;
        const FileId id = fileid(item.source);
        if (id.exists) sourcefiles.insert({id.dev, id.ino});
        // emplace leaves an earlier entry in place, so on a clash "at" gives the first item for
        // the message. The pointers stay valid because plan.items no longer grows.
        auto [at, fresh] = bydestination.emplace(resolvepath(item.destination), &item);
        if (!fresh)
            return makeerror(Errc::option, "Error: %s and %s would both be written to %s.\n",
                             at->second->source.c_str(), item.source.c_str(), item.destination.c_str());
    }
    for (BatchItem& item : plan.items) {
        if (item.action == BatchItem::Action::fail) continue;
        const FileId id = fileid(item.destination);
        // Tested before the rule for existing files, so a destination that is a source stops the
        // run even when existing files are to be skipped.
        if (id.exists && sourcefiles.count({id.dev, id.ino}))
            return makeerror(Errc::option, "Error: the destination %s is a source file.\n", item.destination.c_str());
        struct stat st;
        // lstat also finds a dangling link, which therefore counts as existing. An item whose
        // destination is absent keeps its action.
        if (::lstat(item.destination.c_str(), &st) != 0) continue;
        if (existing == Existing::skip) {
            item.action = BatchItem::Action::skip;
            item.message = "the destination exists";
        } else if (existing == Existing::refuse) {
            item.action = BatchItem::Action::fail;
            item.message = "the destination " + item.destination + " exists already";
        }
    }
    return plan;
}

// Meant to run after planbatch, as it looks only at items still to be converted; skipped and
// failed ones do not count as FLAC destinations.
Status checkbatch(const BatchPlan& plan, const FileSettings& s) {
    bool anyflac = false;
    for (const BatchItem& item : plan.items) {
        if (item.action != BatchItem::Action::convert || item.format != FileSettings::Format::flac) continue;
        anyflac = true;
        if (s.floatout)
            return makeerror(Errc::option,
                             "Error: FLAC holds integer samples only: --bits %s needs a WAV destination "
                             "(--format wav), and %s is written as FLAC.\n",
                             s.dbps == 8 ? "64f" : "32f", item.destination.c_str());
        if (s.dfrq > flacmaxrate)
            return makeerror(Errc::option, "Error: FLAC holds rates up to %d Hz, not %d.\n", flacmaxrate, s.dfrq);
    }
    // A negative level means none was given.
    if (s.flaclevel >= 0 && !anyflac)
        return makeerror(Errc::option, "Error: --flac-level is for FLAC destinations; this run writes none.\n");
    return {};
}

// Makes the folders above destination, not destination itself. The recursion climbs until a parent
// exists or is empty, then creates the missing folders from the top down, stopping at the first
// failure.
Status makefolders(const std::string& destination) {
    const std::string parent = parentof(destination);
    struct stat st;
    if (parent.empty() || ::stat(parent.c_str(), &st) == 0) return {};
    if (Status up = makefolders(parent); !up) return up;
    // EEXIST is no failure: another thread or process may have made the folder since the stat
    // above.
    if (::mkdir(parent.c_str(), 0777) != 0 && errno != EEXIST)
        return witherrno(withfile(makeerror(Errc::write, "cannot make the folder.\n"), parent), errno);
    return {};
}

namespace {

// A JSON string of s: bytes that are not UTF-8 are kept as the lone
// surrogates U+DC80..U+DCFF that stand for them (as Python's
// os.fsdecode gives them), so that the name a line gives is the file's.
void putstring(std::string& o, const std::string& s) {
    o += '"';
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        if (c == '"' || c == '\\') {
            o += '\\';
            o += char(c);
            ++i;
        } else if (c < 0x20) {
            o += c == '\n' ? "\\n" : c == '\t' ? "\\t" : c == '\r' ? "\\r" : textf("\\u%04x", c);
            ++i;
        } else if (c < 0x80) {
            o += char(c);
            ++i;
        } else {
            // One well-formed sequence: its length, and no overlong form or
            // surrogate.
            size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
            // The length is checked first, so a sequence cut off by the end of the string is never
            // read past it. Lead bytes C0 and C1 get length 0, as they could only begin overlong
            // forms.
            bool ok = len > 0 && i + len <= n;
            for (size_t k = 1; ok && k < len; ++k) ok = (p[i + k] & 0xC0) == 0x80;
            // After E0 a second byte below A0 would code a value under U+0800, which fits two
            // bytes; after ED one from A0 up would code a surrogate.
            if (ok && len == 3) ok = !(c == 0xE0 && p[i + 1] < 0xA0) && !(c == 0xED && p[i + 1] >= 0xA0);
            // After F0 a second byte below 90 would code a value under U+10000; after F4 one from
            // 90 up would pass U+10FFFF.
            if (ok && len == 4) ok = !(c == 0xF0 && p[i + 1] < 0x90) && !(c == 0xF4 && p[i + 1] >= 0x90);
            if (ok) {
                o.append(s, i, len);
                i += len;
            } else {
                o += textf("\\udc%02x", c);
                ++i;
            }
        }
    }
    o += '"';
}

// An object holding just its opening brace has size 1 and gets no comma. Each object must
// therefore be built in a string of its own that starts with the brace. The key is not escaped, so
// it must be plain text.
void key(std::string& o, const char* k) {
    if (o.size() > 1) o += ", ";
    o += '"';
    o += k;
    o += "\": ";
}

void putstringfield(std::string& o, const char* k, const std::string& v) {
    key(o, k);
    putstring(o, v);
}

void putint(std::string& o, const char* k, long long v) {
    key(o, k);
    o += std::to_string(v);
}

void putbool(std::string& o, const char* k, bool v) {
    key(o, k);
    o += v ? "true" : "false";
}

// The shortest decimal that reads back as v.
void putnumber(std::string& o, const char* k, double v) {
    key(o, k);
    // JSON has no infinity or NaN.
    if (!std::isfinite(v)) {
        o += "null";
        return;
    }
    std::string text;
    // 17 significant digits are enough for any double, so the loop ends with an exact text. For
    // 0.25 one digit does not read back as the same value, and two give "0.25".
    for (int digits = 1; digits <= 17; ++digits) {
        text = textf("%.*g", digits, v);
        if (std::strtod(text.c_str(), nullptr) == v) break;
    }
    o += text;
}

// A level in dB of a magnitude (full scale 1.0), to 0.001 dB; null for
// silence.
void putlevel(std::string& o, const char* k, double v) {
    key(o, k);
    // A magnitude of 0.5 gives "-6.021". NaN fails the comparison with 0 and so becomes null too.
    o += v > 0 && std::isfinite(v) ? textf("%.3f", 20 * std::log10(v)) : std::string("null");
}

void putnull(std::string& o, const char* k) {
    key(o, k);
    o += "null";
}

}  // namespace

// Builds one JSON object without a line end. Settings, report and measures are optional: a null
// pointer leaves out its whole group of fields.
std::string manifestline(const ManifestEntry& e) {
    std::string o = "{";
    putstringfield(o, "source", e.source);
    putstringfield(o, "destination", e.destination);
    putstringfield(o, "status", e.status);
    putstringfield(o, "message", e.message);
    putstringfield(o, "version", VARLO_VERSION);
    if (const FileSettings* s = e.settings) {
        // What shapes the output; threads do not.
        std::string opts = "{";
        if (s->dfrq > 0)
            putint(opts, "rate", s->dfrq);
        else
            putnull(opts, "rate");
        if (s->dbps > 0)
            putint(opts, "bits", s->dbps * 8);
        else
            putnull(opts, "bits");
        putbool(opts, "float", s->floatout);
        putnumber(opts, "attenuation_db", s->att);
        if (s->dither < 0)
            putstringfield(opts, "dither", "auto");
        else
            putint(opts, "dither", s->dither);
        putint(opts, "pdf", s->pdf);
        putnumber(opts, "pdf_amplitude", s->amp);
        putstringfield(opts, "profile", s->profile.name);
        // Written only when it differs from linear, so a line without this key means linear phase.
        if (s->phase != Phase::linear) putstringfield(opts, "phase", phasename(s->phase));
        putbool(opts, "twopass", s->twopass != 0);
        putbool(opts, "normalize", s->normalize != 0);
        putstringfield(opts, "format",
                       s->format == FileSettings::Format::flac  ? "flac"
                       : s->format == FileSettings::Format::wav ? "wav"
                                                                : "from the name");
        // Written whatever the output format is, with 5 standing for a level that was not given.
        putint(opts, "flac_level", s->flaclevel >= 0 ? s->flaclevel : 5);
        opts += "}";
        key(o, "options");
        o += opts;
    }
    if (const FileReport* r = e.report) {
        const AudioMeasure* sm = e.sourcemeasure;
        // The format found by measuring the source comes before the report's own flag.
        putstringfield(o, "source_format", sm ? sm->format : r->flacsource ? "flac" : "wav");
        putstringfield(o, "format", r->flac ? "flac" : "wav");
        putint(o, "source_rate", r->sfrq);
        putint(o, "rate", r->dfrq);
        putint(o, "channels", r->nch);
        putint(o, "source_bits", r->sourcebits);
        putint(o, "bits", r->outbits);
        putbool(o, "source_float", r->in.isfloat);
        putbool(o, "float", r->outfloat);
        putint(o, "dither", r->dither);
        putint(o, "frames_in", static_cast<long long>(r->framesread));
        putint(o, "frames_out", static_cast<long long>(r->frameswritten));
        // Seconds of the source, from its own frames and rate: 441000 frames at 44100 Hz give 10.
        // A rate of 0 gives 0 rather than a division by zero.
        putnumber(o, "duration", r->sfrq > 0 ? double(r->framesread) / r->sfrq : 0.0);
        putint(o, "clipped", static_cast<long long>(r->samplesclipped));
    }
    if (const AudioMeasure* m = e.sourcemeasure) {
        putlevel(o, "source_sample_peak", m->samplepeak);
        putlevel(o, "source_true_peak", m->truepeak);
        putstringfield(o, "source_md5", m->md5);
    }
    if (const AudioMeasure* m = e.measure) {
        putlevel(o, "destination_sample_peak", m->samplepeak);
        putlevel(o, "true_peak", m->truepeak);
        putstringfield(o, "destination_md5", m->md5);
    }
    o += "}";
    return o;
}

// Takes the entry by value, so that its measure pointers and message can be changed without
// touching the caller's.
std::string measuredmanifestline(ManifestEntry e) {
    std::optional<AudioMeasure> sm, dm;
    std::string why;
    const auto measure = [&why](const std::string& path, std::optional<AudioMeasure>& m) {
        // A standard stream cannot be opened again by name to be measured, so it is left without a
        // measure and without a message.
        if (path == stdioname) return;
        Result<AudioMeasure> r = measurefile(path);
        // A failed measurement does not change the entry's status. Only the first reason is kept,
        // and the source is measured before the destination.
        if (r)
            m = std::move(r.value());
        else if (why.empty())
            why = "not measured: " + oneline(r.error());
    };
    // An entry without a report has no conversion result to measure, so its files are not read.
    if (e.report) {
        measure(e.source, sm);
        measure(e.destination, dm);
    }
    // These point into the locals above, which must live until manifestline has copied the values
    // into its text. Pointers the caller had set are replaced, by null where nothing was measured.
    e.sourcemeasure = sm ? &*sm : nullptr;
    e.measure = dm ? &*dm : nullptr;
    if (!why.empty()) e.message = e.message.empty() ? why : e.message + "; " + why;
    return manifestline(e);
}

}  // namespace varlo
