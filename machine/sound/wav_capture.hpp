#pragma once
// A recording of what is sent to the sound device: 16-bit PCM in a WAV file whose header is
// brought up to date after every buffer, so the file is valid however the program ends. A
// recording that fails stops by itself and says so; the sound plays on.
#include <atomic>
#include <cstdint>
#include <span>
#include <string>

namespace zt::machine {

struct WavCapture {
    int fd = -1;
    std::string path;  // as given, for what is told about it
    int rate_hz = 0;
    int channels = 0;
    std::uint32_t data_bytes = 0;
    bool failed = false;  // stopped by a failure: the file keeps what was recorded before it
};

// What the run's recordings came to, for the exit status. Set from the audio thread.
struct RecordingOutcome {
    std::atomic<bool> failed{false};  // a recording could not be opened, written or finished
    // A buffer is being written (its data, then the sizes in the header).
    std::atomic<bool> writing{false};
    // Sealed for an end by a signal: nothing more is written.
    std::atomic<bool> sealed{false};
};

extern RecordingOutcome recording_outcome;

// True once a recording of this run could not be opened, written or finished.
bool recording_failed();

// Waits until no buffer is being written (100 ms at most) and lets none be written after it, so
// that the recording is a whole file however the process ends now. Async-signal-safe: for the
// end by a signal, while the audio thread may be in the middle of a buffer.
void wav_seal();

// The 16-bit sample sent to the device for a sample of -1..1 (clipped beyond).
std::int16_t pcm16_of(float sample);

// Creates `path` (replacing a regular file that was there) holding an empty WAV file, and keeps
// it locked (flock) until it is closed. Never blocks and never opens anything but a regular file:
// a FIFO or a device is refused, and so is a file that another program holds locked, which is
// left as it is. When it cannot, tells so once ("cannot record to PATH: cause"), marks the
// recording failed and returns false.
bool wav_open(WavCapture& capture, const char* path, int rate_hz, int channels);

// Appends the frames as 16-bit PCM, then corrects the sizes in the header. On any failure the
// recording stops: the file is cut back to the whole frames written, its header says so, it is
// closed, and the failure is told once ("recording stopped after 12.4 s: cause").
void wav_write(WavCapture& capture, std::span<const float> samples);

// Finishes the file (its data reaches the disk, then it is closed; a failure there is told as a
// write failure is); the capture may be opened again. A file that is no longer there (deleted,
// its directory removed) or that another program cut short or wrote over is told as lost or
// spoiled, and the recording counts as failed.
void wav_close(WavCapture& capture);

// "recording stopped after 12.4 s: cause", for what the capture has kept.
std::string wav_stopped_text(const WavCapture& capture, const std::string& cause);

}  // namespace zt::machine
