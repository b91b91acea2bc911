// Fenro's extension functions, compiled into libwhisper beside whisper.cpp.
// A thin layer over whisper.h and ggml-backend.h: it adds what the program
// needs and the public API lacks (device listing by ggml's own index, the
// processor's features, a fixed-layout decode record, per-thread error
// texts) and makes sure no C++ exception crosses into the program.
#include "fenro-whisper/engine_api.h"

#include "ggml-backend.h"
#include "ggml.h"
#include "whisper.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif
#if defined(__aarch64__) && defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

// The log relay that the patched whisper_log_set installs (see 20-extension-hook.patch).
extern "C" void fenro_log_forward_to(ggml_log_callback callback, void *user_data);
extern "C" void fenro_log_relay(enum ggml_log_level level, const char *text, void *user_data);

static_assert(sizeof(fenro_model_reader) == sizeof(whisper_model_loader), "reader layout");
static_assert(offsetof(fenro_model_reader, read) == offsetof(whisper_model_loader, read), "reader layout");
static_assert(offsetof(fenro_model_reader, eof) == offsetof(whisper_model_loader, eof), "reader layout");
static_assert(offsetof(fenro_model_reader, close) == offsetof(whisper_model_loader, close), "reader layout");

namespace {

// ---- per-thread error text -------------------------------------------------

struct ThreadError {
    std::string text;       // what fenro_last_error gives
    std::string engine;     // first error line the engine logged in this call
    bool capturing = false; // a fenro_* call is running on this thread
    // The stop function of the fenro_full_stoppable call running on this
    // thread, or null.
    fenro_stop_fn stop = nullptr;
    void *stop_user_data = nullptr;
};

ThreadError &thread_error() {
    thread_local ThreadError e;
    return e;
}

void begin_call() {
    ThreadError &e = thread_error();
    e.text.clear();
    e.engine.clear();
    e.capturing = true;
}

void end_call() { thread_error().capturing = false; }

void set_error(const std::string &text) {
    ThreadError &e = thread_error();
    e.text = text;
    e.capturing = false;
}

// The error the engine itself logged during this call, else the fallback.
void set_engine_error(const char *fallback) {
    ThreadError &e = thread_error();
    e.text = e.engine.empty() ? std::string(fallback) : e.engine;
    e.capturing = false;
}

std::string trim_end(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
    return s;
}

// ---- log relay ----------------------------------------------------------------

std::atomic<ggml_log_callback> g_forward{nullptr};
std::atomic<void *> g_forward_data{nullptr};

// ---- abort hook ---------------------------------------------------------------

std::atomic<void (*)(const char *)> g_abort_hook{nullptr};

void abort_relay(const char *message) {
    if (auto hook = g_abort_hook.load()) hook(message);
    else std::fputs(message ? message : "", stderr);
}

// ---- devices --------------------------------------------------------------------

ggml_backend_dev_t device_at(int index) {
    if (index < 0 || static_cast<size_t>(index) >= ggml_backend_dev_count()) return nullptr;
    return ggml_backend_dev_get(static_cast<size_t>(index));
}

// whisper.cpp asserts (and stops the process) when it finds no processor
// backend, so the loaders check first.
bool have_cpu_backend() { return ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU) != nullptr; }

bool is_graphics(ggml_backend_dev_t dev) {
    const auto type = ggml_backend_dev_type(dev);
    return type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU;
}

// ---- processor features --------------------------------------------------------

