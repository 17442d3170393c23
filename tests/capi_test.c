/* The C API against the command line: for a table of conversions the
 * library hands out the words varlo writes for the same source, in one call
 * or in random pieces, alone or beside another converter in another thread;
 * every bad argument is refused with its code and a reason; lengths are
 * exact; varlo_latency is what feeding one frame at a time measures; and a
 * reset converter hands out what a new one does.
 *
 *     capi_test VARLO_BINARY WORK_DIR VERSION
 */
#define _POSIX_C_SOURCE 200809L
#include <limits.h>
#include <math.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <varlo/varlo.h>

#include "capicheck.h"

/* The source files: 16-bit PCM (fed as VARLO_INT16), 32-bit PCM holding
 * 24-bit words times 256 (VARLO_INT32; the program reads 32-bit words with
 * full scale 2^31, as the library does), 32-bit float (VARLO_FLOAT32). */
enum { SRC16, SRC32, SRCF };
/* The outputs: VARLO_INT16 against --bits 16, VARLO_INT32 of 24-bit words
 * against --bits 24, and VARLO_FLOAT32 against --bits 24 by way of the
 * program's rounding of a float sample to a 24-bit word. */
enum { OUT16, OUT24, OUTF };

/* One row drives both sides of the comparison: run_cli turns it into command line options and
   case_options into varlo_options. A field added here has to be passed on by both, or the two
   conversions differ for a reason that is not the library's. */
typedef struct {
    int from, to, channels;
    const char *profile;
    int src, out;
    int dither;    /* 0: none */
    int pdf;       /* -1: no --pdf */
    double amp;    /* the p.d.f.'s amplitude; -1: its default */
    double att;    /* dB */
    double seconds;
    double level;  /* the source's level: 1, or 2 to overshoot (float only) */
    /* Picks the peak test_cases expects: above 1.0 when set, exactly 0.0 when not. */
    int clips;     /* the output overshoots full scale */
} Case;

/* The initialisers are positional, and test_cases names rows by index in its pairs of threads, so
   inserting or moving a row changes which conversions run side by side. */
static const Case cases[] = {
    {44100, 48000, 2, "standard", SRC16, OUT16, 0, -1, -1, 0, 1.0, 1, 0},
    {48000, 44100, 2, "standard", SRC16, OUT16, 3, -1, -1, 0, 1.0, 1, 0},
    {96000, 48000, 1, "high", SRC32, OUT24, 0, -1, -1, 0, 0.5, 1, 0},
    {32000, 48000, 6, "high", SRC16, OUT24, 0, -1, -1, 0, 0.5, 1, 0},
    {44100, 44100, 6, "standard", SRC32, OUT16, 3, -1, -1, 0, 1.0, 1, 0},
    {48000, 48000, 2, "high", SRC32, OUT24, 0, -1, -1, 3, 1.0, 1, 0},
    {48000, 44100, 2, "standard", SRCF, OUTF, 0, -1, -1, 0, 1.0, 1, 0},
    {44100, 96000, 1, "standard", SRC32, OUTF, 0, -1, -1, 0, 0.5, 1, 0},
    {22050, 44100, 2, "fast", SRC16, OUT16, 4, 1, -1, 0, 1.0, 1, 0},
    {44100, 48000, 2, "high", SRCF, OUT16, 3, 2, -1, 0, 0.5, 1, 0},
    {48000, 44100, 2, "standard", SRC32, OUT24, 0, -1, -1, -6, 0.5, 1, 1},
    {48000, 32000, 1, "standard", SRCF, OUTF, 0, -1, -1, 0, 0.5, 2, 1},
    {32000, 32000, 1, "standard", SRC16, OUT16, 1, 0, 0.7, 0, 0.5, 1, 0},
};
enum { NCASES = sizeof cases / sizeof cases[0] };

static const char *varlo_binary, *workdir;
static const double PI = 3.14159265358979323846;

/* The request is raised to at least one byte because realloc may return null for a size of 0,
   which would look like running out of memory. With p null it allocates afresh. Callers need not
   check the result, since failure ends the program. */
static void *xrealloc(void *p, size_t n) {
    if (!(p = realloc(p, n ? n : 1))) {
        fprintf(stderr, "capi_test: out of memory\n");
        exit(1);
    }
    return p;
}

/* Bytes per source sample, the same in memory and in the WAV file that make_source writes. */
static size_t insize(const Case *k) { return k->src == SRC16 ? 2 : 4; }
/* Bytes per sample the library hands out. A 24-bit word takes 4 here, as it comes in an int32, but
   3 in the program's file, so run_cli works out its own width from the bits. */
static size_t outsize(const Case *k) { return k->out == OUT16 ? 2 : 4; }

static void describe(const Case *k, char *s, size_t n) {
    snprintf(s, n, "%d -> %d Hz, %d ch, %s, %s in, %s out, dither %d, pdf %d %g, att %g", k->from, k->to,
             k->channels, k->profile, k->src == SRC16 ? "int16" : k->src == SRC32 ? "int32" : "float",
             k->out == OUT16 ? "int16" : k->out == OUT24 ? "24-bit int32" : "float", k->dither, k->pdf, k->amp, k->att);
}

/* Writes the low n bytes of v, least significant first, whatever the machine's own order: 44100,
   which is 0xAC44, goes out in 4 bytes as 44 AC 00 00. */
static void put(FILE *f, uint32_t v, int n) {
    for (; n--; v >>= 8) fputc((int)(v & 255), f);
}

/* A source of a few tones and a little noise, different on each channel,
 * in the case's input type; written as a classic 44-byte-header WAV file. */
static void *make_source(const Case *k, const char *path, size_t *frames) {
    const size_t n = (size_t)(k->seconds * k->from), ch = (size_t)k->channels, bps = insize(k);
    unsigned char *s = xrealloc(NULL, n * ch * bps);
    /* A fixed start gives the same noise on every run, so a failure can be repeated. The generator
       relies on unsigned arithmetic wrapping at 2^32. */
    uint32_t noise = 12345;
    for (size_t i = 0; i < n; ++i)
        for (size_t c = 0; c < ch; ++c) {
            /* Each channel has its own base tone, 220 Hz on channel 0, 440 Hz on channel 1, up to
               1320 Hz on the sixth, so channels swapped or mixed up show as differing samples. */
            const double t = (double)i / k->from, f = 220.0 * (double)(c + 1);
            noise = noise * 1664525u + 1013904223u;
            /* The three tones and the noise add up to at most 0.605, so at level 1 no sample
               passes full scale. Level 2 can reach 1.21, which the float branch stores as it is
               but the 16-bit cast below could not hold. The third tone follows the source rate: at
               48000 Hz it lies at 19680 Hz, above the 16000 Hz that a 32000 Hz output can carry. */
            const double tones = 0.3 * sin(2 * PI * f * t) + 0.2 * sin(2 * PI * 3.7 * f * t + c) +
                             0.1 * sin(2 * PI * 0.41 * k->from * t) + 0.01 * ((double)(noise >> 8) / 16777216.0 - 0.5);
            const double x = k->level * tones;
            unsigned char *p = s + (i * ch + c) * bps;
            if (k->src == SRC16) {
                const int16_t w = (int16_t)lround(x * 32767);
                memcpy(p, &w, 2);
            } else if (k->src == SRC32) {
                /* The word is rounded at 24 bits before it is scaled, so its lowest byte is 0: x =
                   0.5 gives 4194303.5, rounded to 4194304, stored as 1073741824, which is half of
                   2^31. */
                const int32_t w = (int32_t)lround(x * 8388607) * 256;
                memcpy(p, &w, 4);
            } else {
                const float w = (float)x;
                memcpy(p, &w, 4);
            }
        }
    FILE *f = fopen(path, "wb");
    if (!f) {
        perror(path);
        exit(1);
    }
    const uint32_t bytes = (uint32_t)(n * ch * bps), rate = (uint32_t)k->from;
    /* The comma operators fix the order of the writes, and the order is the header's layout. The
       RIFF size counts what follows its own field, so it is the 44 header bytes less the first 8,
       plus the data. */
    fwrite("RIFF", 1, 4, f), put(f, 36 + bytes, 4), fwrite("WAVEfmt ", 1, 8, f), put(f, 16, 4);
    /* Format tag 3 marks float samples and 1 integer PCM. The last field is bytes per second, the
       rate times the bytes of one frame. */
    put(f, k->src == SRCF ? 3 : 1, 2), put(f, (uint32_t)ch, 2), put(f, rate, 4), put(f, rate * (uint32_t)(ch * bps), 4);
    put(f, (uint32_t)(ch * bps), 2), put(f, (uint32_t)(8 * bps), 2), fwrite("data", 1, 4, f), put(f, bytes, 4);
    fwrite(s, 1, bytes, f); /* the machine is little-endian, as WAV is */
    if (fclose(f)) {
        perror(path);
        exit(1);
    }
    *frames = n;
    /* The caller owns these bytes. They are the very ones written to the file, so the library and
       the program start from identical samples. */
    return s;
}

