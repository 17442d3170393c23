/* The C API's facts about a file and frames from a file, against what other
 * tools find in the same files: the flac tool's decoding and metadata, the
 * fixtures' known layouts, and sox's raw samples.
 *
 *     capi_info FIXTURES WORK_DIR
 *
 * WORK_DIR holds what tests/capi.sh made: tagged.flac (flac, tags TITLE and
 * ARTIST, a 2 x 3 picture), tagged.md5 (metaflac's MD5 of it), tagged.raw
 * (flac -d: signed 16-bit stereo), s24.wav (sox: 24-bit, extensible) and
 * s24.raw (its samples as signed 32-bit words, sox's), noise.bin,
 * whole.flac (2 s of stereo) and half.flac (its first half), and
 * warned.flac (5000 application blocks and an MD5 that does not match). */
#define _POSIX_C_SOURCE 200809L
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <varlo/varlo.h>

#include "capicheck.h"

static char path_[4][4096];
static const char *at(int slot, const char *dir, const char *name) {
    snprintf(path_[slot], sizeof path_[slot], "%s/%s", dir, name);
    return path_[slot];
}

static unsigned char *slurp(const char *path, size_t *n) {
    FILE *f = fopen(path, "rb");
    if (!f) return NULL;
    fseek(f, 0, SEEK_END);
    *n = (size_t)ftell(f);
    rewind(f);
    unsigned char *b = malloc(*n ? *n : 1);
    if (b && fread(b, 1, *n, f) != *n) *n = 0;
    fclose(f);
    return b;
}

static const char *tag(const varlo_file_facts *f, const char *key) {
    for (size_t i = 0; i < f->tag_count; ++i)
        if (strcmp(f->tags[i].key, key) == 0) return f->tags[i].value;
    return NULL;
}

static const varlo_chunk *chunk(const varlo_file_facts *f, const char *id) {
    for (size_t i = 0; i < f->chunk_count; ++i)
        if (strcmp(f->chunks[i].id, id) == 0) return &f->chunks[i];
    return NULL;
}

/* A WAV file with bext, INFO tags and a cue point (tests/fixtures). */
static void wavfacts(const char *fixtures) {
    varlo_info *i;
    CHECK(varlo_info_open(at(0, fixtures, "hand-bext-cue.wav"), &i) == VARLO_OK, "%s", varlo_info_error_text(i));
    const varlo_file_facts *f = varlo_info_facts(i);
    if (!f) return varlo_info_close(i);
    CHECK(f->size == sizeof *f, "size %zu", f->size);
    CHECK(!strcmp(f->container, "WAV") && !strcmp(f->format, "integer PCM"), "%s %s", f->container, f->format);
    CHECK(f->rate == 44100 && f->channels == 2 && f->bits == 16 && f->valid_bits == 16 && !f->is_float,
          "%d Hz %d ch %d bits", f->rate, f->channels, f->bits);
    CHECK(f->frames == 2205 && f->frames_present == 2205, "%lld %lld", (long long)f->frames,
          (long long)f->frames_present);
    CHECK(f->md5 == NULL, "a WAV file has no MD5");
    const char *v = tag(f, "INAM");
    CHECK(v && !strcmp(v, "Take 1"), "INAM %s", v ? v : "(none)");
    v = tag(f, "bext Originator");
    CHECK(v && !strcmp(v, "Recorder X"), "originator %s", v ? v : "(none)");
    v = tag(f, "bext TimeReference");
    CHECK(v && !strcmp(v, "158760000"), "time reference %s", v ? v : "(none)");
    CHECK(f->cue_count == 1 && f->cues[0].number == 1 && f->cues[0].frame == 441, "%zu cues", f->cue_count);
    const varlo_chunk *d = chunk(f, "data");
    CHECK(d && d->bytes == 8820 && d->count == 1, "data chunk");
    CHECK(f->chunk_count == 6 && !strcmp(f->chunks[0].id, "fmt "), "%zu chunks", f->chunk_count);
    varlo_info_close(i);

    /* RF64: the data size its ds64 chunk gives, not the 32-bit placeholder. */
    CHECK(varlo_info_open(at(0, fixtures, "ffmpeg-rf64.wav"), &i) == VARLO_OK, "%s", varlo_info_error_text(i));
    f = varlo_info_facts(i);
    if (f) {
        CHECK(!strcmp(f->container, "RF64"), "%s", f->container);
        d = chunk(f, "data");
        CHECK(d && d->bytes == (uint64_t)f->frames * (uint64_t)f->channels * (uint64_t)(f->bits / 8),
              "RF64 data %llu bytes for %lld frames", d ? (unsigned long long)d->bytes : 0ull, (long long)f->frames);
    }
    varlo_info_close(i);
}

