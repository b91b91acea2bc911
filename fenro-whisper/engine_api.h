/*
 * The C interface of Fenro's extension functions, compiled into the speech
 * engine library (libwhisper) next to whisper.cpp's own functions. The
 * program never links the library: it opens it at run time and looks every
 * function up by name, so this header only fixes names, signatures and the
 * layout of the records that cross the boundary.
 *
 * Contracts that hold for every function below:
 * - No C++ exception ever leaves a function; a failure is reported through the
 *   return value, and fenro_last_error() on the same thread then gives its text.
 * - Device indexes are ggml's own device indexes (all devices of every loaded
 *   backend, the processor included), not whisper.cpp's count of graphics
 *   devices.
 * - Texts returned are NUL-terminated and owned by the library; they stay
 *   valid for the life of the process (device texts) or until the next call
 *   on the same thread (fenro_last_error).
 */
#ifndef FENRO_ENGINE_API_H
#define FENRO_ENGINE_API_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

struct whisper_context;
struct whisper_state;
struct whisper_vad_context;

/* Progress of one fenro_full call: a whole percent, from the engine's threads. */
typedef void (*fenro_progress_fn)(struct whisper_context *ctx, struct whisper_state *state,
                                  int percent, void *user_data);

/*
 * The decode-parameter record handed to fenro_full: 72 bytes, little-endian,
 * natural alignment (checked below and by fenro_decode_params_size()).
 */
typedef struct fenro_decode_params {
    int32_t threads;              /*  0: compute threads                                  */
    int32_t reserved;             /*  4: always 0                                         */
    uint8_t suppress_blank;       /*  8: 1 = never start a segment with a blank           */
    uint8_t no_context;           /*  9: 1 = do not carry text across 30 s windows         */
    uint8_t single_segment;       /* 10: 1 = one segment for the whole call                */
    uint8_t has_entropy_threshold;    /* 11: 0 = the entropy check is off                  */
    uint8_t has_logprob_threshold;    /* 12: 0 = the log-probability check is off          */
    uint8_t has_no_speech_threshold;  /* 13: 0 = the no-speech check is off                */
    uint8_t unused_14[2];         /* 14                                                   */
    float temperature;            /* 16: starting temperature                             */
    float temperature_step;       /* 20: fallback increment; 0 = no fallback               */
    float entropy_threshold;      /* 24                                                   */
    float logprob_threshold;      /* 28                                                   */
    float no_speech_threshold;    /* 32                                                   */
    uint8_t unused_36[4];         /* 36                                                   */
    const char *language;         /* 40: lower-case code, or "auto"                       */
    const char *prompt;           /* 48: initial prompt, or NULL                          */
    fenro_progress_fn progress;   /* 56: or NULL                                          */
    void *progress_user_data;     /* 64                                                   */
} fenro_decode_params;

#ifdef __cplusplus
static_assert(sizeof(void *) == 8, "the decode-parameter record is laid out for 64-bit pointers");
static_assert(sizeof(fenro_decode_params) == 72, "decode-parameter record size");
static_assert(offsetof(fenro_decode_params, reserved) == 4, "offset 4");
static_assert(offsetof(fenro_decode_params, suppress_blank) == 8, "offset 8");
static_assert(offsetof(fenro_decode_params, no_context) == 9, "offset 9");
static_assert(offsetof(fenro_decode_params, single_segment) == 10, "offset 10");
static_assert(offsetof(fenro_decode_params, has_entropy_threshold) == 11, "offset 11");
static_assert(offsetof(fenro_decode_params, has_logprob_threshold) == 12, "offset 12");
static_assert(offsetof(fenro_decode_params, has_no_speech_threshold) == 13, "offset 13");
static_assert(offsetof(fenro_decode_params, temperature) == 16, "offset 16");
static_assert(offsetof(fenro_decode_params, temperature_step) == 20, "offset 20");
static_assert(offsetof(fenro_decode_params, entropy_threshold) == 24, "offset 24");
static_assert(offsetof(fenro_decode_params, logprob_threshold) == 28, "offset 28");
static_assert(offsetof(fenro_decode_params, no_speech_threshold) == 32, "offset 32");
static_assert(offsetof(fenro_decode_params, language) == 40, "offset 40");
static_assert(offsetof(fenro_decode_params, prompt) == 48, "offset 48");
static_assert(offsetof(fenro_decode_params, progress) == 56, "offset 56");
static_assert(offsetof(fenro_decode_params, progress_user_data) == 64, "offset 64");
#endif