/* Reads n bytes, at most 4, as a little-endian number, taking the highest first: from 44 AC it
   forms 0xAC, then 0xAC44, which is 44100. */
static uint32_t le(const unsigned char *b, int n) {
    uint32_t v = 0;
    while (n--) v = v << 8 | b[n];
    return v;
}

/* The command line's conversion of src: its words, *frames of them. */
static int32_t *run_cli(const Case *k, const char *src, const char *dst, size_t *frames) {
    char cmd[4096], opts[256] = "";
    /* A float case also asks the program for 24 bits, because api_word turns the library's floats
       into 24-bit words before they are compared. */
    const int bits = k->out == OUT16 ? 16 : 24;
    int at = snprintf(opts, sizeof opts, "--rate %d --bits %d --profile %s", k->to, bits, k->profile);
    if (k->dither) at += snprintf(opts + at, sizeof opts - (size_t)at, " --dither %d", k->dither);
    if (k->pdf >= 0) at += snprintf(opts + at, sizeof opts - (size_t)at, " --pdf %d", k->pdf);
    /* The amplitude is a bare figure that belongs to the --pdf before it, so a row giving amp must
       give pdf as well. The last row of cases ends up with "--dither 1 --pdf 0 0.7". */
    if (k->amp >= 0) at += snprintf(opts + at, sizeof opts - (size_t)at, " %g", k->amp);
    if (k->att != 0) snprintf(opts + at, sizeof opts - (size_t)at, " --att %g", k->att);
    snprintf(cmd, sizeof cmd, "'%s' --quiet %s '%s' '%s'", varlo_binary, opts, src, dst);
    /* On this path *frames keeps the caller's value. test_cases sets it to 0 first, so its length
       check reports a mismatch as well. */
    if (system(cmd) != 0) return printf("FAIL: %s\n", cmd), ++failures, NULL;
    FILE *f = fopen(dst, "rb");
    unsigned char h[44];
    if (!f || fread(h, 1, 44, f) != 44) return printf("FAIL: %s: no header\n", dst), ++failures, NULL;
    CHECK(!memcmp(h, "RIFF", 4) && !memcmp(h + 8, "WAVEfmt ", 8) && !memcmp(h + 36, "data", 4),
          "%s: not a 44-byte header", dst);
    CHECK(le(h + 22, 2) == (uint32_t)k->channels && le(h + 24, 4) == (uint32_t)k->to && le(h + 34, 2) == (uint32_t)bits,
          "%s: channels %u, rate %u, bits %u", dst, le(h + 22, 2), le(h + 24, 4), le(h + 34, 2));
    /* The sample count is taken from the header's data size, and the read below must then find
       that many samples, so a header that promises more than the file holds is caught. */
    const size_t bps = (size_t)bits / 8, n = le(h + 40, 4) / bps;
    unsigned char *raw = xrealloc(NULL, n * bps + 1);
    int32_t *w = xrealloc(NULL, n * sizeof *w + 1);
    CHECK(fread(raw, bps, n, f) == n, "%s: short data", dst);
    fclose(f);
    for (size_t i = 0; i < n; ++i) {
        /* Sign extension without shifting signed values: flipping the sign bit and subtracting it
           maps the word onto its signed value. For 24 bits 0xFFFFFF becomes 0x7FFFFF, and 8388607
           less 8388608 is -1. It works for 16 bits with the same two lines. */
        const uint32_t u = le(raw + i * bps, (int)bps), sign = 1u << (8 * bps - 1);
        w[i] = (int32_t)(u ^ sign) - (int32_t)sign;
    }
    free(raw);
    *frames = n / (size_t)k->channels;
    /* The words of all channels are interleaved, *frames times the channels of them, and the
       caller frees them. */
    return w;
}

/* What one run of convert leaves behind. After success the caller frees data. When varlo_process
   fails, convert has already freed data and set it to null, and when varlo_new fails it has not
   touched the Result at all. */
typedef struct {
    unsigned char *data; /* frames of the case's output type */
    size_t frames;
    double peak;
    uint64_t length;     /* varlo_output_length of the source */
} Result;

/* The SRC and OUT enumerations both count from 0, so the number alone does not say which one it
   comes from; is_out does. */
static varlo_type type_of(int src_or_out, int is_out) {
    if (is_out) return src_or_out == OUT16 ? VARLO_INT16 : src_or_out == OUT24 ? VARLO_INT32 : VARLO_FLOAT32;
    return src_or_out == SRC16 ? VARLO_INT16 : src_or_out == SRC32 ? VARLO_INT32 : VARLO_FLOAT32;
}

/* varlo_options_init comes first, because it sets the struct's size and the defaults that the rest
   builds on. pdf keeps its default unless the row gives one, as run_cli leaves out --pdf. The
   threads set here are replaced by convert. */
static void case_options(const Case *k, varlo_options *o) {
    varlo_options_init(o);
    o->profile = k->profile;
    o->threads = VARLO_THREADS_AUTO;
    o->input = type_of(k->src, 0);
    o->output = type_of(k->out, 1);
    o->bits = k->out == OUT16 ? 16 : k->out == OUT24 ? 24 : 0;
    o->attenuation_db = k->att;
    o->dither = k->dither;
    if (k->pdf >= 0) o->pdf = k->pdf;
    o->pdf_amplitude = k->amp;
}

/* The library's conversion of n source frames: everything in one call with
 * the end of the input, then the rest (pieces 0); or in pieces of random
 * size, with now and then less output room than one call may fill and calls
 * without input (pieces 1).  Returns 0 on failure, reported. */
