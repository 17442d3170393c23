// The edge of a conversion: where frames come from and where coded frames
// go.  A frame source delivers interleaved words of a known sample coding
// and a known frame count (or unknownframes); a frame sink takes coded
// frames and finishes what it writes.  The WAV container (wav.h) is read and
// written here; the conversion itself (convert/convert.h) knows neither.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/samples.h"

namespace varlo {

// fread and getc for a source, through signals: a read that a signal
// interrupts (EINTR, from a handler installed without SA_RESTART, as Python
// installs its own) goes on where it stopped, instead of failing as a read
// error.  Otherwise as fread and getc: fewer bytes, or EOF, at the end of
// the stream or on a failure, which ferror and errno then tell.
size_t readbytes(std::FILE* fp, void* to, size_t n);
int readbyte(std::FILE* fp);

struct FrameSource {
    virtual ~FrameSource() = default;
    int nch = 0;
    int rate = 0;
    SampleFormat format;
    uint64_t frames = unknownframes;  // at most this many are read
    // What the source found wrong with itself by its end that does not stop
    // a conversion (a FLAC stream's signature that does not match), one
    // line each.
    std::vector<std::string> warnings;
    // Reads up to want whole frames into words; ended becomes true once the
    // source has nothing more (its end, or all its frames read).  A partial
    // frame at the end is not used.  Errc::read when reading fails.
    virtual Result<size_t> read(unsigned char* words, size_t want, bool& ended) = 0;
};

struct FrameSink {
    virtual ~FrameSink() = default;
    // Writes frames coded frames of framebytes bytes each.  Errc::write with
    // the system's reason when they could not all be written.
    virtual Status write(const unsigned char* bytes, size_t frames, size_t framebytes) = 0;
    // Everything written is handed on (flushed); Errc::write otherwise.
    virtual Status finish() = 0;
};

// The samples of a stream that stands at its first frame: a WAV file's data
// chunk after readheader, or any headerless stream of words.
struct StreamSource final : FrameSource {
    StreamSource(std::FILE* fp, int nch, int rate, SampleFormat format, uint64_t frames);
    Result<size_t> read(unsigned char* words, size_t want, bool& ended) override;
    std::FILE* fp;
    uint64_t framesread = 0;
    bool done = false;
};

// Coded frames written to a stream as they come.  A failure says "cannot
// write the <what>" and names the file, when it is given.
struct StreamSink final : FrameSink {
    explicit StreamSink(std::FILE* fp, std::string name = "", const char* what = "output file")
        : fp(fp), name(std::move(name)), what(what) {}
    Status write(const unsigned char* bytes, size_t frames, size_t framebytes) override;
    Status finish() override;
    std::FILE* fp;
    std::string name;
    const char* what;
    uint64_t frameswritten = 0;
};

// Frames handed to another sink on a thread of its own, through a bounded
// queue, so that the caller goes on converting while they are encoded and
// written (a FLAC encoder).  The inner sink sees the same frames in the
// same order.  Its failure comes back from a later write or from finish.
// The inner sink must outlive this one.
class ThreadedSink final : public FrameSink {
public:
    explicit ThreadedSink(FrameSink& inner);
    ~ThreadedSink() override;
    ThreadedSink(const ThreadedSink&) = delete;
    ThreadedSink& operator=(const ThreadedSink&) = delete;
    Status write(const unsigned char* bytes, size_t frames, size_t framebytes) override;
    // Waits for everything queued to be written, then finishes the inner sink.
    Status finish() override;

private:
    struct State;
    std::unique_ptr<State> st_;
};

}  // namespace varlo
