#include "machine/sound/pipewire_sound_device.hpp"

#include <pipewire/pipewire.h>
#include <pthread.h>
#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

#include "machine/pc/square_wave.hpp"
#include "machine/sound/sound_lead.hpp"
#include "machine/sound/wav_capture.hpp"

namespace zt::machine {

struct PipeWireSoundDevice::Connection {
    PipeWireSoundDevice* device = nullptr;
    pw_loop* loop = nullptr;
    spa_source* quit_event = nullptr;  // wakes the events thread to look at `quitting`
    std::atomic<bool> quitting{false};
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_hook core_listener{};
    spa_hook stream_listener{};
    // Written on the connection's events thread alone (the caller of open(), then ours);
    // `failure` is read elsewhere only once lost() is true, and is not written after that.
    bool streaming = false;
    std::string failure;

    static void on_core_error(void* data, std::uint32_t id, int, int result, const char* message) {
        // Errors on the core itself are fatal: the connection is gone (EPIPE when the server
        // went away). Errors on other objects reach the stream's own state.
        if (id != PW_ID_CORE) return;
        static_cast<Connection*>(data)->fail(std::string(message != nullptr ? message : "error") +
                                             " (" + std::strerror(-result) + ")");
    }

    static void on_state_changed(void* data, pw_stream_state, pw_stream_state state,
                                 const char* error) {
        auto& self = *static_cast<Connection*>(data);
        if (state == PW_STREAM_STATE_STREAMING) self.streaming = true;
        if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
            self.fail(std::string("stream ") + pw_stream_state_as_string(state) +
                      (error != nullptr ? std::string(": ") + error : std::string()));
        }
    }

    // The first failure is the cause; it is not written again once lost() can read it.
    void fail(std::string cause) {
        if (device->lost()) return;
        failure = std::move(cause);
        device->lost_.store(true, std::memory_order_release);
    }

    // On the stream's realtime thread, once per cycle of the graph.
    static void on_process(void* data) {
        auto& self = *static_cast<Connection*>(data);
        pw_buffer* buffer = pw_stream_dequeue_buffer(self.stream);
        if (buffer == nullptr) return;
        spa_data& plane = buffer->buffer->datas[0];
        std::size_t frames = 0;
        if (plane.data != nullptr) {
            frames = plane.maxsize / sizeof(std::int16_t);
            if (buffer->requested > 0) frames = std::min<std::size_t>(frames, buffer->requested);
            self.device->fill(static_cast<std::int16_t*>(plane.data), frames);
        }
        plane.chunk->offset = 0;
        plane.chunk->stride = sizeof(std::int16_t);
        plane.chunk->size = static_cast<std::uint32_t>(frames * sizeof(std::int16_t));
        buffer->size = frames;
        pw_stream_queue_buffer(self.stream, buffer);
    }

    static void on_quit(void*, std::uint64_t) {}

    // Run on the realtime thread, so that the per-thread figures of the process show it.
    static int name_thread(spa_loop*, bool, std::uint32_t, const void*, std::size_t, void*) {
        pthread_setname_np(pthread_self(), "zt-pw-render");
        return 0;
    }

    static int no_op(spa_loop*, bool, std::uint32_t, const void*, std::size_t, void*) { return 0; }

    static const pw_core_events& core_events() {
        static const pw_core_events events = [] {
            pw_core_events made{};
            made.version = PW_VERSION_CORE_EVENTS;
            made.error = &on_core_error;
            return made;
        }();
        return events;
    }

    static const pw_stream_events& stream_events() {
        static const pw_stream_events events = [] {
            pw_stream_events made{};
            made.version = PW_VERSION_STREAM_EVENTS;
            made.state_changed = &on_state_changed;
            made.process = &on_process;
            return made;
        }();
        return events;
    }

    // Releases whatever was made, in the reverse order; the events thread has ended.
    void close() {
        if (stream != nullptr) {
            // Disconnecting takes the stream's node out of the realtime loop, waiting for it:
            // only then may the listener go.
            pw_stream_disconnect(stream);
            spa_hook_remove(&stream_listener);
            pw_stream_destroy(stream);
        }
        if (core != nullptr) {
            spa_hook_remove(&core_listener);
            pw_core_disconnect(core);
        }
        if (context != nullptr) pw_context_destroy(context);
        if (quit_event != nullptr) pw_loop_destroy_source(loop, quit_event);
        if (loop != nullptr) pw_loop_destroy(loop);
        quit_event = nullptr;
        stream = nullptr;
        core = nullptr;
        context = nullptr;
        loop = nullptr;
    }
};

namespace {

void init_pipewire_once() {
    static const bool initialised = [] {
        pw_init(nullptr, nullptr);
        const char* debug = std::getenv("PIPEWIRE_DEBUG");
        if (debug == nullptr || *debug == '\0') pw_log_set_level(SPA_LOG_LEVEL_NONE);
        return true;
    }();
    (void)initialised;
}

// low_ when no pull has come since the renderer last looked.
constexpr std::int64_t no_low = std::numeric_limits<std::int64_t>::max();

std::string with_errno(const char* what) {
    return std::string(what) + " (" + std::strerror(errno) + ")";
}

}  // namespace