static int convert(const Case *k, const unsigned char *src, size_t n, int pieces, unsigned seed, int threads,
                   Result *r) {
    varlo_options o;
    case_options(k, &o);
    o.threads = threads;
    varlo_converter *c = NULL;
    /* A refused varlo_new may still hand out a converter that holds the reason, so the failure
       path reads its text and then deletes it. */
    const varlo_status st = varlo_new(k->from, k->to, k->channels, &o, &c);
    if (st != VARLO_OK) {
        printf("FAIL: varlo_new: %s: %s\n", varlo_status_text(st), c ? varlo_error_text(c) : "(no converter)");
        varlo_delete(c);
        return ++failures, 0;
    }
    const size_t ifr = insize(k) * (size_t)k->channels, ofr = outsize(k) * (size_t)k->channels;
    size_t pos = 0, cap = 0, calls = 0;
    memset(r, 0, sizeof *r);
    /* Asked before a single frame is fed, so test_cases can hold a length told in advance against
       the frames the program really wrote. */
    r->length = varlo_output_length(c, n);
    for (;;) {
        size_t take = n - pos, used = 0, made = 0;
        /* One step of the generator per call, with different bits of it deciding the empty calls,
           the piece size and the short room, so a seed always gives the same run of pieces. One
           call in eight brings no input; the others bring 1 to 5000 frames, cut to what is left. */
        seed = seed * 1103515245u + 12345u;
        if (pieces) take = (seed >> 16) % 8 == 0 ? 0 : (seed >> 8) % 5000 + 1;
        if (take > n - pos) take = n - pos;
        /* It is also true once pos has reached n and take is 0, so the calls that only fetch the
           remaining output keep announcing the end of the input. */
        const int last = pos + take == n;
        const size_t enough = varlo_output_room(c, take);
        size_t room = enough;
        /* One call in four gets a room between 1 and enough + 1, and so usually less than the
           converter may want to fill. It is at least 1, which the end of the loop relies on. */
        if (pieces && (seed >> 20) % 4 == 0) room = 1 + (seed >> 4) % (enough + 1);
        /* Grown before the call so that room frames fit behind those already made. Doubling keeps
           the number of copies small over many pieces. */
        if (r->frames + room > cap) {
            cap = 2 * (r->frames + room);
            r->data = xrealloc(r->data, cap * ofr);
        }
        const varlo_status s = varlo_process(c, take ? src + pos * ifr : NULL, take, &used,
                                             r->data + r->frames * ofr, room, &made, last);
        /* With room for varlo_output_room frames a call has to take its whole input; only a
           smaller room excuses leaving some. If enough is 500 and room is 120, used may fall short
           of take, but at room 500 that is a failure. The bound on calls ends a run in which the
           converter never finishes. */
        if (s != VARLO_OK || used > take || made > room || (room >= enough && used != take) || ++calls > 1000000) {
            char name[256];
            describe(k, name, sizeof name);
            printf("FAIL: %s: varlo_process (%s, \"%s\") at input frame %zu: took %zu of %zu, made %zu in %zu, "
                   "varlo_output_room %zu\n", name, varlo_status_text(s), varlo_error_text(c), pos, used, take, made,
                   room, enough);
            varlo_delete(c);
            free(r->data);
            r->data = NULL;
            return ++failures, 0;
        }
        pos += used;
        r->frames += made;
        /* The stream is over only when the end was announced, the input was all taken and the call
           made nothing. A shortened room still has space for a frame, so made being 0 there means
           that nothing is left, not that it did not fit. */
        if (last && used == take && made == 0) break;
    }
    r->peak = varlo_peak(c);
    varlo_delete(c);
    return 1;
}

/* The program's 24-bit word for a float sample, at gain 1 without dither:
 * the single-precision product rounded half away from zero, clipped. */
static int32_t word24(float v) {
    /* The product is kept in single precision because the program's is; in double it could fall on
       the other side of a half and give a neighbouring word. 8388607 is exact in a float. A v of
       1.0 gives 8388607, 1.5 is clipped to the same, and -1.2 is clipped to -8388608. */
    const float p = v * 8388607.0f;
    const double r = roundf(p);
    return r > 8388607 ? 8388607 : r < -8388608 ? -8388608 : (int32_t)r;
}

/* The library's output sample i as the program's word. */
static int32_t api_word(const Case *k, const Result *r, size_t i) {
    /* The index i counts samples over all channels, not frames. memcpy reads the value out of the
       byte buffer without any demand on its alignment. */
    if (k->out == OUT16) {
        int16_t v;
        memcpy(&v, r->data + 2 * i, 2);
        return v;
    }
    if (k->out == OUT24) {
        int32_t v;
        memcpy(&v, r->data + 4 * i, 4);
        return v;
    }
    float v;
    memcpy(&v, r->data + 4 * i, 4);
    return word24(v);
}

/* Samples are compared up to the shorter of the two outputs, so a wrong length is reported by
   itself and no read runs past either buffer. */
static void compare_with_cli(const Case *k, const Result *r, const int32_t *cli, size_t cli_frames, const char *what) {
    char name[256];
    describe(k, name, sizeof name);
    CHECK(r->frames == cli_frames, "%s (%s): %zu frames, the program wrote %zu", name, what, r->frames, cli_frames);
    const size_t ch = (size_t)k->channels, n = (r->frames < cli_frames ? r->frames : cli_frames) * ch;
    size_t differ = 0, first = 0;
    for (size_t i = 0; i < n; ++i)
        if (api_word(k, r, i) != cli[i] && differ++ == 0) first = i;
    /* A sample index becomes a frame and a channel by division: 7 in a stereo stream is frame 3,
       channel 1. The conditionals keep cli[first] from being read when nothing differs, as both
       outputs may be empty. */
    CHECK(differ == 0, "%s (%s): %zu samples differ, the first at frame %zu channel %zu: %d, the program's %d", name,
          what, differ, first / ch, first % ch, differ ? api_word(k, r, first) : 0, differ ? cli[first] : 0);
}

/* What one thread reads and what it leaves. Each thread has a Job and a converter of its own, k
   and src are only read, and the main thread looks at r and ok after joining, so the results need
   no lock. */
typedef struct {
    const Case *k;
    const unsigned char *src;
    size_t n;
    unsigned seed;
    Result r;
    int ok;
} Job;

/* The thread function. It converts in random pieces with threads at 0, the value that
   varlo_options_init gives and that the one-call run in test_cases uses as well. */
static void *run_job(void *p) {
    Job *j = p;
    j->ok = convert(j->k, j->src, j->n, 1, j->seed, 0, &j->r);
    return NULL;
}

/* For each row the program's output is the reference for the one-call run, and that run is then
   the reference for the runs in pieces and for those beside another converter. The one-call
   results and the sources are therefore kept until the end of the function. */
