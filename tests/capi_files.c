/* varlo_convert_file against the command line: for a table of conversions
 * the library writes the file varlo writes for the same options, byte for
 * byte, and reports what it did; every refusal has its status and its
 * one-line reason and leaves the directory as it was; a job stopped from a
 * hook leaves neither the destination nor a file of its own; the progress
 * hook ends on the frames done; the option and report structs are read and
 * written only as far as the caller's size, and one of a size the library
 * does not know is refused.
 *
 *     capi_files VARLO_BINARY WORK_DIR
 *
 * WORK_DIR holds tone16.wav (44100 Hz, 16-bit stereo, 1 s), tone24.wav
 * (96000 Hz, 24-bit stereo, 0.5 s), loud.wav (a 16-bit tone that overshoots
 * when amplified), long.wav (96000 Hz, 24-bit stereo, 10 s) and tagged.flac
 * (tone24.wav with Vorbis comments).  A collection planned with
 * varlo_batch_plan and converted file by file is the command line's
 * --output-dir, byte for byte.
 */
#define _POSIX_C_SOURCE 200809L
#include <dirent.h>
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <varlo/varlo.h>

#include "capicheck.h"

static const char *varlo_binary, *work;

static char *path(const char *name) {
    static char p[8][1024];
    static int next;
    char *s = p[next++ % 8];
    snprintf(s, sizeof p[0], "%s/%s", work, name);
    return s;
}

/* The whole file, or NULL when it cannot be read. */
static unsigned char *slurp(const char *file, size_t *n) {
    FILE *f = fopen(file, "rb");
    if (!f) return NULL;
    unsigned char *b = NULL;
    size_t cap = 0;
    *n = 0;
    for (;;) {
        if (*n == cap && !(b = realloc(b, cap = cap * 2 + 65536))) exit(1);
        const size_t got = fread(b + *n, 1, cap - *n, f);
        if (got == 0) break;
        *n += got;
    }
    fclose(f);
    return b;
}

static int exists(const char *file) {
    struct stat st;
    return lstat(file, &st) == 0;
}

static int bynames(const void *a, const void *b) { return strcmp(a, b); }

/* The names in the work directory, sorted into one string. */
static void listing(char *out, size_t n) {
    char names[64][256];
    int count = 0;
    DIR *d = opendir(work);
    struct dirent *e;
    while (d && (e = readdir(d)) && count < 64)
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) snprintf(names[count++], 256, "%s", e->d_name);
    if (d) closedir(d);
    qsort(names, (size_t)count, sizeof names[0], bynames);
    out[0] = '\0';
    for (int i = 0; i < count; ++i) {
        strncat(out, names[i], n - strlen(out) - 1);
        strncat(out, " ", n - strlen(out) - 1);
    }
}

static int run_cli(const char *args, const char *src, const char *dst) {
    char cmd[4096];
    snprintf(cmd, sizeof cmd, "'%s' --quiet %s '%s' '%s' 2>/dev/null", varlo_binary, args, src, dst);
    return system(cmd);
}

/* The conversions: options for the library, the command line's words for
 * the same, and what the report must say. */
typedef struct {
    const char *name, *src, *dst;
    const char *args;
    int rate, bits, dither, pdf, twopass, normalize, threads, flac_level;
    double att;
    const char *profile, *format, *tmpfile;
    /* the report */
    int source_rate, out_rate, source_bits, out_bits, out_float;
    const char *out_format;
    uint64_t frames_in, frames_out;
    const char *contains; /* bytes the output must hold (a carried tag), or NULL */
} Case;

static const Case cases[] = {
    {"up", "tone16.wav", "up.wav", "--profile standard --rate 48000", 48000, 0, 0, 0, 0, 0, 0, -1, 0, "standard",
     NULL, NULL, 44100, 48000, 16, 16, 0, "wav", 44100, 48002, NULL},
    {"down (high, the default)", "tone24.wav", "down.wav", "--profile high --rate 44100 --threads 2", 44100, 0, 0, 0,
     0, 0, 2, -1, 0, NULL, NULL, NULL, 96000, 44100, 24, 24, 0, "wav", 48000, 22050, NULL},
    {"FLAC to FLAC with tags", "tagged.flac", "tags.flac", "--profile standard --rate 48000", 48000, 0, 0, 0, 0, 0, -1,
     -1, 0, "standard", NULL, NULL, 96000, 48000, 24, 24, 0, "flac", 48000, 24002, "ARTIST=Somebody"},
    {"WAV to FLAC", "tone16.wav", "o.flac", "--profile fast --rate 96000 --flac-level 8", 96000, 0, 0, 0, 0, 0, 0, 8,
     0, "fast", NULL, NULL, 44100, 96000, 16, 16, 0, "flac", 44100, 96002, NULL},
    {"24 to 16 bits, dithered", "tone24.wav", "d16.wav", "--profile standard --rate 48000 --bits 16 --dither --pdf 1",
     48000, 16, VARLO_DITHER_AUTO, 1, 0, 0, -1, -1, 0, "standard", NULL, NULL, 96000, 48000, 24, 16, 0, "wav", 48000,
     24002, NULL},
    {"two passes", "tone24.wav", "tp.wav", "--profile standard --normalize --att 1 --rate 32000 --tmpfile @tmp",
     32000, 0, 0, 0, 0, 1, 0, -1, 1.0, "standard", NULL, "@tmp", 96000, 32000, 24, 24, 0, "wav", 48000, 16002, NULL},
    {"32f", "tone16.wav", "f.wav", "--profile standard --bits 32f --rate 22050 --threads 3", 22050,
     VARLO_BITS_FLOAT32, 0, 0, 0, 0, 3, -1, 0, "standard", NULL, NULL, 44100, 22050, 16, 32, 1, "wav", 44100, 22052,
     NULL},
    {"64f in two passes", "tone16.wav", "g.wav", "--profile high --bits 64f --twopass", 0,
     VARLO_BITS_FLOAT64, 0, 0, 1, 0, 0, -1, 0, NULL, NULL, NULL, 44100, 44100, 16, 64, 1, "wav", 44100, 44100, NULL},
    {"format flac", "tone24.wav", "named.wav", "--profile high --format flac --bits 16 --dither 3 --rate 48000",
     48000, 16, 3, 0, 0, 0, 0, -1, 0, "high", "flac", NULL, 96000, 48000, 24, 16, 0, "flac", 48000, 24000, NULL},
};
enum { NCASES = sizeof cases / sizeof cases[0] };

