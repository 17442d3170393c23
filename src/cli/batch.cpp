// A collection in one run (--output-dir): every destination planned before
// anything starts, the files converted by --jobs threads at once, a line per
// file as it ends, a progress line on a terminal, the manifest, and the
// summary.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli.h"
#include "io/open.h"
#include "job/batch.h"
#include "job/measure.h"

namespace varlo {

namespace {

// NaN, negative and infinite values fail the first check and come back as dashes, and the upper
// bound keeps lround within range. For example, 3725.4 rounds to 3725 and gives 1:02:05.
std::string hms(double seconds) {
    if (!(seconds >= 0) || seconds > 1e7) return "--:--:--";
    const long s = std::lround(seconds);
    return textf("%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
}

// What became of one planned item. The default status stays on an item that no worker claimed,
// which is how the summary counts files not started after an interrupt.
struct Outcome {
    enum class Status { notstarted, converted, skipped, failed, cancelled } status = Status::notstarted;
    std::string message;
};

// What the jobs share.
struct Shared {
    const RunSettings& rs;
    const BatchPlan& plan;
    // One slot per planned item, written only by the worker that claimed its index and read by
    // runbatch after the join, so it needs no lock.
    std::vector<Outcome> outcomes;
    std::vector<std::atomic<double>> seconds;  // each source's audio, 0 when not known
    std::vector<std::atomic<double>> done;  // audio seconds of each source done so far
    // Index of the next item to claim. It runs past the item count as the workers find nothing
    // left.
    std::atomic<size_t> next{0};
    std::atomic<size_t> finished{0};
    std::mutex console;  // the lines on the console and the manifest
    std::FILE* manifest = nullptr;
    bool progressline = false;  // the console is a terminal and not quiet
    int linewidth = 0;          // of the progress line drawn, to blank it

    // The vectors get their full size here and are never resized, since atomics cannot be moved.
    // Both references must outlive the workers.
    Shared(const RunSettings& rs, const BatchPlan& plan)
        : rs(rs), plan(plan), outcomes(plan.items.size()), seconds(plan.items.size()), done(plan.items.size()) {
        for (auto& d : done) d.store(0.0);
        for (auto& d : seconds) d.store(0.0);
    }

    // Blanks the progress line, under the console lock.
    void blank() {
        // Overwrites the drawn text with linewidth spaces and leaves the cursor at the start of
        // the line, ready for other output.
        if (linewidth) std::fprintf(stdout, "\r%*s\r", linewidth, "");
        linewidth = 0;
    }

    // Takes the console lock itself, so a caller must not hold it. The blanking is flushed before
    // the text is written, because the text may go to another stream and would otherwise appear on
    // top of the progress line.
    void say(std::FILE* to, const std::string& text) {
        std::lock_guard<std::mutex> lock(console);
        blank();
        std::fflush(stdout);
        std::fputs(text.c_str(), to);
        std::fflush(to);
    }

    void record(const ManifestEntry& e) {
        if (manifest) recordline(manifestline(e));
    }
    // Needs an open manifest, which the callers check. Flushing each line under the lock keeps
    // lines from different jobs whole and leaves the finished ones in the file if the process ends
    // early.
    void recordline(const std::string& line) {
        std::lock_guard<std::mutex> lock(console);
        std::fputs((line + "\n").c_str(), manifest);
        std::fflush(manifest);
    }
};

// What one job tells the run.
struct JobConsole final : JobHooks {
    Shared& sh;
    size_t index;
    // Collected while the job runs and printed in one piece afterwards, so that warnings of files
    // converted at once do not mix.
    std::string warnings;
    int passes = 1, pass = 1;
    JobConsole(Shared& sh, size_t index) : sh(sh), index(index) {}
    void warn(const std::string& text) override { warnings += text; }
    void summary(const FileSettings&, const WavInfo& wi) override {
        // A length that is unknown here leaves the slot as it was: the value from the header scan,
        // or 0.
        if (wi.frames != unknownframes && wi.sfrq > 0) sh.seconds[index].store(double(wi.frames) / wi.sfrq);
    }
    void passstart(int p, int n) override {
        pass = p;
        passes = n;
    }
    void progress(double fraction, uint64_t, uint64_t) override {
        // Spreads the source's length evenly over the passes: halfway through pass 2 of 2, a 60
        // second source counts as (1 + 0.5) / 2 * 60 = 45 seconds done.
        sh.done[index].store((pass - 1 + fraction) / passes * sh.seconds[index].load());
    }
    bool cancelled() override { return batchinterrupted() != 0; }
};

// Converts one item on the calling worker's thread. Every way out sets the item's outcome and,
// when there is a manifest, writes one line to it.
void runone(Shared& sh, size_t index) {
    const RunSettings& rs = sh.rs;
    const BatchItem& item = sh.plan.items[index];
    Outcome& out = sh.outcomes[index];
    // A copy for this job, because the fields changed below must not reach the jobs running beside
    // it.
    FileSettings s = rs;
    s.srcfile = item.source;
    s.dstfile = item.destination;
    s.format = item.format;
    // A temporary name given for the run would be shared by jobs running at once, so no job keeps
    // it.
    s.tmpname.reset();
    s.tmpbeside = true;
    // Across files, one thread each is the efficient shape.
    s.threads = rs.threads ? rs.threads : 1;
    if (item.format != FileSettings::Format::flac) s.flaclevel = -1;
    s.measure = !rs.quiet;
    ManifestEntry entry{item.source, item.destination, "", "", &s, nullptr, nullptr, nullptr};
    JobConsole hooks(sh, index);
    std::unique_ptr<FileGuard> guard = batchguard();
    Status folders = makefolders(item.destination);
    // When the folders cannot be made, the job is not run and that error takes the same path as a
    // failed conversion.
    Result<FileReport> done = folders ? runfile(s, hooks, guard.get()) : Result<FileReport>(folders.error());
    // The warnings name their file.
    if (!hooks.warnings.empty()) sh.say(stderr, hooks.warnings);
    if (!done) {
        // A cancelled job is recorded and counted but prints no line, since the interrupt stopped
        // it and not a fault in the file.
        const bool cancelled = done.error().code == Errc::cancelled;
        out.status = cancelled ? Outcome::Status::cancelled : Outcome::Status::failed;
        out.message = cancelled ? "cancelled" : oneline(done.error());
        if (!cancelled) sh.say(stderr, "failed    " + item.source + ": " + out.message + "\n");
        entry.status = cancelled ? "cancelled" : "failed";
        entry.message = out.message;
        sh.record(entry);
        return;
    }
    const FileReport& r = done.value();
    out.status = Outcome::Status::converted;
    // Brings the item to its full length whatever the last progress call reported, so finished
    // files add up to their whole audio.
    sh.done[index].store(sh.seconds[index].load());
    if (!rs.quiet) {
        const std::string bits = [](int b, bool f) { return std::to_string(b) + (f ? "f" : ""); }(r.sourcebits, r.in.isfloat);
        const std::string obits = std::to_string(r.outbits) + (r.outfloat ? "f" : "");
        // A peak of 0.5 gives -6.02 dBFS. A peak of 0 has no finite logarithm and is named
        // instead.
        const std::string peak = r.samplepeak > 0 ? textf("%.2f dBFS", 20 * std::log10(r.samplepeak)) : "silent";
        std::string line = textf("converted %s -> %s: %d -> %d Hz, %s -> %s bits, peak %s", item.source.c_str(),
                                 item.destination.c_str(), r.sfrq, r.dfrq, bits.c_str(), obits.c_str(), peak.c_str());
        if (r.samplesclipped) line += textf(", %llu samples clipped", static_cast<unsigned long long>(r.samplesclipped));
        const size_t nwarn = size_t(std::count(hooks.warnings.begin(), hooks.warnings.end(), '\n'));
        if (nwarn) line += textf(", %zu warning%s", nwarn, nwarn == 1 ? "" : "s");
        sh.say(stdout, line + "\n");
    }
    if (sh.manifest) {
        entry.status = "converted";
        entry.report = &r;
        sh.recordline(measuredmanifestline(entry));
    }
}

// Claims items one at a time until none is left or the run is interrupted. Items the plan already
// skipped or refused are reported here too, so their lines and manifest entries come out by the
// same path as the others.
void worker(Shared& sh) {
    const size_t n = sh.plan.items.size();
    for (;;) {
        // Checked before claiming, so an item left behind by an interrupt keeps its initial
        // status.
        if (batchinterrupted()) return;
        // The atomic step hands each index to exactly one thread.
        const size_t i = sh.next.fetch_add(1);
        if (i >= n) return;
        const BatchItem& item = sh.plan.items[i];
        Outcome& out = sh.outcomes[i];
        if (item.action == BatchItem::Action::convert) {
            runone(sh, i);
        } else {
            const bool skip = item.action == BatchItem::Action::skip;
            out.status = skip ? Outcome::Status::skipped : Outcome::Status::failed;
            out.message = item.message;
            // A quiet run drops the lines of skipped files but still reports failures.
            if (!skip || !sh.rs.quiet)
                sh.say(skip ? stdout : stderr,
                       textf("%-9s %s: %s\n", skip ? "skipped" : "failed", item.source.c_str(), item.message.c_str()));
            ManifestEntry entry{item.source, item.destination, skip ? "skipped" : "failed", item.message, &sh.rs,
                                nullptr, nullptr, nullptr};
            sh.record(entry);
        }
        sh.finished.fetch_add(1);
    }
}

// "files 12/100, audio 0:06:00/0:50:00, 85.3x real time, 0:00:35 left"
void drawprogress(Shared& sh, double elapsed) {
    double done = 0, total = 0;
    for (size_t i = 0; i < sh.seconds.size(); ++i) {
        total += sh.seconds[i].load();
        done += sh.done[i].load();
    }
    // With 600 seconds of audio done in 10 seconds the speed is 60x, and 2400 seconds still to do
    // give 40 seconds left. At speed 0 that division has no meaning, so the estimate is left out.
    const double speed = elapsed > 0 ? done / elapsed : 0;
    std::string text = textf("files %zu/%zu, audio %s/%s", sh.finished.load(), sh.plan.items.size(),
                             hms(done).c_str(), hms(total).c_str());
    if (speed > 0) text += textf(", %.1fx real time, %s left", speed, hms((total - done) / speed).c_str());
    std::lock_guard<std::mutex> lock(sh.console);
    const int width = int(text.size());
    // Pads a shorter text with spaces to cover the previous one: after a width of 70, a text of 66
    // gets 4 spaces.
    std::fprintf(stdout, "\r%s%*s", text.c_str(), sh.linewidth > width ? sh.linewidth - width : 0, "");
    std::fflush(stdout);
    sh.linewidth = width > sh.linewidth ? width : sh.linewidth;
}

}  // namespace

// Requires outputdir to be set. Refusals from the plan, the check or the manifest return before
// any worker starts; later failures belong to single files and only show in the outcomes and the
// status.
Result<RunReport> runbatch(const RunSettings& rs) {
    // When both options are set, overwriting wins over skipping.
    const Existing existing = rs.overwrite ? Existing::overwrite : rs.skipexisting ? Existing::skip : Existing::refuse;
    Result<BatchPlan> planned = planbatch(rs.sources, *rs.outputdir, rs.format, existing);
    if (!planned) return planned.error();
    const BatchPlan& plan = planned.value();
    if (Status st = checkbatch(plan, rs); !st) return st.error();
    Shared sh(rs, plan);
    if (rs.manifest) {
        // Opened for appending, so lines from earlier runs stay.
        sh.manifest = std::fopen(rs.manifest->c_str(), "ae");
        if (!sh.manifest)
            return witherrno(withfile(makeerror(Errc::write, "cannot open the manifest file.\n"), *rs.manifest), errno);
    }
    sh.progressline = !rs.quiet && ::isatty(fileno(stdout));
    if (sh.progressline)
        // The audio to convert, for the progress line: each source's length
        // from its header.
        for (size_t i = 0; i < plan.items.size(); ++i) {
            if (plan.items[i].action != BatchItem::Action::convert) continue;
            Result<std::FILE*> fp = opensourcefile(plan.items[i].source);
            // A source that cannot be opened just adds nothing to the total; its own job reports
            // the failure.
            if (!fp) continue;
            if (Result<OpenedSource> o = opensource(fp.value(), plan.items[i].source);
                o && o->info.frames != unknownframes && o->info.sfrq > 0)
                sh.seconds[i].store(double(o->info.frames) / o->info.sfrq);
            std::fclose(fp.value());
        }
    const auto start = std::chrono::steady_clock::now();
    const int jobs = rs.jobs ? rs.jobs : usablecores();
    // No more threads than items, and at least one: 8 jobs for 3 files start 3 threads.
    const size_t nthreads = std::min(size_t(jobs), std::max<size_t>(plan.items.size(), 1));
    startbatchsignals();
    std::vector<std::thread> threads;
    std::mutex waitlock;
    std::condition_variable wake;
    // Starts at the full count rather than being raised by each thread, so the wait below cannot
    // see zero before the threads have begun.
    std::atomic<size_t> running{nthreads};
    for (size_t t = 0; t < nthreads; ++t)
        threads.emplace_back([&] {
            worker(sh);
            // Lowering the count under the lock keeps the wake-up from falling between the main
            // thread's check and its wait.
            std::lock_guard<std::mutex> lock(waitlock);
            running.fetch_sub(1);
            wake.notify_all();
        });
    {
        std::unique_lock<std::mutex> lock(waitlock);
        while (running.load() > 0) {
            // Wakes when a worker ends, or after half a second to redraw the progress line.
            wake.wait_for(lock, std::chrono::milliseconds(500));
            if (sh.progressline && running.load() > 0)
                drawprogress(sh, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
    }
    // After the joins no other thread touches the outcomes or the manifest, so both are used
    // without a lock from here on.
    for (std::thread& t : threads) t.join();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (sh.manifest) std::fclose(sh.manifest);

    size_t converted = 0, skipped = 0, failed = 0, cancelled = 0, notstarted = 0;
    double audio = 0;
    for (size_t i = 0; i < plan.items.size(); ++i) {
        switch (sh.outcomes[i].status) {
            case Outcome::Status::converted:
                ++converted;
                // Only converted files count, and a source whose length never became known adds 0.
                audio += sh.seconds[i].load();
                break;
            case Outcome::Status::skipped: ++skipped; break;
            case Outcome::Status::failed: ++failed; break;
            case Outcome::Status::cancelled: ++cancelled; break;
            case Outcome::Status::notstarted: ++notstarted; break;
        }
    }
    // Read once, so the summary's heading and its extra counts agree even if a signal arrives
    // meanwhile.
    const int sig = batchinterrupted();
    RunReport report;
    report.answered = RunSettings::Ask::batch;
    report.endsignal = sig;
    // Skipped and cancelled files do not make the status 1; an interrupt is passed on through
    // endsignal.
    report.status = failed ? 1 : 0;
    {
        std::lock_guard<std::mutex> lock(sh.console);
        sh.blank();
        std::fflush(stdout);
    }
    std::string summary = textf("varlo: %s%zu converted, %zu skipped, %zu failed", sig ? "interrupted: " : "", converted,
                                skipped, failed);
    if (sig) summary += textf(", %zu cancelled, %zu not started", cancelled, notstarted);
    if (plan.notaudio) summary += textf(", %llu not audio", static_cast<unsigned long long>(plan.notaudio));
    summary += textf("; %s of audio in %.1f s\n", hms(audio).c_str(), wall);
    if (failed) {
        summary += "failed:\n";
        for (size_t i = 0; i < plan.items.size(); ++i)
            if (sh.outcomes[i].status == Outcome::Status::failed)
                summary += "  " + plan.items[i].source + ": " + sh.outcomes[i].message + "\n";
    }
    // A quiet run says only what failed, as it happened, and that it was
    // interrupted.
    if (!rs.quiet)
        std::fputs(summary.c_str(), stdout);
    else if (sig)
        std::fputs(summary.c_str(), stderr);
    std::fflush(stdout);
    stopbatchsignals();
    // A signal taken after the summary still ends the process by it.
    report.endsignal = batchinterrupted();
    return report;
}

}  // namespace varlo
