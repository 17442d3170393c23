// A whole conversion of a small arbitrary input with arbitrary options, as
// the driver runs it: options through the parser, the source (WAV or FLAC)
// through the reader, the checks the driver makes, dither set-up and one
// converter (one pass, or pass 1 of two-pass mode) writing to memory, or
// into a FLAC stream through the encoder's own thread, which must decode to
// the same words; then the same conversion fed in arbitrary pieces, which
// must give the same bytes.
//
// Input: 8 option bytes, then the source file.
//   0      target rate: an entry of a table, or (>= 12) the int in bytes 1..4
//   1..4   that int, little-endian
//   5      --bits: 8, 16, 24 or none (low 2 bits); --att (bits 2..4); bit 5
//          the end said in a call of its own; bits 6..7 the FLAC level (0, 2, 5, 8)
//   6      --dither: 0..4 or bare (value mod 6); --pdf type (high nibble mod 4, 3: none)
//   7      bit 0 --twopass, bit 1 --profile fast, bits 2..3 the --pdf amplitude,
//          bit 4 --profile high (when bit 1 is clear), bit 5 a FLAC
//          destination (one pass), bit 6 that destination a stream rather
//          than a file, bit 7 four threads for the whole run
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/rounding.h"
#include "cli/cli.h"
#include "dither/dither.h"
#include "convert/convert.h"
#include "io/flac.h"
#include "io/io.h"
#include "io/open.h"
#include "resample/resample.h"
#include "io/wav.h"

using namespace varlo;

