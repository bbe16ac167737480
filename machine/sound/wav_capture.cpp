#include "machine/sound/wav_capture.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "machine/notices.hpp"

namespace zt::machine {

RecordingOutcome recording_outcome;

namespace {

constexpr std::size_t header_bytes = 44;
// The RIFF sizes are 32-bit; the recording stops short of them (about 12 hours at 48 kHz mono).
constexpr std::uint32_t most_data_bytes = 0xFFFFFFFFu - header_bytes - 0xFFFF;

void put_le(std::uint8_t* at, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// False with errno set when not every byte could be written.
bool write_at(int fd, const std::uint8_t* bytes, std::size_t count, std::uint64_t offset) {
    while (count > 0) {
        const ssize_t written = pwrite(fd, bytes, count, static_cast<off_t>(offset));
        if (written < 0 && errno == EINTR) continue;
        if (written == 0) errno = EIO;
        if (written <= 0) return false;
        bytes += written;
        count -= static_cast<std::size_t>(written);
        offset += static_cast<std::uint64_t>(written);
    }
    return true;
}

std::array<std::uint8_t, header_bytes> header_of(const WavCapture& capture) {
    const auto block_bytes = static_cast<std::uint32_t>(2 * capture.channels);
    std::array<std::uint8_t, header_bytes> header{'R', 'I', 'F', 'F', 0,   0,  0, 0, 'W', 'A', 'V',
                                                  'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,   1,   0};
    put_le(&header[4], static_cast<std::uint32_t>(header_bytes - 8) + capture.data_bytes, 4);
    put_le(&header[22], static_cast<std::uint32_t>(capture.channels), 2);
    put_le(&header[24], static_cast<std::uint32_t>(capture.rate_hz), 4);
    put_le(&header[28], static_cast<std::uint32_t>(capture.rate_hz) * block_bytes, 4);
    put_le(&header[32], block_bytes, 2);
    put_le(&header[34], 16, 2);
    header[36] = 'd';
    header[37] = 'a';
    header[38] = 't';
    header[39] = 'a';
    put_le(&header[40], capture.data_bytes, 4);
    return header;
}

// The sizes go out after the data they count, so the header never claims what is not there;
// both in one write, with the unchanged format between them: a write a buffer is a system call
// a buffer, 94 a second.
bool write_sizes(const WavCapture& capture) {
    const std::array<std::uint8_t, header_bytes> header = header_of(capture);
    return write_at(capture.fd, header.data() + 4, header_bytes - 4, 4);
}

std::string kind_of(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISDIR(mode)) return "a directory";
    return "something";
}

bool refuse(const char* path, const std::string& cause) {
    recording_outcome.failed.store(true);
    notice(std::string("cannot record to ") + path + ": " + cause);
    return false;
}

// Stops a recording after a failure with `error`: the part of a buffer that went out past the
// counted data is cut off, so the file ends where its header says, and the file is closed.
void stop_recording(WavCapture& capture, const std::string& cause) {
    // Both best effort: on a full disk shrinking a file and rewriting its header's bytes, which
    // are already allocated, still work; otherwise the header counts no more than the file holds.
    [[maybe_unused]] const int cut =
        ftruncate(capture.fd, static_cast<off_t>(header_bytes + capture.data_bytes));
    write_sizes(capture);
    close(capture.fd);
    capture.fd = -1;
    capture.failed = true;
    recording_outcome.failed.store(true);
    notice(wav_stopped_text(capture, cause));
}

// What others did to the file while it was recorded, as told; empty: nothing. The header and
// the data written are checked, not trusted: a file cut short and then written on past its end
// reads as zeros (a hole) up to where the writing went on, "RIFF" included.
std::string spoiled_by_others(const WavCapture& capture) {
    struct stat info {};
    if (fstat(capture.fd, &info) != 0) return {};
    if (info.st_nlink == 0)
        return "recording lost: " + capture.path + " was deleted while it was made";
    const auto expected = static_cast<off_t>(header_bytes + capture.data_bytes);
    const std::array<std::uint8_t, header_bytes> header = header_of(capture);
    std::array<std::uint8_t, header_bytes> found{};
    const bool header_kept =
        pread(capture.fd, found.data(), found.size(), 0) == static_cast<ssize_t>(found.size()) &&
        found == header;
    // A hole before the end: part of what was written is gone (a file system that cannot tell
    // holes gives the file's end).
#if defined(SEEK_HOLE)
    const off_t first_hole = lseek(capture.fd, 0, SEEK_HOLE);
#else
    // A system that cannot be asked for holes (emscripten's in-memory files, which have none).
    const off_t first_hole = -1;
#endif
    const bool whole = first_hole < 0 || first_hole >= expected;
    if (info.st_size == expected && header_kept && whole) return {};
    return "recording spoiled: another program cut " + capture.path + " short or wrote over it";
}

}  // namespace

bool recording_failed() {
    return recording_outcome.failed.load();
}

std::string wav_stopped_text(const WavCapture& capture, const std::string& cause) {
    const int frame_bytes = 2 * std::max(capture.channels, 1);
    const double seconds = static_cast<double>(capture.data_bytes / frame_bytes) /
                           static_cast<double>(std::max(capture.rate_hz, 1));
    std::array<char, 48> kept{};
    std::snprintf(kept.data(), kept.size(), "%.1f", seconds);
    return std::string("recording stopped after ") + kept.data() + " s: " + cause;
}

std::int16_t pcm16_of(float sample) {
    const long value = std::lrint(static_cast<double>(sample) * 32767.0);
    return static_cast<std::int16_t>(std::clamp<long>(value, -32768, 32767));
}

bool wav_open(WavCapture& capture, const char* path, int rate_hz, int channels) {
    wav_close(capture);
    // Looked at before it is opened, so that a device is never opened at all (opening some has
    // effects of its own: a tape rewinds, a terminal could become ours).
    struct stat info {};
    if (stat(path, &info) == 0 && !S_ISREG(info.st_mode)) {
        return refuse(path, kind_of(info.st_mode) + ", not a regular file");
    }
    // Should one appear in its place meanwhile: opened for reading too (the finish reads the
    // header back), a FIFO never waits for a reader, O_NONBLOCK keeps a device from waiting, and
    // O_NOCTTY keeps a terminal from becoming ours.
    const int fd = open(path, O_RDWR | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0) return refuse(path, std::strerror(errno));
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return refuse(path, kind_of(info.st_mode) + ", not a regular file");
    }
    // A second program recording to the same file would cut the first one's recording off and
    // write over it; the first holds it locked as long as it records.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        close(fd);
        if (error == EWOULDBLOCK) return refuse(path, "another program is recording to it");
        return refuse(path, std::strerror(error));
    }
    const WavCapture opened{fd, path, rate_hz, channels, 0, false};
    const std::array<std::uint8_t, header_bytes> header = header_of(opened);
    // What was there is replaced only now that it is known to be a regular file.
    if (ftruncate(fd, 0) != 0 || !write_at(fd, header.data(), header.size(), 0)) {
        const int error = errno;
        close(fd);
        // Not even a header fits: no file is better than one that is not a WAV file.
        unlink(path);
        return refuse(path, std::strerror(error));
    }
    capture = opened;
    recording_outcome.sealed.store(false);
    return true;
}

