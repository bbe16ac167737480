#pragma once
// A recording of what is sent to the sound device: 16-bit PCM in a WAV file whose header is
// brought up to date after every buffer, so the file is valid however the program ends.
#include <cstdint>
#include <span>

namespace zt::machine {

struct WavCapture {
    int fd = -1;
    int rate_hz = 0;
    int channels = 0;
    std::uint32_t data_bytes = 0;
    bool failed = false;  // a write failed: the file keeps what was recorded before
};

// The 16-bit sample sent to the device for a sample of -1..1 (clipped beyond).
std::int16_t pcm16_of(float sample);

// Creates `path` (replacing what was there) holding an empty WAV file; false, with errno set,
// when it cannot.
bool wav_open(WavCapture& capture, const char* path, int rate_hz, int channels);

// Appends the frames as 16-bit PCM, then corrects the sizes in the header.
void wav_write(WavCapture& capture, std::span<const float> samples);

// Closes the file; the capture may be opened again.
void wav_close(WavCapture& capture);

}  // namespace zt::machine
