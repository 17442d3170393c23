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
 * The defaults suit a library: the high profile (exact timing and length,
 * every pair of rates) on one thread, each block's output handed out as
 * soon as it is filtered.  The command line's default is the standard
 * profile, on threads of its own choosing.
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

#include <varlo/version.h> /* VARLO_VERSION_MAJOR, _MINOR and _PATCH of this header */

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
                         a bad option value, a wrong options size, or more input than the
                         output's length can count */
    VARLO_E_RATIO,    /* the profile does not convert this pair of rates */
    VARLO_E_MEMORY,   /* the conversion would take more memory than allowed, or memory ran out */
    VARLO_E_STATE,    /* a call after a failure, or after the output was complete (until
                         varlo_reset) */
    /* 1.31 */
    VARLO_E_READ,     /* a file cannot be opened or read, or its samples are damaged */
    VARLO_E_FORMAT,   /* a file is not a WAV, RF64 or FLAC file varlo reads, or its header is faulty */
    VARLO_E_WRITE,    /* the destination or a temporary file cannot be created, written or put
                         in place, or may not be (it is the source, or a named temporary file
                         exists already) */
    VARLO_E_CANCELLED /* the caller's cancel or progress hook stopped the job */
} varlo_status;

typedef enum {
    VARLO_INT16 = 1, /* int16_t */
    VARLO_INT32,     /* int32_t */
    VARLO_FLOAT32,   /* float */
    VARLO_FLOAT64    /* double */
} varlo_type;

/* threads: as many as help (three for every two channels, two for one, at
 * most one per core; for
 * dithered integer output one per channel, at most one per core, and as
 * many more, where cores are free, that quantise beside the filtering). */
#define VARLO_THREADS_AUTO (-1)

/* The options of a converter.  The struct grows at its end from version to
 * version; varlo_options_init stamps the caller's sizeof into size, and the
 * library reads only the fields a struct of that size holds.  A struct of
 * the 1.30 size (ending with input_bits) keeps the meanings of 1.30: threads
 * 0 is VARLO_THREADS_AUTO, a null profile "standard"; a larger one (1.31
 * added memory_limit) those of this header.  A binary built before
 * input_bits (a smaller struct) is not supported: varlo_new refuses it. */
typedef struct {
    size_t size;             /* set by varlo_options_init */
    const char *profile;     /* "high" (the default), "standard", "fast" */
    int threads;             /* 0 (the default): one, the caller's own; 1 to 1024: that many;
                                VARLO_THREADS_AUTO: as many as help */
    varlo_type input, output; /* interleaved frames; default VARLO_FLOAT32 both */
    int bits;                /* integer output: the word length to quantise to (8, 16, 24 or 32;
                                0: the type's own); with VARLO_INT32 and 24 the values are 24-bit words */
    double attenuation_db;   /* as --att, -1000 to 1000 dB (VARLO_E_ARGUMENT beyond); negative
                                amplifies */
    int dither;              /* 0..4 as --dither (0: none); integer output only */
    int pdf;                 /* 0..2 as --pdf: rectangular, triangular, Gaussian */
    double pdf_amplitude;    /* in output steps; < 0: the command line's default: 0.18 for the
                                rectangular p.d.f. (as without --pdf), 0.9 triangular, 0.18 Gaussian */
    int input_bits;          /* integer input: the values' word length (0: the type's own); with
                                VARLO_INT32 and 24 the values are 24-bit words (-8388608..8388607),
                                read as the command line reads a 24-bit file; 8 and 16 likewise */
    /* Since 1.31: */
    uint64_t memory_limit;   /* bytes the converter may take, planned before anything is
                                allocated (VARLO_E_MEMORY beyond); 0, the default: 1 GiB, the
                                most allowed (more is VARLO_E_ARGUMENT) */
    /* Since 1.33: */
    const char *phase;       /* the high profile's filter: "linear" (the default; null too) or
                                "minimum" (no ringing before a transient, more after it; the
                                same magnitude response and timing at low frequencies); the
                                standard and fast profiles take only "linear" */
} varlo_options;

/* The defaults in the first size bytes of *o, size stamped into o->size:
 * the high profile, float in and out, no attenuation, no dither, threads 0,
 * memory_limit 0.  For a struct of the 1.30 size (or less) the defaults of
 * 1.30: the standard profile, threads 0 meaning VARLO_THREADS_AUTO.  Bytes
 * beyond this version's struct are zeroed (and varlo_new refuses the size). */
