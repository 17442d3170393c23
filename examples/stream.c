/* Converts a WAV file of 16- or 24-bit PCM or 32-bit float to another rate,
 * read in pieces of random size, into a WAV file of the same sample format.
 * WAV files are little-endian, and so is the machine this assumes.
 *
 *     stream IN.wav OUT.wav RATE
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <varlo/varlo.h>

static unsigned long le(const unsigned char *b, int n) {
    unsigned long v = 0;
    while (n--) v = v << 8 | b[n];
    return v;
}
static void put(FILE *f, unsigned long v, int n) {
    for (; n--; v >>= 8) fputc((int)(v & 255), f);
}
/* The classic 44-byte header; tag 1 is integer PCM, 3 IEEE float. */
static void header(FILE *f, unsigned tag, unsigned ch, unsigned long rate, unsigned bits, unsigned long bytes) {
    fwrite("RIFF", 1, 4, f), put(f, 36 + bytes, 4), fwrite("WAVEfmt ", 1, 8, f), put(f, 16, 4);
    put(f, tag, 2), put(f, ch, 2), put(f, rate, 4), put(f, rate * ch * bits / 8, 4);
    put(f, ch * bits / 8, 2), put(f, bits, 2), fwrite("data", 1, 4, f), put(f, bytes, 4);
}

int main(int argc, char **argv) {
    if (argc != 4) return fprintf(stderr, "usage: stream IN.wav OUT.wav RATE\n"), 2;
    FILE *in = fopen(argv[1], "rb"), *out = fopen(argv[2], "wb");
    if (!in || !out) return perror("stream"), 1;
    unsigned char b[16];
    unsigned long tag = 0, ch = 0, rate = 0, bits = 0, len;
    /* The chunks up to "data": "fmt " gives the format, the others are skipped. */
    if (fread(b, 1, 12, in) != 12 || memcmp(b, "RIFF", 4) || memcmp(b + 8, "WAVE", 4)) goto bad;
    for (;;) {
        if (fread(b, 1, 8, in) != 8) goto bad;
        len = le(b + 4, 4);
        if (!memcmp(b, "data", 4)) break;
        if (!memcmp(b, "fmt ", 4) && len >= 16) {
            if (fread(b, 1, 16, in) != 16) goto bad;
            tag = le(b, 2), ch = le(b + 2, 2), rate = le(b + 4, 4), bits = le(b + 14, 2), len -= 16;
        }
        if (fseek(in, (long)(len + (len & 1)), SEEK_CUR)) goto bad;
    }
    const int pcm16 = tag == 1 && bits == 16, pcm24 = tag == 1 && bits == 24, f32 = tag == 3 && bits == 32;
    if (!(pcm16 || pcm24 || f32) || ch == 0) goto bad;
    varlo_options o;
    varlo_options_init(&o);
    o.input = o.output = pcm16 ? VARLO_INT16 : pcm24 ? VARLO_INT32 : VARLO_FLOAT32;
    o.bits = pcm24 ? 24 : 0; /* 24-bit words in int32_t */
    varlo_converter *c;
    if (varlo_new((int)rate, atoi(argv[3]), (int)ch, &o, &c) != VARLO_OK) {
        fprintf(stderr, "stream: %s\n", c ? varlo_error_text(c) : "no memory");
        return varlo_delete(c), 1;
    }
    const size_t most = 4096, width = bits / 8, frame = ch * width;
    unsigned char *raw = malloc(most * frame);
    int32_t *words = malloc(most * ch * sizeof *words);
    unsigned char *res = NULL;
    size_t room = 0, used, made = 0;
    unsigned long left = len / frame, written = 0;
    header(out, (unsigned)tag, (unsigned)ch, strtoul(argv[3], NULL, 10), (unsigned)bits, 0);
    srand(1);
    for (int last = 0; !last || made > 0;) {
        size_t n = 1 + (size_t)rand() % most;
        n = fread(raw, frame, n < left ? n : left, in);
        left = n ? left - n : 0;
        last = left == 0;
        if (pcm24) /* the 24-bit words scaled to full scale at 2^31 */
            for (size_t i = 0; i < n * ch; ++i) words[i] = (int32_t)(uint32_t)(le(raw + 3 * i, 3) << 8);
        if (varlo_output_room(c, n) > room) {
            room = varlo_output_room(c, n);
            unsigned char *grown = realloc(res, room * ch * 4);
            if (!grown) return fprintf(stderr, "stream: out of memory\n"), 1;
            res = grown;
        }
        if (varlo_process(c, pcm24 ? (void *)words : raw, n, &used, res, room, &made, last) != VARLO_OK) {
            fprintf(stderr, "stream: %s\n", varlo_error_text(c));
            return 1;
        }
        if (pcm24) /* int32_t 24-bit words, packed to three bytes each */
            for (size_t i = 0; i < made * ch; ++i) memmove(res + 3 * i, res + 4 * i, 3);
        fwrite(res, frame, made, out);
        written += made;
    }
    fseek(out, 0, SEEK_SET);
    header(out, (unsigned)tag, (unsigned)ch, strtoul(argv[3], NULL, 10), (unsigned)bits, written * frame);
    fprintf(stderr, "stream: %lu frames at %s Hz, peak %g\n", written, argv[3], varlo_peak(c));
    varlo_delete(c), free(raw), free(words), free(res);
    return fclose(out) ? perror("stream"), 1 : 0;
bad:
    fprintf(stderr, "stream: %s is not a WAV file of 16- or 24-bit PCM or float samples\n", argv[1]);
    return 1;
}
