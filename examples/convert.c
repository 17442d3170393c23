/* Converts one audio file into another with varlo_convert_file: any WAV,
 * RF64 or FLAC file varlo reads, into WAV or FLAC (from the destination's
 * name), at a new rate and word length, dithered where the word length
 * shrinks, its metadata carried.  The destination is replaced only by a
 * complete conversion; Ctrl-C stops it and leaves the old one.
 *
 *     convert in.flac out.flac 44100 16
 *
 * RATE is a whole number of Hz (0: the source's), BITS 8, 16, 24, 32, 32f or
 * 64f (0: as the command line chooses).
 */
#define _POSIX_C_SOURCE 200809L
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <varlo/varlo.h>

static volatile sig_atomic_t interrupted;

static void oninterrupt(int sig) {
    (void)sig;
    interrupted = 1;
}

static void warn(void *user, const char *text) {
    (void)user;
    fprintf(stderr, "%s\n", text);
}

static int progress(void *user, uint64_t done, uint64_t total) {
    int *shown = user;
    if (total) {
        const int percent = (int)(done * 100 / total);
        if (percent != *shown) fprintf(stderr, "\r%3d%%", *shown = percent);
    }
    return 0;
}

/* A whole number of at least 0, or -1 for anything else ("44.1k", "abc"). */
static int whole(const char *s) {
    char *end;
    const long v = strtol(s, &end, 10);
    return end == s || *end || v < 0 || v > INT_MAX ? -1 : (int)v;
}

static int cancel(void *user) {
    (void)user;
    return interrupted;
}

int main(int argc, char **argv) {
    if (argc < 3 || argc > 5) {
        fprintf(stderr, "usage: convert SOURCE DESTINATION [RATE [BITS]]\n");
        return 2;
    }
    /* Ctrl-C asks the job to stop; it then removes what it wrote. */
    struct sigaction sa = {0};
    sa.sa_handler = oninterrupt;
    sigaction(SIGINT, &sa, NULL);

    int shown = -1;
    varlo_file_options o;
    varlo_file_options_init(&o);
    o.rate = argc > 3 ? whole(argv[3]) : 0;
    o.bits = argc < 5                     ? 0
             : strcmp(argv[4], "32f") == 0 ? VARLO_BITS_FLOAT32
             : strcmp(argv[4], "64f") == 0 ? VARLO_BITS_FLOAT64
                                           : whole(argv[4]);
    if (o.rate < 0 || o.bits == -1) {
        fprintf(stderr, "convert: %s is not a %s\n", o.rate < 0 ? argv[3] : argv[4],
                o.rate < 0 ? "rate in Hz (a whole number)" : "word length (8, 16, 24, 32, 32f or 64f)");
        return 2;
    }
    o.dither = o.bits < 0 ? 0 : VARLO_DITHER_AUTO; /* floating point is not quantised */
    o.threads = -1;
    o.warn = warn;
    o.progress = progress;
    o.cancel = cancel;
    o.user = &shown;

    varlo_file_report r;
    r.size = sizeof r;
    const varlo_status st = varlo_convert_file(argv[1], argv[2], &o, &r);
    if (shown >= 0) fputc('\n', stderr);
    if (st != VARLO_OK) {
        fprintf(stderr, "convert: %s\n", r.message);
        return 1;
    }
    fprintf(stderr, "%s: %d Hz, %d bits -> %s, %d Hz, %d bits, %llu frames", argv[2], r.source_rate,
            r.source_bits, r.format, r.rate, r.bits, (unsigned long long)r.frames_out);
    if (r.clipped) fprintf(stderr, ", %llu samples clipped", (unsigned long long)r.clipped);
    fputc('\n', stderr);
    return 0;
}