VARLO_API void varlo_options_init_sized(varlo_options *o, size_t size);
/* The defaults of this header's struct.  (The library also exports a
 * function varlo_options_init for binaries built against 1.30: it writes
 * exactly the 1.30 layout and defaults.) */
#define varlo_options_init(o) varlo_options_init_sized((o), sizeof *(o))

/* A converter from source_rate to target_rate Hz (equal rates change only
 * the gain and the word length) for frames of channels samples.  o may be
 * null for the defaults of 1.30 (the standard profile, VARLO_THREADS_AUTO).
 * o->size may be anything from the 1.30 struct's to this header's.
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
 * taken toward the filters' next block, so a call may hand out nothing;
 * on one thread each block's output is handed out as soon as the block is
 * complete (varlo_latency).  end_of_input says that no input follows the
 * frames given; then, and in later calls with no input, the rest is handed
 * out, until a call hands out 0 frames: the output is complete, and any
 * later call is VARLO_E_STATE until varlo_reset.
 * A bad argument (a null pointer, or more input than the output's length
 * can count: varlo_output_length below UINT64_MAX) is refused with
 * VARLO_E_ARGUMENT and changes nothing: the converter stays usable.  An
 * internal failure leaves the converter failed: later calls are
 * VARLO_E_STATE.  in may be null when in_frames is 0, out when out_room is
 * 0. */
VARLO_API varlo_status varlo_process(varlo_converter *c, const void *in, size_t in_frames, size_t *in_used,
                                     void *out, size_t out_room, size_t *out_made, int end_of_input);

/* Enough output room for whatever one call with in_frames input frames may
 * hand out, as the converter stands; it never shrinks as in_frames grows,
 * and is SIZE_MAX where it would be more. */
VARLO_API size_t varlo_output_room(const varlo_converter *c, size_t in_frames);

/* Output frames of a whole stream of n = in_frames input frames, exact: for
 * a change of rate floor(n * target / source) + 2 under the standard and
 * fast profiles, round(n * target / source) with halves up under the high
 * profile (0 for n = 0, at least 1 for any other n); n for equal rates.
 * UINT64_MAX where that is more. */
VARLO_API uint64_t varlo_output_length(const varlo_converter *c, uint64_t in_frames);

/* The input frames the converter takes, fed one frame at a time, before it
 * hands out its first output frame (from a new or reset converter).  On one
 * thread a block's output is handed out as soon as the block is complete;
 * with more, the blocks of a run are gathered first.  0 for a failed
 * converter. */
VARLO_API uint64_t varlo_latency(const varlo_converter *c);

/* Back to the state after varlo_new, with the same options and memory (the
 * dither's state included): what the converter hands out from here on is
 * what a new one would.  Allocates nothing.  VARLO_E_STATE for a failed
 * converter. */
VARLO_API varlo_status varlo_reset(varlo_converter *c);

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

/* ---- Facts about a file ------------------------------------------------
 *
 * What a WAV, RF64 (BW64) or FLAC file holds, read without converting it:
 * what varlo --info shows.  The path "-" is standard input, read up to the
 * first sample.
 *
 *     varlo_info *i;
 *     if (varlo_info_open("take.flac", &i) != VARLO_OK)
 *         fprintf(stderr, "%s\n", varlo_info_error_text(i));
 *     else
 *         printf("%d Hz, %d channels\n", varlo_info_facts(i)->rate, varlo_info_facts(i)->channels);
 *     varlo_info_close(i);
 *
 * Everything the facts point to (strings, arrays) belongs to the object they
 * came from and lives as long as it.  A struct the library hands out begins
 * with its size, sizeof as the library was built: a field lies beyond the
 * end of an older library's struct when its offset is not below size.  The
 * element structs (varlo_tag and the rest) never grow; new facts come as
 * new fields of varlo_file_facts. */
typedef struct varlo_info varlo_info;
typedef struct varlo_source varlo_source;

typedef struct {
    const char *key;   /* a FLAC Vorbis comment's name as written; a LIST/INFO field's id ("INAM");
                          "bext Description", "bext Originator", "bext OriginatorReference",
                          "bext OriginationDate", "bext OriginationTime", "bext TimeReference" */
    const char *value; /* UTF-8 for Vorbis comments, the file's bytes for WAV tags; the bext
                          TimeReference in decimal, samples since midnight */
} varlo_tag;

