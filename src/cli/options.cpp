// Command-line parsing and the settings it fills.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/cli.h"

namespace varlo {


namespace {

// The whole of s as a decimal integer (leading blanks and a sign allowed,
// at least one digit, nothing after it) within the long long range.
bool strictint(const char* s, long long& v) {
    // end receives the place where strtoll stopped, and the checks compare it with both ends of
    // the string. v is overwritten even when the result is false, so callers must test the result
    // before using it.
    char* end = nullptr;
    // strtoll sets errno on overflow but leaves it alone on success, so a value left from an
    // earlier call would make a good number look out of range.
    errno = 0;
    v = std::strtoll(s, &end, 10);
    // The order matters: end != s proves that something was converted, so end[-1] lies inside the
    // string. "48 " fails because end stops at the blank, and a number beyond long long fails
    // through errno.
    return end != s && *end == '\0' && errno == 0 && std::isdigit(static_cast<unsigned char>(end[-1]));
}

// "--rate": a whole number of Hz from 1 to INT_MAX, -1 for the source rate,
// or thousands of Hz written with a k ("44.1k", "48k") that multiply out to a
// whole number.
bool parserate(const char* s, int& rate) {
    // The plain number of Hz is tried first and decides alone when it parses: "0" is refused here
    // and never reaches the k form. rate is assigned only on success.
    long long v = 0;
    if (strictint(s, v)) {
        if (v != -1 && (v < 1 || v > INT_MAX)) return false;
        rate = int(v);
        return true;
    }
    // The kHz form is worked out in integers, so no decimal fraction gets rounded. "44.1k" gives
    // 44, then 44000, then adds 1 * 100 for 44100.
    const char* p = s;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    // Only a plus sign is skipped. A minus stops the digit loop at once, so "-1k" fails the final
    // test with no digits counted.
    if (*p == '+') ++p;
    long long hz = 0;
    int digits = 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p, ++digits) {
        // The limit is tested after every digit, so hz is at most INT_MAX before the next step.
        // Neither this product nor the later one by 1000 can then overflow long long, however many
        // digits are given.
        hz = hz * 10 + (*p - '0');
        if (hz > INT_MAX) return false;
    }
    hz *= 1000;
    if (*p == '.') {
        ++p;
        // Tenths, hundredths and thousandths of a kHz; any digit after those
        // must be 0.
        long long place = 100;
        for (; std::isdigit(static_cast<unsigned char>(*p)); ++p, ++digits) {
            // place runs 100, 10, 1 and then 0. From the fourth decimal on only zeros pass, so
            // "44.1000k" is 44100 while "44.1005k" is refused, not rounded.
            if (place == 0 && *p != '0') return false;
            hz += (*p - '0') * place;
            place /= 10;
        }
    }
    // digits counts both sides of the point, so ".5k" is 500 and "44.k" is 44000, but "k" alone
    // fails. p[1] is read only once *p is known to be a k, which keeps the read within the
    // terminator.
    if (digits == 0 || (*p != 'k' && *p != 'K') || p[1] != '\0' || hz < 1 || hz > INT_MAX) return false;
    rate = int(hz);
    return true;
}

// "--att": a finite decimal number of dB within maxatt, optionally followed
// by "dB".
constexpr double maxatt = 1000.0;
bool parseatt(const char* s, double& att) {
    // strtod would read "0x10" as 16, so an x anywhere in the word refuses it before the
    // conversion.
    if (std::strpbrk(s, "xX")) return false;  // no hexadecimal floats
    char* end = nullptr;
    const double v = std::strtod(s, &end);
    if (end == s) return false;
    // The unit must follow the number directly and in one of these two spellings: "6dB" gives 6,
    // while "6 dB" stops at the blank and fails below.
    if (std::strcmp(end, "dB") == 0 || std::strcmp(end, "db") == 0) end += 2;
    // strtod also accepts "inf" and "nan" and returns an infinity on overflow. The isfinite test
    // turns all of these away, so errno need not be looked at.
    if (*end != '\0' || !std::isfinite(v) || std::fabs(v) > maxatt) return false;
    att = v;
    return true;
}

// Largest dither amplitude, in output steps.
constexpr double maxamp = 1000.0;

// True when the whole of s reads as a decimal integer; an empty string reads
// as 0.
bool wholeint(const char* s, long& v) {
    // There is no overflow check: strtol clamps to the limits of long, and callers apply a narrow
    // range of their own that refuses such values.
    char* end = nullptr;
    v = std::strtol(s, &end, 10);
    return *end == '\0';
}

// Tells whether a word can be taken as a number at all. Infinities, NaN and hexadecimal floats
// count as numbers here, so the caller has to check that the value is finite and in range.
bool wholedouble(const char* s, double& v) {
    char* end = nullptr;
    v = std::strtod(s, &end);
    return *end == '\0';
}

}  // namespace

