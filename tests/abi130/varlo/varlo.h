/* varlo: sampling-rate conversion of interleaved audio frames.
 *
 * A converter takes frames at one rate and hands out the same signal at
 * another, optionally attenuated, quantised to an integer word length with
 * optional dither and noise shaping.  The frames it hands out over a whole
 * stream are, frame for frame, the frames the varlo command line writes for
 * the same source and options: the filters' delay is already removed, and
 * there are varlo_output_length(c, n) of them for n input frames.
 *
 *     varlo_options o;
 *     varlo_options_init(&o);
 *     o.input = VARLO_INT16;
 *     o.output = VARLO_INT16;
 *     o.dither = 3;
 *     varlo_converter *c;
 *     if (varlo_new(44100, 48000, 2, &o, &c) != VARLO_OK) ...
 *     size_t used, made;
 *     ... varlo_process(c, in, n, &used, out, varlo_output_room(c, n), &made, last);
 *     varlo_delete(c);
 *
 * Converters are independent of each other: use one converter from one
 * thread at a time; different converters may run in different threads at
 * once.  The library keeps no mutable state of its own but the kernels it
 * chooses once for the processor.  It never prints, exits or aborts, and
 * reads no environment variable but VARLO_ISA: VARLO_ISA=base holds it to
 * its baseline kernels (the output is the same on every kernel).
 *
 * Frames are interleaved and in the machine's byte order.  Integer input is
 * read as the command line reads words of its width: full scale at 32767 for
 * VARLO_INT16 and at 2^31 for VARLO_INT32, or at 127, 32767 or 8388607 for
 * values of 8, 16 or 24 bits (input_bits); floating-point input and output
 * are full scale at 1.0.
 */
#ifndef VARLO_VARLO_H
#define VARLO_VARLO_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define VARLO_API
#elif defined(__GNUC__)
#define VARLO_API __attribute__((visibility("default")))
#else
#define VARLO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct varlo_converter varlo_converter;

typedef enum {
    VARLO_OK = 0,
    VARLO_E_ARGUMENT, /* a null pointer, a rate or channel count below 1, an unknown profile,
                         a bad option value or a wrong options size */
    VARLO_E_RATIO,    /* the profile does not convert this pair of rates */
    VARLO_E_MEMORY,   /* the conversion would take more memory than allowed, or memory ran out */
    VARLO_E_STATE     /* a call after a failure, or after the output was complete */
} varlo_status;

typedef enum {
    VARLO_INT16 = 1, /* int16_t */
    VARLO_INT32,     /* int32_t */
    VARLO_FLOAT32,   /* float */
    VARLO_FLOAT64    /* double */
} varlo_type;

typedef struct {
    size_t size;             /* sizeof(varlo_options), set by varlo_options_init */
    const char *profile;     /* "standard" (default), "fast", "high" */
    int threads;             /* 0: four per channel, at most one per core; for dithered
                                integer output one per channel, at most one per core, and
                                as many more, where cores are free, that quantise beside
                                the filtering */
    varlo_type input, output; /* interleaved frames; default VARLO_FLOAT32 both */
    int bits;                /* integer output: the word length to quantise to (8, 16, 24 or 32;
                                0: the type's own); with VARLO_INT32 and 24 the values are 24-bit words */
    double attenuation_db;   /* as --att */
    int dither;              /* 0..4 as --dither (0: none); integer output only */
    int pdf;                 /* 0..2 as --pdf: rectangular, triangular, Gaussian */
    double pdf_amplitude;    /* in output steps; < 0: the command line's default: 0.18 for the
                                rectangular p.d.f. (as without --pdf), 0.9 triangular, 0.18 Gaussian */
    int input_bits;          /* integer input: the values' word length (0: the type's own); with
                                VARLO_INT32 and 24 the values are 24-bit words (-8388608..8388607),
                                read as the command line reads a 24-bit file; 8 and 16 likewise */
} varlo_options;

/* The defaults: standard profile, float in and out, no attenuation, no
 * dither, threads 0. */
VARLO_API void varlo_options_init(varlo_options *o);

/* A converter from source_rate to target_rate Hz (equal rates change only
 * the gain and the word length) for frames of channels samples.  o may be
 * null for the defaults.
 *
 * On failure *out still receives a converter (unless out is null or not even
 * that could be had): a failed one, whose varlo_error_text says in one line
 * why, and which refuses every call with VARLO_E_STATE.  Release it with
 * varlo_delete like any other. */
VARLO_API varlo_status varlo_new(int source_rate, int target_rate, int channels, const varlo_options *o,
                                 varlo_converter **out);

/* Takes up to in_frames frames from in (*in_used says how many) and hands
 * out up to out_room frames into out (*out_made).  With out_room at least
 * varlo_output_room(c, in_frames), every input frame is taken.  Input is
 * taken toward the filters' next block, so a call may hand out nothing.
 * end_of_input says that no input follows the frames given; then, and in
 * later calls with no input, the rest is handed out, until a call hands
 * out 0 frames: the output is complete, and any later call is VARLO_E_STATE.
 * A failing call (VARLO_E_ARGUMENT for a null pointer, or an internal
 * failure) leaves the converter failed: later calls are VARLO_E_STATE.  in may be null when in_frames is
 * 0, out when out_room is 0. */
VARLO_API varlo_status varlo_process(varlo_converter *c, const void *in, size_t in_frames, size_t *in_used,
                                     void *out, size_t out_room, size_t *out_made, int end_of_input);

/* Enough output room for whatever one call with in_frames input frames may
 * hand out, as the converter stands. */
VARLO_API size_t varlo_output_room(const varlo_converter *c, size_t in_frames);

/* Output frames of a whole stream of in_frames input frames: for a change of
 * rate floor(n * target / source) + 2 under the standard and fast profiles,
 * round(n * target / source) (at least 1) under the high profile; n for equal
 * rates. */
VARLO_API uint64_t varlo_output_length(const varlo_converter *c, uint64_t in_frames);

/* The running clipping measure, as the command line reports clipping: the
 * largest ratio by which a value overshot the output's range (above 1.0 when
 * something was clipped), 0.0 when nothing was, over every value coded so
 * far (the filters' first frames, which are not handed out, included).
 * Floating-point output is never clipped; its measure is the largest
 * magnitude beyond 1.0. */
VARLO_API double varlo_peak(const varlo_converter *c);

/* What went wrong in the converter's last failing call, in one line; ""
 * when nothing did. */
VARLO_API const char *varlo_error_text(const varlo_converter *c);

/* Releases the converter and its threads; null is ignored. */
VARLO_API void varlo_delete(varlo_converter *c);

/* The status in words. */
VARLO_API const char *varlo_status_text(varlo_status s);

/* The library's version, "MAJOR.MINOR.PATCH". */
VARLO_API const char *varlo_version(void);

#ifdef __cplusplus
}
#endif

#endif /* VARLO_VARLO_H */
