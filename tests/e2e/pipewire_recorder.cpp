// Records what reaches a PipeWire sink, for the PipeWire test, and tells the cycles it missed:
//   pipewire_recorder SINK WAV
// A capture stream of SINK's monitor, 16-bit mono at 48 kHz, processed on a realtime thread into
// memory that is set aside first (nothing on that thread waits or allocates). The graph's clock
// moves by one cycle's frames a cycle; where it moved further between two of our buffers, this
// recorder missed what the sink played meanwhile. pw-record (a thread of normal priority writing
// its file as it goes) missed cycles under stress-ng on every core; its recording then lacks
// the frames of the cycles it missed, and nothing tells them from frames the program lost.
//
// Prints "recording" once the first buffer is in; on SIGINT or SIGTERM writes WAV, then prints
// "missed AT FRAMES" for every stretch of the sink's sound that the recording lacks (AT: the
// frame of the recording the stretch would begin at), and "recorded N" last.
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t rate_hz = 48000;
// Three minutes at the most, 17 MiB: the test records seconds.
constexpr std::size_t capacity_frames = std::size_t{rate_hz} * 180;

struct Missed {
    std::uint64_t at;
    std::uint64_t frames;
};

struct Recorder {
    pw_main_loop* loop = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    spa_io_position* position = nullptr;
    std::unique_ptr<std::int16_t[]> samples{new std::int16_t[capacity_frames]};
    std::atomic<std::size_t> frames{0};
    std::vector<Missed> missed = std::vector<Missed>(4096);
    std::atomic<std::size_t> missed_count{0};
    bool clock_seen = false;
    std::uint64_t next_position = 0;
    std::atomic<bool> first{false};
    std::atomic<bool> overflowed{false};

    static void on_io_changed(void* data, std::uint32_t id, void* area, std::uint32_t) {
        if (id == SPA_IO_Position)
            static_cast<Recorder*>(data)->position = static_cast<spa_io_position*>(area);
    }

    // On the realtime thread, once per cycle of the graph.
    static void on_process(void* data) {
        auto& self = *static_cast<Recorder*>(data);
        pw_buffer* buffer = pw_stream_dequeue_buffer(self.stream);
        if (buffer == nullptr) return;
        const spa_data& plane = buffer->buffer->datas[0];
        std::size_t count = 0;
        const std::int16_t* from = nullptr;
        if (plane.data != nullptr && plane.chunk != nullptr) {
            count = plane.chunk->size / sizeof(std::int16_t);
            from = reinterpret_cast<const std::int16_t*>(
                static_cast<const std::uint8_t*>(plane.data) + plane.chunk->offset);
        }
        const std::size_t at = self.frames.load(std::memory_order_relaxed);
        if (self.position != nullptr && self.position->clock.rate.denom == rate_hz) {
            const std::uint64_t now = self.position->clock.position;
            if (self.clock_seen && now > self.next_position) {
                const std::size_t n = self.missed_count.load(std::memory_order_relaxed);
                if (n < self.missed.size()) {
                    self.missed[n] = {at, now - self.next_position};
                    self.missed_count.store(n + 1, std::memory_order_release);
                }
            }
            self.clock_seen = true;
            self.next_position = now + count;
        }
        if (at + count > capacity_frames) {
            self.overflowed.store(true);
            count = capacity_frames - at;
        }
        for (std::size_t i = 0; i < count; ++i)
            self.samples[at + i] = from[i];
        self.frames.store(at + count, std::memory_order_release);
        pw_stream_queue_buffer(self.stream, buffer);
        if (count > 0) self.first.store(true, std::memory_order_release);
    }

    static void on_state_changed(void* data, pw_stream_state, pw_stream_state state,
                                 const char* error) {
        if (state == PW_STREAM_STATE_ERROR) {
            std::fprintf(stderr, "pipewire_recorder: stream error: %s\n",
                         error != nullptr ? error : "?");
            pw_main_loop_quit(static_cast<Recorder*>(data)->loop);
        }
    }
};