// Writes the help text to standard output without looking at the outcome. answer calls this and
// then tests the stream once for everything printed.
void showusage() {
    std::printf("%s\n\n", homeaddress);
    std::fputs(
        "usage: varlo [<options>] <source file> <destination file>   (WAV, RF64 or FLAC)\n"
        "options : --rate <sampling rate>     output sample rate\n"
        "          --att <attenuation(dB)>    attenuate signal\n"
        "          --bits <number of bits>    output word length: 8, 16, 24, 32, or 32f, 64f (float)\n"
        "          --tmpfile <file name>      specify temporal file\n"
        "          --twopass                  two pass processing to avoid clipping\n"
        "          --normalize                normalize the wave file\n"
        "          --quiet                    nothing displayed except error\n"
        "          --dither [<type>]          dithering\n"
        "                                       0 : no dither\n"
        "                                       1 : no noise shaping\n"
        "                                       2 : triangular spectral shape\n"
        "                                       3 : ATH based noise shaping\n"
        "                                       4 : less dither amplitude than type 3\n"
        "          --pdf <type> [<amp>]       select p.d.f. of noise\n"
        "                                       0 : rectangular\n"
        "                                       1 : triangular\n"
        "                                       2 : Gaussian\n"
        "          --profile <type>           specify profile\n"
        "                                       standard : the default quality\n"
        "                                       fast     : fast, not so bad quality\n"
        "                                       high     : double precision, exact timing, any rates\n"
        "          --phase <linear|minimum>   high profile: minimum phase rings only after a transient\n"
        "          --threads <number>         threads to use (default: a few per channel)\n"
        "          --format <wav|flac>        destination format (default: from its name)\n"
        "          --flac-level <0-8>         FLAC compression level (default: 5)\n"
        "          --info <file>              show what the file holds, convert nothing\n"
        "          --manifest <file>          append a JSON line per source: formats, options, peaks, MD5s\n"
        "\n"
        "       varlo [<options>] --output-dir <folder> [--] <source file or folder>...\n"
        "          --output-dir <folder>      convert every source into the folder, mirroring folders\n"
        "          --jobs <number>            files converted at once (default: the usable cores)\n"
        "          --overwrite                replace destinations that exist\n"
        "          --skip-existing            leave destinations that exist (resumes a run)\n",
        stdout);
}

// Prints a finished report. The text can hold percent signs from file names and tags, so it goes
// through fputs and not as a printf format. Passing Ask::info to answer prints nothing more and
// only yields the checked exit status.
int show(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    return answer(RunSettings::Ask::info);
}

// Prints what was asked for, if it is help or the version, and returns the exit status of the
// process. Other values print nothing and only have standard output checked.
int answer(RunSettings::Ask ask) {
    if (ask == RunSettings::Ask::help)
        showusage();
    else if (ask == RunSettings::Ask::version)
        std::printf("varlo %s\n", versionnumber);
    // Output is buffered, so a full disk or a closed pipe may show up only at the flush. ferror
    // adds failures from earlier writes whose data had already left the buffer.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "varlo: cannot write to standard output: %s\n", std::strerror(errno));
        return failstatus;
    }
    return 0;
}

