/* Converts a whole buffer in one call: a stereo tone of SECONDS at
 * SOURCE_RATE Hz becomes float frames at TARGET_RATE Hz, written raw
 * (interleaved, the machine's byte order) to OUT.
 *
 *     oneshot SOURCE_RATE TARGET_RATE SECONDS OUT
 */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <varlo/varlo.h>

/* A number that is all of s, or -1 ("44.1k" is not a rate, "abc" no length). */
static double number(const char *s) {
    char *end;
    const double v = strtod(s, &end);
    return end == s || *end || !(v >= 0 && v < 1e9) ? -1 : v;
}

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: oneshot SOURCE_RATE TARGET_RATE SECONDS OUT\n");
        return 2;
    }
    const double rates[2] = {number(argv[1]), number(argv[2])}, seconds = number(argv[3]);
    if (rates[0] < 0 || rates[1] < 0 || rates[0] != (int)rates[0] || rates[1] != (int)rates[1] || seconds < 0) {
        fprintf(stderr, "oneshot: the rates are whole numbers of Hz, the length a number of seconds\n");
        return 2;
    }
    const int from = (int)rates[0], to = (int)rates[1];
    const size_t n = (size_t)(seconds * from);
    float *in = malloc(2 * n * sizeof *in + 1);
    if (!in) return 1;
    for (size_t i = 0; i < n; ++i) { /* 1 kHz on the left, 440 Hz on the right */
        in[2 * i] = 0.5f * (float)sin(2 * 3.14159265358979 * 1000.0 * (double)i / from);
        in[2 * i + 1] = 0.5f * (float)sin(2 * 3.14159265358979 * 440.0 * (double)i / from);
    }

    varlo_converter *c;
    if (varlo_new(from, to, 2, NULL, &c) != VARLO_OK) { /* float in and out, the standard profile */
        fprintf(stderr, "oneshot: %s\n", c ? varlo_error_text(c) : "out of memory");
        varlo_delete(c);
        return 1;
    }
    /* Room for the first call to take every frame, and for the whole output. */
    const uint64_t length = varlo_output_length(c, n);
    size_t room = varlo_output_room(c, n);
    if (room < length) room = (size_t)length;
    float *out = malloc(2 * room * sizeof *out);
    size_t used, made = 0, got = 1;
    varlo_status s = out ? varlo_process(c, in, n, &used, out, room, &made, 1) : VARLO_E_MEMORY;
    /* The rest of the filters' output, until a call hands out nothing. */
    while (s == VARLO_OK && got > 0 && made < room) {
        got = 0;
        s = varlo_process(c, NULL, 0, &used, out + 2 * made, room - made, &got, 1);
        made += got;
    }
    if (s != VARLO_OK) {
        fprintf(stderr, "oneshot: %s\n", out ? varlo_error_text(c) : "out of memory");
        return 1;
    }

    FILE *f = fopen(argv[4], "wb");
    if (!f || fwrite(out, 2 * sizeof *out, made, f) != made || fclose(f)) {
        perror(argv[4]);
        return 1;
    }
    fprintf(stderr, "oneshot: %zu frames at %d Hz became %zu at %d Hz (%llu expected)\n", n, from, made, to,
            (unsigned long long)length);
    varlo_delete(c);
    free(in);
    free(out);
    return made == length ? 0 : 1;
}
