#include "io/open.h"

#include <cerrno>

#include "io/flac.h"

namespace varlo {

namespace {

// Gives back the n bytes just read: by seeking where the stream can, else
// through the stream's own push-back.
bool giveback(std::FILE* fp, const unsigned char* b, size_t n) {
    if (fseeko(fp, -off_t(n), SEEK_CUR) == 0) return true;
    for (size_t i = n; i-- > 0;)
        if (std::ungetc(b[i], fp) == EOF) return false;
    return true;
}

Result<OpenedSource> openwav(std::FILE* fp) {
    Result<WavInfo> header = readheader(fp);
    if (!header) return header.error();
    OpenedSource o;
    o.info = std::move(header.value());
    const WavInfo& wi = o.info;
    o.source = std::make_unique<StreamSource>(fp, wi.nch, wi.sfrq, wi.format(), wi.frames);
    return o;
}

}  // namespace

Result<OpenedSource> opensource(std::FILE* fp, const std::string& name) {
    // A WAV file begins with R (RIFF, RF64) or B (BW64): only what begins
    // with f may be FLAC, and one byte can always be given back.
    const int first = std::getc(fp);
    if (first == EOF || first != 'f') {
        if (first != EOF) std::ungetc(first, fp);
        return openwav(fp);
    }
    unsigned char magic[4] = {static_cast<unsigned char>(first)};
    const size_t n = 1 + std::fread(magic + 1, 1, 3, fp);
    if (n == 4 && isflac(magic)) {
        Result<FlacOpened> f = openflac(fp, magic, n, name);
        if (!f) return f.error();
        return OpenedSource{std::move(f->info), std::move(f->source)};
    }
    if (std::ferror(fp)) return witherrno(makeerror(Errc::read, "Error: cannot read the input file.\n"), errno);
    std::clearerr(fp);
    if (!giveback(fp, magic, n)) return witherrno(makeerror(Errc::read, "Error: cannot read the input file.\n"), errno);
    return openwav(fp);
}

}  // namespace varlo