// Turns the command line into settings in three stages: the loop consumes options and moves i past
// each one, then combinations are checked, then the remaining words become files. When an option
// with a value is repeated, the later one generally wins. --info, --help and --version return from
// inside the loop, so they skip the later checks and the banner.
Result<RunSettings> parseoptions(int argc, char** argv) {
    RunSettings rs;
    int i = 1;
    // An option whose argument is missing ends the option loop; the positional
    // check below then fails and shows the usage text.
    // A lone "-" is a file name: standard input or output.
    while (i < argc && argv[i][0] == '-' && argv[i][1] != '\0') {
        const char* opt = argv[i];
        // An option's argument is the next word whatever it looks like: "--tmpfile --quiet" names
        // a file "--quiet" and does not turn quiet on.
        const bool hasnext = i + 1 < argc;
        if (std::strcmp(opt, "--") == 0) {
            // The end of the options: what follows is file names, whatever
            // they look like.
            ++i;
            break;
        }
        if (std::strcmp(opt, "--output-dir") == 0) {
            if (!hasnext) break;
            rs.outputdir = argv[i + 1];
            // "-" would mean a standard stream, which cannot hold several files. Whether outputdir
            // is set at all later selects the batch path.
            if (rs.outputdir->empty() || *rs.outputdir == stdioname)
                return makeerror(Errc::option, "Error: --output-dir takes a folder; not \"%s\".\n", argv[i + 1]);
            i += 2;
        } else if (std::strcmp(opt, "--jobs") == 0) {
            if (!hasnext) break;
            long long n = 0;
            // Refusing 0 also keeps a given count nonzero, which the batch-only test after the
            // loop relies on to notice the option.
            if (!strictint(argv[i + 1], n) || n < 1 || n > maxjobs)
                return makeerror(Errc::option, "Error: --jobs takes a whole number from 1 to %d; not \"%s\".\n",
                                 maxjobs, argv[i + 1]);
            rs.jobs = int(n);
            i += 2;
        } else if (std::strcmp(opt, "--overwrite") == 0) {
            rs.overwrite = true;
            i += 1;
        } else if (std::strcmp(opt, "--skip-existing") == 0) {
            rs.skipexisting = true;
            i += 1;
        } else if (std::strcmp(opt, "--manifest") == 0) {
            if (!hasnext) break;
            rs.manifest = argv[i + 1];
            if (rs.manifest->empty())
                return makeerror(Errc::option, "Error: --manifest takes a file name.\n");
            i += 2;
        } else if (std::strcmp(opt, "--rate") == 0) {
            if (!hasnext) break;
            if (!parserate(argv[i + 1], rs.dfrq))
                return makeerror(Errc::option,
                                 "Error: --rate takes a whole number of Hz from 1 to %d (or kHz with a k, "
                                 "as in 44.1k), or -1 for the source rate; not \"%s\".\n",
                                 INT_MAX, argv[i + 1]);
            i += 2;
        } else if (std::strcmp(opt, "--att") == 0) {
            if (!hasnext) break;
            if (!parseatt(argv[i + 1], rs.att))
                return makeerror(Errc::option,
                                 "Error: --att takes a finite number of dB from %g to %g; not \"%s\".\n",
                                 -maxatt, maxatt, argv[i + 1]);
            i += 2;
        } else if (std::strcmp(opt, "--bits") == 0) {
            if (!hasnext) break;
            const char* word = argv[i + 1];
            long long bits = 0;
            // The float words are compared first because strictint would reject their trailing f.
            // dbps counts bytes, not bits: 4 for "32f", 8 for "64f", and 3 for "24" in the next
            // branch.
            if (std::strcmp(word, "32f") == 0 || std::strcmp(word, "64f") == 0) {
                rs.dbps = word[0] == '3' ? 4 : 8;
                rs.floatout = true;
            } else if (strictint(word, bits) && (bits == 8 || bits == 16 || bits == 24 || bits == 32)) {
                rs.dbps = int(bits) / 8;
                // Clearing the flag lets a later "--bits 16" fully replace an earlier "--bits
                // 32f".
                rs.floatout = false;
            } else {
                return withdetail(makeerror(Errc::option, "Error: Only 8bit, 16bit, 24bit and 32bit PCM and 32bit "
                                                          "and 64bit floating point are supported.\n"),
                                  "--bits takes 8, 16, 24, 32, 32f or 64f; not \"" + std::string(word) + "\"");
            }
            i += 2;
        } else if (std::strcmp(opt, "--format") == 0) {
            if (!hasnext) break;
            const char* word = argv[i + 1];
            if (std::strcmp(word, "wav") == 0)
                rs.format = RunSettings::Format::wav;
            else if (std::strcmp(word, "flac") == 0)
                rs.format = RunSettings::Format::flac;
            else
                return makeerror(Errc::option, "Error: --format takes wav or flac; not \"%s\".\n", word);
            i += 2;
        } else if (std::strcmp(opt, "--flac-level") == 0) {
            if (!hasnext) break;
            long long level = 0;
            if (!strictint(argv[i + 1], level) || level < 0 || level > 8)
                return makeerror(Errc::option, "Error: --flac-level takes a whole number from 0 to 8; not \"%s\".\n",
                                 argv[i + 1]);
            rs.flaclevel = int(level);
            i += 2;
        } else if (std::strcmp(opt, "--info") == 0) {
            // The file to look at, and nothing after it.
            if (argc - i != 2) return Error{Errc::usage, "", {}, 0, 0, {}};
            rs.ask = RunSettings::Ask::info;
            rs.srcfile = argv[i + 1];
            return rs;
        } else if (std::strcmp(opt, "--twopass") == 0) {
            rs.twopass = 1;
            i += 1;
        } else if (std::strcmp(opt, "--normalize") == 0) {
            // Normalizing switches on the two-pass mode as well. No option clears either setting,
            // so the order of --twopass and --normalize does not matter.
            rs.twopass = 1;
            rs.normalize = 1;
            i += 1;
        } else if (std::strcmp(opt, "--dither") == 0) {
            long v = 0;
            // The type is optional, so the next word is taken only if it reads as an integer. In
            // "--dither in.wav out.wav" both names are left for the positional arguments, but a
            // source named "3" would be taken as the type.
            if (hasnext && wholeint(argv[i + 1], v)) {
                if (v < 0 || v > 4)
                    return makeerror(Errc::option, "unrecognized dither type : %s\n", argv[i + 1]);
                rs.dither = static_cast<int>(v);
                i += 2;
            } else {
                // -1 records that dithering was requested without naming a type.
                rs.dither = -1;
                i += 1;
            }
        } else if (std::strcmp(opt, "--pdf") == 0) {
            if (!hasnext) break;
            long v = 0;
            // The range check comes before the value is stored because rs.pdf also serves as an
            // index into pdfamps below.
            if (!wholeint(argv[i + 1], v) || v < 0 || v > 2)
                return makeerror(Errc::option, "unrecognized p.d.f. type : %s\n", argv[i + 1]);
            rs.pdf = static_cast<int>(v);
            i += 2;
            double amp = 0.0;
            // i already stands past the type, so this looks at the word after it. In "--pdf 1 0.5
            // in.wav out.wav" the 0.5 is consumed as the amplitude, while a word that is not
            // wholly a number is left as a file name.
            if (i < argc && wholedouble(argv[i], amp)) {
                if (!std::isfinite(amp) || std::fabs(amp) > maxamp)
                    return makeerror(Errc::option,
                                     "Error: the dither amplitude of --pdf must be a finite number from "
                                     "%g to %g; not \"%s\".\n",
                                     -maxamp, maxamp, argv[i]);
                rs.amp = amp;
                i += 1;
            } else {
                // Without an amplitude the type's own default is used, which also replaces one
                // given by an earlier --pdf.
                rs.amp = pdfamps[rs.pdf];
            }
        } else if (std::strcmp(opt, "--quiet") == 0) {
            rs.quiet = 1;
            i += 1;
        } else if (std::strcmp(opt, "--tmpfile") == 0) {
            if (!hasnext) break;
            rs.tmpname = argv[i + 1];
            i += 2;
        } else if (std::strcmp(opt, "--threads") == 0) {
            if (!hasnext) break;
            long long n = 0;
            if (!strictint(argv[i + 1], n) || n < 1 || n > maxthreads)
                return makeerror(Errc::option, "Error: --threads takes a whole number from 1 to %d; not \"%s\".\n",
                                 maxthreads, argv[i + 1]);
            rs.threads = int(n);
            i += 2;
        } else if (std::strcmp(opt, "-h") == 0 || std::strcmp(opt, "--help") == 0) {
            rs.ask = RunSettings::Ask::help;
            return rs;
        } else if (std::strcmp(opt, "--version") == 0) {
            rs.ask = RunSettings::Ask::version;
            return rs;
        } else if (std::strcmp(opt, "--profile") == 0) {
            if (!hasnext) break;
            const char* word = argv[i + 1];
            const Profile* p = findprofile(word);
            if (!p) return makeerror(Errc::option, "unrecognized profile : %s\n", word);
            // "standard" assigns nothing, so it cannot undo an earlier "fast".
            if (p != &standardprofile) rs.profile = *p;
            i += 2;
        } else if (std::strcmp(opt, "--phase") == 0) {
            if (!hasnext) break;
            if (!findphase(argv[i + 1], rs.phase))
                return makeerror(Errc::option, "Error: --phase takes linear or minimum; not \"%s\".\n", argv[i + 1]);
            i += 2;
        } else {
            return makeerror(Errc::option, "unrecognized option : %s\n", opt);
        }
    }

    // Combinations are judged after the loop, since --phase may come before or after the --profile
    // it depends on.
    if (!hasphase(rs.profile, rs.phase))
        return makeerror(Errc::option,
                         "Error: --phase %s is for --profile high: the %s profile's filters are linear phase.\n",
                         phasename(rs.phase), rs.profile.name);
    if (rs.overwrite && rs.skipexisting)
        return makeerror(Errc::option, "Error: --overwrite and --skip-existing exclude each other.\n");
    if (!rs.outputdir) {
        // Picks the first batch-only option found in this fixed order, so the message names one
        // option even if several were given.
        const char* batchonly = rs.jobs ? "--jobs" : rs.overwrite ? "--overwrite" : rs.skipexisting ? "--skip-existing" : nullptr;
        if (batchonly)
            return makeerror(Errc::option, "Error: %s is for runs with --output-dir.\n", batchonly);
    } else {
        if (rs.tmpname)
            return makeerror(Errc::option,
                             "Error: --tmpfile is for one file; with --output-dir each two-pass file has a "
                             "temporary file of its own beside its destination.\n");
        // The scan covers every remaining word, including those after "--", because a lone "-"
        // still means standard input there.
        for (int k = i; k < argc; ++k)
            if (std::strcmp(argv[k], stdioname) == 0)
                return makeerror(Errc::option,
                                 "Error: - (standard input) cannot be a source of a run with --output-dir.\n");
        if (!rs.quiet) std::fprintf(rs.console, "Korvane sampling rate converter version 1.30\n\n");
        // Unlike a single conversion, which needs exactly two names, a batch accepts one source or
        // more and fails only on none.
        if (i == argc) return Error{Errc::usage, "", {}, 0, 0, {}};
        rs.ask = RunSettings::Ask::batch;
        rs.sources.assign(argv + i, argv + argc);
        return rs;
    }

    // A destination that is standard output must carry nothing but the WAV
    // file: the console's lines go to standard error.
    if (argc - i == 2) {
        const std::string dst = argv[i + 1];
        // The identity test catches a destination that is standard output under another name, such
        // as /dev/stdout or the file the shell redirected output to. It must run before the banner
        // below, or the banner would land in the audio data.
        if (dst == stdioname || samefile(fileid(dst), fileid(stdout))) rs.console = stderr;
    }
    if (!rs.quiet) std::fprintf(rs.console, "Korvane sampling rate converter version 1.30\n\n");

    // Too few or too many names give a usage error with no message text of its own. A trailing
    // option without its argument is still at argv[i], which makes the count 1 and ends here too.
    if (argc - i != 2) return Error{Errc::usage, "", {}, 0, 0, {}};
    rs.srcfile = argv[i];
    rs.dstfile = argv[i + 1];
    return rs;
}

}  // namespace varlo
