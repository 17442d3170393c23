// Frame sources and sinks on stdio streams.
#include "io/io.h"

#include <cerrno>

namespace varlo {

StreamSource::StreamSource(std::FILE* fp, int nch, int rate, SampleFormat format, uint64_t frames) : fp(fp) {
    this->nch = nch;
    this->rate = rate;
    this->format = format;
    this->frames = frames;
}

Result<size_t> StreamSource::read(unsigned char* words, size_t want, bool& ended) {
    const size_t framebytes = size_t(format.bps) * size_t(nch);
    uint64_t ask = done ? 0 : want;
    if (ask + framesread > frames) ask = frames - framesread;
    const size_t got = ask ? std::fread(words, 1, size_t(ask) * framebytes, fp) / framebytes : 0;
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

}  // namespace varlo