static int contains(const unsigned char *b, size_t n, const char *s) {
    const size_t m = strlen(s);
    for (size_t i = 0; i + m <= n; ++i)
        if (memcmp(b + i, s, m) == 0) return 1;
    return 0;
}

static void test_table(void) {
    for (int i = 0; i < NCASES; ++i) {
        const Case *k = &cases[i];
        char tmp[1024] = "", args[2048];
        snprintf(args, sizeof args, "%s", k->args);
        if (k->tmpfile) {
            snprintf(tmp, sizeof tmp, "%s", path("pass.tmp"));
            char *at = strstr(args, "@tmp");
            snprintf(at, sizeof args - (size_t)(at - args), "'%s'", tmp);
        }
        varlo_file_options o;
        varlo_file_options_init(&o);
        o.rate = k->rate;
        o.bits = k->bits;
        o.dither = k->dither;
        o.pdf = k->pdf;
        o.twopass = k->twopass;
        o.normalize = k->normalize;
        o.threads = k->threads;
        o.flac_level = k->flac_level;
        o.attenuation_db = k->att;
        o.profile = k->profile;
        o.format = k->format;
        o.tmpfile = k->tmpfile ? tmp : NULL;
        varlo_file_report r;
        memset(&r, 0x5a, sizeof r);
        r.size = sizeof r;
        const varlo_status st = varlo_convert_file(path(k->src), path(k->dst), &o, &r);
        CHECK(st == VARLO_OK, "%s: %s", k->name, r.message);
        if (st != VARLO_OK) continue;
        char ref[256];
        snprintf(ref, sizeof ref, "ref-%s", k->dst);
        CHECK(run_cli(args, path(k->src), path(ref)) == 0, "%s: varlo %s", k->name, args);
        size_t n = 0, m = 0;
        unsigned char *a = slurp(path(k->dst), &n), *b = slurp(path(ref), &m);
        CHECK(a && b && n == m && memcmp(a, b, n) == 0, "%s: %zu bytes, the program's %zu, not the same", k->name, n,
              m);
        if (k->contains) CHECK(a && contains(a, n, k->contains), "%s: no %s in the output", k->name, k->contains);
        free(a);
        free(b);
        CHECK(r.message[0] == '\0', "%s: message \"%s\" on success", k->name, r.message);
        CHECK(r.source_rate == k->source_rate && r.rate == k->out_rate && r.channels == 2,
              "%s: rates %d -> %d, %d channels", k->name, r.source_rate, r.rate, r.channels);
        CHECK(r.source_bits == k->source_bits && r.bits == k->out_bits && r.output_float == k->out_float &&
                  r.source_float == 0,
              "%s: bits %d -> %d, float %d -> %d", k->name, r.source_bits, r.bits, r.source_float, r.output_float);
        CHECK(r.format && strcmp(r.format, k->out_format) == 0, "%s: format %s", k->name, r.format ? r.format : "null");
        CHECK(r.frames_in == k->frames_in && r.frames_out == k->frames_out, "%s: frames %llu -> %llu", k->name,
              (unsigned long long)r.frames_in, (unsigned long long)r.frames_out);
        CHECK(r.warnings == 0 && r.clipped == 0 && r.peak == 0.0 && r.sample_peak > 0.2 && r.sample_peak <= 1.0,
              "%s: %u warnings, %llu clipped, peak %g, sample peak %g", k->name, r.warnings,
              (unsigned long long)r.clipped, r.peak, r.sample_peak);
        /* The automatic choice for 24 to 16 bits is shaped dither, type 3. */
        CHECK(r.dither == (k->dither == VARLO_DITHER_AUTO ? 3 : k->dither), "%s: dither %d", k->name, r.dither);
        CHECK(!k->tmpfile || !exists(tmp), "%s: the temporary file is left", k->name);
        remove(path(k->dst));
        remove(path(ref));
    }
}

/* Where the samples of a WAV file begin, and how many bytes they take. */
static size_t datachunk(const unsigned char *w, size_t n, size_t *len) {
    for (size_t at = 12; at + 8 <= n;) {
        const size_t size =
            (size_t)w[at + 4] | (size_t)w[at + 5] << 8 | (size_t)w[at + 6] << 16 | (size_t)w[at + 7] << 24;
        if (memcmp(w + at, "data", 4) == 0) {
            *len = size < n - at - 8 ? size : n - at - 8;
            return at + 8;
        }
        at += 8 + size + (size & 1);
    }
    *len = 0;
    return n;
}