typedef struct {
    const char *id;  /* a WAV chunk's four characters ("fmt ", "cue "); a FLAC block's type
                        ("STREAMINFO", "APPLICATION \"riff\""), or "ID3v2" for a tag before it */
    uint64_t bytes;  /* of one body; the data chunk of RF64 as its ds64 chunk gives it */
    uint64_t count;  /* how many such stood one after another (a folded run); at least 1 */
} varlo_chunk;

typedef struct {
    uint32_t type;          /* what it shows, as FLAC numbers pictures: 3 the front cover */
    const char *mime;       /* "image/png" */
    uint32_t width, height; /* pixels; 0 when not given */
    uint64_t bytes;         /* of the picture's data */
} varlo_picture;

typedef struct {
    uint32_t number; /* a WAV cue point's id, or a FLAC cue sheet track's number */
    uint64_t frame;  /* where it stands, in frames from the first */
} varlo_cue;

typedef struct {
    size_t size;             /* sizeof(varlo_file_facts) of the library */
    const char *container;   /* "WAV", "RF64" or "FLAC" */
    const char *format;      /* "integer PCM", "IEEE floating point" or "FLAC" */
    int rate;                /* Hz */
    int channels;
    uint32_t channel_mask;   /* the speakers (WAVE_FORMAT_EXTENSIBLE's bits; FLAC's layout); 0: none */
    int bits;                /* bits per sample: the WAV word's, a FLAC stream's own (4 to 32) */
    int valid_bits;          /* as bits, or fewer when the header says so */
    int is_float;            /* 1: IEEE floating point (bits 32 or 64) */
    int64_t frames;          /* the frames the header gives; -1: unknown (a stream) */
    int64_t frames_present;  /* the whole frames a regular WAV file holds; -1: unknown (a pipe, FLAC)
                                until varlo_source_read reads the end short of frames */
    const unsigned char *md5; /* 16 bytes: a FLAC stream's MD5 of its samples; null when none */
    size_t tag_count;
    const varlo_tag *tags;
    size_t chunk_count;      /* chunks of a WAV file or metadata blocks of FLAC, in file order */
    const varlo_chunk *chunks;
    size_t picture_count;    /* FLAC picture blocks */
    const varlo_picture *pictures;
    size_t cue_count;        /* WAV cue points or FLAC cue sheet tracks */
    const varlo_cue *cues;
    size_t warning_count;    /* what the reader left out or found wrong, one line each */
    const char *const *warnings;
} varlo_file_facts;

/* Reads the facts of the file at path.  On failure *out still receives an
 * object (unless not even that could be had) whose varlo_info_error_text
 * says in one line why and whose facts are null; release it with
 * varlo_info_close.  VARLO_E_READ: the file cannot be opened or read;
 * VARLO_E_FORMAT: it is not a file varlo reads; VARLO_E_ARGUMENT: a null
 * pointer. */
VARLO_API varlo_status varlo_info_open(const char *path, varlo_info **out);

/* The facts; null for an object whose open failed, or for null. */
VARLO_API const varlo_file_facts *varlo_info_facts(const varlo_info *i);

/* Why the open failed, in one line; "" when it did not. */
VARLO_API const char *varlo_info_error_text(const varlo_info *i);

/* Releases the object and its facts; null is ignored. */
VARLO_API void varlo_info_close(varlo_info *i);

/* ---- Frames from a file -------------------------------------------------
 *
 * The samples of any WAV, RF64 or FLAC file varlo reads, as interleaved
 * frames of a varlo_type in the machine's byte order, read from the first
 * to the last:
 *   VARLO_FLOAT32, VARLO_FLOAT64: the samples of any file with full scale
 *     at 1.0 (an integer word w of b bytes is w times 1/127, 1/32767,
 *     1/8388607 or 2^-31), to look at or work on.  Given to a converter,
 *     float frames of an integer file are converted as floating-point
 *     input, not as the command line converts the file: the output can
 *     differ from the program's in the last bit;
 *   VARLO_INT16, VARLO_INT32: the file's words as they are, a value of 8, 16,
 *     24 or 32 bits in the type, for integer files whose words fit it (a
 *     FLAC stream of another word length is read as the next whole byte, its
 *     values shifted up: 20 bits as 24-bit words).  Give them to a converter
 *     with input_bits = 8 * ((bits + 7) / 8): it then reads them as the
 *     command line reads the file.
 * Only integer frames read this way and given to a converter with
 * input_bits so are, frame for frame, what the command line writes for the
 * file with the same options. */