/*
 * A model reader, laid out like whisper.cpp's whisper_model_loader: the
 * library pulls the model through read until eof says the end is reached.
 * close is called once when loading ends (success or not).
 */
typedef struct fenro_model_reader {
    void *context;
    size_t (*read)(void *context, void *destination, size_t size);
    bool (*eof)(void *context);
    void (*close)(void *context);
} fenro_model_reader;

/* 72 for a library built from this header. */
int fenro_decode_params_size(void);

/* Loads every compute backend (libggml-*.so, the best processor variant
 * among them) found in the folder. False when no backend is registered
 * afterwards. Meant to be called once per process. */
bool fenro_load_backends(const char *folder);

int fenro_device_count(void);
/* 0 processor, 1 graphics device, 2 integrated graphics device,
 * 3 accelerator, other values for other kinds; -1 for a bad index. */
int fenro_device_type(int index);
const char *fenro_device_name(int index);        /* NULL for a bad index */
const char *fenro_device_description(int index); /* NULL for a bad index */
const char *fenro_device_backend(int index);     /* NULL for a bad index */
/* Writes free and total memory in bytes; false (nothing written) for a bad index. */
bool fenro_device_memory(int index, uint64_t *free_bytes, uint64_t *total_bytes);
/* True when the graphics device at index can be started (its backend
 * initialises); false for a bad index or a device that is not a graphics
 * device. */
bool fenro_device_probe(int index);

/* What the processor itself offers (read from the processor, not from the
 * build), as "NAME=1;NAME=1;..." with the features present, e.g.
 * "SSE3=1;SSSE3=1;SSE42=1;AVX=1;AVX2=1;F16C=1;FMA=1". NULL when unknown. */
const char *fenro_cpu_features(void);

/* Called with ggml's message on a fatal error, just before the process is
 * stopped. NULL removes the hook. */
void fenro_set_abort_hook(void (*hook)(const char *message));

/* Loads a speech model. use_gpu = 1 loads it on the graphics device at
 * device (a ggml device index, which must be a graphics device: anything
 * else fails rather than falling back to the processor); use_gpu = 0 loads
 * it on the processor and ignores device. flash_attn = 1 uses flash
 * attention. NULL on failure. */
struct whisper_context *fenro_init(fenro_model_reader *reader, int use_gpu, int flash_attn,
                                   int device);

/* Loads a voice-detector model on the processor, computing with the given
 * number of threads. NULL on failure. */
struct whisper_vad_context *fenro_vad_init(fenro_model_reader *reader, int threads);

/* Recognises n_samples samples of 16 kHz mono audio. 0 on success; the
 * results are then read with whisper_full_* on the same context. */
int fenro_full(struct whisper_context *ctx, const fenro_decode_params *params,
               const float *samples, int n_samples);

/* Asked by a running fenro_full_stoppable call whether to stop; true stops
 * it. Called from the engine's compute thread between the steps of the
 * computation (often: keep it cheap), and on the calling thread when the
 * engine logs an error line during the call (while it answers true, the
 * call is being stopped on request and those lines go to the log callback at
 * debug level); never after the call returned. Once true, it should stay
 * true for the rest of the call. */
typedef bool (*fenro_stop_fn)(void *user_data);

/* The status of a fenro_full_stoppable call that stopped because stop said
 * so; fenro_last_error then gives "the recognition was stopped". */
#define FENRO_FULL_STOPPED (-103)

/* fenro_full that ends early, within one step of the computation (well
 * under a second on the processor), once stop(stop_user_data) answers true.
 * A stopped call returns FENRO_FULL_STOPPED and leaves the context ready for
 * the next call. stop may be NULL (then it is fenro_full). */
int fenro_full_stoppable(struct whisper_context *ctx, const fenro_decode_params *params,
                         const float *samples, int n_samples, fenro_stop_fn stop, void *stop_user_data);

/* Mean log-probability of the text tokens of a segment of the last run;
 * 0 when the segment has no text token or the index is bad. */
float fenro_segment_logprob(struct whisper_context *ctx, int segment);

/* The detector's speech probability of each window of 512 samples (the
 * last window padded with zeros). Writes at most out_len values; returns the
 * number written, or a negative number on failure. */
int fenro_vad_probs(struct whisper_vad_context *ctx, const float *samples, int n_samples,
                    float *out, int out_len);

/* The text of this thread's last failure, or NULL. */
const char *fenro_last_error(void);

#ifdef __cplusplus
}
#endif

#endif