/* Clipping: the report against the command line's "clipping detected" and
 * against the samples of the file written. */
static void test_clipping(void) {
    varlo_file_options o;
    varlo_file_options_init(&o);
    o.profile = "standard";
    o.rate = 48000;
    o.attenuation_db = -6;
    varlo_file_report r;
    r.size = sizeof r;
    CHECK(varlo_convert_file(path("loud.wav"), path("clip.wav"), &o, &r) == VARLO_OK, "%s", r.message);
    char cmd[2048];
    snprintf(cmd, sizeof cmd, "'%s' --rate 48000 --att -6 '%s' '%s' | sed -n 's/^clipping detected : //p'",
             varlo_binary, path("loud.wav"), path("clipref.wav"));
    FILE *p = popen(cmd, "r");
    double db = 0;
    CHECK(p && fscanf(p, "%lfdB", &db) == 1, "the program reports no clipping");
    if (p) pclose(p);
    CHECK(fabs(20 * log10(r.peak) - db) < 1e-4, "peak %g (%g dB), the program %g dB", r.peak, 20 * log10(r.peak), db);
    size_t n = 0;
    unsigned char *w = slurp(path("clip.wav"), &n);
    uint64_t limits = 0;
    int most = 0;
    size_t len = 0;
    const size_t from = w ? datachunk(w, n, &len) : 0;
    for (size_t i = from; w && i + 1 < from + len; i += 2) {
        const int v = (int16_t)(uint16_t)(w[i] | w[i + 1] << 8);
        if (v == 32767 || v == -32768) ++limits;
        if (abs(v) > most) most = abs(v);
    }
    free(w);
    /* Each sample clipped is at a limit (test_clipcount counts them exactly). */
    CHECK(r.clipped > 100 && r.clipped <= limits, "clipped %llu, the file holds %llu samples at the limits",
          (unsigned long long)r.clipped, (unsigned long long)limits);
    CHECK(fabs(r.sample_peak - most / 32767.0) < 1e-12, "sample peak %.9g, the file's %.9g", r.sample_peak,
          most / 32767.0);
    remove(path("clip.wav"));
    remove(path("clipref.wav"));
}

/* A 16-bit stereo WAV file of the words w (n frames of 2) at rate Hz. */
static void writewav(const char *file, int rate, const int16_t *w, size_t n) {
    unsigned char h[44] = "RIFF....WAVEfmt ";
    const uint32_t bytes = (uint32_t)(n * 4), f[] = {36 + bytes, 16, 0x20001, (uint32_t)rate, (uint32_t)rate * 4, 0x100004};
    memcpy(h + 4, &f[0], 4), memcpy(h + 16, &f[1], 4), memcpy(h + 20, &f[2], 4), memcpy(h + 24, &f[3], 4);
    memcpy(h + 28, &f[4], 4), memcpy(h + 32, &f[5], 4), memcpy(h + 36, "data", 4), memcpy(h + 40, &bytes, 4);
    FILE *o = fopen(file, "wb");
    CHECK(o && fwrite(h, 1, 44, o) == 44 && fwrite(w, 4, n, o) == n && fclose(o) == 0, "cannot write %s", file);
}

/* The samples clipped, counted exactly: a value beyond the range, not a
 * sample that lands on the limit.  Equal rates: of 32763, 32767, -32764 and
 * -32768 amplified by 0.001 dB (1.000115 times) the first and third land on
 * the limits and only the others clip.  Rate changes: as many as the same
 * conversion's 64-bit float output has values beyond the range once coded
 * as 16-bit words are (in single precision under standard and fast, whose
 * converted values are floats), for a tone that starts and stops at its
 * peak: amplified 20 dB, some clip and some do not; amplified 60 dB, the
 * frames coded ahead of the output and past its end, which are not
 * written, clip as well.  Five seconds, so that runs are coded whole, by
 * threads. */
static double roundaway(double v) { return v < 0 ? trunc(v - 0.5) : trunc(v + 0.5); }

