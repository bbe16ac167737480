#include "machine/sound/pulse_sound_device.hpp"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/proplist.h>
#include <pulse/stream.h>
#include <pulse/timeval.h>

#include <algorithm>
#include <chrono>
#include <span>

#include "machine/pc/square_wave.hpp"
#include "machine/sound/quiet_stderr.hpp"
#include "machine/sound/wav_capture.hpp"

namespace zt::machine {

namespace {

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

struct PulseSoundDevice::Connection {
    PulseSoundDevice* device = nullptr;
    pa_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    std::atomic<bool> quitting{false};
    // Written on the connection's thread alone (the caller of open(), then ours); `failure` is
    // read elsewhere only once lost() is true, and is not written after that.
    bool ready = false;
    bool writing = false;  // start() has handed over the render path
    std::string failure;

    // The first failure is the cause; it is not written again once lost() can read it.
    void fail(std::string cause) {
        if (device->lost()) return;
        failure = std::move(cause);
        device->lost_.store(true, std::memory_order_release);
    }

    std::string context_error() const { return pa_strerror(pa_context_errno(context)); }

    static void on_context_state(pa_context* context, void* data) {
        auto& self = *static_cast<Connection*>(data);
        const pa_context_state_t state = pa_context_get_state(context);
        if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED)
            self.fail(self.context_error());
    }

    static void on_stream_state(pa_stream* stream, void* data) {
        auto& self = *static_cast<Connection*>(data);
        const pa_stream_state_t state = pa_stream_get_state(stream);
        if (state == PA_STREAM_READY) self.ready = true;
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)
            self.fail("stream failed: " + self.context_error());
    }

    // What the server asks for; before start() the request is left standing, and start()
    // writes what the stream holds room for by then.
    static void on_write(pa_stream* stream, std::size_t, void* data) {
        auto& self = *static_cast<Connection*>(data);
        if (!self.writing || self.device->lost()) return;
        const std::size_t room = pa_stream_writable_size(stream);
        if (room != static_cast<std::size_t>(-1)) self.device->write(room);
    }

    // One round of the loop, waiting at most `timeout_us` (-1: until something happens).
    bool iterate(int timeout_us) const {
        if (pa_mainloop_prepare(loop, timeout_us) < 0) return false;
        if (pa_mainloop_poll(loop) < 0) return false;
        return pa_mainloop_dispatch(loop) >= 0;
    }

    // Releases whatever was made, in the reverse order; the loop's thread has ended.
    void close() {
        if (stream != nullptr) {
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_set_write_callback(stream, nullptr, nullptr);
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
        }
        if (context != nullptr) {
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        if (loop != nullptr) pa_mainloop_free(loop);
        stream = nullptr;
        context = nullptr;
        loop = nullptr;
    }
};

PulseSoundDevice::PulseSoundDevice() = default;

PulseSoundDevice::~PulseSoundDevice() {
    stop();
}

bool PulseSoundDevice::open(std::string& reason) {
    stop();
    lost_.store(false, std::memory_order_release);
    // libpulse writes its warnings on standard error (a home it cannot write to, say).
    QuietStderr quiet;
    if (!quiet.holds()) {
        reason = "PulseAudio not tried (" + quiet.failure() + ")";
        return false;
    }
    auto made = std::make_unique<Connection>();
    Connection& c = *made;
    c.device = this;
    const auto give_up = [&](std::string why) {
        reason = "PulseAudio: " + std::move(why);
        c.close();
        lost_.store(false, std::memory_order_release);
        return false;
    };
    c.loop = pa_mainloop_new();
    if (c.loop == nullptr) return give_up("no main loop");
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "zephyrtone");
    pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, "music");
    c.context = pa_context_new_with_proplist(pa_mainloop_get_api(c.loop), "zephyrtone", properties);
    pa_proplist_free(properties);
    if (c.context == nullptr) return give_up("no context");
    pa_context_set_state_callback(c.context, &Connection::on_context_state, &c);
    // A server is never started for us: where none runs, the next output plays.
    if (pa_context_connect(c.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return give_up(c.context_error());

    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(pulse_open_timeout_ms);
    const auto wait_for = [&](auto done) {
        while (!done() && !lost()) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !c.iterate(static_cast<int>(left.count()))) return;
        }
    };
    wait_for([&] { return pa_context_get_state(c.context) == PA_CONTEXT_READY; });
    if (lost()) return give_up(c.failure);
    if (pa_context_get_state(c.context) != PA_CONTEXT_READY) {
        return give_up("no answer within " + std::to_string(pulse_open_timeout_ms) + " ms");
    }

    // 16-bit samples, so the server gets exactly what the recording keeps.
    pa_sample_spec sample_format{};
    sample_format.format = PA_SAMPLE_S16NE;
    sample_format.rate = sample_rate_hz;
    sample_format.channels = 1;
    pa_channel_map map{};
    pa_channel_map_init_mono(&map);
    c.stream = pa_stream_new(c.context, "tone", &sample_format, &map);
    if (c.stream == nullptr) return give_up(c.context_error());
    pa_stream_set_state_callback(c.stream, &Connection::on_stream_state, &c);
    pa_stream_set_write_callback(c.stream, &Connection::on_write, &c);
    // The latency pacat's --latency-msec asks for: the whole of it the server's target, the
    // requests as large as the server makes them. libpulse reads PULSE_LATENCY_MSEC itself and
    // puts a user's own setting in its place.
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(
        pa_usec_to_bytes(pulse_latency_ms * PA_USEC_PER_MSEC, &sample_format));
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(-1);
    if (pa_stream_connect_playback(c.stream, nullptr, &attributes, PA_STREAM_ADJUST_LATENCY,
                                   nullptr, nullptr) < 0) {
        return give_up(c.context_error());
    }
    wait_for([&] { return c.ready; });
    if (lost()) return give_up(c.failure);
    if (!c.ready) {
        return give_up("stream not ready within " + std::to_string(pulse_open_timeout_ms) + " ms");
    }
    connection_ = std::move(made);
    return true;
}