/* Opens the file at path ("-": standard input) and reads its header.  On
 * failure *out still receives a failed source (unless not even that could
 * be had) whose varlo_source_error_text says why; release it with
 * varlo_source_close.  The statuses are varlo_info_open's. */
VARLO_API varlo_status varlo_source_open(const char *path, varlo_source **out);

/* The source's facts, as varlo_info_facts gives them; null for a failed
 * source.  Warnings found while reading (a FLAC stream whose MD5 does not
 * match its samples, a source that ends before the frames its header
 * gives, with frames_present then set to the frames read) are added once
 * the end is read: look at the facts again then.  What the facts handed
 * out before stays where it was. */
VARLO_API const varlo_file_facts *varlo_source_facts(const varlo_source *s);

/* Reads up to frames frames of the type into buffer (room for frames *
 * channels values) and says in *got how many came; fewer than asked only at
 * the end, and 0 once the end is reached.  VARLO_E_ARGUMENT for a null
 * pointer, an unknown type, a type that cannot hold the file's words
 * exactly (VARLO_INT16 for 24-bit words, an integer type for a float file)
 * or a request too large to count in bytes: nothing is read and the source
 * stays usable.  VARLO_E_READ when reading fails or the samples are
 * damaged: the source is failed, and later calls are VARLO_E_STATE. */
VARLO_API varlo_status varlo_source_read(varlo_source *s, void *buffer, size_t frames, varlo_type type,
                                         size_t *got);

/* Why the last failing call of the source failed, in one line; "" when
 * none did. */
VARLO_API const char *varlo_source_error_text(const varlo_source *s);

/* Closes the file (not standard input) and releases the source; null is
 * ignored. */
VARLO_API void varlo_source_close(varlo_source *s);
/* ---- Files (1.31) ----------------------------------------------------------
 *
 * One whole file converted as the command line converts it: a WAV, RF64/BW64
 * or FLAC source into a WAV/RF64 or FLAC destination with its metadata
 * carried (tags, cue points, pictures, channel layout), in one pass or two.
 * The destination's bytes are those `varlo` writes for the same options.  A
 * regular-file destination is written to a hidden file beside it
 * (".varlo-XXXXXX"), synced, and renamed over it only once complete; a
 * conversion that fails, or is stopped by a hook, leaves the old
 * destination as it was and no file of its own behind.  (No signal of the
 * process is caught: a process that dies meanwhile may leave the hidden
 * file.)
 *
 *     varlo_file_options o;
 *     varlo_file_options_init(&o);
 *     o.rate = 44100;
 *     o.bits = 16;
 *     o.dither = VARLO_DITHER_AUTO;
 *     varlo_file_report r;
 *     r.size = sizeof r;
 *     if (varlo_convert_file("in.flac", "out.flac", &o, &r) != VARLO_OK)
 *         fprintf(stderr, "%s\n", r.message);
 */

/* Floating-point output words for varlo_file_options.bits (--bits 32f, 64f). */
#define VARLO_BITS_FLOAT32 (-32)
#define VARLO_BITS_FLOAT64 (-64)
/* varlo_file_options.dither: the command line's choice for --dither without a
 * type: 1 when the word length does not shrink, 4 to 8 bits, 3 otherwise. */
#define VARLO_DITHER_AUTO (-1)