static void test_clipcount(void) {
    const int16_t edges[] = {32763, 32767, -32764, -32768, 100, 0, 0, -100};
    writewav(path("edges.wav"), 44100, edges, 4);
    const size_t frames = 5 * 44100;
    int16_t *tone = malloc(frames * 4);
    if (!tone) return;
    for (size_t i = 0; i < frames; ++i)
        tone[2 * i] = tone[2 * i + 1] = (int16_t)lrint(29000 * cos(2 * 3.14159265358979 * 1000 * (double)i / 44100));
    writewav(path("peaks.wav"), 44100, tone, frames);
    free(tone);
    static const struct {
        const char *src, *profile;
        int rate, threads, twopass, dither, bits; /* bits 0: 16 */
        double att;
        uint64_t want; /* 0: as the 64-bit float output says; dithered, as the case before */
    } cases[] = {
        {"edges.wav", "standard", 0, 0, 0, 0, 0, -0.001, 2},
        {"edges.wav", "high", 0, 0, 1, 0, 0, -0.001, 2},
        {"peaks.wav", "standard", 48000, 0, 0, 0, 0, -20, 0},
        {"peaks.wav", "standard", 48000, 4, 0, 0, 0, -20, 0},
        {"peaks.wav", "standard", 48000, 4, 0, 0, 32, -20, 0}, /* 10 times exactly, in double */
        {"peaks.wav", "fast", 32000, 4, 0, 0, 0, -60, 0},
        {"peaks.wav", "high", 48000, 4, 0, 0, 0, -20, 0},
        {"peaks.wav", "standard", 48000, 0, 1, 0, 0, -20, 0},
        {"peaks.wav", "standard", 48000, 0, 0, 0, 0, -60, 0},
        /* every sample lies far beyond the range: dithered, the same clip */
        {"peaks.wav", "standard", 48000, 0, 0, 3, 0, -60, 0},
        {"peaks.wav", "standard", 48000, 4, 0, 3, 0, -60, 0},
        {"peaks.wav", "standard", 48000, VARLO_THREADS_AUTO, 0, 3, 0, -60, 0},
    };
    uint64_t before = 0;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        varlo_file_options o;
        varlo_file_options_init(&o);
        o.profile = cases[i].profile;
        o.rate = cases[i].rate;
        o.threads = cases[i].threads;
        o.twopass = cases[i].twopass;
        o.dither = cases[i].dither;
        o.bits = cases[i].bits;
        o.attenuation_db = cases[i].att;
        varlo_file_report r, f;
        r.size = f.size = sizeof r;
        CHECK(varlo_convert_file(path(cases[i].src), path("c16.wav"), &o, &r) == VARLO_OK, "%s", r.message);
        uint64_t want = cases[i].want;
        if (cases[i].dither) {
            want = before;
        } else if (!want) {
            o.bits = VARLO_BITS_FLOAT64;
            CHECK(varlo_convert_file(path(cases[i].src), path("c64.wav"), &o, &f) == VARLO_OK, "%s", f.message);
            CHECK(f.frames_out == r.frames_out, "%s to %d Hz: 64f has %llu frames, not %llu", cases[i].src,
                  cases[i].rate, (unsigned long long)f.frames_out, (unsigned long long)r.frames_out);
            size_t n = 0, len = 0;
            unsigned char *w = slurp(path("c64.wav"), &n);
            const size_t from = w ? datachunk(w, n, &len) : 0;
            const int single = strcmp(cases[i].profile, "high") != 0, wide = cases[i].bits == 32;
            for (size_t at = from; w && at + 8 <= from + len; at += 8) {
                double v;
                memcpy(&v, w + at, 8);
                const double q = wide     ? roundaway(v * 2147483647.0)
                                 : single ? roundaway((float)v * 32767.0f)
                                          : roundaway(v * 32767.0);
                want += wide ? q > 2147483647.0 || q < -2147483648.0 : q > 32767 || q < -32768;
            }
            free(w);
        }
        CHECK(want > 0 && r.clipped == want,
              "%s, %s, to %d Hz, threads %d%s, dither %d, %g dB: %llu clipped, not %llu", cases[i].src,
              cases[i].profile, cases[i].rate, cases[i].threads, cases[i].twopass ? ", two passes" : "",
              cases[i].dither, cases[i].att, (unsigned long long)r.clipped, (unsigned long long)want);
        before = r.clipped;
    }
    remove(path("edges.wav")), remove(path("peaks.wav")), remove(path("c16.wav")), remove(path("c64.wav"));
}

/* Warnings reach the hook one by one, without the final newline. */
static char warned[2048];
static void onwarn(void *user, const char *text) {
    ++*(int *)user;
    snprintf(warned, sizeof warned, "%s", text);
}

static void test_warnings(void) {
    size_t n = 0;
    unsigned char *w = slurp(path("tone16.wav"), &n);
    FILE *f = fopen(path("cut.wav"), "wb");
    if (f && w) fwrite(w, 1, 44 + 4000 * 4, f);
    if (f) fclose(f);
    free(w);
    int count = 0;
    varlo_file_options o;
    varlo_file_options_init(&o);
    o.warn = onwarn;
    o.user = &count;
    varlo_file_report r;
    r.size = sizeof r;
    CHECK(varlo_convert_file(path("cut.wav"), path("cut-out.wav"), &o, &r) == VARLO_OK, "%s", r.message);
    char want[2048];
    snprintf(want, sizeof want, "Warning: %s ends early: its header gives 44100 frames, 4000 were found and converted.",
             path("cut.wav"));
    CHECK(count == 1 && r.warnings == 1 && strcmp(warned, want) == 0, "%d warnings (%u reported): \"%s\"", count,
          r.warnings, warned);
    remove(path("cut.wav"));
    remove(path("cut-out.wav"));
}