namespace {

// Conversions that plan more than this are skipped: they are refused or take
// too long for a fuzzer's run, and the planner's checks are what counts.
constexpr uint64_t fuzzbytes = uint64_t(16) << 20;
constexpr uint64_t fuzzoutbytes = uint64_t(1) << 20;
// At most this many source frames: a few bytes of FLAC can stand for
// millions of frames of silence.
constexpr uint64_t fuzzframes = uint64_t(1) << 18;

const char* const rates[12] = {"8000", "11025", "16000", "22050", "32000", "44.1k",
                               "48000", "88200", "96k", "192000", "-1", "7"};
const char* const atts[8] = {"0", "3", "-6", "20dB", "-40", "100", "-0.5", "1000"};
const char* const amps[4] = {"", "0.5", "2", "-1"};
const int flaclevels[4] = {0, 2, 5, 8};

// Every frame of a source, as its words; false when it has more than
// fuzzframes or cannot be read to its end (a damaged FLAC frame), which
// fails a conversion too.
bool readall(FrameSource& src, size_t framebytes, std::vector<unsigned char>& words) {
    std::vector<unsigned char> piece(framebytes * 4096);
    for (bool ended = false; !ended;) {
        const Result<size_t> r = src.read(piece.data(), 4096, ended);
        if (!r) return false;
        if (*r > 4096) std::abort();
        words.insert(words.end(), piece.begin(), piece.begin() + ptrdiff_t(*r * framebytes));
        if (words.size() > fuzzframes * framebytes) return false;
    }
    return true;
}

// The words a FLAC stream written by the converter decodes to; it must read
// back with the output's format and length, and (when the encoder could
// write its signature back) that signature must match.
std::vector<unsigned char> decodeflac(std::FILE* fp, int nch, int rate, int dbps, uint64_t frames, bool signature) {
    Result<OpenedSource> back = opensource(fp, "out.flac");
    if (!back) {
        std::fprintf(stderr, "%s%s\n", back.error().text.c_str(), back.error().detail.c_str());
        std::abort();
    }
    const WavInfo& bi = back->info;
    if (!bi.flac || bi.nch != nch || bi.sfrq != rate || bi.bps != dbps || bi.isfloat) std::abort();
    // Nothing known in advance says 0 frames, which FLAC reads as unknown.
    if (frames > 0 && bi.frames != frames) std::abort();
    std::vector<unsigned char> words;
    if (!readall(*back->source, size_t(nch) * size_t(dbps), words)) std::abort();
    if (signature && !back->source->warnings.empty()) {
        std::fprintf(stderr, "%s", back->source->warnings.front().c_str());
        std::abort();
    }
    return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    std::vector<std::string> words = {"varlo", "--quiet"};
    words.push_back("--rate");
    if (data[0] < 12) {
        words.push_back(rates[data[0]]);
    } else {
        const uint32_t v = uint32_t(data[1]) | uint32_t(data[2]) << 8 | uint32_t(data[3]) << 16 |
                           uint32_t(data[4]) << 24;
        words.push_back(std::to_string(int32_t(v)));
    }
    if ((data[5] & 3) != 3) {
        words.push_back("--bits");
        words.push_back(std::to_string(8 * ((data[5] & 3) + 1)));
    }
    words.push_back("--att");
    words.push_back(atts[(data[5] >> 2) & 7]);
    words.push_back("--dither");
    if (data[6] % 6 != 5) words.push_back(std::to_string(data[6] % 6));
    if ((data[6] >> 4) % 4 != 3) {
        words.push_back("--pdf");
        words.push_back(std::to_string((data[6] >> 4) % 4));
        if (*amps[(data[7] >> 2) & 3]) words.push_back(amps[(data[7] >> 2) & 3]);
    }
    if (data[7] & 1) words.push_back("--twopass");
    if (data[7] & 2) {
        words.push_back("--profile");
        words.push_back("fast");
    } else if (data[7] & 16) {
        words.push_back("--profile");
        words.push_back("high");
    }
    words.push_back("in.wav");
    words.push_back("out.wav");
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    Result<RunSettings> parsed = parseoptions(int(words.size()), argv.data());
    if (!parsed) return 0;
    RunSettings& rs = parsed.value();

    const uint8_t* file = data + 8;
    const size_t filesize = size - 8;
    if (filesize == 0) return 0;
    std::FILE* fpi = fmemopen(const_cast<uint8_t*>(file), filesize, "rb");
    if (!fpi) return 0;
    Result<OpenedSource> header = opensource(fpi, "in.wav");
    if (!header) {
        std::fclose(fpi);
        return 0;
    }
    const WavInfo wi = header->info;
    // Where a WAV file's samples begin.
    const long datastart = std::ftell(fpi);
    fillsettings(rs, wi.sfrq, wi.format());
    // Pass 1 is asked for with 4 and writes floats, or doubles under the
    // high profile.
    const int obytes = rs.twopass ? 4 : rs.dbps;
    const int written = rs.twopass ? tempbytes(rs.profile) : rs.dbps;
    // A FLAC destination as the driver allows it.
    const bool flac = (data[7] & 32) && !rs.twopass && !rs.floatout && wi.nch <= 8 && rs.dfrq <= flacmaxrate;
    bool runs = flac || bool(checkoutputheader(rs, wi.nch));
    if (runs && wi.sfrq != rs.dfrq) {
        runs = bool(checkconversion(wi.sfrq, rs.dfrq, wi.nch, wi.bps, written, rs.profile));
        if (runs && rs.profile.precise) {
            Result<HighPlan> plan = planhigh(wi.sfrq, rs.dfrq);
            runs = plan && highbytes(plan.value(), wi.nch) <= fuzzbytes;
        } else if (runs) {
            Result<RatePlan> plan = planconversion(wi.sfrq, rs.dfrq, rs.profile);
            runs = plan && conversionbytes(plan.value(), wi.nch, wi.bps, obytes) <= fuzzbytes;
        }
    }
    auto length = [&](uint64_t n) {
        return wi.sfrq == rs.dfrq ? n : rs.profile.precise ? highlength(n, wi.sfrq, rs.dfrq)
                                                           : outputlength(n, wi.sfrq, rs.dfrq);
    };
    // Long outputs (a ratio of thousands) only take the fuzzer's time.
    const uint64_t outframe = uint64_t(wi.nch) * uint64_t(written);
    if (runs && wi.frames != unknownframes && wi.frames <= fuzzframes)
        runs = length(wi.frames) * outframe <= fuzzoutbytes;
    else if (runs && wi.frames != unknownframes)
        runs = false;
    const uint64_t framebytes = uint64_t(wi.bps) * uint64_t(wi.nch);
    // Every frame the source gives, read once to feed the conversion in
    // pieces below; a source that cannot be read to its end is refused by
    // the conversion as well.
    std::vector<unsigned char> input;
    if (runs) runs = readall(*header->source, size_t(framebytes), input);
    const uint64_t n = input.size() / framebytes;
    if (runs && !wi.flac) {
        // A WAV file's frames are the bytes of its data chunk, as many as
        // its header gives and the file holds.
        const uint64_t frames = wi.lengthknown ? wi.datalen / framebytes : UINT64_MAX;
        if (wi.frames > frames || datastart < 0) std::abort();
        if (n != std::min<uint64_t>(frames, (filesize - uint64_t(datastart)) / framebytes) || wi.frames != n ||
            (n && std::memcmp(input.data(), file + datastart, input.size()) != 0))
            std::abort();
    }
    // The output has exactly its length.  A rate conversion writes
    // floor(n dfrq / sfrq) + 2 frames for the n whole frames the input gave
    // (round(n dfrq / sfrq) under the high profile); the same-rate path one
    // frame for each.
    const uint64_t outframes = length(n);
    const uint64_t want = outframes * outframe;
    // The source is done with before its stream is closed.
    header->source.reset();
    std::fclose(fpi);
    if (!runs || want > fuzzoutbytes) return 0;

    // The source read again, for the whole run.
    fpi = fmemopen(const_cast<uint8_t*>(file), filesize, "rb");
    if (!fpi) std::abort();
    Result<OpenedSource> again = opensource(fpi, "in.wav");
    if (!again) std::abort();
    const OutRange& range = outranges[rs.dbps];
    DitherState quant;
    if (rs.dither) dithersetup(quant, rs.dfrq, wi.nch, range.lo, range.hi, rs.dither, rs.pdf, rs.amp);
    JobSettings job;
    job.sfrq = wi.sfrq;
    job.dfrq = rs.dfrq;
    job.nch = wi.nch;
    job.profile = rs.profile;
    job.in = wi.format();
    job.out = rs.twopass ? Coding{OutKind::store, 0} : Coding{OutKind::words, rs.dbps * 8};
    job.gain = rs.normalize ? 1.0 : attgain(rs.att);
    job.dither = rs.dither;
    job.quant = &quant;
    job.frames = wi.frames;
    if (data[7] & 128) {
        // Shared blocks, and a dithered run quantised beside the filtering.
        job.threads = 4;
        job.quantthreads = rs.dither ? 1 : 0;
    }
    std::vector<unsigned char> out;
    if (flac) {
        // The encoder on a thread of its own, writing a file whose
        // signature and length it writes back, or a stream that gets its
        // length in advance.
        const bool stream = data[7] & 64;
        char* streambuf = nullptr;
        size_t streamlen = 0;
        std::FILE* fpo = stream ? open_memstream(&streambuf, &streamlen) : std::tmpfile();
        if (!fpo) std::abort();
        FlacOutput fo;
        fo.nch = wi.nch;
        fo.rate = rs.dfrq;
        fo.bits = rs.dbps * 8;
        fo.level = flaclevels[data[5] >> 6];
        fo.frames = outframes;
        fo.channelmask = keptmask(wi.nch, wi.channelmask);
        fo.chunks = carrychunks(wi.chunks, wi.sfrq, rs.dfrq, wi.nch, rs.dbps);
        fo.blocks = wi.flacblocks;
        fo.sfrq = wi.sfrq;
        std::vector<std::string> warnings;
        Result<std::unique_ptr<FrameSink>> made = makeflacsink(fpo, !stream, "out.flac", fo, warnings);
        if (!made) {
            // Refused as the driver refuses it, before a frame is converted.
            std::fclose(fpo);
            std::free(streambuf);
            again->source.reset();
            std::fclose(fpi);
            if (rs.dither) ditherfree(quant);
            return 0;
        }
        {
            ThreadedSink sink(*made.value());
            const Result<JobReport> r = runjob(*again->source, sink, job);
            // Writing to memory or a temporary file cannot fail, and the
            // input cannot fail to be read.
            if (!r || r->framesread != n || !sink.finish()) std::abort();
        }
        made.value().reset();
        std::fflush(fpo);
        if (stream) {
            std::FILE* back = fmemopen(streambuf, streamlen, "rb");
            if (!back) std::abort();
            out = decodeflac(back, wi.nch, rs.dfrq, rs.dbps, outframes, false);
            std::fclose(back);
            std::fclose(fpo);
            std::free(streambuf);
        } else {
            std::rewind(fpo);
            out = decodeflac(fpo, wi.nch, rs.dfrq, rs.dbps, outframes, true);
            std::fclose(fpo);
        }
    } else {
        char* outbuf = nullptr;
        size_t outlen = 0;
        std::FILE* fpo = open_memstream(&outbuf, &outlen);
        if (!fpo) std::abort();
        StreamSink sink(fpo);
        const Result<JobReport> r = runjob(*again->source, sink, job);
        // Writing to memory cannot fail, and the input cannot fail to be read.
        if (!r || r->framesread != n) std::abort();
        std::fclose(fpo);
        out.assign(outbuf, outbuf + outlen);
        std::free(outbuf);
    }
    again->source.reset();
    std::fclose(fpi);
    if (out.size() != want) std::abort();
    if (rs.dither) ditherfree(quant);
    job.threads = 1;
    job.quantthreads = 0;

    // The same conversion fed in pieces of sizes drawn from the input, with
    // room as asked for (now and then less): the same bytes.  The end is
    // said with the last piece, or (bit 5 of byte 5) in a call of its own.
    DitherState quant2;
    if (rs.dither) dithersetup(quant2, rs.dfrq, wi.nch, range.lo, range.hi, rs.dither, rs.pdf, rs.amp);
    job.quant = &quant2;
    Result<ConversionPtr> conv = makeconversion(job);
    if (!conv) std::abort();
    Conversion& c = *conv.value();
    std::vector<unsigned char> got, room;
    uint32_t r = uint32_t(data[1] | data[2] << 8 | data[3] << 16) * 2654435761u + 1;
    const bool late = data[5] & 32;
    size_t at = 0;
    for (int calls = 0; !conversiondone(c) || calls == 0; ++calls) {
        r = r * 1664525u + 1013904223u;
        const size_t piece = std::min<size_t>(n - at, 1 + (r >> 8) % 3000);
        const bool end = at + piece == n && !(late && piece > 0);
        size_t ask = conversionroom(c, piece);
        const bool scant = (r & 3) == 0 && ask > 1;
        if (scant) ask = ask / 2;
        room.resize(ask * outframe + 1);
        const Result<JobStep> step = convertsome(c, input.data() + at * size_t(framebytes), piece, end, room.data(), ask);
        if (!step) std::abort();
        if (!scant && step->used != piece) std::abort();
        got.insert(got.end(), room.begin(), room.begin() + ptrdiff_t(step->made * outframe));
        at += step->used;
        if (calls > 1000000) std::abort();
        if (at == n && late && !end) {
            // The end in a call of its own.
            const size_t more = conversionroom(c, 0);
            room.resize(more * outframe + 1);
            const Result<JobStep> last = convertsome(c, nullptr, 0, true, room.data(), more);
            if (!last) std::abort();
            got.insert(got.end(), room.begin(), room.begin() + ptrdiff_t(last->made * outframe));
        }
    }
    if (got != out) std::abort();
    if (rs.dither) ditherfree(quant2);
    return 0;
}