typedef struct varlo_file_options {
    size_t size;           /* the caller's sizeof, set by varlo_file_options_init */
    int rate;              /* target rate in Hz; 0: the source's */
    int bits;              /* output word length: 8, 16, 24, 32, VARLO_BITS_FLOAT32 or
                              VARLO_BITS_FLOAT64; 0: as the command line chooses (the
                              source's, 24 for float and 32-bit sources, 16 for 8-bit ones) */
    double attenuation_db; /* as --att, -1000 to 1000 (negative amplifies) */
    int dither;            /* 0..4 as --dither (0: none), or VARLO_DITHER_AUTO */
    int pdf;               /* 0..2 as --pdf: rectangular, triangular, Gaussian */
    double pdf_amplitude;  /* in output steps, 0 to 1000; < 0: the default: 0.18 for the
                              rectangular p.d.f. (as without --pdf), 0.9 triangular,
                              0.18 Gaussian */
    const char *profile;   /* "high" (the default; null too), "standard", "fast" */
    int threads;           /* 1 to 1024; 0: one; VARLO_THREADS_AUTO: as the command line
                              chooses (a few per channel, and the FLAC encoder on a thread
                              of its own) */
    int twopass;           /* non-zero: as --twopass */
    int normalize;         /* non-zero: as --normalize (two passes) */
    const char *tmpfile;   /* two passes: the temporary file, as --tmpfile (it must not
                              exist); null: an anonymous one */
    const char *format;    /* "wav", "flac", or null: FLAC when the destination's name ends
                              in .flac (any case), WAV otherwise */
    int flac_level;        /* FLAC compression level 0..8; -1: 5 */
    /* Hooks, each optional (null), called from the calling thread with user:
     * warn with each warning in one or more lines (no final newline), as the
     * command line prints them on standard error; progress during each pass
     * (twice in two-pass mode), frames_done of frames_total frames of the pass
     * (pass 1 the source's, 0 when its length is not known; pass 2 those pass
     * 1 wrote), the last call of a pass with every frame it went through;
     * cancel at least once every run of blocks.  A non-zero return
     * of progress or cancel stops the job: it unwinds as after a failure and
     * returns VARLO_E_CANCELLED. */
    void (*warn)(void *user, const char *text);
    int (*progress)(void *user, uint64_t frames_done, uint64_t frames_total);
    int (*cancel)(void *user);
    void *user;
    /* Since 1.33 (a struct of 1.31 or 1.32, which ends with user, is read as
     * far as it goes): */
    const char *phase;     /* as in varlo_options: "linear" (the default; null too) or
                              "minimum", the high profile only */
} varlo_file_options;

/* The defaults in the first size bytes of *o (whole fields only; the
 * library writes nothing beyond them): rate 0, bits 0, no attenuation, no
 * dither, pdf 0 with its default amplitude, profile "high", threads 0 (one),
 * one pass, an anonymous temporary file, the format from the destination's
 * name, FLAC level -1 (5), no hooks; size set to size. */
VARLO_API void varlo_file_options_init_sized(varlo_file_options *o, size_t size);
#define varlo_file_options_init(o) varlo_file_options_init_sized((o), sizeof *(o))

/* What varlo_convert_file did.  The caller sets size (sizeof the struct it
 * has); the library writes no byte beyond it, and nothing at all into a
 * struct of a size it does not know. */
typedef struct varlo_file_report {
    size_t size;
    int source_rate, rate;         /* Hz */
    int channels;
    int source_bits, bits;         /* word lengths: a FLAC source's own (20, say); 32 or 64
                                      for floating point */
    int source_float, output_float; /* 1 for IEEE floating-point samples */
    const char *format;            /* "wav" or "flac", a static string; null after a failure */
    uint64_t frames_in, frames_out;
    double peak;                   /* as varlo_peak, of what was written (pass 2 of two):
                                      above 1.0 when something was clipped, 0.0 when not */
    double sample_peak;            /* the largest magnitude written, full scale 1.0 */
    uint64_t clipped;              /* the integer samples written that were clipped: values beyond
                                      their word's range (as quantised, with dither) written at the
                                      limit; not those that land on it; 0 for float output */
    unsigned warnings;             /* how many warnings were given */
    char message[512];             /* why it failed, in one line; "" on success */
    int dither;                    /* the dither type used, 0..4 (VARLO_DITHER_AUTO resolved) */
} varlo_file_report;

/* Converts the file source into the file destination ("-": standard input
 * or output).  o may be null for the defaults.  r may be null; otherwise the
 * report is filled in whatever happens.  o->size and r->size must be sizes
 * the library knows, this header's structs': another size is another
 * layout (a smaller one, or a larger one from a program built against a
 * newer varlo), refused with VARLO_E_ARGUMENT (a bad r->size writes
 * nothing).  The status:
 * VARLO_E_ARGUMENT for a bad option or a combination the command line
 * refuses (float output with dither, float in FLAC), VARLO_E_RATIO,
 * VARLO_E_MEMORY, VARLO_E_READ (the source cannot be opened or read),
 * VARLO_E_FORMAT (it is not audio varlo reads), VARLO_E_WRITE (the
 * destination or the temporary file cannot be written, or may not be: it is
 * the source, the temporary file is the destination, or the named temporary
 * file exists already), VARLO_E_CANCELLED;
 * r->message says why in one line, naming the file and the system's reason:
 * "cannot open input file. (in.wav: No such file or directory)". */