static void test_cases(void) {
    Result one[NCASES];
    unsigned char *srcs[NCASES];
    size_t frames[NCASES];
    for (int i = 0; i < NCASES; ++i) {
        const Case *k = &cases[i];
        char src[1024], dst[1024], name[256];
        describe(k, name, sizeof name);
        snprintf(src, sizeof src, "%s/source%d.wav", workdir, i);
        snprintf(dst, sizeof dst, "%s/program%d.wav", workdir, i);
        srcs[i] = make_source(k, src, &frames[i]);
        size_t cli_frames = 0;
        int32_t *cli = run_cli(k, src, dst, &cli_frames);
        if (!convert(k, srcs[i], frames[i], 0, 0, 0, &one[i])) {
            /* convert may have failed before it touched the Result, and the thread checks and the
               final free read this pointer for every row. */
            one[i].data = NULL;
            free(cli);
            continue;
        }
        if (cli) compare_with_cli(k, &one[i], cli, cli_frames, "one call");
        CHECK(one[i].length == cli_frames, "%s: varlo_output_length %llu, the program wrote %zu frames", name,
              (unsigned long long)one[i].length, cli_frames);
        /* The peak is 0 for output that stays within full scale, so it tells of an overshoot and
           is no level meter. Where the row overshoots it is above 1.0. */
        CHECK(k->clips ? one[i].peak > 1.0 : one[i].peak == 0.0, "%s: varlo_peak %g", name, one[i].peak);
        /* Pieces of random size, on 1 to 3 threads: the same samples. */
        for (unsigned seed = 1; seed <= 3; ++seed) {
            Result p;
            /* The seed doubles as the number of threads, and the row is mixed in so that rows are
               cut differently: seed 2 on row 4 starts the generator at 15842 and runs on 2
               threads. */
            if (!convert(k, srcs[i], frames[i], 1, seed * 7919u + (unsigned)i, (int)seed, &p)) continue;
            /* The frame counts are compared first, so memcmp runs only when both buffers are
               equally long. */
            CHECK(p.frames == one[i].frames &&
                      !memcmp(p.data, one[i].data, p.frames * outsize(k) * (size_t)k->channels),
                  "%s: in pieces (seed %u) %zu frames, not those of one call", name, seed, p.frames);
            /* Exact equality of the doubles is meant: neither the cutting into pieces nor the
               number of threads may change the peak at all. */
            CHECK(p.peak == one[i].peak, "%s: in pieces a peak of %g, in one call %g", name, p.peak, one[i].peak);
            free(p.data);
        }
        free(cli);
    }
    /* Two converters at once in two threads: what each gives alone. */
    const int pairs[][2] = {{1, 3}, {4, 10}, {2, 9}};
    /* The two rows of each pair have different rates, so anything the converters shared by mistake
       would show in their samples. */
    for (size_t t = 0; t < sizeof pairs / sizeof pairs[0]; ++t) {
        Job jobs[2];
        pthread_t th[2];
        for (int j = 0; j < 2; ++j) {
            const int i = pairs[t][j];
            jobs[j] = (Job){&cases[i], srcs[i], frames[i], 100u + (unsigned)t, {0}, 0};
            CHECK(pthread_create(&th[j], NULL, run_job, &jobs[j]) == 0, "pthread_create");
        }
        for (int j = 0; j < 2; ++j) {
            const int i = pairs[t][j];
            /* The thread writes into jobs, which lives in this block, so it must have ended before
               its result is read and before the block is left. */
            pthread_join(th[j], NULL);
            char name[256];
            describe(&cases[i], name, sizeof name);
            if (!jobs[j].ok || !one[i].data) continue;
            CHECK(jobs[j].r.frames == one[i].frames &&
                      !memcmp(jobs[j].r.data, one[i].data, one[i].frames * outsize(&cases[i]) * (size_t)cases[i].channels),
                  "%s: beside another converter, not the samples it gives alone", name);
            free(jobs[j].r.data);
        }
    }
    for (int i = 0; i < NCASES; ++i) free(one[i].data), free(srcs[i]);
}

/* Bad arguments to varlo_new, each with the option it spoils. */
enum {
    /* T_NONE spoils nothing, for the rows whose rate or channel count is the bad part. Not every
       other entry is bad in itself: T_ATTEDGE, T_HIGH and T_MINHIGH belong to rows that must
       succeed, and T_STANDARD and T_FAST only choose the profile for rows refused for their ratio. */
    T_NONE, T_PROFILE, T_BITS, T_DITHER, T_PDF, T_SIZE, T_TYPE, T_TYPE99, T_TYPENEG, T_THREADS, T_ATT, T_ATTHUGE,
    T_ATTEDGE, T_ATTFAINT, T_STANDARD, T_FAST, T_HIGH, T_PHASE, T_MINSTANDARD, T_MINHIGH
};
/* A type field set to any integer, as a caller's bytes may hold it. */
static void settype(varlo_type *field, int value) { memcpy(field, &value, sizeof value); }
/* Works on options fresh from varlo_options_init and changes as little as the fault needs, so that
   a refusal can be put down to that one setting. */
static void spoil(varlo_options *o, int t) {
    switch (t) {
        case T_PROFILE: o->profile = "best"; break;
        /* The default output is float, so an integer type is set along with the word size. The
           dither and p.d.f. cases below do the same. */
        case T_BITS: o->output = VARLO_INT32, o->bits = 12; break;
        case T_DITHER: o->output = VARLO_INT16, o->dither = 5; break;
        case T_PDF: o->output = VARLO_INT16, o->dither = 1, o->pdf = 3; break;
        case T_SIZE: o->size = offsetof(varlo_options, input_bits); break; /* a binary from before input_bits */
        case T_TYPE: o->input = (varlo_type)0; break;
        case T_TYPE99: settype(&o->input, 99); break;
        case T_TYPENEG: settype(&o->output, INT_MIN); break;
        case T_THREADS: o->threads = -2; break;
        /* NaN compares false with every number, so a range check that only asks whether the value
           is too small or too large would let it through. */
        case T_ATT: o->attenuation_db = nan(""); break;
        case T_ATTHUGE: o->attenuation_db = -1000.5; break; /* beyond the command line's bound */
        /* The bound itself is allowed: -1000 dB must succeed where -1000.5 above is refused. */
        case T_ATTEDGE: o->attenuation_db = -1000; break;
        case T_ATTFAINT: o->attenuation_db = 1e6; break;
        case T_STANDARD: o->profile = "standard"; break;
        case T_FAST: o->profile = "fast"; break;
        case T_HIGH: o->profile = "high"; break;
        case T_PHASE: o->phase = "mixed"; break;
        case T_MINSTANDARD: o->profile = "standard", o->phase = "minimum"; break;
        case T_MINHIGH: o->phase = "minimum"; break;
        default: break;
    }
}