static void flacfacts(const char *work) {
    varlo_info *i;
    CHECK(varlo_info_open(at(0, work, "tagged.flac"), &i) == VARLO_OK, "%s", varlo_info_error_text(i));
    const varlo_file_facts *f = varlo_info_facts(i);
    if (!f) return varlo_info_close(i);
    CHECK(!strcmp(f->container, "FLAC") && !strcmp(f->format, "FLAC") && f->bits == 16, "%s %d", f->format, f->bits);
    CHECK(f->frames_present == -1 && f->frames > 0, "frames %lld present %lld", (long long)f->frames,
          (long long)f->frames_present);
    size_t n = 0;
    unsigned char *want = slurp(at(1, work, "tagged.md5"), &n);
    char hex[33] = "";
    for (int k = 0; f->md5 && k < 16; ++k) snprintf(hex + 2 * k, 3, "%02x", f->md5[k]);
    CHECK(f->md5 && want && n >= 32 && !memcmp(hex, want, 32), "MD5 %s, metaflac %.32s", hex, want ? (char *)want : "");
    free(want);
    const char *v = tag(f, "TITLE");
    CHECK(v && !strcmp(v, "A title"), "TITLE %s", v ? v : "(none)");
    v = tag(f, "ARTIST");
    CHECK(v && !strcmp(v, "Someone"), "ARTIST %s", v ? v : "(none)");
    CHECK(f->picture_count == 1 && f->pictures[0].type == 3 && !strcmp(f->pictures[0].mime, "image/png") &&
              f->pictures[0].width == 2 && f->pictures[0].height == 3 && f->pictures[0].bytes == 7,
          "%zu pictures", f->picture_count);
    CHECK(f->chunk_count >= 3 && !strcmp(f->chunks[0].id, "STREAMINFO") && f->chunks[0].bytes == 34, "blocks");
    varlo_info_close(i);
}

static void refusals(const char *work) {
    varlo_info *i;
    const char *missing = at(0, work, "missing.wav");
    CHECK(varlo_info_open(missing, &i) == VARLO_E_READ, "missing file");
    CHECK(i && varlo_info_facts(i) == NULL, "facts of a failed open");
    CHECK(i && strstr(varlo_info_error_text(i), missing) && strstr(varlo_info_error_text(i), "No such file"),
          "%s", varlo_info_error_text(i));
    varlo_info_close(i);
    CHECK(varlo_info_open(at(1, work, "noise.bin"), &i) == VARLO_E_FORMAT, "not audio");
    CHECK(i && strstr(varlo_info_error_text(i), "not a WAV file") && !strchr(varlo_info_error_text(i), '\n'),
          "%s", varlo_info_error_text(i));
    varlo_info_close(i);
    CHECK(varlo_info_open(NULL, &i) == VARLO_E_ARGUMENT, "null path");
    varlo_info_close(i);
    CHECK(varlo_info_open(missing, NULL) == VARLO_E_ARGUMENT, "null out");
    varlo_source *s;
    CHECK(varlo_source_open(missing, &s) == VARLO_E_READ && varlo_source_facts(s) == NULL, "source of a missing file");
    size_t got = 1;
    int16_t b[4];
    CHECK(varlo_source_read(s, b, 1, VARLO_INT16, &got) == VARLO_E_STATE && got == 0, "read of a failed source");
    varlo_source_close(s);
    CHECK(varlo_source_read(NULL, b, 1, VARLO_INT16, &got) == VARLO_E_ARGUMENT, "null source");

    /* A directory cannot be opened as a source by any of the openers. */
    CHECK(varlo_info_open(work, &i) == VARLO_E_READ, "facts of a directory");
    CHECK(i && strstr(varlo_info_error_text(i), "cannot open input file") &&
              strstr(varlo_info_error_text(i), "Is a directory"), "%s", varlo_info_error_text(i));
    varlo_info_close(i);
    CHECK(varlo_source_open(work, &s) == VARLO_E_READ, "source of a directory");
    CHECK(s && strstr(varlo_source_error_text(s), "Is a directory"), "%s", varlo_source_error_text(s));
    varlo_source_close(s);
    varlo_file_report r;
    memset(&r, 0, sizeof r);
    r.size = sizeof r;
    CHECK(varlo_convert_file(work, at(2, work, "fromdir.wav"), NULL, &r) == VARLO_E_READ, "converting a directory");
    CHECK(strstr(r.message, "cannot open input file") && strstr(r.message, "Is a directory"), "%s", r.message);
}

