// Command-line parsing: accepted command lines, every error message, the
// banner and the usage text.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "testutil.h"

using namespace varlo;

namespace {

// Holds a command line in the shape main receives it. The pointers in ptrs point into the strings
// of words, so the object has to stay alive during the parse, and a copy would still point at the
// original's strings.
struct Argv {
    std::vector<std::string> words;
    std::vector<char*> ptrs;
    explicit Argv(std::vector<std::string> w) : words(std::move(w)) {
        // The program name becomes argv[0]. It has to go in before the pointers are taken:
        // inserting at the front shifts the strings and may reallocate them, which would leave
        // earlier pointers stale.
        words.insert(words.begin(), "varlo");
        for (auto& s : words) ptrs.push_back(s.data());
        // The array ends in a null pointer, as argv does in C. argc() counts words and not ptrs,
        // so the null stays out of the count: "in.wav", "out.wav" give argc 3 and four pointers.
        ptrs.push_back(nullptr);
    }
    int argc() const { return int(words.size()); }
    char** argv() { return ptrs.data(); }
};

// The parse of a command line and what it printed.
Result<RunSettings> tryparse(std::vector<std::string> words, std::string* out = nullptr) {
    Argv a(std::move(words));
    // Only one capture of standard output can be active at a time, so it is opened just around the
    // parse and closed before anything returns. A caller may still hold a capture of standard
    // error meanwhile.
    testing::internal::CaptureStdout();
    Result<RunSettings> rs = parseoptions(a.argc(), a.argv());
    std::string o = testing::internal::GetCapturedStdout();
    if (out) *out = o;
    return rs;
}

// For command lines that should be accepted. A refusal is recorded as a failure of the running
// test and default settings are returned, so the caller's remaining checks still run. ADD_FAILURE
// is used because the ASSERT macros cannot return from a function with a result.
RunSettings parse(std::vector<std::string> words, std::string* out = nullptr) {
    Result<RunSettings> rs = tryparse(std::move(words), out);
    if (!rs) {
        ADD_FAILURE() << "refused: " << rs.error().text;
        return RunSettings{};
    }
    return rs.value();
}

// Compared byte for byte, including the blank line at its end. The tests expect it on standard
// output, on standard error when the destination is "-", and nowhere after --quiet or a refused
// option.
const char* banner = "Korvane sampling rate converter version 1.30\n\n";

}  // namespace

TEST(Options, DefaultsAndBanner) {
    std::string out;
    RunSettings rs = parse({"in.wav", "out.wav"}, &out);
    EXPECT_EQ(out, banner);
    // -1 marks a rate or sample width that the command line left open; fillsettings later replaces
    // it with a value derived from the source.
    EXPECT_EQ(rs.dfrq, -1);
    EXPECT_EQ(rs.att, 0.0);
    EXPECT_EQ(rs.dbps, -1);
    EXPECT_FALSE(rs.tmpname);
    EXPECT_EQ(rs.twopass, 0);
    EXPECT_EQ(rs.normalize, 0);
    EXPECT_EQ(rs.dither, 0);
    EXPECT_EQ(rs.pdf, 0);
    EXPECT_EQ(rs.amp, 0.18);
    EXPECT_EQ(rs.srcfile, "in.wav");
    EXPECT_EQ(rs.dstfile, "out.wav");
    EXPECT_EQ(rs.quiet, 0);
    EXPECT_STREQ(rs.profile.name, "standard");
    EXPECT_EQ(rs.profile.stopbanddb, 120.0);
    EXPECT_EQ(rs.profile.transitionhz, 100.0);
    EXPECT_EQ(rs.profile.fftsize, 16384);
    EXPECT_EQ(rs.console, stdout);
}