static void test_errors(const char *version) {
    varlo_status s2;
    static const struct {
        const char *what;
        int from, to, channels, spoil;
        varlo_status want;
    } bad[] = {
        {"source rate 0", 0, 48000, 2, T_NONE, VARLO_E_ARGUMENT},
        {"target rate 0", 44100, 0, 2, T_NONE, VARLO_E_ARGUMENT},
        {"negative rate", -44100, 48000, 2, T_NONE, VARLO_E_ARGUMENT},
        {"channels 0", 44100, 48000, 0, T_NONE, VARLO_E_ARGUMENT},
        {"unknown profile", 44100, 48000, 2, T_PROFILE, VARLO_E_ARGUMENT},
        {"bits 12", 44100, 48000, 2, T_BITS, VARLO_E_ARGUMENT},
        {"dither 5", 44100, 48000, 2, T_DITHER, VARLO_E_ARGUMENT},
        {"pdf 3", 44100, 48000, 2, T_PDF, VARLO_E_ARGUMENT},
        {"options.size", 44100, 48000, 2, T_SIZE, VARLO_E_ARGUMENT},
        {"input type 0", 44100, 48000, 2, T_TYPE, VARLO_E_ARGUMENT},
        {"input type 99", 44100, 48000, 2, T_TYPE99, VARLO_E_ARGUMENT},
        {"output type INT_MIN", 48000, 48000, 2, T_TYPENEG, VARLO_E_ARGUMENT},
        {"threads -2", 44100, 48000, 2, T_THREADS, VARLO_E_ARGUMENT},
        {"attenuation NaN", 44100, 48000, 2, T_ATT, VARLO_E_ARGUMENT},
        {"attenuation -1000.5 dB", 44100, 48000, 2, T_ATTHUGE, VARLO_E_ARGUMENT},
        {"attenuation 1e6 dB", 48000, 48000, 2, T_ATTFAINT, VARLO_E_ARGUMENT},
        {"attenuation -1000 dB", 44100, 48000, 2, T_ATTEDGE, VARLO_OK},
        {"44100 -> 47952, standard", 44100, 47952, 2, T_STANDARD, VARLO_E_RATIO},
        {"48000 -> 44056, fast", 48000, 44056, 2, T_FAST, VARLO_E_RATIO},
        {"44100 -> 47952, high", 44100, 47952, 2, T_HIGH, VARLO_OK},
        {"unknown phase", 44100, 48000, 2, T_PHASE, VARLO_E_ARGUMENT},
        {"minimum phase, standard", 44100, 48000, 2, T_MINSTANDARD, VARLO_E_ARGUMENT},
        {"minimum phase, high", 44100, 48000, 2, T_MINHIGH, VARLO_OK},
    };
    for (size_t i = 0; i < sizeof bad / sizeof bad[0]; ++i) {
        varlo_options o;
        varlo_options_init(&o);
        spoil(&o, bad[i].spoil);
        varlo_converter *c = NULL;
        const varlo_status s = varlo_new(bad[i].from, bad[i].to, bad[i].channels, &o, &c);
        CHECK(s == bad[i].want, "%s: %s, not %s", bad[i].what, varlo_status_text(s), varlo_status_text(bad[i].want));
        /* A converter is expected even after a refusal, since it is what carries the reason. */
        CHECK(c != NULL, "%s: no converter", bad[i].what);
        if (!c) continue;
        const char *why = varlo_error_text(c);
        /* After success the text is empty but not null; after a refusal it is a single line that
           is not empty. */
        CHECK(why && (s == VARLO_OK ? !*why : *why && !strchr(why, '\n')), "%s: error text \"%s\"", bad[i].what,
              why ? why : "(null)");
        size_t used, made;
        /* The rows that reach real processing are stereo floats, so one input frame takes 2 of
           these values and 16 output frames take 32. */
        float in[4] = {0}, out[64];
        /* A converter whose creation was refused stays unusable: processing with it gives
           VARLO_E_STATE and not the first error again. */
        const varlo_status again = varlo_process(c, in, 1, &used, out, 16, &made, 0);
        CHECK(s == VARLO_OK ? again == VARLO_OK : again == VARLO_E_STATE, "%s: then varlo_process: %s", bad[i].what,
              varlo_status_text(again));
        varlo_delete(c);
    }

    varlo_options o;
    varlo_options_init(&o);
    CHECK(o.size == sizeof o && o.input == VARLO_FLOAT32 && o.output == VARLO_FLOAT32 && o.dither == 0 &&
              o.threads == 0 && !strcmp(o.profile, "high") && o.memory_limit == 0,
          "varlo_options_init: not the defaults");
    varlo_converter *c = NULL;
    CHECK(varlo_new(44100, 48000, 2, &o, NULL) == VARLO_E_ARGUMENT, "varlo_new with out null");
    size_t used, made;
    /* 4096 stereo frames of silence, zeroed because the array is static. */
    static float in[2 * 4096];
    /* Room in frames for every call below. The largest stream, 4096 frames from 8000 to 192000 Hz,
       comes to about 98304 frames, far less than 2^20. */
    const size_t room = (size_t)1 << 20;
    float *out = xrealloc(NULL, 2 * room * sizeof *out);
    CHECK(varlo_process(NULL, in, 1, &used, out, 1, &made, 0) == VARLO_E_ARGUMENT, "varlo_process with c null");

    /* A null pointer where the call needs one (in, in_used, out, out_made),
     * or more input than the length can count: refused, and the converter
     * goes on as if the call had not been made. */
    for (int which = 0; which < 6; ++which) {
        varlo_options q;
        varlo_options_init(&q);
        q.profile = "standard";
        const int same = which == 5;
        CHECK(varlo_new(8000, same ? 8000 : 192000, 2, &q, &c) == VARLO_OK, "varlo_new");
        /* 2^62 frames at 8000 -> 192000 would make more than 2^64 - 1;
         * SIZE_MAX at equal rates more than a stream can count. */
        const size_t n = which == 4 ? (size_t)1 << 62 : same ? SIZE_MAX : 10;
        /* The count n is only claimed: in holds 4096 frames, so for the two huge values the call
           has to be refused before it reads any input. */
        const varlo_status s = varlo_process(c, which == 0 ? NULL : in, n, which == 1 ? NULL : &used,
                                             which == 2 ? NULL : out, 4096, which == 3 ? NULL : &made, 0);
        CHECK(s == VARLO_E_ARGUMENT && *varlo_error_text(c), "bad argument %d: %s, \"%s\"", which,
              varlo_status_text(s), varlo_error_text(c));
        size_t total = 0;
        /* The same converter now gets a whole stream. Its total must be the full length and its
           error text empty again, which shows that the refused call neither counted any frames nor
           left a failed state behind. */
        s2 = varlo_process(c, in, 4096, &used, out, varlo_output_room(c, 4096), &made, 1);
        /* The usual way to empty a converter: after the call that ends the input, calls without
           input follow until one makes nothing. total grows after each call, the last one adding
           0. */
        for (total = made; s2 == VARLO_OK && made > 0; total += made)
            s2 = varlo_process(c, NULL, 0, &used, out, varlo_output_room(c, 0), &made, 1);
        CHECK(s2 == VARLO_OK && total == varlo_output_length(c, 4096) && !*varlo_error_text(c),
              "after bad argument %d: %s, %zu frames, \"%s\"", which, varlo_status_text(s2), total,
              varlo_error_text(c));
        varlo_delete(c);
    }

    /* out may be null with no room, also when output is ready: nothing is
     * handed out, and the next call with room hands it out. */
    CHECK(varlo_new(44100, 48000, 2, NULL, &c) == VARLO_OK, "varlo_new");
    s2 = varlo_process(c, in, 4096, &used, NULL, 0, &made, 1);
    CHECK(s2 == VARLO_OK && used == 4096 && made == 0, "no room: %s, took %zu, made %zu", varlo_status_text(s2), used,
          made);
    size_t total = 0;
    /* The call before made nothing although output was waiting, so the loop has to call once
       before it may look at made. */
    do {
        s2 = varlo_process(c, NULL, 0, &used, out, varlo_output_room(c, 0), &made, 1);
        total += made;
    } while (s2 == VARLO_OK && made > 0);
    CHECK(s2 == VARLO_OK && total == varlo_output_length(c, 4096), "then with room: %s, %zu frames",
          varlo_status_text(s2), total);
    varlo_delete(c);

    /* After the output is complete, every call is refused. */
    CHECK(varlo_new(44100, 48000, 2, NULL, &c) == VARLO_OK, "varlo_new");
    CHECK(*varlo_error_text(c) == 0, "error text before any failure: \"%s\"", varlo_error_text(c));
    size_t calls = 0;
    /* The calls below pass varlo_output_room as their room, so it must not exceed what out can
       hold. */
    CHECK(varlo_output_room(c, 4096) <= room && varlo_output_room(c, 0) <= room, "varlo_output_room %zu, %zu",
          varlo_output_room(c, 4096), varlo_output_room(c, 0));
    varlo_status s = varlo_process(c, in, 4096, &used, out, varlo_output_room(c, 4096), &made, 1);
    /* The call that makes nothing is the one that completes the stream; from then on the converter
       is in the state the next checks expect. The count of calls only guards against a loop
       without end. */
    for (total = made; s == VARLO_OK && made > 0 && ++calls < 100000; total += made)
        s = varlo_process(c, NULL, 0, &used, out, varlo_output_room(c, 0), &made, 1);
    CHECK(s == VARLO_OK && total == varlo_output_length(c, 4096), "drained: %s, %zu frames", varlo_status_text(s),
          total);
    s = varlo_process(c, in, 10, &used, out, 4096, &made, 1);
    CHECK(s == VARLO_E_STATE && *varlo_error_text(c), "input after the end: %s, \"%s\"", varlo_status_text(s),
          varlo_error_text(c));
    /* Even an empty call is refused once the output is complete, so a caller has to stop at the
       first call that makes nothing. */
    s = varlo_process(c, NULL, 0, &used, out, 16, &made, 1);
    CHECK(s == VARLO_E_STATE, "a call without input after the end: %s", varlo_status_text(s));
    varlo_delete(c);
    varlo_delete(NULL);
    free(out);

    /* The walk relies on the status codes being consecutive from VARLO_OK to VARLO_E_STATE. With b
       up to a each pair is met once, and any two different codes must have different texts. */
    for (int a = VARLO_OK; a <= VARLO_E_STATE; ++a)
        for (int b = VARLO_OK; b <= a; ++b) {
            const char *ta = varlo_status_text((varlo_status)a), *tb = varlo_status_text((varlo_status)b);
            CHECK(ta && *ta && (a == b || strcmp(ta, tb)), "varlo_status_text(%d) \"%s\", (%d) \"%s\"", a, ta, b, tb);
        }
    CHECK(varlo_status_text((varlo_status)99) != NULL, "varlo_status_text of an unknown status");
    CHECK(!strcmp(varlo_version(), version), "varlo_version \"%s\", the program's \"%s\"", varlo_version(), version);
}


