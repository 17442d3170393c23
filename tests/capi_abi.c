/* The options struct across versions, built twice against the staged
 * library: against a copy of the 1.30 header (tests/abi130), as a binary of
 * 1.30 was built, and against the tree's header.  Either way the library
 * writes nothing past the caller's struct, reads its fields as that
 * version laid them out, and gives that version's defaults: 1.30's
 * standard profile on threads of the library's choosing, 1.31's high
 * profile on the caller's thread alone.
 *
 *     capi_abi
 */
#define _GNU_SOURCE
#include <math.h>
#include <sched.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <varlo/varlo.h>

#ifdef VARLO_VERSION_MAJOR
#define HEADER "the 1.31 header"
#define DEFAULT_PROFILE "high"
#else
#define HEADER "the 1.30 header"
#define DEFAULT_PROFILE "standard"
#endif

static int failures;
#define CHECK(cond, ...)                                                      \
    do {                                                                      \
        if (!(cond)) {                                                        \
            ++failures;                                                       \
            printf("FAIL (%s, line %d) %s: ", HEADER, __LINE__, #cond);       \
            printf(__VA_ARGS__);                                              \
            printf("\n");                                                     \
        }                                                                     \
    } while (0)

/* The process's threads, from /proc/self/status (-1: not known). */
static int threads_now(void) {
    FILE *f = fopen("/proc/self/status", "r");
    char line[256];
    int n = -1;
    while (f && fgets(line, sizeof line, f))
        if (!strncmp(line, "Threads:", 8)) n = atoi(line + 8);
    if (f) fclose(f);
    return n;
}

enum { FRAMES = 30000, CH = 2 };
static int16_t source[FRAMES * CH];

/* The whole stream through a converter of options o (null: none), into
 * *out (malloc'd); the frames, or 0 after a reported failure.  *extra gets
 * the threads the converter added while it was alive. */
static size_t convert(const varlo_options *o, int16_t **out, int *extra) {
    const int before = threads_now();
    varlo_converter *c = NULL;
    varlo_status s = varlo_new(44100, 48000, CH, o, &c);
    if (s != VARLO_OK) {
        CHECK(0, "varlo_new: %s: %s", varlo_status_text(s), c ? varlo_error_text(c) : "");
        varlo_delete(c);
        return 0;
    }
    *extra = threads_now() - before;
    const size_t length = (size_t)varlo_output_length(c, FRAMES);
    *out = calloc((length + 1) * CH, sizeof **out);
    size_t used = 0, made = 0, total = 0;
    s = varlo_process(c, source, FRAMES, &used, *out, length, &made, 1);
    CHECK(s == VARLO_OK && used == FRAMES, "%s, %zu of %d frames taken", varlo_status_text(s), used, FRAMES);
    for (total = made; s == VARLO_OK && made > 0 && total < length; total += made)
        s = varlo_process(c, NULL, 0, &used, *out + total * CH, length - total, &made, 1);
    CHECK(s == VARLO_OK && total == length, "%s, %zu of %zu frames", varlo_status_text(s), total, length);
    varlo_delete(c);
    return total;
}

/* The same with explicit options: the profile, one thread, int16 frames. */
static size_t convert_as(const char *profile, int16_t **out) {
    varlo_options o;
    varlo_options_init(&o);
    o.profile = profile;
    o.threads = 1;
    o.input = o.output = VARLO_INT16;
    int extra;
    return convert(&o, out, &extra);
}

static void same(const int16_t *a, size_t na, const int16_t *b, size_t nb, const char *what) {
    CHECK(na == nb && na > 0 && !memcmp(a, b, na * CH * sizeof *a), "%s: %zu frames, not the %zu expected", what, na,
          nb);
}

int main(void) {
    for (size_t i = 0; i < FRAMES * CH; ++i)
        source[i] = (int16_t)lround(12000.0 * sin(0.001 * (double)i * (double)(1 + i % CH)));
    int16_t *standard = NULL, *high = NULL, *got = NULL;
    const size_t nstandard = convert_as("standard", &standard), nhigh = convert_as("high", &high);

    /* The struct with a guard after it: varlo_options_init writes the
     * struct this header declares and nothing after it. */
    struct {
        varlo_options o;
        unsigned char guard[64];
    } g;
    memset(&g, 0xA5, sizeof g);
    varlo_options_init(&g.o);
    size_t touched = 0;
    for (size_t i = 0; i < sizeof g.guard; ++i) touched += g.guard[i] != 0xA5;
    CHECK(touched == 0, "varlo_options_init wrote %zu bytes past the struct of %zu", touched, sizeof g.o);
    CHECK(g.o.size == sizeof g.o, "size %zu, not sizeof %zu", g.o.size, sizeof g.o);
    CHECK(g.o.profile && !strcmp(g.o.profile, DEFAULT_PROFILE), "the default profile \"%s\"",
          g.o.profile ? g.o.profile : "(null)");

    /* The defaults convert as this version's defaults do. */
    g.o.input = g.o.output = VARLO_INT16;
    int extra = 0;
    size_t n = convert(&g.o, &got, &extra);
    const int counted = threads_now() >= 0;
    cpu_set_t cpus;
    const int cores = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
#ifdef VARLO_VERSION_MAJOR
    same(got, n, high, nhigh, "the defaults (the high profile)");
    CHECK(extra == 0 || !counted, "the default threads started %d threads", extra);
    free(got);
    /* As many as help, when asked for (on a machine of one core, none). */
    g.o.threads = VARLO_THREADS_AUTO;
    n = convert(&g.o, &got, &extra);
    same(got, n, high, nhigh, "VARLO_THREADS_AUTO");
#else
    same(got, n, standard, nstandard, "the defaults of 1.30 (the standard profile)");
    /* threads 0 is the library's choice, as in 1.30. */
    (void)nhigh;
#endif
    free(got);
    const int autothreads = extra;
    CHECK(autothreads > 0 || cores < 2 || !counted, "the library's choice of threads started none on %d cores",
          cores);

    /* A null options pointer: the defaults of 1.30, float frames. */
    varlo_converter *c = NULL;
    const int before = threads_now();
    CHECK(varlo_new(44100, 48000, CH, NULL, &c) == VARLO_OK, "varlo_new with null options");
    const int nullthreads = threads_now() - before;
    CHECK(nullthreads > 0 || cores < 2 || !counted, "null options started no threads on %d cores", cores);
#ifndef VARLO_VERSION_MAJOR
    /* Both start threads of their own: a count taken from /proc while a team
     * starts up may differ by one from the next, so no closer comparison. */
    CHECK((nullthreads > 0) == (autothreads > 0) || !counted, "null options started %d threads, the defaults %d",
          nullthreads, autothreads);
#endif
    varlo_delete(c);

#ifdef VARLO_VERSION_MAJOR
    /* A struct of the 1.30 size within a larger one: only its bytes are
     * written, with the 1.30 defaults, and it converts as 1.30 did. */
    const size_t size130 = offsetof(varlo_options, memory_limit);
    memset(&g, 0xA5, sizeof g);
    varlo_options_init_sized(&g.o, size130);
    const unsigned char *bytes = (const unsigned char *)&g;
    touched = 0;
    for (size_t i = size130; i < sizeof g; ++i) touched += bytes[i] != 0xA5;
    CHECK(touched == 0 && g.o.size == size130 && !strcmp(g.o.profile, "standard"),
          "varlo_options_init_sized(o, %zu): %zu bytes written past it, size %zu, profile \"%s\"", size130, touched,
          g.o.size, g.o.profile);
    g.o.input = g.o.output = VARLO_INT16;
    n = convert(&g.o, &got, &extra);
    same(got, n, standard, nstandard, "a struct of the 1.30 size");
    CHECK((extra > 0) == (nullthreads > 0) || !counted, "a struct of the 1.30 size started %d threads, null options %d",
          extra, nullthreads);
    free(got);

    /* Sizes: from 1.30's to this header's; below is a binary from before
     * input_bits, above one built against a newer header. */
    static const struct {
        size_t size;
        varlo_status want;
    } sizes[] = {
        {0, VARLO_E_ARGUMENT},
        {offsetof(varlo_options, input_bits), VARLO_E_ARGUMENT},
        {offsetof(varlo_options, memory_limit), VARLO_OK},
        {offsetof(varlo_options, memory_limit) + 4, VARLO_OK},
        {offsetof(varlo_options, phase), VARLO_OK}, /* 1.31 and 1.32 */
        {sizeof(varlo_options), VARLO_OK},
        {sizeof(varlo_options) + 8, VARLO_E_ARGUMENT},
    };
    for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
        varlo_options o;
        varlo_options_init(&o);
        o.size = sizes[i].size;
        const varlo_status s = varlo_new(44100, 48000, CH, &o, &c);
        CHECK(s == sizes[i].want, "size %zu: %s, \"%s\"", sizes[i].size, varlo_status_text(s), varlo_error_text(c));
        varlo_delete(c);
    }

    /* memory_limit: the plan against it, before anything is allocated;
     * beyond 1 GiB it is refused. */
    static const struct {
        int from, to, channels;
        uint64_t limit;
        varlo_status want;
    } limits[] = {
        {44100, 48000, 2, 0, VARLO_OK},
        {44100, 48000, 2, 1 << 20, VARLO_E_MEMORY},
        {44100, 48000, 2, 64 << 20, VARLO_OK},
        {48000, 48000, 100000, 1 << 20, VARLO_E_MEMORY},
        {48000, 48000, 2, 1 << 20, VARLO_OK},
        {44100, 48000, 2, ((uint64_t)1 << 30) + 1, VARLO_E_ARGUMENT},
    };
    for (size_t i = 0; i < sizeof limits / sizeof limits[0]; ++i) {
        varlo_options o;
        varlo_options_init(&o);
        o.memory_limit = limits[i].limit;
        const varlo_status s = varlo_new(limits[i].from, limits[i].to, limits[i].channels, &o, &c);
        CHECK(s == limits[i].want, "%d -> %d, %d channels, memory_limit %llu: %s, \"%s\"", limits[i].from,
              limits[i].to, limits[i].channels, (unsigned long long)limits[i].limit, varlo_status_text(s),
              varlo_error_text(c));
        varlo_delete(c);
    }
    CHECK(VARLO_VERSION_MAJOR == 1 && VARLO_VERSION_MINOR >= 31, "VARLO_VERSION %d.%d.%d", VARLO_VERSION_MAJOR,
          VARLO_VERSION_MINOR, VARLO_VERSION_PATCH);
    char version[64];
    snprintf(version, sizeof version, "%d.%d.%d", VARLO_VERSION_MAJOR, VARLO_VERSION_MINOR, VARLO_VERSION_PATCH);
    CHECK(!strcmp(version, varlo_version()), "the header's version %s, the library's %s", version, varlo_version());
#endif
    free(standard);
    free(high);
    printf("capi_abi (%s): %s\n", HEADER, failures ? "FAILED" : "as that version");
    return failures != 0;
}