std::string read_cpu_features() {
    std::string out;
    auto add = [&out](const char *name, bool present) {
        if (!present) return;
        if (!out.empty()) out += ';';
        out += name;
        out += "=1";
    };
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return out;
    const unsigned c1 = c;
    const bool osxsave = c1 & (1u << 27);
    unsigned long long xcr0 = 0;
    if (osxsave) {
        unsigned lo = 0, hi = 0;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        xcr0 = (static_cast<unsigned long long>(hi) << 32) | lo;
    }
    // The operating system must save the wide registers too, or the
    // instructions fault even though the processor has them.
    const bool avx_os = (xcr0 & 0x6) == 0x6;
    const bool avx512_os = (xcr0 & 0xe6) == 0xe6;
    unsigned b7 = 0, c7 = 0, a71 = 0;
    if (__get_cpuid_max(0, nullptr) >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        b7 = b;
        c7 = c;
        __cpuid_count(7, 1, a, b, c, d);
        a71 = a;
    }
    add("SSE3", c1 & (1u << 0));
    add("SSSE3", c1 & (1u << 9));
    add("SSE41", c1 & (1u << 19));
    add("SSE42", c1 & (1u << 20));
    add("AVX", avx_os && (c1 & (1u << 28)));
    add("F16C", avx_os && (c1 & (1u << 29)));
    add("FMA", avx_os && (c1 & (1u << 12)));
    add("AVX2", avx_os && (b7 & (1u << 5)));
    add("BMI2", b7 & (1u << 8));
    add("AVX_VNNI", avx_os && (a71 & (1u << 4)));
    add("AVX512", avx512_os && (b7 & (1u << 16)));
    add("AVX512_VBMI", avx512_os && (c7 & (1u << 1)));
    add("AVX512_VNNI", avx512_os && (c7 & (1u << 11)));
    add("AVX512_BF16", avx512_os && (a71 & (1u << 5)));
#elif defined(__aarch64__) && defined(__linux__)
    const unsigned long hw = getauxval(AT_HWCAP);
    add("NEON", hw & HWCAP_ASIMD);
    add("ARM_FMA", hw & HWCAP_ASIMD);
    add("DOTPROD", hw & HWCAP_ASIMDDP);
    add("SVE", hw & HWCAP_SVE);
#endif
    return out;
}

// ---- detector header ---------------------------------------------------------------

// whisper.cpp builds the detector's graph for the silero v5 layout and stops
// the process (an assertion) on a file of another shape, so the header is
// read and checked first and then replayed to the library.
struct ReplayReader {
    fenro_model_reader *inner;
    std::vector<unsigned char> head;
    size_t pos = 0;

    static size_t read(void *ctx, void *dst, size_t size) {
        auto *r = static_cast<ReplayReader *>(ctx);
        auto *out = static_cast<unsigned char *>(dst);
        size_t done = 0;
        if (r->pos < r->head.size()) {
            done = std::min(size, r->head.size() - r->pos);
            std::memcpy(out, r->head.data() + r->pos, done);
            r->pos += done;
        }
        if (done < size) done += r->inner->read(r->inner->context, out + done, size - done);
        return done;
    }
    static bool eof(void *ctx) {
        auto *r = static_cast<ReplayReader *>(ctx);
        return r->pos >= r->head.size() && r->inner->eof(r->inner->context);
    }
    static void close(void *ctx) {
        auto *r = static_cast<ReplayReader *>(ctx);
        r->inner->close(r->inner->context);
    }

    bool take(size_t n) {
        const size_t old = head.size();
        head.resize(old + n);
        return inner->read(inner->context, head.data() + old, n) == n;
    }
    int32_t i32_at(size_t off) const {
        int32_t v;
        std::memcpy(&v, head.data() + off, 4);
        return v;
    }
};

bool detector_header_ok(ReplayReader &r) {
    if (!r.take(8)) return false;
    if (static_cast<uint32_t>(r.i32_at(0)) != 0x67676d6c) return false;
    const int32_t type_len = r.i32_at(4);
    if (type_len < 1 || type_len > 64) return false;
    // type, version (3), window, context, layer count, 4 x (in, out, kernel),
    // LSTM input and hidden size, final convolution in and out
    if (!r.take(static_cast<size_t>(type_len) + 4 * (3 + 2 + 1 + 12 + 4))) return false;
    const size_t p = 8 + static_cast<size_t>(type_len);
    const int32_t want[] = {512, 64, 4, 129, 128, 3, 128, 64, 3, 64, 64, 3, 64, 128, 3, 128, 128, 128, 1};
    for (size_t i = 0; i < sizeof want / sizeof want[0]; ++i) {
        if (r.i32_at(p + 12 + 4 * i) != want[i]) return false;
    }
    return true;
}

// ---- decoding ----------------------------------------------------------------