/* All the frames of a file as one type, in pieces of 1000 frames. */
static void *readall(const char *path, varlo_type t, size_t width, size_t *frames) {
    varlo_source *s;
    *frames = 0;
    if (varlo_source_open(path, &s) != VARLO_OK) {
        CHECK(0, "%s", varlo_source_error_text(s));
        return varlo_source_close(s), NULL;
    }
    const varlo_file_facts *f = varlo_source_facts(s);
    const size_t ch = (size_t)f->channels;
    unsigned char *all = NULL;
    for (;;) {
        unsigned char *grown = realloc(all, (*frames + 1000) * ch * width);
        if (!grown) break;
        all = grown;
        size_t got;
        const varlo_status st = varlo_source_read(s, all + *frames * ch * width, 1000, t, &got);
        CHECK(st == VARLO_OK, "%s", varlo_source_error_text(s));
        if (st != VARLO_OK || got == 0) break;
        *frames += got;
    }
    CHECK(f->frames < 0 || (size_t)f->frames == *frames, "%zu frames read, the header gives %lld", *frames,
          (long long)f->frames);
    varlo_source_close(s);
    return all;
}

static void frames(const char *work) {
    /* FLAC, 16 bits, as the flac tool decodes it. */
    size_t n, rawn;
    int16_t *w = readall(at(0, work, "tagged.flac"), VARLO_INT16, 2, &n);
    unsigned char *raw = slurp(at(1, work, "tagged.raw"), &rawn);
    CHECK(w && raw && rawn == n * 4 && !memcmp(w, raw, rawn), "FLAC as int16: %zu frames, flac -d %zu bytes", n, rawn);
    /* The same as float: the words times the single nearest 1/32767. */
    float *x = readall(at(0, work, "tagged.flac"), VARLO_FLOAT32, 4, &n);
    size_t bad = 0;
    for (size_t k = 0; w && x && k < n * 2; ++k) {
        const double d = x[k] - w[k] / 32767.0;
        if (d > 1e-7 || d < -1e-7) ++bad;
    }
    CHECK(x && !bad, "%zu float samples off", bad);
    free(w), free(x), free(raw);

    /* 24 bits in WAVE_FORMAT_EXTENSIBLE from sox, as 24-bit values in
     * int32_t; sox's raw words are those values times 256. */
    int32_t *v = readall(at(0, work, "s24.wav"), VARLO_INT32, 4, &n);
    int32_t *s = (int32_t *)slurp(at(1, work, "s24.raw"), &rawn);
    bad = rawn == n * 2 * 4 ? 0 : 1;
    for (size_t k = 0; !bad && v && s && k < n * 2; ++k) bad += v[k] * 256 != s[k];
    CHECK(v && s && n > 0 && !bad, "24-bit: %zu frames, %zu raw bytes", n, rawn);
    free(v), free(s);

    /* A type that cannot hold the words, or none at all: refused, and the
     * source reads on. */
    varlo_source *src;
    CHECK(varlo_source_open(at(0, work, "s24.wav"), &src) == VARLO_OK, "%s", varlo_source_error_text(src));
    int32_t b[64];
    size_t got = 7;
    CHECK(varlo_source_read(src, b, 4, VARLO_INT16, &got) == VARLO_E_ARGUMENT && got == 0, "24 bits as int16");
    CHECK(strstr(varlo_source_error_text(src), "24 bits"), "%s", varlo_source_error_text(src));
    CHECK(varlo_source_read(src, b, 4, (varlo_type)99, &got) == VARLO_E_ARGUMENT, "type 99");
    CHECK(varlo_source_read(src, NULL, 4, VARLO_INT32, &got) == VARLO_E_ARGUMENT, "null buffer");
    CHECK(varlo_source_read(src, b, SIZE_MAX / 2, VARLO_INT32, &got) == VARLO_E_ARGUMENT, "too many frames");
    CHECK(varlo_source_read(src, b, 4, VARLO_INT32, &got) == VARLO_OK && got == 4, "then a read: %s",
          varlo_source_error_text(src));
    varlo_source_close(src);
}