// A lone "-" is standard input or output, never an option; with standard
// output as the destination the console's lines go to standard error.
TEST(Options, DashIsAFileName) {
    std::string out;
    RunSettings rs = parse({"--rate", "48000", "-", "out.wav"}, &out);
    EXPECT_EQ(rs.srcfile, "-");
    EXPECT_EQ(rs.dfrq, 48000);
    EXPECT_EQ(rs.console, stdout);
    EXPECT_EQ(out, banner);
    // Standard error is captured outside parse, which captures standard output itself. The two
    // streams can be captured at the same time.
    testing::internal::CaptureStderr();
    rs = parse({"--quiet", "in.wav", "-"}, &out);
    // The text is dropped, but the call is needed: it ends this capture so that the next
    // CaptureStderr can start.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(rs.dstfile, "-");
    EXPECT_EQ(rs.console, stderr);
    testing::internal::CaptureStderr();
    rs = parse({"-", "-"}, &out);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rs.console, stderr);
    // Without --quiet the banner is still printed, but whole on standard error, so that no text
    // mixes with audio written to standard output.
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, banner);
}

TEST(Options, EveryOptionAndItsArgumentRules) {
    // A row is a command line followed by the expected settings in field order. dbps counts bytes,
    // so --bits 16 gives 2 and a later --bits 24 replaces an earlier 8 with 3. A dither of -1
    // means that dither was asked for without a type. --pdf also changes the default amplitude:
    // 0.7 for type 0 and 0.9 for type 1, against 0.18 when the option is absent.
    struct Case {
        std::vector<std::string> words;
        int dfrq, dbps, dither, pdf;
        double att, amp;
        int twopass, normalize;
    } cases[] = {
        {{"--rate", "48000", "a", "b"}, 48000, -1, 0, 0, 0.0, 0.18, 0, 0},
        {{"--rate", " +96000", "a", "b"}, 96000, -1, 0, 0, 0.0, 0.18, 0, 0},
        {{"--rate", "-1", "a", "b"}, -1, -1, 0, 0, 0.0, 0.18, 0, 0},
        {{"--rate", "2147483647", "a", "b"}, 2147483647, -1, 0, 0, 0.0, 0.18, 0, 0},
        // Thousands of Hz with a k, as long as they multiply out to whole Hz.
        {{"--rate", "44.1k", "a", "b"}, 44100, -1, 0, 0, 0.0, 0.18, 0, 0},
        {{"--rate", "48k", "a", "b"}, 48000, -1, 0, 0, 0.0, 0.18, 0, 0},
        {{"--rate", "88.200K", "a", "b"}, 88200, -1, 0, 0, 0.0, 0.18, 0, 0},
        {{"--rate", "0.001k", "a", "b"}, 1, -1, 0, 0, 0.0, 0.18, 0, 0},
        {{"--att", "3dB", "a", "b"}, -1, -1, 0, 0, 3.0, 0.18, 0, 0},
        {{"--att", "-1.5e1", "a", "b"}, -1, -1, 0, 0, -15.0, 0.18, 0, 0},
        {{"--att", "-1000", "a", "b"}, -1, -1, 0, 0, -1000.0, 0.18, 0, 0},
        {{"--bits", " 16", "a", "b"}, -1, 2, 0, 0, 0.0, 0.18, 0, 0},
        {{"--bits", "8", "--bits", "24", "a", "b"}, -1, 3, 0, 0, 0.0, 0.18, 0, 0},
        {{"--twopass", "a", "b"}, -1, -1, 0, 0, 0.0, 0.18, 1, 0},
        {{"--normalize", "--twopass", "a", "b"}, -1, -1, 0, 0, 0.0, 0.18, 1, 1},
        // --dither takes a following argument only when all of it is an integer.
        {{"--dither", "a", "b"}, -1, -1, -1, 0, 0.0, 0.18, 0, 0},
        {{"--dither", "3", "a", "b"}, -1, -1, 3, 0, 0.0, 0.18, 0, 0},
        {{"--dither", " +2", "a", "b"}, -1, -1, 2, 0, 0.0, 0.18, 0, 0},
        {{"--dither", "2x", "b"}, -1, -1, -1, 0, 0.0, 0.18, 0, 0},
        {{"--dither", "", "a", "b"}, -1, -1, 0, 0, 0.0, 0.18, 0, 0},
        {{"--dither", "--twopass", "a", "b"}, -1, -1, -1, 0, 0.0, 0.18, 1, 0},
        {{"--dither", "4", "--dither", "a", "b"}, -1, -1, -1, 0, 0.0, 0.18, 0, 0},
        // --pdf: the amplitude is taken only when all of it is a number.
        {{"--pdf", "1", "a", "b"}, -1, -1, 0, 1, 0.0, 0.9, 0, 0},
        {{"--pdf", "0", "a", "b"}, -1, -1, 0, 0, 0.0, 0.7, 0, 0},
        {{"--pdf", "2", "0.5", "a", "b"}, -1, -1, 0, 2, 0.0, 0.5, 0, 0},
        {{"--pdf", "2", "", "a", "b"}, -1, -1, 0, 2, 0.0, 0.0, 0, 0},
        {{"--pdf", "1", "--quiet", "a", "b"}, -1, -1, 0, 1, 0.0, 0.9, 0, 0},
        {{"--tmpfile", "t.raw", "a", "b"}, -1, -1, 0, 0, 0.0, 0.18, 0, 0},
    };
    for (const Case& c : cases) {
        std::string label;
        // Brackets keep leading blanks and word boundaries visible in a failure message, as in
        // [--rate][ +96000][a][b].
        for (const auto& w : c.words) label += "[" + w + "]";
        RunSettings rs = parse(c.words);
        EXPECT_EQ(rs.dfrq, c.dfrq) << label;
        EXPECT_EQ(rs.dbps, c.dbps) << label;
        EXPECT_EQ(rs.dither, c.dither) << label;
        EXPECT_EQ(rs.pdf, c.pdf) << label;
        EXPECT_EQ(rs.att, c.att) << label;
        EXPECT_EQ(rs.amp, c.amp) << label;
        EXPECT_EQ(rs.twopass, c.twopass) << label;
        EXPECT_EQ(rs.normalize, c.normalize) << label;
        // Checks that each option took the right number of words. In "--dither", "2x", "b" the 2x
        // must remain the source; had it been taken as the type, one file name would be left and
        // the parse would be refused.
        EXPECT_EQ(rs.dstfile, "b") << label;
    }
    // The table only shows that --tmpfile leaves the other settings alone; the name itself is
    // checked here. value_or turns an unset name into a plain mismatch.
    EXPECT_EQ(parse({"--tmpfile", "t.raw", "a", "b"}).tmpname.value_or(""), "t.raw");
    // --threads: 0 stands for the default.
    EXPECT_EQ(parse({"a", "b"}).threads, 0);
    // 1 and 1024 are the ends of the accepted range. A typed 0 is refused, so a stored 0 can only
    // mean that the option was not given.
    EXPECT_EQ(parse({"--threads", "1", "a", "b"}).threads, 1);
    EXPECT_EQ(parse({"--threads", " +8", "a", "b"}).threads, 8);
    EXPECT_EQ(parse({"--threads", "1024", "a", "b"}).threads, 1024);
    // An all-numeric word after --dither is the type, even when it was meant
    // as a file name.
    RunSettings rs = parse({"--dither", "1", "2", "3"});
    EXPECT_EQ(rs.dither, 1);
    // --dither takes at most one word: 2 is a number too, yet it stays the source name.
    EXPECT_EQ(rs.srcfile, "2");
}