bool PulseSoundDevice::start(RenderCallback render) {
    if (connection_ == nullptr) return false;
    render_ = std::move(render);
    Connection* c = connection_.get();
    loop_thread_.start("zt-pulseaudio", [this, c] {
        c->writing = true;
        if (!lost()) {
            const std::size_t room = pa_stream_writable_size(c->stream);
            if (room != static_cast<std::size_t>(-1)) write(room);
        }
        while (!c->quitting.load(std::memory_order_acquire) && c->iterate(-1)) {
        }
    });
    return !lost();
}

void PulseSoundDevice::stop() {
    if (connection_ == nullptr) return;
    QuietStderr quiet;
    if (loop_thread_.joinable()) {
        connection_->quitting.store(true, std::memory_order_release);
        pa_mainloop_wakeup(connection_->loop);
        loop_thread_.join();
    }
    connection_->close();
    connection_.reset();
    render_ = nullptr;
    staged_at_ = staged_.size();
    lost_.store(false, std::memory_order_release);
}

bool PulseSoundDevice::lost(std::string& cause) {
    if (!lost()) return false;
    cause = connection_ != nullptr ? connection_->failure : std::string();
    return true;
}

int PulseSoundDevice::rate_hz() {
    return sample_rate_hz;
}

// Rendered in whole buffers, one at a time, as SDL's calls are: the watch's gate lets the
// program queue between buffers that come back to back, and waits for it at the pace of one
// buffer. The server asks for a quarter of the target at a time (5 ms at 21 ms); rendered in
// pieces as asked, the gate waited for a program with nothing to do yet, and a tone came 187
// frames late after 20 returns to the server. Written as asked, from the buffer rendered ahead:
// written only in whole buffers the stream held half a buffer less, and the sink went without
// a few frames every third of a second. The next buffer is rendered as soon as one has gone out,
// as SDL's thread does: rendered at the request instead, its wait for the program left the
// server with less than it plays meanwhile.
//
// A silent buffer rendered ahead while the stream settled (the watch gives a returning stream
// silence until it takes the rendering back) is not written once the rendering is back: written,
// it put the tone that much later on the stream than our own clock had it, and after 20 returns
// the time from a call to its tone had grown by -10 to 11 ms in six runs, by where the last
// return fell; 0 to 6 ms in five without it.
void PulseSoundDevice::write(std::size_t bytes) {
    pa_stream* stream = connection_->stream;
    std::size_t frames = bytes / sizeof(std::int16_t);
    constexpr std::int64_t stale_ns =
        std::int64_t{4} * sound_buffer_frames * 1'000'000'000 / sample_rate_hz;
    if (staged_at_ < staged_.size() && now_ns() - staged_ns_ > stale_ns &&
        std::all_of(staged_.begin() + static_cast<std::ptrdiff_t>(staged_at_), staged_.end(),
                    [](std::int16_t sample) { return sample == 0; })) {
        staged_at_ = staged_.size();
    }
    while (frames > 0) {
        if (staged_at_ == staged_.size()) stage();
        const std::size_t count = std::min(frames, staged_.size() - staged_at_);
        if (pa_stream_write(stream, staged_.data() + staged_at_, count * sizeof(std::int16_t),
                            nullptr, 0, PA_SEEK_RELATIVE) < 0) {
            return;
        }
        staged_at_ += count;
        frames -= count;
    }
    if (staged_at_ == staged_.size()) stage();
}

void PulseSoundDevice::stage() {
    std::span<float> samples(buffer_);
    render_(samples);
    std::transform(samples.begin(), samples.end(), staged_.begin(), pcm16_of);
    staged_at_ = 0;
    staged_ns_ = now_ns();
}

}  // namespace zt::machine