/* A converter of the profile and threads for float frames, or null after a
 * reported failure. */
static varlo_converter *make(int from, int to, int channels, const char *profile, int threads) {
    varlo_options o;
    varlo_options_init(&o);
    /* "high-minimum": the high profile, minimum phase. */
    o.profile = strcmp(profile, "high-minimum") ? profile : "high";
    o.phase = strcmp(profile, "high-minimum") ? NULL : "minimum";
    o.threads = threads;
    varlo_converter *c = NULL;
    const varlo_status s = varlo_new(from, to, channels, &o, &c);
    if (s == VARLO_OK) return c;
    /* The failed converter is deleted only after its text has been reported, and callers skip the
       case when they get null. */
    CHECK(0, "varlo_new(%d, %d, %d, %s): %s", from, to, channels, profile, varlo_error_text(c));
    varlo_delete(c);
    return NULL;
}

/* Lengths against exact values (Python's integers), where double
 * precision is off: past 2^53 frames, and where the length passes 2^64. */
static void test_lengths(void) {
    /* The counts sit where arithmetic in doubles goes wrong: 9007199254740993 is 2^53 + 1, which a
       double cannot hold. 768614336404564649 frames at 24 times the rate make
       18446744073709551576, and the expected length, 2 more, still fits below 2^64, while
       UINT64_MAX frames do not and the answer stays at UINT64_MAX. The length is not the ratio
       alone: an empty stream gives 2 frames in one row and 0 in another. */
    static const struct {
        int from, to;
        const char *profile;
        uint64_t n, want;
    } lengths[] = {
        {44100, 48000, "standard", 9007199254740992u, 9803754290874551u},
        {44100, 48000, "fast", 9007199254740993u, 9803754290874552u},
        {48000, 44100, "standard", 9007199254740992u, 8275364315293288u},
        {8000, 192000, "standard", UINT64_MAX, UINT64_MAX},
        {8000, 192000, "fast", 768614336404564649u, 18446744073709551578u},
        {192000, 8000, "standard", UINT64_MAX, 768614336404564652u},
        {44100, 48000, "standard", 0, 2},
        {44100, 48000, "high", 9007199254740992u, 9803754290874549u},
        {96000, 44100, "high", 9007199254740993u, 4137682157646644u},
        {8000, 192000, "high", UINT64_MAX, UINT64_MAX},
        {192000, 8000, "high", UINT64_MAX, 768614336404564651u},
        {96000, 44100, "high", 1, 1},
        {96000, 44100, "high", 0, 0},
        {48000, 48000, "standard", UINT64_MAX, UINT64_MAX},
    };
    for (size_t i = 0; i < sizeof lengths / sizeof lengths[0]; ++i) {
        varlo_converter *c = make(lengths[i].from, lengths[i].to, 2, lengths[i].profile, 1);
        if (!c) continue;
        const uint64_t got = varlo_output_length(c, lengths[i].n);
        CHECK(got == lengths[i].want, "%d -> %d %s: varlo_output_length(%llu) = %llu, not %llu", lengths[i].from,
              lengths[i].to, lengths[i].profile, (unsigned long long)lengths[i].n, (unsigned long long)got,
              (unsigned long long)lengths[i].want);
        varlo_delete(c);
    }
    /* The room grows with the input on every path, up to SIZE_MAX where
     * the output would be more. */
    static const struct {
        int from, to;
        const char *profile;
        int saturates;
    } paths[] = {{8000, 192000, "standard", 1}, {192000, 8000, "fast", 0}, {8000, 192000, "high", 1},
                 {192000, 8000, "high", 0},     {44100, 44100, "high", 1}};
    for (size_t i = 0; i < sizeof paths / sizeof paths[0]; ++i) {
        varlo_converter *c = make(paths[i].from, paths[i].to, 2, paths[i].profile, 1);
        if (!c) continue;
        size_t last = 0, n = 0;
        /* n runs through 0, 1, 2, 4 and so on to 2^63 and ends at SIZE_MAX, which takes a 64-bit
           size_t. Each room must be at least the one before, so an overflow on the way would show
           as a drop. */
        for (int k = 0; k <= 64; ++k) {
            n = k == 64 ? SIZE_MAX : k == 0 ? 0 : (size_t)1 << (k - 1);
            const size_t room = varlo_output_room(c, n);
            CHECK(room >= last, "%d -> %d %s: varlo_output_room(%zu) = %zu, less than %zu before", paths[i].from,
                  paths[i].to, paths[i].profile, n, room, last);
            last = room;
        }
        /* At 24 times the rate the output of SIZE_MAX frames cannot be counted and the room stays
           at SIZE_MAX; at equal rates it is SIZE_MAX as such. Going from 192000 to 8000 Hz it must
           lie below that, yet not below a 24th of it. */
        CHECK((last == SIZE_MAX) == paths[i].saturates && last >= SIZE_MAX / 24,
              "%d -> %d %s: varlo_output_room(SIZE_MAX) = %zu", paths[i].from, paths[i].to, paths[i].profile, last);
        varlo_delete(c);
    }
}

/* Frames fed in pieces of piece frames until the first output frame: those
 * taken by then. */
static uint64_t first_output(varlo_converter *c, int channels, size_t piece) {
    float *in = xrealloc(NULL, piece * (size_t)channels * sizeof *in), *out = NULL;
    memset(in, 0, piece * (size_t)channels * sizeof *in);
    uint64_t taken = 0;
    for (;;) {
        const size_t room = varlo_output_room(c, piece);
        out = xrealloc(out, (room + 1) * (size_t)channels * sizeof *out);
        size_t used = 0, made = 0;
        /* A failure and a call that takes nothing both give 0, which test_latency never accepts as
           a latency. The second test also keeps the loop from running on without progress. */
        if (varlo_process(c, in, piece, &used, out, room, &made, 0) != VARLO_OK || used == 0) {
            taken = 0;
            break;
        }
        /* Counted before made is looked at, so the frames of the call that brought the first
           output are included. Silence will do as input, because only the number of frames made
           matters. */
        taken += used;
        if (made) break;
    }
    free(in);
    free(out);
    return taken;
}

/* varlo_latency against feeding one frame at a time; and in pieces of 256
 * frames, the bounds of a stream that starts at once. */