/* Refusals: the status, the one-line reason, and nothing touched. */
static void test_errors(void) {
    FILE *f = fopen(path("old.wav"), "wb");
    if (f) fputs("old", f), fclose(f);
    struct {
        const char *name, *src, *dst;
        const char *profile;
        int rate, bits, dither;
        varlo_status want;
        const char *message; /* %s: the path of the file named; the start of the message */
        const char *named;
        const char *tmpfile; /* two passes through it */
    } errors[] = {
        {"missing source", "missing.wav", "old.wav", NULL, 0, 0, 0, VARLO_E_READ,
         "cannot open input file. (%s: No such file or directory)", "missing.wav", NULL},
        {"missing folder", "tone16.wav", "nowhere/o.wav", NULL, 0, 0, 0, VARLO_E_WRITE,
         "cannot open output file. (%s: No such file or directory)", "nowhere/o.wav", NULL},
        {"refused ratio", "tone16.wav", "old.wav", "standard", 51156, 0, 0, VARLO_E_RATIO,
         "Resampling from 44100Hz to 51156Hz is not supported. 44100/gcd(44100,51156)=25 must be divided by 2 or 3. "
         "Use --profile high to convert between these rates.",
         NULL, NULL},
        /* Files that may not be written are write errors. */
        {"the source itself", "tone16.wav", "tone16.wav", NULL, 48000, 0, 0, VARLO_E_WRITE,
         "the destination %s is the source file; refusing to overwrite it.", "tone16.wav", NULL},
        {"the source as the temporary file", "tone16.wav", "o.wav", NULL, 48000, 0, 0, VARLO_E_WRITE,
         "the temporary file %s is the source file; refusing to overwrite it.", "tone16.wav", "tone16.wav"},
        {"the destination as the temporary file", "tone16.wav", "old.wav", NULL, 48000, 0, 0, VARLO_E_WRITE,
         "the temporary file %s is the destination file.", "old.wav", "old.wav"},
        {"an existing temporary file", "tone16.wav", "o.wav", NULL, 48000, 0, 0, VARLO_E_WRITE,
         "the temporary file %s exists already; refusing to overwrite it.", "tone24.wav", "tone24.wav"},
        {"float with dither", "tone16.wav", "old.wav", NULL, 0, VARLO_BITS_FLOAT32, 3, VARLO_E_ARGUMENT,
         "floating-point output is not quantised: it takes no dither.", NULL, NULL},
        {"float in FLAC", "tone16.wav", "o.flac", NULL, 0, VARLO_BITS_FLOAT64, 0, VARLO_E_ARGUMENT,
         "FLAC holds integer samples only", NULL, NULL},
        {"bits", "tone16.wav", "old.wav", NULL, 0, 12, 0, VARLO_E_ARGUMENT, "bits must be 0, 8, 16, 24, 32", NULL, NULL},
        {"profile", "tone16.wav", "old.wav", "best", 0, 0, 0, VARLO_E_ARGUMENT, "unknown profile \"best\"", NULL, NULL},
        {"not audio", "old.wav", "o.wav", NULL, 0, 0, 0, VARLO_E_FORMAT, "", NULL, NULL},
    };
    char before[8192], after[8192];
    listing(before, sizeof before);
    for (size_t i = 0; i < sizeof errors / sizeof errors[0]; ++i) {
        varlo_file_options o;
        varlo_file_options_init(&o);
        o.profile = errors[i].profile;
        o.rate = errors[i].rate;
        o.bits = errors[i].bits;
        o.dither = errors[i].dither;
        o.twopass = errors[i].tmpfile != NULL;
        o.tmpfile = errors[i].tmpfile ? path(errors[i].tmpfile) : NULL;
        varlo_file_report r;
        memset(&r, 0x5a, sizeof r);
        r.size = sizeof r;
        const varlo_status st = varlo_convert_file(path(errors[i].src), path(errors[i].dst), &o, &r);
        char want[2048];
        snprintf(want, sizeof want, errors[i].message, errors[i].named ? path(errors[i].named) : "");
        CHECK(st == errors[i].want, "%s: status %d (%s), not %d", errors[i].name, st, varlo_status_text(st),
              errors[i].want);
        CHECK(strncmp(r.message, want, strlen(want)) == 0 && strlen(r.message) > 0 && !strchr(r.message, '\n'),
              "%s: \"%s\", not \"%s\"", errors[i].name, r.message, want);
        CHECK(r.format == NULL && r.frames_out == 0, "%s: a report of a conversion", errors[i].name);
        listing(after, sizeof after);
        CHECK(strcmp(before, after) == 0, "%s: the directory holds %s, not %s", errors[i].name, after, before);
    }
    size_t n = 0;
    unsigned char *b = slurp(path("old.wav"), &n);
    CHECK(b && n == 3 && memcmp(b, "old", 3) == 0, "old.wav changed");
    free(b);
}

/* Stopping: from the cancel hook in pass 1, from the progress hook in pass
 * 2; the old destination stays, and neither the hidden file nor the named
 * temporary file is left. */
typedef struct {
    int calls, stopat;
    uint64_t last;
    int pass;
} Stop;
static int cancelat(void *user) {
    Stop *s = user;
    return ++s->calls >= s->stopat;
}
static int stopinpass2(void *user, uint64_t done, uint64_t total) {
    Stop *s = user;
    if (done < s->last) ++s->pass;
    s->last = done;
    CHECK(done <= total, "progress %llu of %llu", (unsigned long long)done, (unsigned long long)total);
    /* In the middle of pass 2, not at its end. */
    if (s->pass == 2 && done > 0) CHECK(done < total, "pass 2 stopped at its end, %llu", (unsigned long long)done);
    return s->pass == 2 && done > 0;
}

