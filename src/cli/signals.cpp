// The files that must not outlive a run that fails or is interrupted: held
// for the signal handlers from their creation until the run releases them.
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#include <cstring>
#include <exception>
#include <functional>
#include <string>

#include "cli/cli.h"

namespace varlo {

// The one piece of process-wide mutable state: a signal handler can reach
// nothing else.  Each slot holds a path, or an empty string; the handler only
// reads the slots and calls unlink, which is async-signal-safe.

namespace {

constexpr int heldslots = 4;
char held[heldslots][PATH_MAX];

// Every signal whose default action ends the process, but SIGKILL and
// SIGSTOP, which cannot be caught, and SIGXFSZ, which is ignored; the
// real-time signals are added when the handlers are installed.  Under the
// sanitizers the faults are left to them, which report where they happened.
#if defined(__SANITIZE_ADDRESS__)
#define VARLO_FAULTS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARLO_FAULTS_SANITIZED 1
#endif
#endif
const int caught[] = {
    SIGHUP, SIGINT, SIGQUIT, SIGTRAP, SIGABRT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGXCPU,
    SIGVTALRM, SIGPROF, SIGSYS,
#ifndef VARLO_FAULTS_SANITIZED
    SIGILL, SIGBUS, SIGFPE, SIGSEGV,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGIO
    SIGIO,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGEMT
    SIGEMT,
#endif
#ifdef SIGLOST
    SIGLOST,
#endif
};

// The caught signals, as a set: the handlers' mask, and what is blocked
// while a slot changes.
sigset_t caughtset() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : caught) sigaddset(&set, s);
#ifdef SIGRTMIN
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) sigaddset(&set, s);
#endif
    return set;
}

extern "C" void ondeadlysignal(int sig) {
    removeheld();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void onterminate() {
    removeheld();
    std::abort();
}

// Signals that would remove held files are blocked while a slot changes and
// while a held file is created, so that no file is made without being held.
struct SignalBlock {
    sigset_t old;
    SignalBlock() {
        const sigset_t set = caughtset();
        ::sigprocmask(SIG_BLOCK, &set, &old);
    }
    ~SignalBlock() { ::sigprocmask(SIG_SETMASK, &old, nullptr); }
};

bool holdlocked(const std::string& path) {
    if (path.size() >= PATH_MAX) return false;
    for (auto& slot : held)
        if (slot[0] == '\0') {
            std::memcpy(slot, path.c_str(), path.size() + 1);
            return true;
        }
    return false;
}

void releaselocked(const std::string& path) {
    for (auto& slot : held)
        if (path == slot) slot[0] = '\0';
}

// The guard the file job gets from the command line.
class SignalGuard final : public FileGuard {
public:
    int hold(std::string& path, const std::function<int(std::string&)>& make) override {
        SignalBlock block;
        const int fd = make(path);
        if (fd < 0) return -1;
        if (!holdlocked(path)) {
            ::close(fd);
            ::unlink(path.c_str());
            errno = ENAMETOOLONG;
            return -1;
        }
        return fd;
    }
    void release(const std::string& path) override {
        SignalBlock block;
        releaselocked(path);
    }
    void commit() override {
        const sigset_t set = caughtset();
        ::sigprocmask(SIG_BLOCK, &set, nullptr);
    }
};

}  // namespace

void removeheld() {
    for (auto& slot : held)
        if (slot[0] != '\0') ::unlink(slot);
}

FileGuard& signalguard() {
    static SignalGuard guard;
    return guard;
}

void catchsignals() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = ondeadlysignal;
    sa.sa_mask = caughtset();
    // A signal the run was started with ignored (SIGHUP under nohup, SIGINT
    // in a background job) stays ignored.
    for (int s = 1; s < NSIG; ++s) {
        if (!sigismember(&sa.sa_mask, s)) continue;
        struct sigaction was;
        if (::sigaction(s, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) continue;
        ::sigaction(s, &sa, nullptr);
    }
    // A write past the file size limit fails with EFBIG, reported as any
    // failed write, instead of ending the process with nothing said.
    ::signal(SIGXFSZ, SIG_IGN);
    std::set_terminate(onterminate);
}