VARLO_API varlo_status varlo_convert_file(const char *source, const char *destination,
                                          const varlo_file_options *o, varlo_file_report *r);

/* ---- Collections (1.32) ------------------------------------------------------
 * A collection is planned before anything is converted, as the command
 * line's --output-dir does it: each source is a file, which goes to
 * output_dir/its name, or a folder, whose tree of audio files (told by
 * their first bytes; hidden files and folders left out, links to folders
 * not followed) is mirrored under output_dir.  A destination's format is
 * its source's unless o->format names one (the extension then matches).
 * The caller converts each planned source with varlo_convert_file (on any
 * thread or process: the output does not depend on where), making the
 * destination's folders first. */
typedef struct varlo_batch varlo_batch;

/* What becomes of a destination that exists already (existing). */
#define VARLO_EXISTING_REFUSE 0    /* not converted: the item fails */
#define VARLO_EXISTING_OVERWRITE 1 /* replaced by the conversion, atomically */
#define VARLO_EXISTING_SKIP 2      /* left as it is: the item is skipped */

/* What is to become of a planned source (varlo_batch_action). */
#define VARLO_BATCH_CONVERT 0
#define VARLO_BATCH_SKIP 1
#define VARLO_BATCH_FAIL 2 /* not converted: varlo_batch_message says why */

/* Plans count sources into *batch.  o (null for the defaults) gives the
 * format and the options that some destination could not take, which are
 * refused here (floating-point words for a FLAC destination).  The whole
 * plan is refused with VARLO_E_ARGUMENT, *batch null and message saying
 * why in one line (message_size bytes at most, with its final NUL), when
 * two sources would write one destination, a destination is a source, or
 * output_dir lies inside a source folder. */
VARLO_API varlo_status varlo_batch_plan(const char *const *sources, size_t count, const char *output_dir,
                                        const varlo_file_options *o, int existing, varlo_batch **batch,
                                        char *message, size_t message_size);
/* The planned sources: as named and walked, each folder's files in the
 * order of their names. */
VARLO_API size_t varlo_batch_count(const varlo_batch *b);
VARLO_API const char *varlo_batch_source(const varlo_batch *b, size_t i);
/* Null for a folder that could not be read (VARLO_BATCH_FAIL). */
VARLO_API const char *varlo_batch_destination(const varlo_batch *b, size_t i);
VARLO_API const char *varlo_batch_format(const varlo_batch *b, size_t i); /* "wav" or "flac" */
VARLO_API int varlo_batch_action(const varlo_batch *b, size_t i);
VARLO_API const char *varlo_batch_message(const varlo_batch *b, size_t i); /* "" unless skipped or failed */
/* The files in the folders that are not audio varlo reads, left alone. */
VARLO_API uint64_t varlo_batch_not_audio(const varlo_batch *b);
VARLO_API void varlo_batch_free(varlo_batch *b);

/* A manifest line, as the command line's --manifest writes it: one JSON
 * object (no newline) of what became of source: status "converted",
 * "skipped", "failed" or "cancelled", with message (may be null), the
 * options that shape the output (o, null for the defaults), and, when r is
 * the report of a conversion that ran, its formats, rates, word lengths
 * and frames, and the MD5, sample peak and true peak of the source and the
 * destination, which this call measures by reading both.  Null for want
 * of memory; free it with varlo_free. */
VARLO_API char *varlo_manifest_line(const char *source, const char *destination, const varlo_file_options *o,
                                    const char *status, const char *message, const varlo_file_report *r);
VARLO_API void varlo_free(void *p);

/* The status in words. */
VARLO_API const char *varlo_status_text(varlo_status s);

/* The library's version, "MAJOR.MINOR.PATCH": that of the library running,
 * which may be newer than the header's VARLO_VERSION_* macros. */
VARLO_API const char *varlo_version(void);

#ifdef __cplusplus
}
#endif

#endif /* VARLO_VARLO_H */
