// Frame sources and sinks on stdio streams.
#include "io/io.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace varlo {

namespace {

// Whether the stream's last read failed only because a signal came.
bool interrupted(std::FILE* fp) { return std::ferror(fp) && errno == EINTR && !std::feof(fp); }

}  // namespace

size_t readbytes(std::FILE* fp, void* to, size_t n) {
    auto* b = static_cast<unsigned char*>(to);
    size_t got = std::fread(b, 1, n, fp);
    // The error flag is sticky, so it is cleared before each retry: left set, it would make a
    // retry that succeeds look failed to the caller's ferror. Bytes from before the signal stay
    // counted in got, and the retry writes after them.
    while (got < n && interrupted(fp)) {
        std::clearerr(fp);
        got += std::fread(b + got, 1, n - got, fp);
    }
    return got;
}

int readbyte(std::FILE* fp) {
    int c = std::getc(fp);
    while (c == EOF && interrupted(fp)) {
        std::clearerr(fp);
        c = std::getc(fp);
    }
    return c;
}

StreamSource::StreamSource(std::FILE* fp, int nch, int rate, SampleFormat format, uint64_t frames) : fp(fp) {
    this->nch = nch;
    this->rate = rate;
    this->format = format;
    this->frames = frames;
}

Result<size_t> StreamSource::read(unsigned char* words, size_t want, bool& ended) {
    const size_t framebytes = size_t(format.bps) * size_t(nch);
    uint64_t ask = done ? 0 : want;
    // Clips the request to the declared length: with frames 1000, framesread 900 and want 256, ask
    // becomes 100, so bytes after the last frame stay unread.
    if (ask + framesread > frames) ask = frames - framesread;
    // The division drops a partial frame: 100 bytes of 6-byte frames count as 16, the last 4 bytes
    // ignored.
    const size_t got = ask ? readbytes(fp, words, size_t(ask) * framebytes) / framebytes : 0;
    // A failing read is not the end of the input: the conversion would go
    // on with silence and the output would pass for a complete one.
    if (std::ferror(fp)) return witherrno(makeerror(Errc::read, "Error: cannot read the input file.\n"), errno);
    framesread += got;
    done = done || std::feof(fp) || framesread >= frames;
    ended = done;
    return got;
}

namespace {

Error cannotwrite(const StreamSink& s) {
    Error e = witherrno(makeerror(Errc::write, "Error: cannot write the %s.\n", s.what), errno);
    return s.name.empty() ? e : withfile(e, s.name);
}

}  // namespace

Status StreamSink::write(const unsigned char* bytes, size_t frames, size_t framebytes) {
    const size_t n = frames * framebytes;
    if (n && std::fwrite(bytes, 1, n, fp) != n) return cannotwrite(*this);
    frameswritten += frames;
    return {};
}

Status StreamSink::finish() {
    if (std::fflush(fp) != 0 || std::ferror(fp)) return cannotwrite(*this);
    return {};
}

// ---- A sink on a thread of its own ------------------------------------------------------

struct ThreadedSink::State {
    FrameSink& inner;
    struct Piece {
        std::vector<unsigned char> bytes;
        size_t frames = 0, framebytes = 0;
    };
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Piece> queue;          // waiting for the thread
    std::vector<std::vector<unsigned char>> spare;  // buffers to use again
    // Includes the piece being written, since run subtracts its size only after the inner write
    // returns.
    size_t queuedbytes = 0;
    // idle is false while a piece has left the queue but is not yet written, so an empty queue
    // alone does not mean the work is done.
    bool closing = false, idle = true;
    Status status;                    // success until the inner sink first fails
    std::thread thread;

    explicit State(FrameSink& s) : inner(s) {}

    void run() {
        std::unique_lock<std::mutex> g(lock);
        for (;;) {
            changed.wait(g, [&] { return closing || !queue.empty(); });
            // Reached with an empty queue only when closing is set, so pieces still queued at
            // destruction are written first.
            if (queue.empty()) return;
            Piece p = std::move(queue.front());
            queue.pop_front();
            idle = false;
            // Unlocked during the inner write, so that the caller can queue more meanwhile.
            // Reading status below without the lock is sound because only this thread assigns it.
            g.unlock();
            // After a failure the remaining pieces are taken off the queue but not written.
            Status st = status ? inner.write(p.bytes.data(), p.frames, p.framebytes) : Status{};
            g.lock();
            if (!st && status) status = st;
            queuedbytes -= p.bytes.size();
            spare.push_back(std::move(p.bytes));
            idle = true;
            changed.notify_all();
        }
    }
};

// Most bytes waiting for the thread before write waits for it.
constexpr size_t mostqueued = size_t(4) << 20;

ThreadedSink::ThreadedSink(FrameSink& inner) : st_(std::make_unique<State>(inner)) {
    st_->thread = std::thread([s = st_.get()] { s->run(); });
}

ThreadedSink::~ThreadedSink() {
    {
        std::lock_guard<std::mutex> g(st_->lock);
        st_->closing = true;
    }
    st_->changed.notify_all();
    // The thread uses State through a raw pointer, so it must end before st_ is destroyed.
    if (st_->thread.joinable()) st_->thread.join();
}

Status ThreadedSink::write(const unsigned char* bytes, size_t frames, size_t framebytes) {
    State& s = *st_;
    const size_t n = frames * framebytes;
    std::unique_lock<std::mutex> g(s.lock);
    if (!s.status) return s.status;
    // The test for 0 lets a piece larger than mostqueued through once nothing is pending; a 6 MiB
    // piece would otherwise wait forever. With 3 MiB pending, a 2 MiB piece waits.
    s.changed.wait(g, [&] { return s.queuedbytes == 0 || s.queuedbytes + n <= mostqueued || !s.status; });
    if (!s.status) return s.status;
    State::Piece p;
    if (!s.spare.empty()) {
        p.bytes = std::move(s.spare.back());
        s.spare.pop_back();
    }
    // Copied, so the caller may reuse its buffer as soon as write returns.
    p.bytes.assign(bytes, bytes + n);
    p.frames = frames;
    p.framebytes = framebytes;
    s.queuedbytes += n;
    s.queue.push_back(std::move(p));
    s.changed.notify_all();
    return {};
}

Status ThreadedSink::finish() {
    State& s = *st_;
    {
        std::unique_lock<std::mutex> g(s.lock);
        s.changed.wait(g, [&] { return (s.queue.empty() && s.idle) || !s.status; });
        if (!s.status) return s.status;
    }
    // Called on the caller's thread, but only once the queue is empty and the worker idle, so the
    // inner sink is not entered by two threads at once.
    return s.inner.finish();
}

}  // namespace varlo