namespace {

// One buffer: the data, then the sizes in the header.
void write_buffer(WavCapture& capture, std::span<const float> samples) {
    std::array<std::uint8_t, 1024> bytes{};
    while (!samples.empty()) {
        const std::size_t count = std::min(samples.size(), bytes.size() / 2);
        if (capture.data_bytes + 2 * count > most_data_bytes) {
            stop_recording(capture, "a WAV file holds no more");
            return;
        }
        for (std::size_t i = 0; i < count; ++i) {
            put_le(&bytes[2 * i], static_cast<std::uint16_t>(pcm16_of(samples[i])), 2);
        }
        if (!write_at(capture.fd, bytes.data(), 2 * count, header_bytes + capture.data_bytes)) {
            stop_recording(capture, std::strerror(errno));
            return;
        }
        capture.data_bytes += static_cast<std::uint32_t>(2 * count);
        samples = samples.subspan(count);
    }
    if (!write_sizes(capture)) stop_recording(capture, std::strerror(errno));
}

}  // namespace

void wav_seal() {
    recording_outcome.sealed.store(true);
    for (int waited_ms = 0; waited_ms < 100 && recording_outcome.writing.load(); ++waited_ms) {
        const timespec millisecond{0, 1000000};
        nanosleep(&millisecond, nullptr);
    }
}

void wav_write(WavCapture& capture, std::span<const float> samples) {
    if (capture.fd < 0 || capture.failed) return;
    // Both sequentially consistent: either the seal sees this buffer under way and waits for it,
    // or this side sees the seal and writes nothing.
    recording_outcome.writing.store(true);
    if (!recording_outcome.sealed.load()) write_buffer(capture, samples);
    recording_outcome.writing.store(false);
}

void wav_close(WavCapture& capture) {
    if (capture.fd >= 0) {
        // A disk that fills up as the kernel writes the data back tells so only here.
        int error = fdatasync(capture.fd) == 0 || errno == EINVAL ? 0 : errno;
        if (const std::string spoiled = spoiled_by_others(capture); !spoiled.empty()) {
            recording_outcome.failed.store(true);
            notice(spoiled);
        }
        if (close(capture.fd) != 0 && error == 0 && errno != EINTR) error = errno;
        if (error != 0) {
            recording_outcome.failed.store(true);
            notice(wav_stopped_text(capture, std::strerror(error)));
        }
    }
    capture = WavCapture{};
}

}  // namespace zt::machine
