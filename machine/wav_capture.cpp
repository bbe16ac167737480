/*
 * Records float samples as a 16-bit PCM WAV file. Opening lays down a 44-byte header for zero
 * data; each write then converts samples in chunks of up to 512, places them by absolute offset
 * behind the data already counted, and rewrites the two size fields. WavCapture carries the
 * descriptor, byte count and failure flag between calls, so writing without an open file, or after
 * a failure, does nothing.
 */
#include "machine/wav_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace zt::machine {

namespace {

constexpr std::size_t header_bytes = 44;
// The RIFF sizes are 32-bit; the recording stops short of them (about 12 hours at 48 kHz mono).
constexpr std::uint32_t most_data_bytes = 0xFFFFFFFFu - header_bytes - 0xFFFF;

// Lowest byte first: 48000 (BB80h) over 4 bytes becomes 80 BB 00 00.
void put_le(std::uint8_t* at, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

bool write_at(int fd, const std::uint8_t* bytes, std::size_t count, std::uint64_t offset) {
    while (count > 0) {
        const ssize_t written = pwrite(fd, bytes, count, static_cast<off_t>(offset));
        // A short write continues from where it stopped; zero counts as failure, since a call
        // without progress could repeat for ever.
        if (written <= 0) return false;
        bytes += written;
        count -= static_cast<std::size_t>(written);
        offset += static_cast<std::uint64_t>(written);
    }
    return true;
}

// The data size comes after the data it counts, so the header never claims what is not there.
bool write_sizes(const WavCapture& capture) {
    std::array<std::uint8_t, 4> riff{};
    std::array<std::uint8_t, 4> data{};
    // The RIFF size leaves out its own first 8 bytes: 1000 data bytes give 1036. most_data_bytes
    // keeps the sum within 32 bits.
    put_le(riff.data(), static_cast<std::uint32_t>(header_bytes - 8) + capture.data_bytes, 4);
    put_le(data.data(), capture.data_bytes, 4);
    return write_at(capture.fd, data.data(), data.size(), 40) &&
           write_at(capture.fd, riff.data(), riff.size(), 4);
}

}  // namespace

std::int16_t pcm16_of(float sample) {
    // 1.0 gives 32767 and -1.0 gives -32767; -32768 comes only from samples below -1.
    const long value = std::lrint(static_cast<double>(sample) * 32767.0);
    return static_cast<std::int16_t>(std::clamp<long>(value, -32768, 32767));
}

bool wav_open(WavCapture& capture, const char* path, int rate_hz, int channels) {
    // A capture still open is closed even if the new path then cannot be opened.
    wav_close(capture);
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const auto block_bytes = static_cast<std::uint32_t>(2 * channels);
    std::array<std::uint8_t, header_bytes> header{'R', 'I', 'F', 'F', 0,   0,  0, 0, 'W', 'A', 'V',
                                                  'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,   1,   0};
    put_le(&header[22], static_cast<std::uint32_t>(channels), 2);
    put_le(&header[24], static_cast<std::uint32_t>(rate_hz), 4);
    put_le(&header[28], static_cast<std::uint32_t>(rate_hz) * block_bytes, 4);
    put_le(&header[32], block_bytes, 2);
    put_le(&header[34], 16, 2);
    header[36] = 'd';
    header[37] = 'a';
    header[38] = 't';
    header[39] = 'a';
    // 36, the size for no data; bytes 40 to 43 stay zero from the initialiser.
    put_le(&header[4], static_cast<std::uint32_t>(header_bytes - 8), 4);
    if (!write_at(fd, header.data(), header.size(), 0)) {
        close(fd);
        return false;
    }
    capture = WavCapture{fd, rate_hz, channels, 0, false};
    return true;
}

void wav_write(WavCapture& capture, std::span<const float> samples) {
    if (capture.fd < 0 || capture.failed) return;
    std::array<std::uint8_t, 1024> bytes{};
    while (!samples.empty()) {
        const std::size_t count = std::min(samples.size(), bytes.size() / 2);
        // Chunks this call has already stored stay counted; the flag stops later calls.
        if (capture.data_bytes + 2 * count > most_data_bytes) {
            capture.failed = true;
            break;
        }
        for (std::size_t i = 0; i < count; ++i) {
            put_le(&bytes[2 * i], static_cast<std::uint16_t>(pcm16_of(samples[i])), 2);
        }
        if (!write_at(capture.fd, bytes.data(), 2 * count, header_bytes + capture.data_bytes)) {
            capture.failed = true;
            break;
        }
        // Advances only after the whole chunk is written, being both the next offset and the size
        // in the header.
        capture.data_bytes += static_cast<std::uint32_t>(2 * count);
        samples = samples.subspan(count);
    }
    // A failed write may have left part of a buffer behind the data; the sizes exclude it.
    if (!write_sizes(capture)) capture.failed = true;
}

void wav_close(WavCapture& capture) {
    if (capture.fd >= 0) close(capture.fd);
    capture = WavCapture{};
}

}  // namespace zt::machine
