/* Converts any WAV, RF64 or FLAC file varlo reads to another rate, fed to the
 * converter in pieces of random size, into a WAV file of the same word
 * length (integer PCM of 8 to 32 bits, or float).  The machine is taken to
 * be little-endian, as WAV files are.  It is written beside the destination
 * and renamed over it once complete (a device such as /dev/null directly).
 *
 *     stream IN OUT.wav RATE
 */
#define _XOPEN_SOURCE 700 /* POSIX with realpath */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <varlo/varlo.h>

static void put(FILE *f, unsigned long v, int n) { for (; n--; v >>= 8) fputc((int)(v & 255), f); }
/* The classic 44-byte header; tag 1 is integer PCM, 3 IEEE float. */
static void header(FILE *f, unsigned tag, unsigned ch, unsigned long rate, unsigned bits, unsigned long bytes) {
    fwrite("RIFF", 1, 4, f), put(f, 36 + bytes, 4), fwrite("WAVEfmt ", 1, 8, f), put(f, 16, 4);
    put(f, tag, 2), put(f, ch, 2), put(f, rate, 4), put(f, rate * ch * bits / 8, 4);
    put(f, ch * bits / 8, 2), put(f, bits, 2), fwrite("data", 1, 4, f), put(f, bytes, 4);
}

int main(int argc, char **argv) {
    if (argc != 4) return fprintf(stderr, "usage: stream IN OUT.wav RATE\n"), 2;
    char *end;
    const long rate = strtol(argv[3], &end, 10); /* beyond int (and an overflow) is refused */
    if (end == argv[3] || *end || rate < 1 || rate > 0x7fffffff)
        return fprintf(stderr, "stream: the rate must be a whole number of Hz, not \"%s\"\n", argv[3]), 2;
    struct stat ss, ds; /* the destination is never the source */
    const int exists = stat(argv[2], &ds) == 0, direct = exists && !S_ISREG(ds.st_mode);
    if (exists && (strcmp(argv[1], "-") ? stat(argv[1], &ss) : fstat(0, &ss)) == 0 && ss.st_ino == ds.st_ino &&
        ss.st_dev == ds.st_dev)
        return fprintf(stderr, "stream: %s is the source; refusing to overwrite it\n", argv[2]), 1;
    varlo_source *src;
    if (varlo_source_open(argv[1], &src) != VARLO_OK)
        return fprintf(stderr, "stream: %s\n", src ? varlo_source_error_text(src) : "no memory"),
               varlo_source_close(src), 1;
    const varlo_file_facts *f = varlo_source_facts(src);
    const int ch = f->channels, tag = f->is_float ? 3 : 1;
    /* Integer words of b bytes as values of 8 b bits; floats as they are. */
    const int width = f->is_float ? f->bits / 8 : (f->bits + 7) / 8, bits = 8 * width;
    const varlo_type type = f->is_float ? (bits == 64 ? VARLO_FLOAT64 : VARLO_FLOAT32)
                            : bits <= 16 ? VARLO_INT16 : VARLO_INT32;
    const size_t held = type == VARLO_INT16 ? 2 : type == VARLO_FLOAT64 ? 8 : 4, most = 4096;
    varlo_options o;
    varlo_options_init(&o);
    o.profile = "standard"; /* as the command line converts by default */
    o.input = o.output = type;
    if (!f->is_float) o.input_bits = o.bits = bits;
    varlo_converter *c;
    if (varlo_new(f->rate, (int)rate, ch, &o, &c) != VARLO_OK)
        return fprintf(stderr, "stream: %s\n", c ? varlo_error_text(c) : "no memory"), varlo_delete(c),
               varlo_source_close(src), 1;
    /* A new file beside the destination (the file a link leads to), with the old one's permissions. */
    char *dst = exists && !direct ? realpath(argv[2], NULL) : NULL;
    if (!dst) dst = strdup(argv[2]);
    char *tmp = malloc(strlen(dst) + 16);
    const char *slash = strrchr(dst, '/');
    sprintf(tmp, "%.*s.stream-XXXXXX", slash ? (int)(slash + 1 - dst) : 0, dst);
    const mode_t mask = umask(0), mode = exists ? ds.st_mode & 0777 : 0666 & ~mask;
    const int fd = (umask(mask), direct ? -1 : mkstemp(tmp));
    FILE *out = direct ? fopen(dst, "wb") : fd < 0 || fchmod(fd, mode) ? NULL : fdopen(fd, "wb");
    unsigned char *in = malloc(most * ch * held), *res = NULL;
    size_t room = 0, n = 0, used, made = 0, written = 0;
    int ok = in && out;
    if (!out) perror(dst);
    if (ok) header(out, tag, ch, rate, bits, 0);
    srand(1);
    for (int last = 0; ok && (!last || made > 0);) {
        /* Read until a read gives nothing; from then on n stays 0. */
        if (!last && !(ok = varlo_source_read(src, in, 1 + (size_t)rand() % most, type, &n) == VARLO_OK))
            fprintf(stderr, "stream: %s\n", varlo_source_error_text(src));
        last = n == 0;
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
        if (ok && !(ok = fwrite(res, (size_t)(width * ch), made, out) == made)) perror(dst);
        written += made;
    }
    if (ok) fseek(out, 0, SEEK_SET), header(out, tag, ch, rate, bits, written * width * ch);
    if (ok && !(ok = fflush(out) == 0 && (direct || fsync(fileno(out)) == 0))) perror(dst);
    if (out && fclose(out) != 0 && ok) ok = 0, perror(dst);
    if (ok && !direct && rename(tmp, dst) != 0) ok = 0, perror(dst);
    if (ok) fprintf(stderr, "stream: %zu frames at %ld Hz, peak %g\n", written, rate, varlo_peak(c));
    if (fd >= 0 && !ok) remove(tmp); /* only the file this run made */
    varlo_delete(c), varlo_source_close(src), free(in), free(res), free(dst), free(tmp);
    return ok ? 0 : 1;
}