static void test_latency(void) {
    static const struct {
        int from, to;
        const char *profile;
        int threads;
        uint64_t most; /* in pieces of 256, on one thread; 0: no bound */
    } cases[] = {
        {44100, 48000, "standard", 1, 10240}, {44100, 48000, "fast", 1, 4096}, {44100, 48000, "high", 1, 23808},
        {44100, 48000, "standard", VARLO_THREADS_AUTO, 0}, {44100, 48000, "fast", 4, 0},
        {48000, 44100, "standard", 1, 0},     {48000, 44100, "high", 2, 0},    {8000, 192000, "fast", 1, 0},
        {8000, 192000, "high", 1, 0},         {192000, 8000, "standard", 1, 0}, {192000, 8000, "high", 1, 0},
        {44100, 44101, "high", 1, 0},         {48000, 48000, "standard", 1, 0}, {48000, 48000, "high", 3, 0},
        {44100, 48000, "high-minimum", 1, 23808}, {96000, 44100, "high-minimum", 2, 0},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        char name[128];
        snprintf(name, sizeof name, "%d -> %d %s, threads %d", cases[i].from, cases[i].to, cases[i].profile,
                 cases[i].threads);
        varlo_converter *c = make(cases[i].from, cases[i].to, 2, cases[i].profile, cases[i].threads);
        if (!c) continue;
        /* The latency is asked of the converter before it is fed, and feeding leaves it in
           mid-stream. The reset below is what lets the second measurement start from the
           beginning. */
        const uint64_t said = varlo_latency(c), measured = first_output(c, 2, 1);
        CHECK(said == measured && said > 0, "%s: varlo_latency %llu, measured %llu", name, (unsigned long long)said,
              (unsigned long long)measured);
        /* After a reset, the same again. */
        CHECK(varlo_reset(c) == VARLO_OK && varlo_latency(c) == said, "%s: reset", name);
        if (cases[i].most) {
            const uint64_t pieces = first_output(c, 2, 256);
            /* In pieces of 256 the first output comes with the piece that completes the latency,
               so the latency is rounded up to whole pieces: 300 would become 512. */
            CHECK(pieces <= cases[i].most && pieces == (said + 255) / 256 * 256,
                  "%s: in pieces of 256, the first output after %llu frames (at most %llu)", name,
                  (unsigned long long)pieces, (unsigned long long)cases[i].most);
        }
        varlo_delete(c);
    }
}

/* Part of a stream, a reset, then the whole: the frames and the peak of a
 * new converter, with dither, threads and every path (undithered output in
 * doubles, where a filter's faintest memory shows). */
static void test_reset(void) {
    static const struct {
        int from, to, channels;
        const char *profile;
        int threads, dither;
        size_t before; /* frames given before the reset: past the first output */
    } cases[] = {
        {44100, 48000, 2, "standard", 1, 3, 7000},  {48000, 44100, 2, "standard", 8, 2, 30000},
        {22050, 44100, 1, "fast", 1, 4, 20000},     {44100, 48000, 2, "high", 1, 3, 40000},
        {96000, 44100, 3, "high", 2, 0, 90000},     {44100, 44100, 2, "standard", 1, 3, 5000},
        {48000, 32000, 2, "standard", VARLO_THREADS_AUTO, 3, 100000},
    };
    enum { N = 100000 };
    /* Big enough for N frames of three channels, the most in the table. Cases with fewer channels
       read the front of the same buffer as their own frames. */
    int16_t *src = xrealloc(NULL, N * 3 * sizeof *src);
    uint32_t noise = 99;
    for (size_t i = 0; i < N * 3; ++i) {
        noise = noise * 1664525u + 1013904223u;
        /* The sine reaches 20000 and the noise lies between -2048 and 2047, so the sum stays
           within 16 bits. */
        src[i] = (int16_t)(20000.0 * sin(0.0007 * (double)i * (double)(i % 3 + 1)) + (double)(noise >> 20) - 2048.0);
    }
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        char name[128];
        snprintf(name, sizeof name, "%d -> %d %s, threads %d, dither %d", cases[i].from, cases[i].to,
                 cases[i].profile, cases[i].threads, cases[i].dither);
        /* Bytes per output sample: 2 for the dithered int16 output, 8 for the doubles. */
        const size_t ch = (size_t)cases[i].channels, width = cases[i].dither ? 2 : 8;
        unsigned char *got[2] = {NULL, NULL};
        size_t frames[2] = {0, 0};
        double peak[2] = {0, 0};
        /* Round 0 uses a new converter and round 1 one that has run and been reset; everything
           else is the same in both. */
        for (int reset = 0; reset < 2; ++reset) {
            varlo_options o;
            varlo_options_init(&o);
            o.profile = cases[i].profile;
            o.threads = cases[i].threads;
            o.input = VARLO_INT16;
            o.output = cases[i].dither ? VARLO_INT16 : VARLO_FLOAT64;
            o.dither = cases[i].dither;
            varlo_converter *c = NULL;
            if (varlo_new(cases[i].from, cases[i].to, cases[i].channels, &o, &c) != VARLO_OK) {
                CHECK(0, "%s: varlo_new: %s", name, varlo_error_text(c));
                varlo_delete(c);
                /* If round 1 is never completed, got[1] is still null, and the comparison below
                   fails on that before it reads either buffer. */
                break;
            }
            const size_t length = (size_t)varlo_output_length(c, N);
            /* The drain below writes behind total frames with the room of one more call, so the
               buffer holds the whole length and a full call's room on top. */
            got[reset] = xrealloc(NULL, (length + varlo_output_room(c, N)) * ch * width);
            size_t used, made;
            if (reset) {
                /* A stream cut short, one driven to its end, or both. */
                varlo_process(c, src, cases[i].before, &used, got[1], varlo_output_room(c, cases[i].before), &made,
                              cases[i].before == N);
                /* Only the row with 100000 frames before the reset, which is N, ends its first
                   stream, and it is drained until the converter counts as complete. The reset then
                   has to lift the state in which calls are refused. What this first stream writes
                   to got[1] is overwritten afterwards. */
                while (cases[i].before == N && made > 0)
                    varlo_process(c, NULL, 0, &used, got[1], varlo_output_room(c, 0), &made, 1);
                CHECK(varlo_reset(c) == VARLO_OK, "%s: varlo_reset", name);
            }
            varlo_status s = varlo_process(c, src, N, &used, got[reset], varlo_output_room(c, N), &made, 1);
            size_t total = made;
            while (s == VARLO_OK && made > 0) {
                s = varlo_process(c, NULL, 0, &used, got[reset] + total * ch * width, varlo_output_room(c, 0), &made, 1);
                total += made;
            }
            CHECK(s == VARLO_OK && total == length, "%s: %s, %zu frames of %zu", name, varlo_status_text(s), total,
                  length);
            frames[reset] = total;
            peak[reset] = varlo_peak(c);
            varlo_delete(c);
        }
        CHECK(got[1] && frames[0] == frames[1] && !memcmp(got[0], got[1], frames[0] * ch * width),
              "%s: after varlo_reset not the frames of a new converter", name);
        CHECK(peak[0] == peak[1], "%s: after varlo_reset a peak of %g, new %g", name, peak[1], peak[0]);
        free(got[0]);
        free(got[1]);
    }
    free(src);
    CHECK(varlo_reset(NULL) == VARLO_E_ARGUMENT, "varlo_reset(NULL)");
    varlo_converter *c = NULL;
    /* A reset does not revive a converter whose creation failed. Here the null options pointer is
       no part of the fault, as the same call succeeds elsewhere with good rates. */
    CHECK(varlo_new(0, 48000, 2, NULL, &c) == VARLO_E_ARGUMENT && varlo_reset(c) == VARLO_E_STATE,
          "varlo_reset of a failed converter");
    varlo_delete(c);
}

/* 64-bit floats at equal rates are the source's own values under every
 * profile, with none of single precision's rounding. */