TEST(Options, ProfilesAndQuiet) {
    std::string out;
    RunSettings rs = parse({"--quiet", "--profile", "fast", "--profile", "standard", "a", "b"}, &out);
    EXPECT_EQ(out, "");  // no banner
    EXPECT_EQ(rs.quiet, 1);
    // "standard" does not undo "fast".
    EXPECT_STREQ(rs.profile.name, "fast");
    EXPECT_EQ(rs.profile.stopbanddb, 96.0);
    EXPECT_EQ(rs.profile.transitionhz, 8000.0);
    EXPECT_EQ(rs.profile.fftsize, 1024);
    rs = parse({"--profile", "standard", "a", "b"});
    EXPECT_EQ(rs.profile.stopbanddb, 120.0);
    EXPECT_EQ(rs.profile.fftsize, 16384);
    EXPECT_EQ(rs.phase, Phase::linear);
    // The profile may follow the phase that depends on it, so the two can only be checked against
    // each other once all options are read.
    EXPECT_EQ(parse({"--phase", "minimum", "--profile", "high", "a", "b"}).phase, Phase::minimum);
    // The last --phase wins, unlike --profile standard, which leaves an earlier choice in place.
    EXPECT_EQ(parse({"--profile", "high", "--phase", "minimum", "--phase", "linear", "a", "b"}).phase, Phase::linear);
    // Naming linear explicitly is accepted with the fast profile; only minimum is tied to high.
    EXPECT_EQ(parse({"--phase", "linear", "--profile", "fast", "a", "b"}).phase, Phase::linear);
    // Each parse starts from the defaults: nothing carries over.
    rs = parse({"--profile", "fast", "a", "b"});
    // The parse just above chose an FFT size of 1024. Getting 16384 here shows that the profile is
    // not kept in state shared between parses.
    EXPECT_EQ(parse({"a", "b"}).profile.fftsize, 16384);
    EXPECT_EQ(parse({"a", "b"}).quiet, 0);
}