PipeWireSoundDevice::PipeWireSoundDevice() = default;

PipeWireSoundDevice::~PipeWireSoundDevice() {
    stop();
}

bool PipeWireSoundDevice::open(std::string& reason) {
    stop();
    init_pipewire_once();
    lost_.store(false, std::memory_order_release);
    written_.store(0);
    taken_.store(0);
    low_.store(no_low);
    largest_pull_.store(0);
    underrun_frames_.store(0);
    primed_ = false;
    mode_chosen_ = false;
    ring_mode_.store(false);
    auto made = std::make_unique<Connection>();
    Connection& c = *made;
    c.device = this;
    // Closing a stream unconnects it, which would count as lost.
    const auto give_up = [&](std::string why) {
        reason = std::move(why);
        c.close();
        lost_.store(false, std::memory_order_release);
        return false;
    };
    c.loop = pw_loop_new(nullptr);
    if (c.loop == nullptr) return give_up(with_errno("no PipeWire loop"));
    c.quit_event = pw_loop_add_event(c.loop, &Connection::on_quit, nullptr);
    // The configuration for realtime clients: the stream's thread gets a realtime priority
    // where the system allows it.
    c.context =
        pw_context_new(c.loop, pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    if (c.context == nullptr) return give_up(with_errno("no PipeWire context"));
    c.core = pw_context_connect(c.context, nullptr, 0);
    if (c.core == nullptr) return give_up(with_errno("no PipeWire server"));
    pw_core_add_listener(c.core, &c.core_listener, &Connection::core_events(), &c);

    char latency[32];
    std::snprintf(latency, sizeof latency, "%d/%d", sound_buffer_frames, sample_rate_hz);
    char rate[32];
    std::snprintf(rate, sizeof rate, "1/%d", sample_rate_hz);
    c.stream = pw_stream_new(
        c.core, "tone",
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                          PW_KEY_MEDIA_ROLE, "Music", PW_KEY_APP_NAME, "zephyrtone",
                          PW_KEY_NODE_NAME, "zephyrtone", PW_KEY_NODE_DESCRIPTION, "Zephyrtone",
                          PW_KEY_NODE_LATENCY, latency, PW_KEY_NODE_RATE, rate, nullptr));
    if (c.stream == nullptr) return give_up(with_errno("no PipeWire stream"));
    pw_stream_add_listener(c.stream, &c.stream_listener, &Connection::stream_events(), &c);

    // 16-bit samples, so the server gets exactly what the recording keeps.
    std::array<std::uint8_t, 512> pod_space{};
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, pod_space.data(), pod_space.size());
    spa_audio_info_raw format{};
    format.format = SPA_AUDIO_FORMAT_S16;
    format.rate = sample_rate_hz;
    format.channels = 1;
    format.position[0] = SPA_AUDIO_CHANNEL_MONO;
    const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &format)};
    const auto flags = static_cast<pw_stream_flags>(
        PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
    const int connected =
        pw_stream_connect(c.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1);
    if (connected < 0) {
        return give_up(std::string("PipeWire stream not connected (") + std::strerror(-connected) +
                       ")");
    }

    pw_loop* loop = c.loop;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(pipewire_open_timeout_ms);
    pw_loop_enter(loop);
    while (!c.streaming && !lost()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pw_loop_iterate(loop, static_cast<int>(left.count()));
    }
    pw_loop_leave(loop);
    if (!c.failure.empty()) return give_up("PipeWire: " + c.failure);
    if (!c.streaming) {
        return give_up("PipeWire stream not started within " +
                       std::to_string(pipewire_open_timeout_ms) + " ms");
    }
    pw_data_loop_invoke(pw_context_get_data_loop(c.context), &Connection::name_thread, 0, nullptr,
                        0, true, nullptr);
    connection_ = std::move(made);
    return true;
}

bool PipeWireSoundDevice::start(RenderCallback render) {
    if (connection_ == nullptr) return false;
    render_ = std::move(render);
    stopping_.store(false);
    // The graph's cycles before the start tell the lead the ring first needs: the stream plays
    // from when the ring holds it.
    const Instant now = std::chrono::steady_clock::now();
    lead_reset(lead_state_, now);
    lead_note_drop(lead_state_, now, largest_pull_.load());
    lead_.store(lead_frames(lead_state_, now));
    // Started whatever the quantum: it sleeps until the realtime thread finds the graph's first
    // cycle longer than pipewire_direct_most_frames.
    try {
        renderer_.start("zt-pw-ring", [this] { render_ahead(); });
    } catch (const std::system_error&) {
        // No renderer: the stream plays silence, and the watch finds it stalled.
        return false;
    }
    rendering_.store(true, std::memory_order_release);
    Connection* c = connection_.get();
    events_thread_.start("zt-pipewire", [c] {
        pw_loop_enter(c->loop);
        while (!c->quitting.load(std::memory_order_acquire))
            pw_loop_iterate(c->loop, -1);
        pw_loop_leave(c->loop);
    });
    return !lost();
}