/* Reads a source to its end in pieces of 1000 frames; the frames read. */
static size_t readtoend(varlo_source *s) {
    static int16_t b[2000];
    size_t n = 0, got = 0;
    while (varlo_source_read(s, b, 1000, VARLO_INT16, &got) == VARLO_OK && got) n += got;
    CHECK(got == 0, "%s", varlo_source_error_text(s));
    return n;
}

/* What is found only at the end: a FLAC stream cut short says so in the
 * facts, and a warning added while reading leaves everything the facts
 * handed out before in place (checked under AddressSanitizer too). */
static void endwarnings(const char *work) {
    varlo_source *s;
    CHECK(varlo_source_open(at(0, work, "half.flac"), &s) == VARLO_OK, "%s", varlo_source_error_text(s));
    const varlo_file_facts *f = varlo_source_facts(s);
    if (f) {
        CHECK(f->frames == 88200 && f->frames_present == -1 && f->warning_count == 0, "%lld frames, %zu warnings",
              (long long)f->frames, f->warning_count);
        const size_t n = readtoend(s);
        char want[200];
        snprintf(want, sizeof want, "ends early: its header gives 88200 frames, %zu are present.", n);
        CHECK(n > 0 && n < 88200 && f->frames_present == (int64_t)n, "%zu frames read, frames_present %lld", n,
              (long long)f->frames_present);
        CHECK(f->warning_count == 1 && strstr(f->warnings[0], want) && strstr(f->warnings[0], "half.flac"), "%s",
              f->warning_count ? f->warnings[0] : "no warning");
    }
    varlo_source_close(s);
    CHECK(varlo_source_open(at(0, work, "whole.flac"), &s) == VARLO_OK, "%s", varlo_source_error_text(s));
    f = varlo_source_facts(s);
    CHECK(f && readtoend(s) == 88200 && f->warning_count == 0, "a whole stream warns");
    varlo_source_close(s);

    CHECK(varlo_source_open(at(0, work, "warned.flac"), &s) == VARLO_OK, "%s", varlo_source_error_text(s));
    f = varlo_source_facts(s);
    if (f && f->warning_count == 1) {
        const char *const *saved = f->warnings;
        const char *first = saved[0];
        char copy[512];
        snprintf(copy, sizeof copy, "%s", first);
        CHECK(strstr(copy, "left out"), "%s", copy);
        readtoend(s);
        CHECK(f->warning_count == 2 && strstr(f->warnings[1], "MD5"), "%zu warnings", f->warning_count);
        CHECK(saved[0] == first && !strcmp(first, copy) && f->warnings[0] == first,
              "the warning handed out at open moved: %s", first);
    } else {
        CHECK(0, "warned.flac: %zu warnings at open", f ? f->warning_count : 0);
    }
    varlo_source_close(s);
}

int main(int argc, char **argv) {
    if (argc != 3) return fprintf(stderr, "usage: capi_info FIXTURES WORK_DIR\n"), 2;
    wavfacts(argv[1]);
    flacfacts(argv[2]);
    refusals(argv[2]);
    frames(argv[2]);
    endwarnings(argv[2]);
    printf("capi_info: %s\n", failures ? "FAILED" : "passed");
    return failures != 0;
}