static void test_cancel(void) {
    FILE *f = fopen(path("keep.wav"), "wb");
    if (f) fputs("keep", f), fclose(f);
    char before[8192], after[8192];
    listing(before, sizeof before);
    for (int way = 0; way < 4; ++way) {
        Stop s = {0, 3, 0, 1};
        varlo_file_options o;
        varlo_file_options_init(&o);
        o.profile = way == 3 ? "high" : "standard";
        o.threads = way == 3 ? 2 : 0; /* the high profile's loop with a reading thread */
        o.rate = 48000;
        o.user = &s;
        if (way == 0 || way == 3) {
            o.cancel = cancelat;
        } else {
            o.progress = stopinpass2;
            o.twopass = 1;
            o.tmpfile = path("stop.tmp");
            o.format = way == 2 ? "flac" : NULL;
        }
        varlo_file_report r;
        r.size = sizeof r;
        const varlo_status st = varlo_convert_file(path("long.wav"), path("keep.wav"), &o, &r);
        CHECK(st == VARLO_E_CANCELLED, "way %d: status %d: %s", way, st, r.message);
        CHECK(strcmp(r.message, "the conversion was cancelled.") == 0, "way %d: \"%s\"", way, r.message);
        CHECK((way > 0 && way < 3) || s.calls == 3, "way %d: the cancel hook was called %d times after it said stop",
              way, s.calls - 3);
        CHECK(way == 0 || way == 3 || s.pass == 2, "way %d: stopped in pass %d", way, s.pass);
        listing(after, sizeof after);
        CHECK(strcmp(before, after) == 0, "way %d: the directory holds %s, not %s", way, after, before);
    }
    size_t n = 0;
    unsigned char *b = slurp(path("keep.wav"), &n);
    CHECK(b && n == 4 && memcmp(b, "keep", 4) == 0, "keep.wav changed");
    free(b);
    remove(path("keep.wav"));
}

/* Progress runs up to the whole in each pass, and its last call gives the
 * frames gone through: the source's (of a total of 0 when its length is
 * not known, a stream on a pipe), or in pass 2 those pass 1 wrote. */
static int record(void *user, uint64_t done, uint64_t total) {
    uint64_t *seen = user;
    /* Within a pass, whose total is its own. */
    CHECK(done >= seen[0] || total != seen[1] || seen[2] == 0, "progress went back from %llu to %llu",
          (unsigned long long)seen[0], (unsigned long long)done);
    seen[0] = done;
    seen[1] = total;
    ++seen[2];
    return 0;
}

/* Standard input made a pipe that a child process fills with b: a stream
 * whose length the reader learns only at its end.  The old standard input
 * is returned, for restoreinput. */
static int pipeinput(const unsigned char *b, size_t n, pid_t *child) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    fflush(NULL);
    if ((*child = fork()) == 0) {
        close(fds[0]);
        for (size_t at = 0; at < n;) {
            const ssize_t put = write(fds[1], b + at, n - at);
            if (put <= 0) _exit(1);
            at += (size_t)put;
        }
        _exit(0);
    }
    const int saved = dup(0);
    dup2(fds[0], 0);
    close(fds[0]), close(fds[1]);
    clearerr(stdin);
    return saved;
}

static void restoreinput(int saved, pid_t child) {
    dup2(saved, 0);
    close(saved);
    clearerr(stdin);
    int status;
    waitpid(child, &status, 0);
}

static void test_progress(void) {
    /* The first 777777 frames of long.wav as a stream: its data size the
     * placeholder of a writer that cannot seek back. */
    size_t n = 0;
    unsigned char *stream = slurp(path("long.wav"), &n);
    const size_t cut = 44 + 777777 * 6;
    CHECK(stream && n > cut && memcmp(stream + 36, "data", 4) == 0, "long.wav is not a plain WAV file");
    if (!stream || n <= cut || memcmp(stream + 36, "data", 4) != 0) return;
    memset(stream + 40, 0xff, 4);
    n = cut;
    /* tone16.wav cut to 40000 of the 44100 frames its header gives, on a
     * pipe, where the reader cannot see that before the end. */
    size_t m = 0;
    unsigned char *tone = slurp(path("tone16.wav"), &m);
    CHECK(tone && m > 44 + 40000 * 4, "cannot read tone16.wav");
    if (!tone || m <= 44 + 40000 * 4) return;
    m = 44 + 40000 * 4;
    static const struct {
        const char *source; /* "stream" and "cut" on a pipe */
        int rate, twopass;
        uint64_t frames, total; /* of the last call */
    } cases[] = {
        {"tone16.wav", 8000, 0, 44100, 44100},
        {"tone16.wav", 8000, 1, 8002, 8002},
        {"cut", 8000, 0, 40000, 44100},
        {"stream", 44100, 0, 777777, 0},
        {"stream", 0, 0, 777777, 0}, /* equal rates */
        {"stream", 44100, 1, 357293, 357293},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        uint64_t seen[3] = {0, 0, 0};
        varlo_file_options o;
        varlo_file_options_init(&o);
        o.profile = "standard";
        o.rate = cases[i].rate;
        o.twopass = cases[i].twopass;
        o.progress = record;
        o.user = seen;
        varlo_file_report r;
        r.size = sizeof r;
        const int piped = !strchr(cases[i].source, '.'), cut = piped && cases[i].source[0] == 'c';
        pid_t child = 0;
        const int saved = piped ? pipeinput(cut ? tone : stream, cut ? m : n, &child) : -1;
        CHECK(!piped || saved >= 0, "no pipe");
        if (piped && saved < 0) continue;
        const varlo_status st =
            varlo_convert_file(piped ? "-" : path(cases[i].source), path("p.wav"), &o, &r);
        if (piped) restoreinput(saved, child);
        CHECK(st == VARLO_OK, "%s: %s", cases[i].source, r.message);
        CHECK(r.frames_in == (cut ? 40000 : piped ? 777777 : 44100), "%s to %d Hz: %llu frames in", cases[i].source,
              cases[i].rate, (unsigned long long)r.frames_in);
        CHECK(seen[2] > 0 && seen[0] == cases[i].frames && seen[1] == cases[i].total,
              "%s to %d Hz%s: %llu calls, the last %llu of %llu, not %llu of %llu", cases[i].source, cases[i].rate,
              cases[i].twopass ? ", two passes" : "", (unsigned long long)seen[2], (unsigned long long)seen[0],
              (unsigned long long)seen[1], (unsigned long long)cases[i].frames, (unsigned long long)cases[i].total);
        remove(path("p.wav"));
    }
    free(stream), free(tone);
}