void PipeWireSoundDevice::stop() {
    if (connection_ == nullptr) return;
    rendering_.store(false, std::memory_order_release);
    if (renderer_.joinable()) {
        stopping_.store(true);
        wake_.fetch_add(1);
        wake_.notify_one();
        renderer_.join();
    }
    if (events_thread_.joinable()) {
        // An event rather than a call into the loop: it wakes the thread whether or not it
        // is in the loop yet.
        connection_->quitting.store(true, std::memory_order_release);
        pw_loop_signal_event(connection_->loop, connection_->quit_event);
        events_thread_.join();
    }
    // The realtime thread may be inside `render`: once its loop has run this, it is out, and
    // it never goes in again.
    pw_data_loop_invoke(pw_context_get_data_loop(connection_->context), &Connection::no_op, 0,
                        nullptr, 0, true, nullptr);
    connection_->close();
    connection_.reset();
    render_ = nullptr;
    lost_.store(false, std::memory_order_release);
}

bool PipeWireSoundDevice::lost(std::string& cause) {
    if (!lost()) return false;
    cause = connection_ != nullptr ? connection_->failure : std::string();
    return true;
}

int PipeWireSoundDevice::rate_hz() {
    return sample_rate_hz;
}

void PipeWireSoundDevice::fill(std::int16_t* out, std::size_t frames) {
    const auto wanted = static_cast<std::int64_t>(frames);
    if (wanted > largest_pull_.load(std::memory_order_relaxed))
        largest_pull_.store(wanted, std::memory_order_relaxed);
    if (!rendering_.load(std::memory_order_acquire)) {
        std::fill(out, out + frames, std::int16_t{0});
        return;
    }
    if (!mode_chosen_) {
        // The first cycle the program renders tells the graph's quantum.
        mode_chosen_ = true;
        ring_mode_.store(wanted > pipewire_direct_most_frames, std::memory_order_release);
    }
    if (!ring_mode_.load(std::memory_order_relaxed)) {
        while (frames > 0) {
            const std::size_t count = std::min(frames, direct_buffer_.size());
            std::span<float> samples(direct_buffer_.data(), count);
            render_(samples);
            for (float sample : samples)
                *out++ = pcm16_of(sample);
            frames -= count;
        }
        return;
    }
    const std::int64_t taken = taken_.load(std::memory_order_relaxed);
    const std::int64_t level = written_.load(std::memory_order_acquire) - taken;
    if (!primed_ && level < lead_.load(std::memory_order_relaxed)) {
        // Not yet the first sound: silence that takes nothing, so nothing of it is lost.
        std::fill(out, out + frames, std::int16_t{0});
        wake_.fetch_add(1, std::memory_order_release);
        wake_.notify_one();
        return;
    }
    primed_ = true;
    const std::int64_t count = std::min(level, wanted);
    for (std::int64_t i = 0; i < count; ++i)
        out[i] = pcm16_of(ring_[static_cast<std::size_t>((taken + i) & (ring_frames - 1))]);
    std::fill(out + count, out + frames, std::int16_t{0});
    if (count < wanted) underrun_frames_.fetch_add(wanted - count, std::memory_order_relaxed);
    taken_.store(taken + count, std::memory_order_release);
    // One writer: a reset by the renderer in between only loses a note it has just read.
    const std::int64_t left = level - wanted;
    if (left < low_.load(std::memory_order_relaxed)) low_.store(left, std::memory_order_relaxed);
    wake_.fetch_add(1, std::memory_order_release);
    wake_.notify_one();
}

void PipeWireSoundDevice::render_ahead() {
    SoundLead& lead = lead_state_;
    std::array<float, sound_buffer_frames> buffer{};
    while (!stopping_.load()) {
        const std::uint32_t seen = wake_.load(std::memory_order_acquire);
        const Instant now = std::chrono::steady_clock::now();
        const std::int64_t low = low_.exchange(no_low);
        if (low != no_low) lead_note_drop(lead, now, lead_.load() - low);
        // The graph's cycle, once seen: the ring holds it before the first sound.
        lead_note_drop(lead, now, largest_pull_.load());
        const std::int64_t target = lead_frames(lead, now);
        lead_.store(target);
        std::int64_t written = written_.load(std::memory_order_relaxed);
        while (ring_mode_.load(std::memory_order_acquire) && !stopping_.load() &&
               written - taken_.load(std::memory_order_acquire) + sound_buffer_frames <= target) {
            render_(buffer);
            for (std::size_t i = 0; i < buffer.size(); ++i)
                ring_[static_cast<std::size_t>((written + static_cast<std::int64_t>(i)) &
                                               (ring_frames - 1))] = buffer[i];
            written += sound_buffer_frames;
            written_.store(written, std::memory_order_release);
        }
        wake_.wait(seen, std::memory_order_acquire);
    }
}

}  // namespace zt::machine