whisper_full_params full_params(const fenro_decode_params &p) {
    whisper_full_params w = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    w.n_threads = p.threads > 0 ? p.threads : 1;
    w.print_progress = false;
    w.print_realtime = false;
    w.print_special = false;
    w.print_timestamps = false;
    w.suppress_blank = p.suppress_blank != 0;
    w.no_context = p.no_context != 0;
    w.single_segment = p.single_segment != 0;
    w.language = p.language;
    w.detect_language = false;
    w.initial_prompt = p.prompt;
    w.temperature = p.temperature;
    w.temperature_inc = p.temperature_step;
    // An absent threshold turns its check off. whisper.cpp fails a decoding
    // when entropy < entropy_thold or avg_logprob < logprob_thold, and treats
    // a window as silence when no_speech_prob > no_speech_thold: infinities
    // make each comparison never hold (0.0 would not: a log-probability
    // threshold of 0 fails nearly every decoding).
    w.entropy_thold = p.has_entropy_threshold ? p.entropy_threshold : -INFINITY;
    w.logprob_thold = p.has_logprob_threshold ? p.logprob_threshold : -INFINITY;
    w.no_speech_thold = p.has_no_speech_threshold ? p.no_speech_threshold : INFINITY;
    w.progress_callback = p.progress;
    w.progress_callback_user_data = p.progress_user_data;
    return w;
}

}  // namespace

// ---- entry points ----------------------------------------------------------------

