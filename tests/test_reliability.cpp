// Hostile sizes, paths, failures and signals, as whole runs of the binary:
// the status, the messages, and what is on disk afterwards.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fft/fft.h"
#include "io/output.h"
#include "resample/resample.h"
#include "testutil.h"

using namespace testutil;

extern char** environ;

namespace {

std::set<std::string> listing(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

Bytes tone(size_t frames, int nch) {
    std::vector<int32_t> w(frames * size_t(nch));
    for (size_t i = 0; i < w.size(); ++i) w[i] = int32_t((i * 7919) % 20000) - 10000;
    return pcmwords(w, 16);
}

// Starts words[0] (looked up on PATH) with the rest as its arguments, in the
// background; its process id, or 0 when it could not be started.
pid_t spawn(std::vector<std::string> words, char** env = environ) {
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    return ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), env) == 0 ? pid : 0;
}

// Waits up to 20 s for done() to hold; whether it did.
template <class F>
bool waitfor(F done) {
    for (int i = 0; i < 20000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

mode_t modeof(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace

// The work table is sized in 64 bits: 8 L L passes the int range for the
// largest transforms, and the loop that sized it never ended.
TEST(Reliability, WorkTableSizeOfTheLargestTransforms) {
    for (int n : {64, 1 << 20, 1 << 29, 1 << 30}) {
        const int64_t l = varlo::fftworksize(n) - 2;
        EXPECT_GE(8 * l * l, n) << n;
        EXPECT_LT(8 * (l / 2) * (l / 2), n) << n;
    }
}

// Every rate pair in the int range is planned in finite time: accepted, or
// refused with the two lines, or refused for its memory.
TEST(Reliability, PlanningNeverLoopsOrOverflows) {
    const int rates[] = {1,         2,          3,          8000,       44100,      48000,     1073741824,
                         1190548616, 1234567891, 2000000000, 2147483646, 2147483647};
    for (int s : rates)
        for (int d : rates) {
            if (s == d) continue;
            for (const varlo::Profile* p : varlo::profiles) {
                const varlo::Status st = varlo::checkconversion(s, d, 2, 2, 2, *p);
                if (st) continue;
                const std::string& t = st.error().text;
                const bool ratio = t.rfind("Resampling from " + std::to_string(s) + "Hz to " + std::to_string(d) +
                                               "Hz is not supported.\n",
                                           0) == 0;
                const bool memory = t.rfind("Error: not enough memory: ", 0) == 0;
                EXPECT_TRUE(ratio || memory) << s << " -> " << d << ": " << t;
            }
        }
}

// Whatever exceeds a limit is refused before anything is opened for writing:
// an existing destination keeps its bytes, and nothing else appears.
TEST(Reliability, LimitsAreCheckedBeforeTheDestinationIsTouched) {
    TempDir td;
    writefile(td.file("fast.wav"), makewav(1, 2147483647, 8, Bytes(16, 128)));
    writefile(td.file("wide16.wav"), makewav(32767, 8000, 16, Bytes(32767 * 2 * 2, 0)));
    writefile(td.file("wide24.wav"), makewav(32767, 8000, 24, Bytes(32767 * 3 * 2, 0)));
    writefile(td.file("cd.wav"), makewav(2, 44100, 16, tone(100, 2)));
    writefile(td.file("mono.wav"), makewav(1, 44100, 16, tone(100, 1)));
    const std::string tables = "Its filter tables would take ";
    struct Case {
        std::vector<std::string> args;
        std::string first, second;  // the start of the first two lines
    } cases[] = {
        {{"--rate", "2147483647", "--bits", "8", "mono.wav"}, "Resampling from 44100Hz to 2147483647Hz is not supported.", tables},
        {{"--rate", "2000000000", "--bits", "8", "cd.wav"},
         "Error: 2 channels of 8 bits at 2000000000 Hz make a byte rate of 4000000000, more than a WAV header holds", ""},
        {{"--rate", "1190548616", "--bits", "8", "mono.wav"}, "Resampling from 44100Hz to 1190548616Hz is not supported.", tables},
        {{"--rate", "48000", "--bits", "8", "fast.wav"}, "Resampling from 2147483647Hz to 48000Hz is not supported.", tables},
        {{"--rate", "8000", "--bits", "8", "fast.wav"}, "Resampling from 2147483647Hz to 8000Hz is not supported.", tables},
        {{"--rate", "2", "--bits", "8", "fast.wav"}, "Resampling from 2147483647Hz to 2Hz is not supported.", tables},
        // 16-bit output at 2147483647 Hz: the byte rate our own reader would refuse.
        {{"fast.wav"}, "Error: 1 channels of 16 bits at 2147483647 Hz make a byte rate of 4294967294", ""},
        {{"wide24.wav"}, "Error: 32767 channels of 24 bits make frames of 98301 bytes, more than a WAV header holds (65535).", ""},
        {{"--rate", "16000", "wide16.wav"},
         "Error: not enough memory: converting 32767 channels from 8000Hz to 16000Hz would take ", ""},
        {{"--twopass", "--rate", "4000", "wide16.wav"},
         "Error: not enough memory: converting 32767 channels from 8000Hz to 4000Hz would take ", ""},
    };
    for (const Case& c : cases) {
        writefile(td.file("keep.wav"), {1, 2, 3});
        const auto before = listing(td.path);
        std::vector<std::string> args = {"--quiet"};
        for (const auto& a : c.args) args.push_back(a.size() > 4 && a.substr(a.size() - 4) == ".wav" ? td.file(a) : a);
        args.push_back(td.file("keep.wav"));
        const RunResult r = runvarlo(args);
        std::string label;
        for (const auto& a : c.args) label += a + " ";
        EXPECT_EQ(r.status, 255) << label;
        EXPECT_EQ(r.err.rfind(c.first, 0), 0u) << label << ": " << r.err;
        if (!c.second.empty()) {
            const size_t nl = r.err.find('\n');
            EXPECT_EQ(r.err.compare(nl + 1, c.second.size(), c.second), 0) << r.err;
        }
        EXPECT_EQ(readfile(td.file("keep.wav")), Bytes({1, 2, 3})) << label;
        EXPECT_EQ(listing(td.path), before) << label;
    }
    // Under the limit, a wide file converts.
    const RunResult r = runvarlo({"--quiet", "--rate", "16000", "--profile", "fast", td.file("wide16.wav"), td.file("o.wav")});
    EXPECT_EQ(r.status, 0) << r.err;
}

// Source, destination and temporary file are compared as files: every
// spelling, link and not-yet-existing path of one file is that file.
TEST(Reliability, SameFileGuardComparesFilesNotSpellings) {
    TempDir td;
    const std::string sub = td.file("sub");
    std::filesystem::create_directory(sub);
    const Bytes wav = makewav(1, 44100, 16, tone(50, 1));
    writefile(td.file("in.wav"), wav);
    ASSERT_EQ(::link(td.file("in.wav").c_str(), td.file("hard.wav").c_str()), 0);
    ASSERT_EQ(::symlink("in.wav", td.file("soft.wav").c_str()), 0);
    // Dangling: to a destination that does not exist yet, relative and through ../.
    ASSERT_EQ(::symlink("out.wav", td.file("dangling").c_str()), 0);
    ASSERT_EQ(::symlink("../out.wav", (sub + "/up").c_str()), 0);
    ASSERT_EQ(::symlink("dangling", td.file("chain").c_str()), 0);
    const std::string src = td.file("in.wav"), out = td.file("out.wav");
    const std::string isrc = "is the source file", idst = "is the destination file";
    struct Case {
        std::vector<std::string> args;
        std::string why;
    } cases[] = {
        // source and destination
        {{src, src}, isrc},
        {{src, td.path + "/./in.wav"}, isrc},
        {{src, sub + "/../in.wav"}, isrc},
        {{src, td.file("hard.wav")}, isrc},
        {{src, td.file("soft.wav")}, isrc},
        {{td.file("soft.wav"), src}, isrc},
        // source and temporary file
        {{"--twopass", "--tmpfile", src, src, out}, isrc},
        {{"--twopass", "--tmpfile", sub + "/../in.wav", src, out}, isrc},
        {{"--twopass", "--tmpfile", td.file("hard.wav"), src, out}, isrc},
        {{"--normalize", "--tmpfile", td.file("soft.wav"), src, out}, isrc},
        // temporary file and a destination that does not exist yet
        {{"--twopass", "--tmpfile", out, src, out}, idst},
        {{"--twopass", "--tmpfile", td.path + "/./out.wav", src, out}, idst},
        {{"--twopass", "--tmpfile", sub + "/../out.wav", src, out}, idst},
        {{"--twopass", "--tmpfile", td.file("dangling"), src, out}, idst},
        {{"--twopass", "--tmpfile", sub + "/up", src, out}, idst},
        {{"--twopass", "--tmpfile", td.file("chain"), src, out}, idst},
        {{"--twopass", "--tmpfile", out, src, td.file("dangling")}, idst},
    };
    const auto before = listing(td.path);
    for (const Case& c : cases) {
        // Relative spellings too, from the directory itself.
        for (bool relative : {false, true}) {
            std::vector<std::string> args = {"--quiet"};
            for (const auto& a : c.args)
                args.push_back(relative && a.rfind(td.path + "/", 0) == 0 ? "./" + a.substr(td.path.size() + 1) : a);
            std::string cmd = "cd '" + td.path + "' && exec '" VARLO_BINARY "'";
            for (const auto& a : args) cmd += " '" + a + "'";
            const RunResult r = runshell(cmd);
            std::string label;
            for (const auto& a : args) label += a + " ";
            EXPECT_EQ(r.status, 255) << label;
            EXPECT_NE(r.err.find(c.why), std::string::npos) << label << ": " << r.err;
            EXPECT_EQ(readfile(src), wav) << label;
            EXPECT_EQ(listing(td.path), before) << label;
        }
    }
    // An existing destination that the temporary file names through a link.
    writefile(out, {9, 9});
    const RunResult r = runvarlo({"--quiet", "--twopass", "--tmpfile", td.file("dangling"), src, out});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(readfile(out), Bytes({9, 9}));
}

// A failed run leaves no file behind and an existing destination as it was;
// a complete one replaces it with the old file's permission bits.
TEST(Reliability, NoHalfWrittenFileUnderTheUserName) {
    TempDir td;
    writefile(td.file("in.wav"), makewav(2, 44100, 16, tone(40000, 2)));
    // A full disk, simulated with a file-size limit of 20 KiB.
    const std::string limit = "ulimit -f 20;";
    struct Case {
        std::vector<std::string> args;
        const char* first;
    } cases[] = {
        {{}, "Error: cannot write the output file.\n"},
        {{"--rate", "48000"}, "fwrite error("},
        {{"--rate", "22050", "--dither", "3"}, "fwrite error("},
        {{"--twopass", "--tmpfile", "t.raw"}, "Error: cannot write the temporary file.\n"},
        {{"--normalize", "--tmpfile", "t.raw", "--rate", "48000"}, "fwrite error("},
        {{"--normalize", "--tmpfile", "t.raw", "--bits", "8"}, "Error: cannot write the temporary file.\n"},
        // The high profile's file loop, on one thread and with a reading
        // thread, numbers the failed write alike: the first, before the
        // input ended (6) or after (4).
        {{"--profile", "high", "--threads", "1", "--rate", "48000"}, "fwrite error(6).\n"},
        {{"--profile", "high", "--threads", "2", "--rate", "48000"}, "fwrite error(6).\n"},
        {{"--profile", "high", "--threads", "1", "--rate", "22050"}, "fwrite error(4).\n"},
        {{"--profile", "high", "--threads", "2", "--rate", "22050"}, "fwrite error(4).\n"},
    };
    for (const Case& c : cases) {
        writefile(td.file("out.wav"), {7, 7, 7});
        ASSERT_EQ(::chmod(td.file("out.wav").c_str(), 0640), 0);
        const auto before = listing(td.path);
        std::vector<std::string> args = {"--quiet"};
        for (const auto& a : c.args) args.push_back(a == "t.raw" ? td.file(a) : a);
        args.push_back(td.file("in.wav"));
        args.push_back(td.file("out.wav"));
        const RunResult r = runvarlo(args, limit);
        const std::string label = c.args.empty() ? "same rate" : c.args[0];
        EXPECT_EQ(r.status, 255) << label;
        EXPECT_EQ(r.err.rfind(c.first, 0), 0u) << label << ": " << r.err;
        EXPECT_NE(r.err.find(": File too large\n"), std::string::npos) << label << ": " << r.err;
        EXPECT_EQ(readfile(td.file("out.wav")), Bytes({7, 7, 7})) << label;
        EXPECT_EQ(modeof(td.file("out.wav")), 0640u) << label;
        EXPECT_EQ(listing(td.path), before) << label;
    }
    // Success: the destination's bits stay; a new file gets 0666 less the umask.
    for (const char* mode : {"--quiet", "--twopass"}) {
        const RunResult r = runvarlo({"--quiet", mode, td.file("in.wav"), td.file("out.wav")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readfile(td.file("out.wav")).size(), 44u + 40000 * 4) << mode;
        EXPECT_EQ(modeof(td.file("out.wav")), 0640u) << mode;
    }
    const RunResult r = runvarlo({"--quiet", td.file("in.wav"), td.file("new.wav")}, "umask 027;");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(modeof(td.file("new.wav")), 0640u);
    // A link to the destination is written through: the link stays a link.
    ASSERT_EQ(::symlink("new.wav", td.file("link.wav").c_str()), 0);
    ASSERT_EQ(runvarlo({"--quiet", "--bits", "8", td.file("in.wav"), td.file("link.wav")}).status, 0);
    struct stat st;
    ASSERT_EQ(::lstat(td.file("link.wav").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(readfile(td.file("new.wav")).size(), 44u + 40000 * 2);
    EXPECT_EQ(listing(td.path), (std::set<std::string>{"in.wav", "out.wav", "new.wav", "link.wav"}));
}

// Signals whose default action ends the process, in the middle of a long
// run: the process dies of the signal, the files it was writing are gone and
// the old destination is untouched.
TEST(Reliability, SignalsLeaveNothingBehind) {
    TempDir td;
    writefile(td.file("in.wav"), makewav(1, 44100, 16, tone(44100 * 120, 1)));
    // The last run starts with SIGHUP ignored, as under nohup: it stays
    // ignored, and the run completes.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGRTMIN + 3, 0}) {
        const bool ignored = sig == 0;
        if (ignored) {
            sig = SIGHUP;
            ::signal(SIGHUP, SIG_IGN);
        }
        writefile(td.file("out.wav"), {5, 5});
        const auto before = listing(td.path);
        // No core file for SIGQUIT: the shell gives its process to varlo.
        const pid_t pid = spawn({"sh", "-c", "ulimit -c 0; exec \"$0\" \"$@\"", VARLO_BINARY, "--quiet", "--twopass",
                                 "--tmpfile", td.file("t.raw"), "--rate", "48000", td.file("in.wav"),
                                 td.file("out.wav")});
        ASSERT_GT(pid, 0);
        if (ignored) ::signal(SIGHUP, SIG_DFL);
        // A moment: until both the temporary file and the new output exist.
        EXPECT_TRUE(waitfor([&] { return listing(td.path).size() == before.size() + 2; })) << sig;
        ::kill(pid, sig);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        if (ignored) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            EXPECT_EQ(readfile(td.file("out.wav")).size(), 44u + (uint64_t(48000) * 120 + 2) * 2);
            EXPECT_EQ(listing(td.path), before);
            continue;
        }
        ASSERT_TRUE(WIFSIGNALED(status)) << sig << " status " << status;
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_EQ(listing(td.path), before) << sig;
        EXPECT_EQ(readfile(td.file("out.wav")), Bytes({5, 5})) << sig;
    }
}

// The limits of the process: a file size limit makes the write that passes
// it fail as any failed write (status 255, the file and the reason), and the
// CPU time limit ends the process by SIGXCPU; either way nothing it was
// writing is left, and the old destination keeps its bytes.
TEST(Reliability, ProcessLimitsLeaveNothingBehind) {
    TempDir td;
    writefile(td.file("in.wav"), makewav(2, 44100, 16, tone(100000, 2)));
    struct Case {
        std::vector<std::string> args;
        std::string out, first;  // the destination, the first line on standard error
        std::string named = "";  // the file the second line names: the destination when empty
    } cases[] = {
        {{"--rate", "48000"}, "out.flac", "fwrite error("},
        {{}, "out.flac", "Error: cannot write the output file.\n"},
        {{"--threads", "1", "--rate", "22050", "--bits", "24"}, "out.flac", "fwrite error("},
        {{"--rate", "48000"}, "out.wav", "fwrite error("},
        {{"--twopass"}, "out.flac", "Error: cannot write the temporary file.\n", "the anonymous temporary file"},
    };
    for (const Case& c : cases) {
        writefile(td.file(c.out), {6, 6});
        const auto before = listing(td.path);
        std::vector<std::string> args = {"--quiet"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(td.file("in.wav"));
        args.push_back(td.file(c.out));
        const RunResult r = runvarlo(args, "ulimit -f 100;");
        EXPECT_EQ(r.status, 255) << c.out << " " << c.args.size();
        EXPECT_EQ(r.err.rfind(c.first, 0), 0u) << r.err;
        const std::string named = c.named.empty() ? td.file(c.out) : c.named;
        EXPECT_NE(r.err.find("\nvarlo: " + named + ": File too large\n"), std::string::npos) << r.err;
        EXPECT_EQ(readfile(td.file(c.out)), Bytes({6, 6})) << c.out;
        EXPECT_EQ(listing(td.path), before) << c.out;
        std::filesystem::remove(td.file(c.out));
    }
    // A stream of zeros without end, 192 kHz to 8 kHz in two passes, until
    // the second of CPU time is spent.
    Bytes header = makewav(2, 192000, 16, {});
    for (size_t at : {4, 40}) header[at] = header[at + 1] = header[at + 2] = header[at + 3] = 0xff;
    writefile(td.file("endless.hdr"), header);
    writefile(td.file("out.wav"), {6, 6});
    const auto before = listing(td.path);
    const RunResult r = runshell("ulimit -S -t 1; cd '" + td.path + "' && { cat endless.hdr; cat /dev/zero; } | '" +
                                 VARLO_BINARY "' --quiet --twopass --tmpfile t.raw --rate 8000 - out.wav");
    EXPECT_EQ(r.status, 128 + SIGXCPU) << r.err;
    EXPECT_EQ(readfile(td.file("out.wav")), Bytes({6, 6}));
    EXPECT_EQ(listing(td.path), before);
}

// Destinations that are not regular files are written as they are; the size
// patch is skipped where there is no file to patch.
TEST(Reliability, DevicesAndFifosAreWrittenDirectly) {
    TempDir td;
    const Bytes data = tone(3000, 2);
    writefile(td.file("in.wav"), makewav(2, 44100, 16, data));
    RunResult r = runvarlo({"--quiet", td.file("in.wav"), "/dev/null"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = runvarlo({"--quiet", "--rate", "48000", td.file("in.wav"), "/dev/null"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = runvarlo({"--quiet", td.file("in.wav"), "/dev/full"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Error: cannot write the output file.\nvarlo: /dev/full: No space left on device\n");
    // A FIFO gets the header with the sizes known in advance, then the
    // samples: the same bytes as a file.
    ASSERT_EQ(::mkfifo(td.file("fifo").c_str(), 0600), 0);
    r = runshell("cat '" + td.file("fifo") + "' > '" + td.file("copy") + "' & '" VARLO_BINARY "' --quiet '" +
                 td.file("in.wav") + "' '" + td.file("fifo") + "'; s=$?; wait; exit $s");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readfile(td.file("copy")), makewav(2, 44100, 16, data));
    // Standard output redirected to a file is patched like a file.
    r = runshell("'" VARLO_BINARY "' --quiet '" + td.file("in.wav") + "' /dev/stdout > '" + td.file("so.wav") + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readfile(td.file("so.wav")), makewav(2, 44100, 16, data));
    // Without --quiet the console's lines go to standard error, not into
    // the file.
    r = runshell("'" VARLO_BINARY "' '" + td.file("in.wav") + "' /dev/stdout > '" + td.file("so.wav") + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readfile(td.file("so.wav")), makewav(2, 44100, 16, data));
    EXPECT_EQ(r.err.rfind("Korvane sampling rate converter", 0), 0u) << r.err;
    // Standard output opened for reading and writing over a longer file:
    // the header gives what the run wrote, not the stale bytes after it.
    writefile(td.file("old.bin"), Bytes(100000, 0xA5));
    r = runshell("'" VARLO_BINARY "' --quiet '" + td.file("in.wav") + "' - 1<>'" + td.file("old.bin") + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    const Bytes old = readfile(td.file("old.bin"));
    const Bytes want = makewav(2, 44100, 16, data);
    ASSERT_EQ(old.size(), 100000u);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), old.begin()));
    EXPECT_EQ(old[want.size()], 0xA5);
    // Also when /dev/stdout is a pipe.
    r = runshell("'" VARLO_BINARY "' '" + td.file("in.wav") + "' /dev/stdout | cat > '" + td.file("so.wav") + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readfile(td.file("so.wav")), makewav(2, 44100, 16, data));
}

// Each failure names the file and says what was found or the system's reason,
// after the message that has always been printed.
TEST(Reliability, MessagesNameTheFileAndTheCause) {
    TempDir td;
    writefile(td.file("in.wav"), makewav(1, 44100, 16, tone(10, 1)));
    std::filesystem::create_directory(td.file("dir"));
    writefile(td.file("empty.wav"), {});
    writefile(td.file("short.wav"), {'R', 'I'});
    Bytes rifx = makewav(1, 44100, 16, tone(10, 1));
    rifx[3] = 'X';
    writefile(td.file("rifx.wav"), rifx);
    Bytes junk = makewav(1, 44100, 16, tone(10, 1));
    std::copy_n("JUNK", 4, junk.begin() + 12);
    writefile(td.file("junk.wav"), junk);
    Bytes avi = makewav(1, 44100, 16, tone(10, 1));
    std::copy_n("AVI ", 4, avi.begin() + 8);
    writefile(td.file("avi.wav"), avi);
    Bytes binary = makewav(1, 44100, 16, tone(10, 1));
    binary[0] = 0;
    binary[1] = 0xff;
    writefile(td.file("binary.wav"), binary);
    Bytes rate = makewav(1, 44100, 16, tone(10, 1));
    rate[28] += 1;
    writefile(td.file("rate.wav"), rate);
    Bytes adpcm = makewav(1, 44100, 16, tone(10, 1));
    adpcm[20] = 2;
    writefile(td.file("adpcm.wav"), adpcm);
    Bytes nodata = makewav(1, 44100, 16, {});
    nodata.resize(36);
    writefile(td.file("nodata.wav"), nodata);
    const std::string p = td.path + "/";
    struct Case {
        std::string src, dst, err;
    } cases[] = {
        {"missing.wav", "o.wav", "cannot open input file.\nvarlo: " + p + "missing.wav: No such file or directory\n"},
        // A directory is no source: a read error (header fault 1, "unknown
        // error 1", before).
        {"dir", "o.wav", "cannot open input file.\nvarlo: " + p + "dir: Is a directory\n"},
        {"empty.wav", "o.wav", "unknown error 1\nvarlo: " + p + "empty.wav: not a RIFF/WAVE file (the file is empty)\n"},
        {"short.wav", "o.wav", "unknown error 1\nvarlo: " + p + "short.wav: not a RIFF/WAVE file (it ends after 2 bytes)\n"},
        {"rifx.wav", "o.wav", "unknown error 1\nvarlo: " + p + "rifx.wav: not a RIFF/WAVE file (it begins with \"RIFX\")\n"},
        {"binary.wav", "o.wav",
         "unknown error 1\nvarlo: " + p + "binary.wav: not a RIFF/WAVE file (it begins with \"\\x00\\xFFFF\")\n"},
        {"junk.wav", "o.wav",
         "unknown error 2\nvarlo: " + p + "junk.wav: a WAVE file whose data chunk comes before its fmt chunk\n"},
        {"avi.wav", "o.wav",
         "unknown error 2\nvarlo: " + p + "avi.wav: a RIFF file, but not WAVE (bytes 8 to 11 are \"AVI \")\n"},
        {"rate.wav", "o.wav",
         "unknown error 4\nvarlo: " + p +
             "rate.wav: its byte rate 88201 is not a whole multiple of its sampling rate 44100 Hz\n"},
        {"adpcm.wav", "o.wav",
         "Error: Only PCM is supported.\nvarlo: " + p +
             "adpcm.wav: its format tag is 2, not 1 (integer PCM), 3 (floating point) or 65534 (extensible)\n"},
        {"nodata.wav", "o.wav",
         "Couldn't find data chank\nvarlo: " + p + "nodata.wav: no data chunk before the end of the file\n"},
        {"in.wav", "dir", "cannot open output file.\nvarlo: " + p + "dir: Is a directory\n"},
        {"in.wav", "nodir/o.wav", "cannot open output file.\nvarlo: " + p + "nodir/o.wav: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        const RunResult r = runvarlo({"--quiet", p + c.src, p + c.dst});
        EXPECT_EQ(r.status, 255) << c.src;
        EXPECT_EQ(r.err, c.err) << c.src;
        EXPECT_FALSE(std::filesystem::exists(p + "o.wav")) << c.src;
    }
}

namespace {

// Everything in a directory as it stands: each name with its kind, mode,
// owner and bytes (a link's target for a link).
struct Entry {
    char kind = '?';
    mode_t mode = 0;
    uid_t uid = 0;
    Bytes bytes;
    bool operator==(const Entry&) const = default;
};
std::map<std::string, Entry> snapshot(const std::string& dir) {
    std::map<std::string, Entry> m;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string p = e.path().string();
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0) continue;
        Entry x;
        x.mode = st.st_mode & 07777;
        x.uid = st.st_uid;
        if (S_ISLNK(st.st_mode)) {
            x.kind = 'l';
            const std::string t = std::filesystem::read_symlink(p).string();
            x.bytes.assign(t.begin(), t.end());
        } else if (S_ISREG(st.st_mode)) {
            x.kind = 'f';
            x.bytes = readfile(p);
        } else {
            x.kind = S_ISDIR(st.st_mode) ? 'd' : 'o';
        }
        m[e.path().filename().string()] = x;
    }
    return m;
}

uint32_t le32at(const Bytes& b, size_t at) {
    return b.size() < at + 4 ? 0 : uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
                                       uint32_t(b[at + 3]) << 24;
}

// The binary and its arguments as a shell command line.
std::string shellwords(const std::vector<std::string>& args) {
    std::string cmd = "'" VARLO_BINARY "'";
    for (const auto& a : args) cmd += " '" + a + "'";
    return cmd;
}

}  // namespace

// Hostile spellings and names, run from inside the directory: each is
// refused with the system's reason or a message naming the file, and every
// file involved (the source, a link's target, an existing --tmpfile name)
// keeps its bytes; nothing new is left behind.
TEST(Reliability, HostileNamesAreRefusedAndEveryFileKept) {
    TempDir td;
    const std::string d = td.path;
    writefile(td.file("s.wav"), makewav(2, 48000, 16, tone(3000, 2)));
    writefile(td.file("victim.txt"), {'k', 'e', 'e', 'p'});
    std::filesystem::create_directory(td.file("dir"));
    ASSERT_EQ(::symlink("s.wav", td.file("link.wav").c_str()), 0);
    ASSERT_EQ(::symlink("loop.wav", td.file("loop.wav").c_str()), 0);
    ASSERT_EQ(::symlink("a.wav", td.file("b.wav").c_str()), 0);
    ASSERT_EQ(::symlink("b.wav", td.file("a.wav").c_str()), 0);
    ASSERT_EQ(::symlink("loopdir", td.file("loopdir").c_str()), 0);
    ASSERT_EQ(::symlink("victim.txt", td.file("tmplink").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere.raw", td.file("tmpdangling").c_str()), 0);
    const std::string isrc = "is the source file; refusing to overwrite it.\n";
    const std::string exists = "exists already; refusing to overwrite it.\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;  // all of standard error
    } cases[] = {
        {{"--rate", "44100", "s.wav", "s.wav/"}, "Error: the destination s.wav/ " + isrc},
        {{"--rate", "44100", "s.wav", "link.wav/"}, "Error: the destination link.wav/ " + isrc},
        {{"--rate", "44100", "s.wav", "./s.wav//"}, "Error: the destination ./s.wav// " + isrc},
        {{"--rate", "44100", "s.wav", d + "/dir/../s.wav/"}, "Error: the destination " + d + "/dir/../s.wav/ " + isrc},
        {{"s.wav", "new.wav/"}, "cannot open output file.\nvarlo: new.wav/: Not a directory\n"},
        {{"s.wav", "victim.txt/"}, "cannot open output file.\nvarlo: victim.txt/: Not a directory\n"},
        {{"s.wav", "dir/"}, "cannot open output file.\nvarlo: dir/: Is a directory\n"},
        {{"s.wav", "loop.wav"}, "cannot open output file.\nvarlo: loop.wav: Too many levels of symbolic links\n"},
        {{"s.wav", "a.wav"}, "cannot open output file.\nvarlo: a.wav: Too many levels of symbolic links\n"},
        {{"s.wav", "loopdir/o.wav"}, "cannot open output file.\nvarlo: loopdir/o.wav: Too many levels of symbolic links\n"},
        {{"--twopass", "--tmpfile", "victim.txt", "s.wav", "o.wav"}, "Error: the temporary file victim.txt " + exists},
        {{"--twopass", "--tmpfile", "tmplink", "s.wav", "o.wav"}, "Error: the temporary file tmplink " + exists},
        {{"--normalize", "--tmpfile", "tmpdangling", "s.wav", "o.wav"}, "Error: the temporary file tmpdangling " + exists},
        {{"--twopass", "--tmpfile", "dir", "s.wav", "o.wav"}, "Error: the temporary file dir " + exists},
        {{"--twopass", "--tmpfile", "s.wav/", "s.wav", "o.wav"}, "Error: the temporary file s.wav/ " + isrc},
        // A full device: the numbered line (its number, ?, depends on the
        // block) or the write message, the file and the reason; an ordinary
        // failure, not an abnormal end.
        {{"s.wav", "/dev/full"}, "Error: cannot write the output file.\nvarlo: /dev/full: No space left on device\n"},
        {{"--rate", "96000", "s.wav", "/dev/full"}, "fwrite error(?).\nvarlo: /dev/full: No space left on device\n"},
        {{"--rate", "44100", "--dither", "3", "s.wav", "/dev/full"},
         "fwrite error(?).\nvarlo: /dev/full: No space left on device\n"},
        {{"--twopass", "--rate", "44100", "s.wav", "/dev/full"},
         "Error: cannot write the output file.\nvarlo: /dev/full: No space left on device\n"},
    };
    const auto before = snapshot(d);
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--quiet"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = runshell("cd '" + d + "' && exec " + shellwords(args));
        std::string label;
        for (const auto& a : c.args) label += a + " ";
        std::string err = r.err;
        if (err.rfind("fwrite error(", 0) == 0 && err.size() > 13) err[13] = '?';
        EXPECT_EQ(r.status, 255) << label;
        EXPECT_EQ(err, c.err) << label;
        EXPECT_TRUE(snapshot(d) == before) << label;
    }
}

// Sources that end before their header says are converted as far as they
// go, with a warning naming the file and both counts; the output's header
// describes what was written.
TEST(Reliability, SourcesThatEndEarlyAreReported) {
    TempDir td;
    const Bytes full = makewav(2, 48000, 16, tone(20000, 2));
    Bytes cut(full.begin(), full.begin() + 44 + 8000 * 4);
    writefile(td.file("full.wav"), full);
    writefile(td.file("cut.wav"), cut);
    struct Case {
        std::string command;  // the run, in the directory
        std::string warning;
        uint64_t frames;  // output frames
    } cases[] = {
        {shellwords({"--quiet", "cut.wav", "o.wav"}), "Warning: cut.wav ends early: its header gives 20000 frames, 8000 were found and converted.\n", 8000},
        {shellwords({"--quiet", "--rate", "96000", "cut.wav", "o.wav"}), "Warning: cut.wav ends early: its header gives 20000 frames, 8000 were found and converted.\n", 16002},
        {shellwords({"--quiet", "--twopass", "--rate", "24000", "cut.wav", "o.wav"}), "Warning: cut.wav ends early: its header gives 20000 frames, 8000 were found and converted.\n", 4002},
        // A pipe that closes early.
        {"head -c 20044 full.wav | " + shellwords({"--quiet", "--rate", "44100", "-", "o.wav"}),
         "Warning: standard input ends early: its header gives 20000 frames, 5000 were found and converted.\n", 4595},
        // The high profile, read by a thread of its own.
        {shellwords({"--quiet", "--profile", "high", "--threads", "2", "--rate", "96000", "cut.wav", "o.wav"}),
         "Warning: cut.wav ends early: its header gives 20000 frames, 8000 were found and converted.\n", 16000},
        {"head -c 20044 full.wav | " +
             shellwords({"--quiet", "--profile", "high", "--threads", "2", "--rate", "44100", "-", "o.wav"}),
         "Warning: standard input ends early: its header gives 20000 frames, 5000 were found and converted.\n", 4594},
    };
    for (const Case& c : cases) {
        const RunResult r = runshell("cd '" + td.path + "' && " + c.command);
        EXPECT_EQ(r.status, 0) << c.command << ": " << r.err;
        EXPECT_EQ(r.err, c.warning) << c.command;
        const Bytes out = readfile(td.file("o.wav"));
        EXPECT_EQ(out.size(), 44 + c.frames * 4) << c.command;
        EXPECT_EQ(le32at(out, 4), out.size() - 8) << c.command;
        EXPECT_EQ(le32at(out, 40), c.frames * 4) << c.command;
    }
    // A complete source says nothing.
    const RunResult r = runvarlo({"--quiet", "--rate", "44100", td.file("full.wav"), td.file("o.wav")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

// A named temporary file is the run's own: a second run given the same name
// while the first is using it is refused, and the first completes with the
// same bytes as a run with an anonymous temporary file.
TEST(Reliability, TwoRunsCannotShareATemporaryFile) {
    TempDir td;
    writefile(td.file("in.wav"), makewav(1, 44100, 16, tone(44100 * 60, 1)));
    ASSERT_EQ(runvarlo({"--quiet", "--twopass", "--rate", "48000", td.file("in.wav"), td.file("ref.wav")}).status, 0);
    const pid_t pid = spawn({VARLO_BINARY, "--quiet", "--twopass", "--tmpfile", td.file("t.raw"), "--rate", "48000",
                             td.file("in.wav"), td.file("a.wav")});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitfor([&] { return std::filesystem::exists(td.file("t.raw")); }));
    const RunResult second =
        runvarlo({"--quiet", "--twopass", "--tmpfile", td.file("t.raw"), "--rate", "48000", td.file("in.wav"),
                  td.file("b.wav")});
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(second.status, 255);
    // Refused before it started, or, had the first run been between its
    // check and its creation, when creating it.
    EXPECT_TRUE(second.err == "Error: the temporary file " + td.file("t.raw") + " exists already; refusing to overwrite it.\n" ||
                second.err == "cannot open temporary file.\nvarlo: " + td.file("t.raw") + ": File exists\n")
        << second.err;
    EXPECT_EQ(readfile(td.file("a.wav")), readfile(td.file("ref.wav")));
    EXPECT_FALSE(std::filesystem::exists(td.file("b.wav")));
    EXPECT_FALSE(std::filesystem::exists(td.file("t.raw")));
}

// What a replaced file keeps: its permission bits but set-user-ID,
// set-group-ID and sticky, and (as root) its owner.  Any name the file
// system takes works: the hidden file beside it has a short name of its own.
TEST(Reliability, ReplacedFilesKeepModeAndOwnerButNotPrivilege) {
    TempDir td;
    writefile(td.file("in.wav"), makewav(1, 44100, 16, tone(100, 1)));
    const bool root = ::geteuid() == 0;
    // A change of owner clears set-user-ID and set-group-ID by itself, but
    // not sticky, and a file of the run's own user changes no owner: each
    // bit is dropped by the run, whoever owns the file.
    struct Case {
        mode_t mode, kept;
        bool theirs;  // owned by another user (as root only)
    } cases[] = {
        {06755, 0755, true}, {07755, 0755, true}, {01644, 0644, true},
        {07755, 0755, false}, {04700, 0700, false}, {02750, 0750, false}, {01666, 0666, false},
    };
    for (const Case& c : cases) {
        if (c.theirs && !root) continue;
        std::filesystem::remove(td.file("d.wav"));
        writefile(td.file("d.wav"), {1});
        ASSERT_EQ(::chmod(td.file("d.wav").c_str(), c.mode), 0);
        if (c.theirs) {
            ASSERT_EQ(::chown(td.file("d.wav").c_str(), 65534, 65534), 0);
        }
        RunResult r = runvarlo({"--quiet", td.file("in.wav"), td.file("d.wav")});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(modeof(td.file("d.wav")), c.kept) << std::oct << c.mode;
        struct stat st;
        ASSERT_EQ(::stat(td.file("d.wav").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.theirs ? 65534u : ::geteuid()) << std::oct << c.mode;
        EXPECT_EQ(readfile(td.file("d.wav")).size(), 44u + 200);
    }

    const std::string name(250, 'n');
    const RunResult r = runvarlo({"--quiet", td.file("in.wav"), td.file(name + ".wav")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(listing(td.path), (std::set<std::string>{"in.wav", "d.wav", name + ".wav"}));
}

// As another user: a file that may be written but not replaced (another
// user's, in a sticky directory) is refused before the conversion; one
// whose group the run may not give says so.  Needs root to set it up.
TEST(Reliability, StickyDirectoriesAndOwnersAsAnotherUser) {
    if (::geteuid() != 0 || !havecommand("setpriv")) GTEST_SKIP() << "needs root and setpriv";
    TempDir td;
    ASSERT_EQ(::chmod(td.path.c_str(), 01777), 0);
    writefile(td.file("in.wav"), makewav(1, 44100, 16, tone(100, 1)));
    writefile(td.file("roots.wav"), {1, 2});
    ASSERT_EQ(::chmod(td.file("roots.wav").c_str(), 0666), 0);
    writefile(td.file("theirs.wav"), {3});
    ASSERT_EQ(::chown(td.file("theirs.wav").c_str(), 65534, 0), 0);
    const std::string as = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    RunResult r = runshell(as + shellwords({"--quiet", td.file("in.wav"), td.file("roots.wav")}));
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "cannot open output file.\nvarlo: " + td.file("roots.wav") +
                         ": it may be written but not replaced: it belongs to another user, in a directory where only "
                         "a file's owner may replace it\n");
    EXPECT_EQ(readfile(td.file("roots.wav")), Bytes({1, 2}));
    r = runshell(as + shellwords({"--quiet", td.file("in.wav"), td.file("theirs.wav")}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Warning: the new " + td.file("theirs.wav") +
                         " belongs to user 65534, group 65534; the file it replaces belongs to user 65534, group 0, "
                         "which this run may not give it.\n");
    EXPECT_EQ(readfile(td.file("theirs.wav")).size(), 44u + 200);
    EXPECT_EQ(listing(td.path), (std::set<std::string>{"in.wav", "roots.wav", "theirs.wav"}));
}

// A file system that fills up in the middle of a run: the old destination
// and its directory as they were, status 255.  Needs a small tmpfs of its own
// (root, and a system that lets it mount one).
TEST(Reliability, AFullFileSystemFailsTheRunCleanly) {
    TempDir td;
    const std::string mnt = td.file("small");
    std::filesystem::create_directory(mnt);
    if (::geteuid() != 0 || runshell("mount -t tmpfs -o size=256k tmpfs '" + mnt + "'").status != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here";
    writefile(td.file("in.wav"), makewav(2, 44100, 16, tone(200000, 2)));
    for (const char* rate : {"44100", "48000", "22050"}) {
        writefile(mnt + "/out.wav", {4, 4});
        const auto before = snapshot(mnt);
        const RunResult r = runvarlo({"--quiet", "--rate", rate, td.file("in.wav"), mnt + "/out.wav"});
        EXPECT_EQ(r.status, 255) << rate;
        EXPECT_NE(r.err.find("varlo: " + mnt + "/out.wav: No space left on device\n"), std::string::npos)
            << rate << ": " << r.err;
        EXPECT_TRUE(snapshot(mnt) == before) << rate;
    }
    (void)runshell("umount '" + mnt + "'");
}

// Once the new file has taken the destination's name the run has succeeded:
// a signal that arrives then (held here by making the rename return a second
// late, under strace) does not turn it into a failure.
TEST(Reliability, ASignalAfterTheRenameStillEndsWithSuccess) {
    if (!havecommand("strace")) GTEST_SKIP() << "strace not installed";
    TempDir td;
    writefile(td.file("in.wav"), makewav(1, 44100, 16, tone(4410, 1)));
    writefile(td.file("out.wav"), {5, 5});
    // A leak check at the exit cannot trace a process that is being traced.
    std::vector<std::string> env;
    std::string asan = "ASAN_OPTIONS=detect_leaks=0";
    for (char** e = environ; *e; ++e) {
        if (std::string(*e).rfind("ASAN_OPTIONS=", 0) == 0)
            asan = std::string(*e) + ":detect_leaks=0";
        else
            env.push_back(*e);
    }
    env.push_back(asan);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = spawn({"strace", "-f", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2", "-e",
                             "inject=rename,renameat,renameat2:delay_exit=1000000", VARLO_BINARY, "--quiet",
                             td.file("in.wav"), td.file("out.wav")},
                            envp.data());
    ASSERT_GT(pid, 0);
    // Until the destination is the new file, inside the delayed rename.
    ASSERT_TRUE(waitfor([&] { return readfile(td.file("out.wav")).size() == 44u + 4410 * 2; }));
    std::string children;
    {
        const Bytes c = readfile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
        children.assign(c.begin(), c.end());
    }
    const pid_t child = pid_t(std::atoi(children.c_str()));
    ASSERT_GT(child, 0) << children;
    ASSERT_EQ(::kill(child, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(listing(td.path), (std::set<std::string>{"in.wav", "out.wav"}));
}

// The output is on its disk before it takes the destination's name: the
// hidden file is synced, and only then renamed (the calls as the system saw
// them, under strace).
TEST(Reliability, TheOutputIsSyncedBeforeItIsRenamed) {
    if (!havecommand("strace")) GTEST_SKIP() << "strace not installed";
    TempDir td;
    writefile(td.file("in.wav"), makewav(2, 44100, 16, tone(30000, 2)));
    const std::vector<std::vector<std::string>> cases = {
        {"--rate", "48000", "out.wav"},
        {"out.wav"},
        {"--twopass", "--rate", "32000", "out.wav"},
        {"--rate", "48000", "out.flac"},
        {"--threads", "2", "--rate", "96000", "out.flac"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--quiet"};
        args.insert(args.end(), c.begin(), c.end() - 1);
        args.push_back(td.file("in.wav"));
        args.push_back(td.file(c.back()));
        std::string cmd = "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -f -o '" + td.file("log") +
                          "' -e trace=openat,fsync,fdatasync,rename,renameat,renameat2 " + shellwords(args);
        const RunResult r = runshell(cmd);
        ASSERT_EQ(r.status, 0) << r.err;
        const Bytes log = readfile(td.file("log"));
        std::vector<std::string> lines(1);
        for (unsigned char ch : log) {
            if (ch == '\n')
                lines.emplace_back();
            else
                lines.back().push_back(char(ch));
        }
        std::string temp, fd;
        size_t synced = 0, renamed = 0;
        for (size_t i = 0; i < lines.size(); ++i) {
            const std::string& l = lines[i];
            const size_t at = l.find("/.varlo-");
            if (temp.empty() && at != std::string::npos && l.find("openat(") != std::string::npos) {
                const size_t q = l.find('"', at);
                temp = l.substr(l.find('"') + 1, q - l.find('"') - 1);
                fd = l.substr(l.rfind("= ") + 2);
            } else if (!fd.empty() && !synced &&
                       (l.find("fsync(" + fd + ")") != std::string::npos ||
                        l.find("fdatasync(" + fd + ")") != std::string::npos) &&
                       l.find("= 0") != std::string::npos) {
                synced = i;
            } else if (!temp.empty() && l.find("rename") != std::string::npos &&
                       l.find("\"" + temp + "\", \"" + td.file(c.back()) + "\"") != std::string::npos) {
                renamed = i;
            }
        }
        const std::string label = c.front();
        ASSERT_FALSE(temp.empty()) << label;
        EXPECT_GT(synced, 0u) << label << ": " << temp << " (descriptor " << fd << ") is never synced";
        EXPECT_GT(renamed, 0u) << label << ": " << temp << " is never renamed";
        EXPECT_LT(synced, renamed) << label;
        EXPECT_EQ(listing(td.path), (std::set<std::string>{"in.wav", "log", c.back()})) << label;
        std::filesystem::remove(td.file(c.back()));
    }
}

// The files a run creates for itself are created with O_EXCL and O_NOFOLLOW
// in the call that creates them, whatever was checked before: a file, a
// link to a file, a dangling link or a directory put at the name is never
// opened, followed or changed, and a guard holds only what was made.
TEST(Reliability, CreatingARunsOwnFileTakesNothingThatIsThere) {
    struct Recorder final : varlo::FileGuard {
        std::vector<std::string> held;
        int hold(std::string& path, const std::function<int(std::string&)>& make) override {
            const int fd = make(path);
            if (fd >= 0) held.push_back(path);
            return fd;
        }
        void release(const std::string& path) override { std::erase(held, path); }
        void commit() override {}
    };
    TempDir td;
    writefile(td.file("victim.txt"), {'k', 'e', 'e', 'p'});
    writefile(td.file("file"), {'o', 'l', 'd'});
    ASSERT_EQ(::symlink("victim.txt", td.file("link").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere.raw", td.file("dangling").c_str()), 0);
    std::filesystem::create_directory(td.file("dir"));
    const auto before = listing(td.path);
    for (const char* name : {"file", "link", "dangling", "dir"}) {
        for (bool guarded : {false, true}) {
            Recorder guard;
            errno = 0;
            std::FILE* fp = varlo::createexclusive(td.file(name), guarded ? &guard : nullptr);
            EXPECT_EQ(fp, nullptr) << name;
            if (fp) std::fclose(fp);
            EXPECT_EQ(errno, EEXIST) << name;
            EXPECT_TRUE(guard.held.empty()) << name;
        }
        EXPECT_EQ(readfile(td.file("victim.txt")), Bytes({'k', 'e', 'e', 'p'}));
        EXPECT_EQ(readfile(td.file("file")), Bytes({'o', 'l', 'd'}));
        EXPECT_EQ(listing(td.path), before) << name;
    }
    Recorder guard;
    std::FILE* fp = varlo::createexclusive(td.file("new.raw"), &guard);
    ASSERT_NE(fp, nullptr);
    std::fclose(fp);
    EXPECT_EQ(guard.held, std::vector<std::string>{td.file("new.raw")});
    EXPECT_EQ(modeof(td.file("new.raw")), 0600u);
}
