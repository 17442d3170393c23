#include "io/open.h"

#include <cerrno>

#include <sys/stat.h>

#include "io/flac.h"
#include "io/paths.h"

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

// A FLAC stream behind an ID3v2 tag (some taggers put one in front), fp
// standing after the tag's first byte, "I".  What is not such a stream is
// refused as the WAV reader refuses it: an MP3 file, most likely.
Result<OpenedSource> openbehindid3(std::FILE* fp, const std::string& name) {
    unsigned char head[10] = {'I'};
    const size_t n = 1 + readbytes(fp, head + 1, 9);
    if (std::ferror(fp)) return witherrno(makeerror(Errc::read, "Error: cannot read the input file.\n"), errno);
    // "ID3", a version, flags and a size of 4 bytes of 7 bits each.  A size
    // byte with its top bit set breaks the rule, but the flac tool reads
    // such a file, taking the low 7 bits as the size: so does varlo.
    const bool id3 = n == 10 && head[1] == 'D' && head[2] == '3' && head[3] != 0xFF && head[4] != 0xFF;
    if (!id3) {
        std::clearerr(fp);
        if (!giveback(fp, head, n))
            return witherrno(makeerror(Errc::read, "Error: cannot read the input file.\n"), errno);
        return openwav(fp);
    }
    uint64_t size = uint64_t(head[6] & 0x7f) << 21 | uint64_t(head[7] & 0x7f) << 14 |
                    uint64_t(head[8] & 0x7f) << 7 | (head[9] & 0x7f);
    // A footer follows the tag: flag 0x10 of version 2.4 (the flag means
    // nothing in 2.3 and 2.2).
    if (head[3] == 4 && (head[5] & 0x10)) size += 10;
    const uint64_t passed = skipbytes(fp, size);
    unsigned char magic[4] = {};
    const size_t m = passed == size ? readbytes(fp, magic, 4) : 0;
    if (std::ferror(fp)) return witherrno(makeerror(Errc::read, "Error: cannot read the input file.\n"), errno);
    if (m != 4 || !isflac(magic)) return notwav(fp, head, n);
    Result<FlacOpened> f = openflac(fp, magic, 4, name);
    if (!f) return f.error();
    f->info.id3bytes = 10 + size;
    return OpenedSource{std::move(f->info), std::move(f->source)};
}

}  // namespace

Result<std::FILE*> opensourcefile(const std::string& path) {
    const bool isstdin = path == stdioname;
    std::FILE* fp = isstdin ? stdin : std::fopen(path.c_str(), "rbe");
    int err = fp ? 0 : errno;
    // A directory opens for reading, and its reads fail: it is no source.
    struct stat st;
    if (fp && fstat(fileno(fp), &st) == 0 && S_ISDIR(st.st_mode)) {
        err = EISDIR;
        if (!isstdin) std::fclose(fp);
        fp = nullptr;
    }
    if (!fp) return witherrno(withfile(makeerror(Errc::read, "cannot open input file.\n"), path), err);
    return fp;
}

Result<OpenedSource> opensource(std::FILE* fp, const std::string& name) {
    // A WAV file begins with R (RIFF, RF64) or B (BW64): only what begins
    // with f (or with the I of an ID3v2 tag before it) may be FLAC, and one
    // byte can always be given back.
    const int first = readbyte(fp);
    if (first == 'I') return openbehindid3(fp, name);
    if (first == EOF || first != 'f') {
        if (first != EOF) std::ungetc(first, fp);
        return openwav(fp);
    }
    unsigned char magic[4] = {static_cast<unsigned char>(first)};
    const size_t n = 1 + readbytes(fp, magic + 1, 3);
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