TEST(Options, ErrorsComeBackWithTheirMessageAndNoBanner) {
    // One text serves a number outside the list, a word that is no number and a wrong suffix. The
    // suffix is case-sensitive: 32F is refused, although --rate accepts both k and K.
    const char* bits = "Error: Only 8bit, 16bit, 24bit and 32bit PCM and 32bit and 64bit floating point are supported.\n";
    struct Case {
        std::vector<std::string> words;
        const char* message;
    } cases[] = {
        {{"--bits", "20", "a", "b"}, bits},
        {{"--bits", "x", "a", "b"}, bits},
        {{"--bits", "16abc", "a", "b"}, bits},
        {{"--bits", "32F", "a", "b"}, bits},
        {{"--bits", "16f", "a", "b"}, bits},
        {{"--format", "aiff", "a", "b"}, "Error: --format takes wav or flac; not \"aiff\".\n"},
        {{"--flac-level", "9", "a", "b"}, "Error: --flac-level takes a whole number from 0 to 8; not \"9\".\n"},
        {{"--flac-level", "-1", "a", "b"}, "Error: --flac-level takes a whole number from 0 to 8; not \"-1\".\n"},
        {{"--dither", "5", "a", "b"}, "unrecognized dither type : 5\n"},
        {{"--dither", "-1", "a", "b"}, "unrecognized dither type : -1\n"},
        {{"--pdf", "x", "a", "b"}, "unrecognized p.d.f. type : x\n"},
        {{"--pdf", "3", "a", "b"}, "unrecognized p.d.f. type : 3\n"},
        {{"--profile", "best", "a", "b"}, "unrecognized profile : best\n"},
        {{"--phase", "mixed", "a", "b"}, "Error: --phase takes linear or minimum; not \"mixed\".\n"},
        // Whichever comes first: the specified profiles' filters are linear phase.
        {{"--phase", "minimum", "a", "b"},
         "Error: --phase minimum is for --profile high: the standard profile's filters are linear phase.\n"},
        {{"--phase", "minimum", "--profile", "fast", "a", "b"},
         "Error: --phase minimum is for --profile high: the fast profile's filters are linear phase.\n"},
        {{"--Rate", "1", "a", "b"}, "unrecognized option : --Rate\n"},
    };
    for (const Case& c : cases) {
        std::string out;
        Result<RunSettings> rs = tryparse(c.words, &out);
        // ASSERT and not EXPECT, because error() may only be read from a failed result. It ends
        // the whole test, so later rows are not tried.
        ASSERT_FALSE(rs) << c.words[0];
        EXPECT_EQ(rs.error().code, Errc::option) << c.words[0];
        EXPECT_EQ(rs.error().text, c.message) << c.words[0];
        // None of the rows has --quiet, yet nothing is printed: the banner has to wait until the
        // options have been accepted.
        EXPECT_EQ(out, "") << c.words[0];
    }
}