/* Sizes: init writes only the caller's bytes, whole fields; an options
 * struct or a report of another size than the library's is refused. */
static void test_sizes(void) {
    struct {
        varlo_file_options o;
        unsigned char guard[64];
    } g;
    memset(&g, 0xab, sizeof g);
    const size_t part = offsetof(varlo_file_options, threads) + 2; /* threads only half in */
    varlo_file_options_init_sized(&g.o, part);
    const unsigned char *bytes = (const unsigned char *)&g;
    int untouched = 1;
    for (size_t i = offsetof(varlo_file_options, threads); i < sizeof g; ++i) untouched &= bytes[i] == 0xab;
    CHECK(untouched, "bytes past the whole fields of %zu bytes were written", part);
    CHECK(g.o.size == part && g.o.rate == 0 && g.o.dither == 0 && g.o.pdf_amplitude < 0 && g.o.profile &&
              strcmp(g.o.profile, "high") == 0,
          "the defaults in the first %zu bytes", part);
    varlo_file_options_init(&g.o);
    CHECK(g.o.size == sizeof g.o && g.o.flac_level == -1 && g.o.threads == 0 && !g.o.warn && !g.o.user,
          "the defaults of the whole struct");
    for (size_t i = sizeof g.o; i < sizeof g; ++i) untouched &= bytes[i] == 0xab;
    CHECK(untouched, "varlo_file_options_init wrote past the struct");

    /* Another size than the library's is another layout: refused, the
     * options' with a message, the report's with nothing written.  The
     * struct of 1.31 and 1.32, which ends with user, is read as it goes. */
    const size_t size131 = offsetof(varlo_file_options, phase);
    const size_t osizes[] = {offsetof(varlo_file_options, warn), size131 + 4, sizeof g.o - 1, sizeof g.o + 8, 1000,
                             size131, sizeof g.o};
    for (size_t i = 0; i < sizeof osizes / sizeof osizes[0]; ++i) {
        varlo_file_report r;
        r.size = sizeof r;
        varlo_file_options_init(&g.o);
        g.o.size = osizes[i];
        const varlo_status want = osizes[i] == sizeof g.o || osizes[i] == size131 ? VARLO_OK : VARLO_E_ARGUMENT;
        const varlo_status st = varlo_convert_file(path("tone16.wav"), path("s.wav"), &g.o, &r);
        CHECK(st == want && (st == VARLO_OK || strstr(r.message, "the options' size is")),
              "options of %zu bytes, the library's %zu: %s: %s", osizes[i], sizeof g.o, varlo_status_text(st),
              r.message);
        CHECK(exists(path("s.wav")) == (st == VARLO_OK), "options of %zu bytes: the destination", osizes[i]);
        remove(path("s.wav"));
    }
    struct {
        varlo_file_report r;
        unsigned char guard[64];
    } big;
    const size_t rsizes[] = {sizeof big.r - 1, sizeof big.r + 1, sizeof big, sizeof big.r};
    for (size_t i = 0; i < sizeof rsizes / sizeof rsizes[0]; ++i) {
        memset(&big, 0xcd, sizeof big);
        big.r.size = rsizes[i];
        const varlo_status want = rsizes[i] == sizeof big.r ? VARLO_OK : VARLO_E_ARGUMENT;
        const varlo_status st = varlo_convert_file(path("tone16.wav"), path("s.wav"), NULL, &big.r);
        CHECK(st == want, "a report of %zu bytes, the library's %zu: %s", rsizes[i], sizeof big.r,
              varlo_status_text(st));
        CHECK(exists(path("s.wav")) == (st == VARLO_OK), "a report of %zu bytes: the destination", rsizes[i]);
        untouched = 1;
        const unsigned char *rb = (const unsigned char *)&big;
        for (size_t j = st == VARLO_OK ? sizeof big.r : sizeof big.r.size; j < sizeof big; ++j)
            untouched &= rb[j] == 0xcd;
        CHECK(untouched, "a report of %zu bytes: written %s", rsizes[i], st == VARLO_OK ? "past its end" : "though refused");
        CHECK(st != VARLO_OK || big.r.frames_out == 44100, "the report of a conversion");
        remove(path("s.wav"));
    }
    CHECK(varlo_convert_file(path("tone16.wav"), path("s.wav"), NULL, NULL) == VARLO_OK, "no report");
    remove(path("s.wav"));
}

