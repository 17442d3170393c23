/* Converts any WAV, RF64 or FLAC file varlo reads to another rate, fed to the
 * converter in pieces of random size, into a WAV file of the same word
 * length (integer PCM of 8 to 32 bits, or float).  The machine is taken to
 * be little-endian, as WAV files are.  A failure leaves no output file.
 *
 *     stream IN OUT.wav RATE
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <varlo/varlo.h>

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
    if (argc != 4) return fprintf(stderr, "usage: stream IN OUT.wav RATE\n"), 2;
    varlo_source *src;
    if (varlo_source_open(argv[1], &src) != VARLO_OK) {
        fprintf(stderr, "stream: %s\n", src ? varlo_source_error_text(src) : "no memory");
        return varlo_source_close(src), 1;
    }
    const varlo_file_facts *f = varlo_source_facts(src);
    const int ch = f->channels, rate = atoi(argv[3]);
    /* Integer words of b bytes as values of 8 b bits; floats as they are. */
    const int width = f->is_float ? f->bits / 8 : (f->bits + 7) / 8, bits = 8 * width;
    const varlo_type type = f->is_float ? (bits == 64 ? VARLO_FLOAT64 : VARLO_FLOAT32)
                            : bits <= 16 ? VARLO_INT16 : VARLO_INT32;
    const size_t held = type == VARLO_INT16 ? 2 : type == VARLO_FLOAT64 ? 8 : 4;
    varlo_options o;
    varlo_options_init(&o);
    o.profile = "standard"; /* as the command line converts by default */
    o.input = o.output = type;
    if (!f->is_float) o.input_bits = o.bits = bits;
    varlo_converter *c;
    if (varlo_new(f->rate, rate, ch, &o, &c) != VARLO_OK) {
        fprintf(stderr, "stream: %s\n", c ? varlo_error_text(c) : "no memory");
        return varlo_delete(c), varlo_source_close(src), 1;
    }
    FILE *out = fopen(argv[2], "wb");
    if (!out) return perror(argv[2]), varlo_delete(c), varlo_source_close(src), 1;
    const size_t most = 4096;
    unsigned char *in = malloc(most * ch * held), *res = NULL;
    size_t room = 0, n = 0, used, made = 0;
    unsigned long written = 0;
    int ok = in != NULL;
    header(out, f->is_float ? 3 : 1, (unsigned)ch, (unsigned long)rate, (unsigned)bits, 0);
    srand(1);
    for (int last = 0; ok && (!last || made > 0);) {
        if (!last) {
            ok = varlo_source_read(src, in, 1 + (size_t)rand() % most, type, &n) == VARLO_OK;
            if (!ok) fprintf(stderr, "stream: %s\n", varlo_source_error_text(src));
            last = n == 0;
        } else {
            n = 0;
        }
        if (ok && varlo_output_room(c, n) > room) {
            room = varlo_output_room(c, n);
            unsigned char *grown = realloc(res, room * ch * held);
            if (!(ok = grown != NULL)) fprintf(stderr, "stream: out of memory\n");
            res = ok ? grown : res;
        }
        if (ok && !(ok = varlo_process(c, in, n, &used, res, room, &made, last) == VARLO_OK))
            fprintf(stderr, "stream: %s\n", varlo_error_text(c));
        /* Values in int16_t or int32_t, packed to their bytes: 8 bits offset binary. */
        for (size_t i = 0; ok && !f->is_float && bits != 8 * (int)held && i < made * ch; ++i)
            memmove(res + i * width, res + i * held, (size_t)width);
        for (size_t i = 0; ok && bits == 8 && i < made * ch; ++i) res[i] = (unsigned char)(res[i] + 128);
        if (ok && !(ok = fwrite(res, (size_t)(width * ch), made, out) == made)) perror(argv[2]);
        written += made;
    }
    if (ok) {
        fseek(out, 0, SEEK_SET);
        header(out, f->is_float ? 3 : 1, (unsigned)ch, (unsigned long)rate, (unsigned)bits, written * width * ch);
        fprintf(stderr, "stream: %lu frames at %d Hz, peak %g\n", written, rate, varlo_peak(c));
    }
    varlo_delete(c), varlo_source_close(src), free(in), free(res);
    if (fclose(out) != 0 && ok) ok = 0, perror(argv[2]);
    if (!ok) remove(argv[2]);
    return ok ? 0 : 1;
}