// A numeric value must be all number, finite and in its range; the message
// repeats it and says what is expected.
TEST(Options, NonsenseValuesAreRefusedWithTheValue) {
    // The text stops at the opening quote, and the loop adds the value and the ending. The rows
    // sit close to the limits: 2147483648 is one above the largest int, 44.1001k is 44100.1 Hz and
    // so not whole, and 2147484k is 2147484000 Hz, too large only after the multiplication. -1 is
    // the only negative value allowed, so -44.1k fails.
    const char* rate = "Error: --rate takes a whole number of Hz from 1 to 2147483647 (or kHz with a k, as in "
                       "44.1k), or -1 for the source rate; not \"";
    // A dB suffix is accepted only directly after the number: 3dB passes in the table of valid
    // options, "3 dB" does not. Hexadecimal is refused although strtod would read it, and 1e400 is
    // beyond the range of a double.
    const char* att = "Error: --att takes a finite number of dB from -1000 to 1000; not \"";
    // nan and inf count as numbers when --pdf decides whether the next word is its amplitude. They
    // are therefore taken and refused here, not left over as a file name.
    const char* amp = "Error: the dither amplitude of --pdf must be a finite number from -1000 to 1000; not \"";
    const char* threads = "Error: --threads takes a whole number from 1 to 1024; not \"";
    struct Case {
        std::vector<std::string> words;
        const char* start;
        const char* value;
    } cases[] = {
        {{"--rate", "abc"}, rate, "abc"},
        {{"--rate", "44100abc"}, rate, "44100abc"},
        {{"--rate", "1e400"}, rate, "1e400"},
        {{"--rate", "48000.0"}, rate, "48000.0"},
        {{"--rate", "99999999999999999999"}, rate, "99999999999999999999"},
        {{"--rate", "2147483648"}, rate, "2147483648"},
        {{"--rate", "0"}, rate, "0"},
        {{"--rate", "-2"}, rate, "-2"},
        {{"--rate", ""}, rate, ""},
        {{"--rate", "44.1001k"}, rate, "44.1001k"},
        {{"--rate", "0.0441k"}, rate, "0.0441k"},
        {{"--rate", "2147484k"}, rate, "2147484k"},
        {{"--rate", "k"}, rate, "k"},
        {{"--rate", "-44.1k"}, rate, "-44.1k"},
        {{"--att", "abc"}, att, "abc"},
        {{"--att", ""}, att, ""},
        {{"--att", "nan"}, att, "nan"},
        {{"--att", "inf"}, att, "inf"},
        {{"--att", "-infinity"}, att, "-infinity"},
        {{"--att", "1e400"}, att, "1e400"},
        {{"--att", "1000.5"}, att, "1000.5"},
        {{"--att", "0x10"}, att, "0x10"},
        {{"--att", "3 dB"}, att, "3 dB"},
        {{"--pdf", "1", "nan"}, amp, "nan"},
        {{"--pdf", "0", "inf"}, amp, "inf"},
        {{"--pdf", "2", "1e9"}, amp, "1e9"},
        {{"--threads", "0"}, threads, "0"},
        {{"--threads", "-2"}, threads, "-2"},
        {{"--threads", "1025"}, threads, "1025"},
        {{"--threads", "2.5"}, threads, "2.5"},
        {{"--threads", "two"}, threads, "two"},
        {{"--threads", ""}, threads, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> words = c.words;
        // Two file names complete the command line, so the bad value is the only reason left for a
        // refusal.
        words.push_back("a");
        words.push_back("b");
        std::string out;
        Result<RunSettings> rs = tryparse(words, &out);
        ASSERT_FALSE(rs) << c.value;
        EXPECT_EQ(rs.error().code, Errc::option) << c.value;
        // For --threads 0 this builds: Error: --threads takes a whole number from 1 to 1024; not
        // "0". The line break belongs to the message.
        EXPECT_EQ(rs.error().text, std::string(c.start) + c.value + "\".\n");
        EXPECT_EQ(out, "") << c.value;
    }
    // --bits names the value on a line of its own.
    Result<RunSettings> rs = tryparse({"--bits", "12", "a", "b"});
    ASSERT_FALSE(rs);
    // With an empty file name, fileline puts the detail straight after "varlo: "; with a name, the
    // name and a colon come between them.
    EXPECT_EQ(fileline(rs.error(), ""), "varlo: --bits takes 8, 16, 24, 32, 32f or 64f; not \"12\"\n");
}

TEST(Options, WrongPositionalsAskForTheUsageText) {
    struct Case {
        std::vector<std::string> words;
        // Whether the banner is expected. A usage error, unlike a refused option, comes with the
        // banner unless --quiet was read first. In "a", "b", "--quiet" the last word is a third
        // positional, so it does not silence anything.
        bool banner;
    } cases[] = {
        {{}, true},
        {{"--quiet"}, false},
        {{"a"}, true},
        {{"a", "b", "--quiet"}, true},  // options after the files are positional
        {{"--rate"}, true},             // missing argument ends the options
        {{"--rate", "44100", "--att"}, true},
    };
    for (const Case& c : cases) {
        std::string out;
        Result<RunSettings> rs = tryparse(c.words, &out);
        ASSERT_FALSE(rs) << c.words.size();
        EXPECT_EQ(rs.error().code, Errc::usage) << c.words.size();
        // c.banner is the flag of the row, while the plain name is the banner text.
        EXPECT_EQ(out, c.banner ? banner : "") << c.words.size();
    }
}

// Makes a write error that carries a number. With the number set, the command line is expected to
// print "fwrite error(3)." in place of the message given here.
Error numberedwrite(int n) {
    Error e = makeerror(Errc::shortwrite, "Error: cannot write the output file.\n");
    e.number = n;
    return e;
}

// The driver returns what happened and ends nothing: a failure comes back
// with its file, an answer to --version as what was asked, a conversion
// with its frames.
TEST(Driver, ReturnsWhatHappened) {
    const std::string missing = testing::TempDir() + "varlo_missing.wav";
    // Builds the arguments as Argv does: the name goes in first, then the pointers are taken, then
    // the null is added. The strings belong to the lambda, so the pointers are valid only until
    // runconversion returns.
    auto run = [](std::vector<std::string> words) {
        words.insert(words.begin(), "varlo");
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        return runconversion(int(words.size()), argv.data());
    };
    Result<RunReport> r = run({"--quiet", "--rate", "48000", missing, missing + ".out"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Errc::read);
    EXPECT_EQ(r.error().file, missing);
    // The same error has two renderings: clitext gives the fixed message without the file, and
    // fileline gives the file with the system's reason.
    EXPECT_EQ(clitext(r.error()), "cannot open input file.\n");
    EXPECT_EQ(fileline(r.error(), r.error().file), "varlo: " + missing + ": No such file or directory\n");
    r = run({"--version"});
    // Answering --version is a success without a conversion, so the caller has to look at answered
    // to tell the two apart.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->answered, RunSettings::Ask::version);
    r = run({"--quiet", "--rate", "zz", "a.wav", "b.wav"});
    ASSERT_FALSE(r);
    // A refused option passes through the driver with the parser's own code, distinct from the
    // Errc::read of an input that cannot be opened.
    EXPECT_EQ(r.error().code, Errc::option);
}

// The process ends only in the command line: the text, the status and, for
// the usage error, the usage text on standard output.
TEST(OptionsDeathTest, ErrorsEndTheProcessFromTheCommandLine) {
    // EXPECT_EXIT runs the statement in a child process, so endwith ends only that child. The
    // pattern is matched against the child's standard error, and ^ and $ rule out extra text
    // there.
    EXPECT_EXIT(endwith(makeerror(Errc::option, "unrecognized profile : %s\n", "x")),
                testing::ExitedWithCode(255), "^unrecognized profile : x\n$");
    // witherrno adds the system's reason and withfile the name. Together they produce the second
    // line, after the numbered message.
    EXPECT_EXIT(endwith(withfile(witherrno(numberedwrite(3), ENOSPC), "out.wav")),
                testing::ExitedWithCode(255), "^fwrite error\\(3\\)\\.\nvarlo: out.wav: No space left on device\n$");
    // A broken invariant ends in abort and not in an exit status, so the check is for the signal.
    // The pattern has no closing $ and leaves the rest of the line open.
    EXPECT_EXIT(endwith(makeerror(Errc::invariant, "Assertion failed: (x), function upsample, file varlo, line 1.\n")),
                testing::KilledBySignal(SIGABRT), "^Assertion failed: \\(x\\), function upsample");

    // EXPECT_EXIT does not look at standard output, so the child redirects it to this file and the
    // parent reads it afterwards.
    const std::string path = testing::TempDir() + "varlo_usage.txt";
    // If the redirection fails, the child aborts. That is a signal and not status 255, so the
    // failure cannot pass for the expected exit. The pattern ^$ requires standard error to stay
    // empty.
    EXPECT_EXIT(
        {
            if (!std::freopen(path.c_str(), "w", stdout)) std::abort();
            endwith(Error{Errc::usage, "", {}, 0, 0, {}});
        },
        testing::ExitedWithCode(255), "^$");
    std::FILE* f = std::fopen(path.c_str(), "r");
    ASSERT_TRUE(f);
    std::string text;
    // ch is an int so that EOF stays distinct from every byte value.
    for (int ch; (ch = std::fgetc(f)) != EOF;) text += char(ch);
    std::fclose(f);
    const std::string start =
        std::string(homeaddress) + "\n\nusage: varlo [<options>] <source file> <destination file>   (WAV, RF64 or FLAC)\n";
    // substr returns what there is when the text is shorter than start, so a truncated usage text
    // shows up as a mismatch.
    EXPECT_EQ(text.substr(0, start.size()), start);
    // The searched text spans two neighbouring lines, which fixes their order and column alignment
    // as well as their wording.
    EXPECT_NE(text.find("                                       fast     : fast, not so bad quality\n"
                        "                                       high     : double precision, exact timing, any rates\n"),
              std::string::npos);
}

// -h, --help and --version answer on standard output and exit 0, wherever
// they stand among the options and whatever follows them; without arguments
// the banner and the usage text still end in failure.
TEST(Options, HelpAndVersionAnswerAndSucceed) {
    // The program run without arguments supplies the reference for the help text, so the full
    // usage text need not be repeated here.
    const testutil::RunResult bare = testutil::runvarlo({});
    ASSERT_EQ(bare.status, 255);
    // This has to hold before the banner is cut off: substr throws when its start lies beyond the
    // end of the string.
    ASSERT_EQ(bare.out.substr(0, std::string(banner).size()), banner);
    const std::string usage = bare.out.substr(std::string(banner).size());
    // Makes sure the reference really holds the usage text; otherwise an empty one could match an
    // empty help output.
    ASSERT_NE(usage.find("--profile <type>"), std::string::npos);

    // --dither does not swallow a following --help, since that is no integer. --quiet does not
    // suppress the help, and an unknown option after --help is never reached.
    const std::vector<std::string> helps[] = {
        {"--help"}, {"-h"}, {"--rate", "48k", "--dither", "--help"}, {"--help", "a.wav"},
        {"--quiet", "-h", "a.wav", "b.wav"}, {"--help", "--no-such-option"},
    };
    for (const auto& words : helps) {
        const testutil::RunResult r = testutil::runvarlo(words);
        EXPECT_EQ(r.status, 0) << words[0];
        // The answer equals the reference with the banner removed, so help prints the usage text
        // alone.
        EXPECT_EQ(r.out, usage) << words[0];
        EXPECT_EQ(r.err, "") << words[0];
    }

    const testutil::RunResult v = testutil::runvarlo({"--version"});
    EXPECT_EQ(v.status, 0);
    // The version comes from VARLO_VERSION, separate from the 1.30 written in the banner.
    EXPECT_EQ(v.out, std::string("varlo ") + VARLO_VERSION + "\n");
    EXPECT_TRUE(testing::internal::RE::FullMatch(VARLO_VERSION, "[0-9]+\\.[0-9]+\\.[0-9]+"));

    // An option refused before them is still refused.
    const testutil::RunResult bad = testutil::runvarlo({"--bits", "20", "--help"});
    // Options are handled from left to right, so --bits 20 is refused before --help is reached.
    EXPECT_EQ(bad.status, 255);
    EXPECT_EQ(bad.out, "");

    // Standard output that cannot take the text is a failure, not a success.
    if (testutil::runshell("test -w /dev/full").status == 0) {
        // Writes to /dev/full fail for lack of space. With buffered output that may only surface
        // at the flush, so success can be reported only after the flush has been checked. The
        // quotes keep a binary path with spaces in one piece.
        const testutil::RunResult full =
            testutil::runshell(std::string("'") + VARLO_BINARY + "' --help > /dev/full");
        EXPECT_EQ(full.status, 255);
        EXPECT_NE(full.err.find("varlo: cannot write to standard output"), std::string::npos) << full.err;
    }
}

TEST(Options, FillInOpenSettings) {
    // The first three columns are the inputs, the third being the source's bytes per sample. An
    // open width follows the source but stays within 2 to 3: 1 becomes 2 and 4 becomes 3. An open
    // dither type depends on whether the output is narrower: 2 to 1 gives 4, 4 to 3 and 3 to 2
    // give 3, otherwise it is 1. A dither of 0 stays off even when narrowing.
    struct Case {
        int dbps, dither, bps;
        int wantdbps, wantdither;
    } cases[] = {
        {-1, -1, 1, 2, 1}, {-1, -1, 2, 2, 1}, {-1, -1, 3, 3, 1}, {-1, -1, 4, 3, 3},
        {1, -1, 2, 1, 4},  {2, -1, 3, 2, 3},  {3, -1, 2, 3, 1},  {2, 0, 3, 2, 0},
    };
    for (const Case& c : cases) {
        RunSettings rs;
        rs.dbps = c.dbps;
        rs.dither = c.dither;
        fillsettings(rs, 44100, SampleFormat{c.bps, false});
        EXPECT_EQ(rs.dbps, c.wantdbps) << c.bps;
        EXPECT_EQ(rs.dither, c.wantdither) << c.bps << " " << c.dbps;
        // rs.dfrq was left at its default of -1, so the source rate of 44100 is taken over.
        EXPECT_EQ(rs.dfrq, 44100);
    }
    RunSettings rs;
    // A rate that was asked for must survive the fill, even though the source has another.
    rs.dfrq = 48000;
    fillsettings(rs, 44100, SampleFormat{2, false});
    EXPECT_EQ(rs.dfrq, 48000);
    // Attenuation in dB becomes the factor 10^(-dB/20): 20 dB gives 0.1, and -6 dB amplifies by
    // 10^0.3, about 1.995. EXPECT_DOUBLE_EQ allows for the rounding of the power function.
    EXPECT_DOUBLE_EQ(attgain(20.0), 0.1);
    EXPECT_DOUBLE_EQ(attgain(-6.0), std::pow(10.0, 0.3));
}