// ---- A collection's signals ---------------------------------------------------------
// While many files are converted at once, no handler runs on a converting
// thread: the caught signals (but the faults, which belong to the thread
// that caused them) are blocked in every thread, and one thread takes them
// as they come with sigtimedwait, in ordinary code.  The files the jobs hold
// are in one list under a lock, which a job also holds from its commit to
// the end of its rename: a signal then waits for the rename, and nothing
// else waits for anything.

namespace {

std::mutex batchlock;
std::vector<std::string> batchheld;
std::atomic<int> batchsignal{0};   // the first graceful signal taken, or 0
std::atomic<bool> batchstopping{false};
std::thread batchwaiter;
sigset_t batchset;

void removebatchheldlocked() {
    for (const std::string& p : batchheld) ::unlink(p.c_str());
    batchheld.clear();
}

[[noreturn]] void diefrom(int sig) {
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    // A signal whose default action is not to end the process, set so by
    // the process's parent: end it as it was asked.
    std::_Exit(128 + sig);
}

void waitforsignals() {
    const timespec tick{0, 100 * 1000 * 1000};
    while (!batchstopping.load()) {
        const int sig = ::sigtimedwait(&batchset, nullptr, &tick);
        if (sig <= 0) continue;
        const bool graceful = sig == SIGINT || sig == SIGTERM || sig == SIGHUP;
        if (graceful && batchsignal.load() == 0) {
            // No new file starts, the files in flight are cancelled and
            // remove their own temporary files.
            batchsignal.store(sig);
            continue;
        }
        // A second interruption, or a signal that ends the process at once:
        // what the jobs hold goes first.
        std::lock_guard<std::mutex> lock(batchlock);
        removeheld();
        removebatchheldlocked();
        diefrom(sig);
    }
}

// The guard of one job of a collection.
class BatchGuard final : public FileGuard {
public:
    int hold(std::string& path, const std::function<int(std::string&)>& make) override {
        std::lock_guard<std::mutex> lock(batchlock);
        const int fd = make(path);
        if (fd >= 0) batchheld.push_back(path);
        return fd;
    }
    void release(const std::string& path) override {
        std::unique_lock<std::mutex> lock = committing_ ? std::move(renaming_) : std::unique_lock<std::mutex>(batchlock);
        committing_ = false;
        batchheld.erase(std::remove(batchheld.begin(), batchheld.end(), path), batchheld.end());
    }
    void commit() override {
        renaming_ = std::unique_lock<std::mutex>(batchlock);
        committing_ = true;
    }
    ~BatchGuard() override = default;

private:
    std::unique_lock<std::mutex> renaming_;
    bool committing_ = false;
};

}  // namespace

void startbatchsignals() {
    batchset = caughtset();
    for (int s : {SIGILL, SIGBUS, SIGFPE, SIGSEGV, SIGTRAP, SIGSYS}) sigdelset(&batchset, s);
    // A signal the run was started with ignored stays ignored.
    for (int s = 1; s < NSIG; ++s) {
        if (!sigismember(&batchset, s)) continue;
        struct sigaction was;
        if (::sigaction(s, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) sigdelset(&batchset, s);
    }
    ::pthread_sigmask(SIG_BLOCK, &batchset, nullptr);
    batchstopping.store(false);
    batchwaiter = std::thread(waitforsignals);
}

void stopbatchsignals() {
    batchstopping.store(true);
    if (batchwaiter.joinable()) batchwaiter.join();
}

int batchinterrupted() { return batchsignal.load(); }

std::unique_ptr<FileGuard> batchguard() { return std::make_unique<BatchGuard>(); }

void endbysignal(int sig) {
    {
        std::lock_guard<std::mutex> lock(batchlock);
        removeheld();
        removebatchheldlocked();
    }
    std::fflush(stdout);
    std::fflush(stderr);
    diefrom(sig);
}

}  // namespace varlo
