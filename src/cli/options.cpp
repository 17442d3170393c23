// Command-line parsing and the settings it fills.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/cli.h"

namespace varlo {

const char* const dithernames[5] = {
    "none",
    "no noise shaping",
    "triangular spectral shape",
    "ATH based noise shaping",
    "ATH based noise shaping(less amplitude)",
};
const char* const pdfnames[3] = {"rectangular", "triangular", "gaussian"};
const double pdfamps[3] = {0.7, 0.9, 0.18};

namespace {

// Decimal integer with atoi's reading rule (leading blanks, sign, digits, stop
// at the first other character, 0 when there are no digits).  Values beyond
// the int range saturate instead of being undefined.
int readint(const char* s) {
    long v = std::strtol(s, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// True when the whole of s reads as a decimal integer; an empty string reads
// as 0.
bool wholeint(const char* s, long& v) {
    char* end = nullptr;
    v = std::strtol(s, &end, 10);
    return *end == '\0';
}

bool wholedouble(const char* s, double& v) {
    char* end = nullptr;
    v = std::strtod(s, &end);
    return *end == '\0';
}

}  // namespace

void showusage() {
    std::printf("%s\n\n", homeaddress);
    std::fputs(
        "usage: varlo [<options>] <source wav file> <destination wav file>\n"
        "options : --rate <sampling rate>     output sample rate\n"
        "          --att <attenuation(dB)>    attenuate signal\n"
        "          --bits <number of bits>    output quantization bit length\n"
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
        "                                       fast     : fast, not so bad quality\n",
        stdout);
}

Result<RunSettings> parseoptions(int argc, char** argv) {
    RunSettings rs;
    int i = 1;
    // An option whose argument is missing ends the option loop; the positional
    // check below then fails and shows the usage text.
    while (i < argc && argv[i][0] == '-') {
        const char* opt = argv[i];
        const bool hasnext = i + 1 < argc;
        if (std::strcmp(opt, "--rate") == 0) {
            if (!hasnext) break;
            rs.dfrq = readint(argv[i + 1]);
            i += 2;
        } else if (std::strcmp(opt, "--att") == 0) {
            if (!hasnext) break;
            rs.att = std::strtod(argv[i + 1], nullptr);
            i += 2;
        } else if (std::strcmp(opt, "--bits") == 0) {
            if (!hasnext) break;
            int bits = readint(argv[i + 1]);
            if (bits != 8 && bits != 16 && bits != 24)
                return makeerror(Errc::option, "Error: Only 8bit, 16bit and 24bit PCM are supported.\n");
            rs.dbps = bits / 8;
            i += 2;
        } else if (std::strcmp(opt, "--twopass") == 0) {
            rs.twopass = 1;
            i += 1;
        } else if (std::strcmp(opt, "--normalize") == 0) {
            rs.twopass = 1;
            rs.normalize = 1;
            i += 1;
        } else if (std::strcmp(opt, "--dither") == 0) {
            long v = 0;
            if (hasnext && wholeint(argv[i + 1], v)) {
                if (v < 0 || v > 4)
                    return makeerror(Errc::option, "unrecognized dither type : %s\n", argv[i + 1]);
                rs.dither = static_cast<int>(v);
                i += 2;
            } else {
                rs.dither = -1;
                i += 1;
            }
        } else if (std::strcmp(opt, "--pdf") == 0) {
            if (!hasnext) break;
            long v = 0;
            if (!wholeint(argv[i + 1], v) || v < 0 || v > 2)
                return makeerror(Errc::option, "unrecognized p.d.f. type : %s\n", argv[i + 1]);
            rs.pdf = static_cast<int>(v);
            i += 2;
            double amp = 0.0;
            if (i < argc && wholedouble(argv[i], amp)) {
                rs.amp = amp;
                i += 1;
            } else {
                rs.amp = pdfamps[rs.pdf];
            }
        } else if (std::strcmp(opt, "--quiet") == 0) {
            rs.quiet = 1;
            i += 1;
        } else if (std::strcmp(opt, "--tmpfile") == 0) {
            if (!hasnext) break;
            rs.tmpname = argv[i + 1];
            i += 2;
        } else if (std::strcmp(opt, "--profile") == 0) {
            if (!hasnext) break;
            const char* word = argv[i + 1];
            const Profile* p = findprofile(word);
            if (!p) return makeerror(Errc::option, "unrecognized profile : %s\n", word);
            // "standard" assigns nothing, so it cannot undo an earlier "fast".
            if (p != &standardprofile) rs.profile = *p;
            i += 2;
        } else {
            return makeerror(Errc::option, "unrecognized option : %s\n", opt);
        }
    }

    if (!rs.quiet) std::printf("Korvane sampling rate converter version 1.30\n\n");

    if (argc - i != 2) return Error{Errc::usage, ""};
    rs.srcfile = argv[i];
    rs.dstfile = argv[i + 1];
    return rs;
}

void fillsettings(RunSettings& rs, int sfrq, int bps) {
    if (rs.dbps == -1) rs.dbps = bps == 1 ? 2 : bps == 4 ? 3 : bps;
    if (rs.dfrq == -1) rs.dfrq = sfrq;
    if (rs.dither == -1) rs.dither = rs.dbps >= bps ? 1 : rs.dbps == 1 ? 4 : 3;
}

double attgain(double att) { return std::pow(10.0, -att / 20.0); }

}  // namespace varlo