/* A collection planned through the C API and converted file by file gives
 * the files of the command line's --output-dir; a collision refuses the
 * plan with its reason; the manifest line of a conversion measures both
 * files. */
static void test_collection(void) {
    /* Held apart from path()'s few buffers; short enough for the commands. */
    char lib[256], out[256], cliout[256];
    snprintf(lib, sizeof lib, "%.200s/lib", work);
    snprintf(out, sizeof out, "%.200s/libout", work);
    snprintf(cliout, sizeof cliout, "%.200s/libcli", work);
    char cmd[16384];
    snprintf(cmd, sizeof cmd, "rm -rf '%s' '%s' '%s' && mkdir -p '%s/a' '%s/b' && cp '%s' '%s/a/x.wav' && "
             "cp '%s' '%s/b/x.flac' && echo text > '%s/b/notes.txt'",
             lib, out, cliout, lib, lib, path("tone16.wav"), lib, path("tagged.flac"), lib, lib);
    CHECK(system(cmd) == 0, "making the tree");
    const char *sources[] = {lib};
    char left[2][300];
    varlo_file_options o;
    varlo_file_options_init(&o);
    o.rate = 48000;
    o.profile = "standard";
    varlo_batch *b = NULL;
    char why[256];
    varlo_status st = varlo_batch_plan(sources, 1, out, &o, VARLO_EXISTING_REFUSE, &b, why, sizeof why);
    CHECK(st == VARLO_OK && b && varlo_batch_count(b) == 2 && varlo_batch_not_audio(b) == 1,
          "the plan of a tree: %s: %s", varlo_status_text(st), why);
    for (size_t i = 0; b && i < varlo_batch_count(b); ++i) {
        CHECK(varlo_batch_action(b, i) == VARLO_BATCH_CONVERT, "item %zu is to be converted", i);
        const char *dst = varlo_batch_destination(b, i);
        snprintf(cmd, sizeof cmd, "mkdir -p \"$(dirname '%s')\"", dst);
        CHECK(system(cmd) == 0, "making the folders of %s", dst);
        varlo_file_options fo = o;
        fo.format = varlo_batch_format(b, i);
        varlo_file_report r;
        r.size = sizeof r;
        st = varlo_convert_file(varlo_batch_source(b, i), dst, &fo, &r);
        CHECK(st == VARLO_OK, "converting %s: %s", varlo_batch_source(b, i), r.message);
        char *line = varlo_manifest_line(varlo_batch_source(b, i), dst, &fo, "converted", NULL, &r);
        CHECK(line && strstr(line, "\"destination_md5\": \"") && strstr(line, "\"true_peak\": "),
              "the manifest line of %s: %s", dst, line ? line : "(null)");
        varlo_free(line);
    }
    varlo_batch_free(b);
    snprintf(cmd, sizeof cmd, "'%s' --quiet --rate 48000 --output-dir '%s' '%s' && cmp '%s/a/x.wav' '%s/a/x.wav' && "
             "cmp '%s/b/x.flac' '%s/b/x.flac'", varlo_binary, cliout, lib, out, cliout, out, cliout);
    CHECK(system(cmd) == 0, "the library's collection is the command line's, byte for byte");

    /* Two sources for one destination: nothing planned, both named. */
    snprintf(left[0], sizeof left[0], "%s/a/x.wav", lib);
    snprintf(left[1], sizeof left[1], "%s/b/x.wav", lib);
    const char *clash[] = {left[0], left[1]};
    snprintf(cmd, sizeof cmd, "cp '%s' '%s/b/x.wav'", path("tone16.wav"), lib);
    CHECK(system(cmd) == 0, "copying");
    b = (varlo_batch *)1;
    st = varlo_batch_plan(clash, 2, out, NULL, VARLO_EXISTING_OVERWRITE, &b, why, sizeof why);
    CHECK(st == VARLO_E_ARGUMENT && b == NULL && strstr(why, "would both be written to"), "a collision: %s: %s",
          varlo_status_text(st), why);
    snprintf(cmd, sizeof cmd, "rm '%s/b/x.wav'", lib);
    CHECK(system(cmd) == 0, "removing");
    /* A destination that exists: failed, or skipped, as asked. */
    st = varlo_batch_plan(sources, 1, out, NULL, VARLO_EXISTING_SKIP, &b, why, sizeof why);
    CHECK(st == VARLO_OK && varlo_batch_action(b, 0) == VARLO_BATCH_SKIP, "an existing destination skipped");
    varlo_batch_free(b);
    st = varlo_batch_plan(sources, 1, out, NULL, VARLO_EXISTING_REFUSE, &b, why, sizeof why);
    CHECK(st == VARLO_OK && varlo_batch_action(b, 0) == VARLO_BATCH_FAIL && strstr(varlo_batch_message(b, 0), "exists"),
          "an existing destination refused");
    varlo_batch_free(b);
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: capi_files VARLO_BINARY WORK_DIR\n");
        return 2;
    }
    varlo_binary = argv[1];
    work = argv[2];
    test_table();
    test_clipping();
    test_clipcount();
    test_warnings();
    test_errors();
    test_cancel();
    test_progress();
    test_sizes();
    test_collection();
    if (failures) printf("capi_files: %d failures\n", failures);
    return failures ? 1 : 0;
}