static void test_float64(void) {
    enum { N = 4096 };
    double *x = xrealloc(NULL, N * sizeof *x), *y = xrealloc(NULL, N * sizeof *y);
    uint64_t r = 7;
    for (size_t i = 0; i < N; ++i) {
        r = r * 6364136223846793005u + 1442695040888963407u;
        /* The top 53 bits divided by 2^53 give a value from 0 up to but not including 1, stretched
           to -1 up to 1. All 53 bits can be in use, more than a float holds. */
        x[i] = (double)(r >> 11) / 9007199254740992.0 * 2.0 - 1.0;
    }
    /* Values that a detour through single precision or a clip would change: 1/3 and 0.1 would be
       rounded, 1e-300 would become 0, and -1.5 lies beyond full scale. */
    x[0] = 1.0 / 3.0, x[1] = 0.1, x[2] = 1e-300, x[3] = -1.5;
    for (int p = 0; p < 3; ++p) {
        const char *profile = p == 0 ? "standard" : p == 1 ? "fast" : "high";
        varlo_options o;
        varlo_options_init(&o);
        o.profile = profile;
        o.input = o.output = VARLO_FLOAT64;
        varlo_converter *c = NULL;
        size_t used = 0, made = 0;
        /* At equal rates a single call with room for N frames must hand out all N. A refused
           varlo_new is passed on as VARLO_E_STATE, so the check below fails for it too. */
        const varlo_status s = varlo_new(44100, 44100, 1, &o, &c) == VARLO_OK
                                   ? varlo_process(c, x, N, &used, y, N, &made, 1)
                                   : VARLO_E_STATE;
        CHECK(s == VARLO_OK && made == N && !memcmp(x, y, N * sizeof *x), "%s: 64-bit floats at equal rates changed",
              profile);
        varlo_delete(c);
    }
    free(x);
    free(y);
}

/* Equal rates are planned too: more channels than the memory allowed are
 * refused before anything is taken for them, dither tables included. */
static void test_memory(void) {
    struct rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    /* Two rounds, without dither and with dither 3, as the dither tables come on top of the other
       memory. */
    for (int dither = 0; dither <= 3; dither += 3) {
        varlo_options o;
        varlo_options_init(&o);
        o.output = VARLO_INT16;
        o.dither = dither;
        varlo_converter *c = NULL;
        const varlo_status s = varlo_new(48000, 48000, INT_MAX, &o, &c);
        CHECK(s == VARLO_E_MEMORY && strstr(varlo_error_text(c), "MiB"), "%d channels, dither %d: %s, \"%s\"", INT_MAX,
              dither, varlo_status_text(s), varlo_error_text(c));
        varlo_delete(c);
    }
    getrusage(RUSAGE_SELF, &after);
    /* ru_maxrss is the highest use so far and never falls, in KiB on Linux, so the bound is 64
       MiB. Run after tests that need more memory, this could miss a large allocation hidden under
       their peak. */
    CHECK(after.ru_maxrss - before.ru_maxrss < 64 * 1024, "the refused converters took %ld KiB",
          after.ru_maxrss - before.ru_maxrss);
}

/* A memory_limit below what a conversion takes is refused with both figures
 * in one unit in which they read differently, the limit at least 1 in it
 * ("5 MiB, more than the 0 MiB allowed" says nothing): a limit of 1000
 * bytes gives the need in bytes, exactly; that need is allowed, one byte
 * less is not; KiB and MiB where the limit reaches them. */
static int refusedat(int from, int to, const char *profile, uint64_t limit, double *need) {
    varlo_options o;
    varlo_options_init(&o);
    o.profile = profile;
    o.output = VARLO_INT16;
    o.memory_limit = limit;
    varlo_converter *c = NULL;
    const varlo_status s = varlo_new(from, to, 2, &o, &c);
    /* Returns 0 when the limit is allowed, leaving *need as it was, and 1 when it is refused, with
       *need in bytes. */
    if (s == VARLO_OK) return varlo_delete(c), 0;
    const char *text = varlo_error_text(c), *at = strstr(text, "would take ");
    double allowed = -1;
    char unit[16] = "", unit2[16] = "";
    /* Only the full wording yields 4 items, so a changed message fails the check. The width of 15
       leaves room for the terminator in the 16-byte units. */
    const int got = at ? sscanf(at, "would take %lf %15[A-Za-z], more than the %lf %15[A-Za-z] allowed", need,
                                unit, &allowed, unit2)
                       : 0;
    const double size = !strcmp(unit, "MiB") ? 1048576 : !strcmp(unit, "KiB") ? 1024 : 1;
    /* The limit as printed may be rounded by at most half a unit: 100000 bytes may read as 98 KiB,
       100352 bytes and so 352 off, but 97 KiB would be 672 off, more than the 512 allowed. */
    CHECK(s == VARLO_E_MEMORY && got == 4 && !strcmp(unit, unit2) && (size > 1 || !strcmp(unit, "bytes")) &&
              *need != allowed && allowed >= 1 && fabs(allowed * size - (double)limit) <= size / 2,
          "%d -> %d, %s, memory_limit %llu: %s, \"%s\"", from, to, profile, (unsigned long long)limit,
          varlo_status_text(s), text);
    *need *= size;
    varlo_delete(c);
    return 1;
}

static void test_memorylimit(void) {
    static const struct {
        int from, to;
        const char *profile;
    } pairs[] = {{44100, 48000, "standard"}, {48000, 48000, "standard"}, {96000, 44100, "high"}};
    for (size_t i = 0; i < sizeof pairs / sizeof pairs[0]; ++i) {
        const int from = pairs[i].from, to = pairs[i].to;
        const char *p = pairs[i].profile;
        double need = 0, again = 0;
        /* 1000 bytes is less than 1 KiB, so the message has to be in bytes, which makes need exact
           enough for the two checks at the boundary. */
        CHECK(refusedat(from, to, p, 1000, &need) && need > 1000, "%d -> %d, %s: 1000 bytes allowed", from, to, p);
        const uint64_t n = (uint64_t)need;
        CHECK(!refusedat(from, to, p, n, &again), "%d -> %d, %s: the %llu bytes it said it takes are refused", from,
              to, p, (unsigned long long)n);
        /* The tolerance is half a KiB, the rounding of a need given in KiB. */
        CHECK(refusedat(from, to, p, n - 1, &again) && fabs(again - need) <= 512, "%d -> %d, %s: %llu bytes", from,
              to, p, (unsigned long long)n - 1);
        /* The limit has to be below the need to be refused at all, hence the guard. It is below 1
           MiB, so KiB is the largest unit in which it reads at least 1. */
        if (n > 100000) CHECK(refusedat(from, to, p, 100000, &again), "%d -> %d, %s: 100000 bytes", from, to, p);
        /* Half the need is always too little; the guard makes it at least 1 MiB, so the message
           may use MiB. */
        if (n / 2 >= 1048576) CHECK(refusedat(from, to, p, n / 2, &again), "%d -> %d, %s: half", from, to, p);
    }
}

/* Exits with 2 for a wrong number of arguments, 1 if any check failed and 0 otherwise. The tests
   run one after another whatever the earlier ones found. Only test_cases uses the program and the
   work directory; the others need just the library and, for test_errors, the version. */
int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: capi_test VARLO_BINARY WORK_DIR VERSION\n");
        return 2;
    }
    varlo_binary = argv[1];
    workdir = argv[2];
    test_errors(argv[3]);
    test_memory();
    test_memorylimit();
    test_lengths();
    test_latency();
    test_reset();
    test_float64();
    test_cases();
    printf("capi_test: %d cases, %s\n", NCASES, failures ? "FAILED" : "all as the program");
    return failures != 0;
}