void put32(std::FILE* file, std::uint32_t value) {
    const unsigned char bytes[4] = {
        static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
        static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    std::fwrite(bytes, 1, 4, file);
}

void put16(std::FILE* file, std::uint16_t value) {
    const unsigned char bytes[2] = {static_cast<unsigned char>(value),
                                    static_cast<unsigned char>(value >> 8)};
    std::fwrite(bytes, 1, 2, file);
}

bool write_wav(const char* path, const std::int16_t* samples, std::size_t frames) {
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr) return false;
    const auto bytes = static_cast<std::uint32_t>(frames * 2);
    std::fwrite("RIFF", 1, 4, file);
    put32(file, 36 + bytes);
    std::fwrite("WAVEfmt ", 1, 8, file);
    put32(file, 16);
    put16(file, 1);  // PCM
    put16(file, 1);  // mono
    put32(file, rate_hz);
    put32(file, rate_hz * 2);
    put16(file, 2);
    put16(file, 16);
    std::fwrite("data", 1, 4, file);
    put32(file, bytes);
    for (std::size_t i = 0; i < frames; ++i)
        put16(file, static_cast<std::uint16_t>(samples[i]));
    return std::fclose(file) == 0;
}

void quit(void* data, int) {
    pw_main_loop_quit(static_cast<pw_main_loop*>(data));
}

void told_first(void* data, std::uint64_t) {
    auto& recorder = *static_cast<Recorder*>(data);
    if (!recorder.first.load(std::memory_order_acquire)) return;
    static bool said = false;
    if (said) return;
    said = true;
    std::printf("recording\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: pipewire_recorder SINK WAV\n");
        return 2;
    }
    pw_init(&argc, &argv);
    Recorder recorder;
    recorder.loop = pw_main_loop_new(nullptr);
    pw_loop* loop = pw_main_loop_get_loop(recorder.loop);
    pw_loop_add_signal(loop, SIGINT, &quit, recorder.loop);
    pw_loop_add_signal(loop, SIGTERM, &quit, recorder.loop);
    spa_source* look = pw_loop_add_timer(loop, &told_first, &recorder);
    timespec every{0, 5'000'000};
    pw_loop_update_timer(loop, look, &every, &every, false);

    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.io_changed = &Recorder::on_io_changed;
    events.process = &Recorder::on_process;
    events.state_changed = &Recorder::on_state_changed;
    // The configuration for realtime clients: the stream's thread gets a realtime priority
    // where the system allows it, as the program's own stream does.
    pw_context* context =
        pw_context_new(loop, pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    pw_core* core = context != nullptr ? pw_context_connect(context, nullptr, 0) : nullptr;
    if (core == nullptr) {
        std::fprintf(stderr, "pipewire_recorder: no PipeWire server\n");
        return 1;
    }
    recorder.stream =
        pw_stream_new(core, "zt-recorder",
                      pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                                        "Capture", PW_KEY_MEDIA_ROLE, "Production",
                                        PW_KEY_STREAM_CAPTURE_SINK, "true", PW_KEY_TARGET_OBJECT,
                                        argv[1], PW_KEY_NODE_LATENCY, "512/48000", nullptr));
    spa_hook stream_listener{};
    pw_stream_add_listener(recorder.stream, &stream_listener, &events, &recorder);
    std::array<std::uint8_t, 512> pod_space{};
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, pod_space.data(), pod_space.size());
    spa_audio_info_raw format{};
    format.format = SPA_AUDIO_FORMAT_S16;
    format.rate = rate_hz;
    format.channels = 1;
    format.position[0] = SPA_AUDIO_CHANNEL_MONO;
    const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &format)};
    const auto flags = static_cast<pw_stream_flags>(
        PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
    if (pw_stream_connect(recorder.stream, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) < 0) {
        std::fprintf(stderr, "pipewire_recorder: the stream did not connect\n");
        return 1;
    }
    pw_main_loop_run(recorder.loop);
    pw_stream_disconnect(recorder.stream);
    const std::size_t frames = recorder.frames.load(std::memory_order_acquire);
    if (!write_wav(argv[2], recorder.samples.get(), frames)) {
        std::fprintf(stderr, "pipewire_recorder: cannot write %s\n", argv[2]);
        return 1;
    }
    const std::size_t missed = recorder.missed_count.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < missed; ++i) {
        std::printf("missed %llu %llu\n", static_cast<unsigned long long>(recorder.missed[i].at),
                    static_cast<unsigned long long>(recorder.missed[i].frames));
    }
    if (recorder.overflowed.load()) std::printf("full\n");
    std::printf("recorded %zu\n", frames);
    spa_hook_remove(&stream_listener);
    pw_stream_destroy(recorder.stream);
    pw_core_disconnect(core);
    pw_context_destroy(context);
    pw_main_loop_destroy(recorder.loop);
    pw_deinit();
    return 0;
}