extern "C" {

void fenro_log_forward_to(ggml_log_callback callback, void *user_data) {
    g_forward_data.store(user_data);
    g_forward.store(callback);
}

void fenro_log_relay(enum ggml_log_level level, const char *text, void *) {
    try {
        ThreadError &e = thread_error();
        if (e.capturing && level == GGML_LOG_LEVEL_ERROR && e.engine.empty() && text) {
            e.engine = trim_end(text);
        }
        // A call stopped on the program's request fails on purpose: the
        // engine's failure lines for it ("failed to encode", "failed to
        // decode", ...) report no fault, so they go out at debug level.
        if (level == GGML_LOG_LEVEL_ERROR && e.stop && e.stop(e.stop_user_data)) {
            level = GGML_LOG_LEVEL_DEBUG;
        }
    } catch (...) {
    }
    if (auto cb = g_forward.load()) cb(level, text, g_forward_data.load());
}

int fenro_decode_params_size(void) { return static_cast<int>(sizeof(fenro_decode_params)); }

bool fenro_load_backends(const char *folder) {
    begin_call();
    if (!folder) {
        set_error("no backend folder given");
        return false;
    }
    try {
        ggml_backend_load_all_from_path(folder);
    } catch (const std::exception &ex) {
        set_error(std::string("loading the backends failed: ") + ex.what());
        return false;
    } catch (...) {
        set_error("loading the backends failed");
        return false;
    }
    if (ggml_backend_reg_count() == 0) {
        set_engine_error("no libggml backend library found there or none fits this machine");
        return false;
    }
    end_call();
    return true;
}

int fenro_device_count(void) {
    try {
        return static_cast<int>(ggml_backend_dev_count());
    } catch (...) {
        return 0;
    }
}

int fenro_device_type(int index) {
    try {
        ggml_backend_dev_t dev = device_at(index);
        return dev ? static_cast<int>(ggml_backend_dev_type(dev)) : -1;
    } catch (...) {
        return -1;
    }
}

const char *fenro_device_name(int index) {
    try {
        ggml_backend_dev_t dev = device_at(index);
        return dev ? ggml_backend_dev_name(dev) : nullptr;
    } catch (...) {
        return nullptr;
    }
}

const char *fenro_device_description(int index) {
    try {
        ggml_backend_dev_t dev = device_at(index);
        return dev ? ggml_backend_dev_description(dev) : nullptr;
    } catch (...) {
        return nullptr;
    }
}

const char *fenro_device_backend(int index) {
    try {
        ggml_backend_dev_t dev = device_at(index);
        if (!dev) return nullptr;
        ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
        return reg ? ggml_backend_reg_name(reg) : nullptr;
    } catch (...) {
        return nullptr;
    }
}

bool fenro_device_memory(int index, uint64_t *free_bytes, uint64_t *total_bytes) {
    try {
        ggml_backend_dev_t dev = device_at(index);
        if (!dev) return false;
        size_t free_b = 0, total_b = 0;
        ggml_backend_dev_memory(dev, &free_b, &total_b);
        if (free_bytes) *free_bytes = free_b;
        if (total_bytes) *total_bytes = total_b;
        return true;
    } catch (...) {
        return false;
    }
}

bool fenro_device_probe(int index) {
    begin_call();
    try {
        ggml_backend_dev_t dev = device_at(index);
        if (!dev) {
            set_error("no device " + std::to_string(index));
            return false;
        }
        if (!is_graphics(dev)) {
            set_error(std::string("device ") + ggml_backend_dev_name(dev) + " is not a graphics device");
            return false;
        }
        ggml_backend_t backend = ggml_backend_dev_init(dev, nullptr);
        if (!backend) {
            set_engine_error("the graphics device could not be started");
            return false;
        }
        ggml_backend_free(backend);
        end_call();
        return true;
    } catch (const std::exception &ex) {
        set_error(std::string("the graphics device could not be started: ") + ex.what());
    } catch (...) {
        set_error("the graphics device could not be started");
    }
    return false;
}

const char *fenro_cpu_features(void) {
    try {
        static const std::string features = read_cpu_features();
        return features.c_str();
    } catch (...) {
        return nullptr;
    }
}

void fenro_set_abort_hook(void (*hook)(const char *message)) {
    g_abort_hook.store(hook);
    ggml_set_abort_callback(hook ? abort_relay : nullptr);
}

struct whisper_context *fenro_init(fenro_model_reader *reader, int use_gpu, int flash_attn, int device) {
    begin_call();
    if (!reader || !reader->read || !reader->eof || !reader->close) {
        set_error("no model reader given");
        return nullptr;
    }
    try {
        if (!have_cpu_backend()) {
            set_error("no processor backend (libggml-cpu) is loaded");
            reader->close(reader->context);
            return nullptr;
        }
        whisper_context_params cp = whisper_context_default_params();
        cp.use_gpu = use_gpu != 0;
        cp.flash_attn = flash_attn != 0;
        cp.gpu_device = 0;
        if (use_gpu) {
            // whisper.cpp numbers only the graphics devices; translate ggml's
            // index and refuse anything that is not one, since whisper.cpp
            // would otherwise quietly load on the processor.
            ggml_backend_dev_t dev = device_at(device);
            if (!dev) {
                set_error("no device " + std::to_string(device));
                reader->close(reader->context);
                return nullptr;
            }
            if (!is_graphics(dev)) {
                set_error(std::string("device ") + ggml_backend_dev_name(dev) + " is not a graphics device");
                reader->close(reader->context);
                return nullptr;
            }
            int graphics_before = 0;
            for (int i = 0; i < device; ++i) {
                if (ggml_backend_dev_t d = device_at(i); d && is_graphics(d)) ++graphics_before;
            }
            cp.gpu_device = graphics_before;
        }
        whisper_model_loader loader;
        loader.context = reader->context;
        loader.read = reader->read;
        loader.eof = reader->eof;
        loader.close = reader->close;
        whisper_context *ctx = whisper_init_with_params(&loader, cp);
        if (!ctx) {
            set_engine_error("the model could not be loaded");
            return nullptr;
        }
        end_call();
        return ctx;
    } catch (const std::bad_alloc &) {
        set_error("out of memory while loading the model");
    } catch (const std::exception &ex) {
        set_error(std::string("the model could not be loaded: ") + ex.what());
    } catch (...) {
        set_error("the model could not be loaded");
    }
    return nullptr;
}

struct whisper_vad_context *fenro_vad_init(fenro_model_reader *reader, int threads) {
    begin_call();
    if (!reader || !reader->read || !reader->eof || !reader->close) {
        set_error("no model reader given");
        return nullptr;
    }
    try {
        if (!have_cpu_backend()) {
            set_error("no processor backend (libggml-cpu) is loaded");
            reader->close(reader->context);
            return nullptr;
        }
        ReplayReader replay{reader, {}, 0};
        if (!detector_header_ok(replay)) {
            set_error("the file is not a voice detector of the silero v5 layout");
            reader->close(reader->context);
            return nullptr;
        }
        whisper_vad_context_params vp = whisper_vad_default_context_params();
        vp.n_threads = threads > 0 ? threads : 1;
        vp.use_gpu = false;
        vp.gpu_device = 0;
        whisper_model_loader loader;
        loader.context = &replay;
        loader.read = ReplayReader::read;
        loader.eof = ReplayReader::eof;
        loader.close = ReplayReader::close;
        whisper_vad_context *ctx = whisper_vad_init_with_params(&loader, vp);
        // Unlike the speech model's loader, the detector's never calls close.
        reader->close(reader->context);
        if (!ctx) {
            set_engine_error("the voice detector could not be loaded");
            return nullptr;
        }
        end_call();
        return ctx;
    } catch (const std::bad_alloc &) {
        set_error("out of memory while loading the voice detector");
    } catch (const std::exception &ex) {
        set_error(std::string("the voice detector could not be loaded: ") + ex.what());
    } catch (...) {
        set_error("the voice detector could not be loaded");
    }
    return nullptr;
}

int fenro_full(struct whisper_context *ctx, const fenro_decode_params *params, const float *samples,
               int n_samples) {
    return fenro_full_stoppable(ctx, params, samples, n_samples, nullptr, nullptr);
}

int fenro_full_stoppable(struct whisper_context *ctx, const fenro_decode_params *params, const float *samples,
                         int n_samples, fenro_stop_fn stop, void *stop_user_data) {
    begin_call();
    if (!ctx || !params) {
        set_error("no context or parameters given");
        return -100;
    }
    if (n_samples < 0 || (n_samples > 0 && !samples)) {
        set_error("bad sample buffer");
        return -101;
    }
    // The log relay asks the stop function while this call runs on this thread.
    struct StopForLog {
        ThreadError &e;
        StopForLog(ThreadError &error, fenro_stop_fn stop, void *user_data) : e(error) {
            e.stop = stop;
            e.stop_user_data = user_data;
        }
        ~StopForLog() {
            e.stop = nullptr;
            e.stop_user_data = nullptr;
        }
    } stop_for_log(thread_error(), stop, stop_user_data);
    try {
        whisper_full_params w = full_params(*params);
        // whisper.cpp checks its abort callback between the nodes of every
        // graph (40-abort-inside-graphs.patch), between pieces of the
        // encoder's graphs on a backend that cannot be aborted itself
        // (80-vulkan-stop-between-pieces.patch), and between windows.
        w.abort_callback = stop;
        w.abort_callback_user_data = stop_user_data;
        const int status = whisper_full(ctx, w, samples, n_samples);
        if (status != 0 && stop && stop(stop_user_data)) {
            set_error("the recognition was stopped");
            return FENRO_FULL_STOPPED;
        }
        if (status != 0) {
            set_engine_error("recognition failed");
            return status;
        }
        end_call();
        return 0;
    } catch (const std::bad_alloc &) {
        set_error("out of memory during recognition");
    } catch (const std::exception &ex) {
        set_error(std::string("recognition failed: ") + ex.what());
    } catch (...) {
        set_error("recognition failed");
    }
    return -102;
}

float fenro_segment_logprob(struct whisper_context *ctx, int segment) {
    try {
        if (!ctx || segment < 0 || segment >= whisper_full_n_segments(ctx)) return 0.0f;
        const whisper_token eot = whisper_token_eot(ctx);
        const int n = whisper_full_n_tokens(ctx, segment);
        double sum = 0.0;
        int count = 0;
        for (int i = 0; i < n; ++i) {
            const whisper_token_data t = whisper_full_get_token_data(ctx, segment, i);
            if (t.id >= eot) continue;  // special and timestamp tokens carry no text
            sum += t.plog;
            ++count;
        }
        return count ? static_cast<float>(sum / count) : 0.0f;
    } catch (...) {
        return 0.0f;
    }
}

int fenro_vad_probs(struct whisper_vad_context *ctx, const float *samples, int n_samples, float *out,
                    int out_len) {
    begin_call();
    if (!ctx || n_samples < 0 || (n_samples > 0 && !samples) || out_len < 0 || (out_len > 0 && !out)) {
        set_error("bad arguments to the voice detector");
        return -1;
    }
    try {
        if (n_samples == 0) {
            end_call();
            return 0;
        }
        if (!whisper_vad_detect_speech(ctx, samples, n_samples)) {
            set_engine_error("the voice detector failed");
            return -1;
        }
        const int n = whisper_vad_n_probs(ctx);
        const float *probs = whisper_vad_probs(ctx);
        const int count = n < out_len ? n : out_len;
        if (count > 0) std::memcpy(out, probs, sizeof(float) * static_cast<size_t>(count));
        end_call();
        return count < 0 ? 0 : count;
    } catch (const std::exception &ex) {
        set_error(std::string("the voice detector failed: ") + ex.what());
    } catch (...) {
        set_error("the voice detector failed");
    }
    return -1;
}

const char *fenro_last_error(void) {
    try {
        const ThreadError &e = thread_error();
        return e.text.empty() ? nullptr : e.text.c_str();
    } catch (...) {
        return nullptr;
    }
}

}  // extern "C"
