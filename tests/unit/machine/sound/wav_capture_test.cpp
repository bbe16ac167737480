#include "machine/sound/wav_capture.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "machine/notices.hpp"

namespace zt::machine {
namespace {

std::uint32_t le(const std::vector<std::uint8_t>& bytes, std::size_t at, int width) {
    std::uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = value << 8 | bytes[at + static_cast<std::size_t>(i)];
    return value;
}

struct Wav {
    bool valid = false;
    int rate_hz = 0;
    int channels = 0;
    int bits = 0;
    std::vector<std::int16_t> samples;
};

// Reads the file as a strict reader would: the sizes in the header must fit the file.
Wav read_wav(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                          std::istreambuf_iterator<char>());
    Wav wav;
    if (bytes.size() < 44) return wav;
    const std::string riff(bytes.begin(), bytes.begin() + 4);
    const std::string wave(bytes.begin() + 8, bytes.begin() + 16);
    const std::string data(bytes.begin() + 36, bytes.begin() + 40);
    const std::uint32_t data_bytes = le(bytes, 40, 4);
    if (riff != "RIFF" || wave != "WAVEfmt " || data != "data" || le(bytes, 16, 4) != 16 ||
        le(bytes, 20, 2) != 1 || le(bytes, 4, 4) != 36 + data_bytes ||
        44 + data_bytes > bytes.size() || data_bytes % 2 != 0) {
        return wav;
    }
    wav.channels = static_cast<int>(le(bytes, 22, 2));
    wav.rate_hz = static_cast<int>(le(bytes, 24, 4));
    wav.bits = static_cast<int>(le(bytes, 34, 2));
    if (le(bytes, 28, 4) != static_cast<std::uint32_t>(wav.rate_hz * wav.channels * 2) ||
        le(bytes, 32, 2) != static_cast<std::uint32_t>(wav.channels * 2)) {
        return wav;
    }
    for (std::size_t at = 44; at < 44 + data_bytes; at += 2) {
        wav.samples.push_back(static_cast<std::int16_t>(le(bytes, at, 2)));
    }
    wav.valid = true;
    return wav;
}

class WavCaptureTest : public ::testing::Test {
  protected:
    void TearDown() override { std::remove(path.c_str()); }
    std::string path =
        ::testing::TempDir() + "wav_capture_test_" + std::to_string(getpid()) + ".wav";
};

TEST(Pcm16Test, SamplesBecomeRoundedClippedIntegers) {
    const struct {
        float sample;
        std::int16_t pcm;
    } cases[] = {{0.0f, 0},       {1.0f, 32767}, {-1.0f, -32767}, {2.0f, 32767},
                 {-2.0f, -32768}, {0.25f, 8192}, {0.5f, 16384},  // 16383.5: to even
                 {-0.5f, -16384}, {1e-6f, 0},    {0.0000305f, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(pcm16_of(c.sample), c.pcm) << c.sample;
}

TEST_F(WavCaptureTest, TheFileIsValidAfterEveryBuffer) {
    WavCapture capture;
    ASSERT_TRUE(wav_open(capture, path.c_str(), 48000, 1));
    Wav wav = read_wav(path);
    ASSERT_TRUE(wav.valid);
    EXPECT_EQ(wav.rate_hz, 48000);
    EXPECT_EQ(wav.channels, 1);
    EXPECT_EQ(wav.bits, 16);
    EXPECT_TRUE(wav.samples.empty());

    std::vector<std::int16_t> expected;
    for (int buffer = 0; buffer < 5; ++buffer) {
        std::vector<float> samples(700 + 100 * buffer);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            samples[i] = static_cast<float>(static_cast<int>(i % 200) - 100) / 100.0f;
            expected.push_back(pcm16_of(samples[i]));
        }
        wav_write(capture, samples);
        wav = read_wav(path);
        ASSERT_TRUE(wav.valid) << buffer;
        ASSERT_EQ(wav.samples, expected) << buffer;
    }
    wav_close(capture);
    EXPECT_EQ(read_wav(path).samples, expected);
}

TEST_F(WavCaptureTest, AProcessKilledWhileRecordingLeavesAValidFile) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        WavCapture capture;
        if (!wav_open(capture, path.c_str(), 48000, 1)) _exit(1);
        std::vector<float> samples(256, 0.25f);
        // About 0.5 MB a second, for at most 20 s should nobody kill it.
        for (int buffer = 0; buffer < 40000; ++buffer) {
            wav_write(capture, samples);
            usleep(500);
        }
        _exit(0);
    }
    // Let it record a second's worth, then kill it wherever it is.
    struct stat info {};
    for (int tries = 0; tries < 5000; ++tries) {
        if (stat(path.c_str(), &info) == 0 && info.st_size > 44 + 2 * 48000) break;
        usleep(1000);
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    const Wav wav = read_wav(path);
    ASSERT_TRUE(wav.valid);
    EXPECT_GE(wav.samples.size(), 48000u);
    for (std::int16_t sample : wav.samples)
        ASSERT_EQ(sample, pcm16_of(0.25f));
}

TEST_F(WavCaptureTest, AFileThatCannotBeCreatedIsReported) {
    recording_outcome.failed = false;
    WavCapture capture;
    EXPECT_FALSE(wav_open(capture, "/nonexistent-directory/x.wav", 48000, 1));
    EXPECT_TRUE(recording_failed());
    // Writing to a capture that never opened is harmless.
    std::vector<float> samples(10, 0.5f);
    wav_write(capture, samples);
    recording_outcome.failed = false;
}

TEST_F(WavCaptureTest, ANonRegularFileIsRefusedWithoutBlocking) {
    // A FIFO with no reader would hold a blocking open() for ever; one with a reader would take
    // the recording into a pipe. A device or a socket is no place for a recording either.
    const std::string fifo = path + ".fifo";
    const std::string socket_path = path + ".socket";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socket_path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    const int fifo_reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fifo_reader, 0);
    for (const std::string& target :
         {fifo, std::string("/dev/null"), socket_path, std::string(::testing::TempDir())}) {
        recording_outcome.failed = false;
        WavCapture capture;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(wav_open(capture, target.c_str(), 48000, 1)) << target;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << target;
        EXPECT_TRUE(recording_failed()) << target;
        EXPECT_EQ(capture.fd, -1) << target;
    }
    // Nothing was written into the pipe.
    std::array<char, 16> got{};
    EXPECT_LE(read(fifo_reader, got.data(), got.size()), 0);
    struct stat info {};
    ASSERT_EQ(stat("/dev/null", &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode));
    close(fifo_reader);
    close(listener);
    unlink(fifo.c_str());
    unlink(socket_path.c_str());
    recording_outcome.failed = false;
}

TEST_F(WavCaptureTest, AFileSizeLimitStopsTheRecordingAndKeepsAValidFileOfWhatWasWritten) {
    // In a child, where the limit and an ignored SIGXFSZ stay: past the limit writes fail with
    // EFBIG. 10000 bytes of sound fit: 9 buffers of 512 frames and part of the tenth.
    constexpr rlim_t limit_bytes = 44 + 10000;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{limit_bytes, limit_bytes};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
        WavCapture capture;
        if (!wav_open(capture, path.c_str(), 48000, 1)) _exit(11);
        std::vector<float> samples(512, 0.25f);
        for (int buffer = 0; buffer < 20; ++buffer)
            wav_write(capture, samples);
        // Stopped, closed, and told: a failure for the whole run.
        if (!capture.failed || capture.fd != -1 || !recording_failed()) _exit(12);
        if (capture.data_bytes != 9 * 1024) _exit(13);
        wav_close(capture);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const Wav wav = read_wav(path);
    ASSERT_TRUE(wav.valid);
    // The buffers went out whole until the tenth, of which the part that fitted is cut off.
    EXPECT_EQ(wav.samples, std::vector<std::int16_t>(9 * 512, pcm16_of(0.25f)));
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 44 + 2 * static_cast<off_t>(wav.samples.size()));
}

TEST_F(WavCaptureTest, AWriteErrorStopsTheRecordingAndTheFileKeepsWhatCameBefore) {
    recording_outcome.failed = false;
    WavCapture capture;
    ASSERT_TRUE(wav_open(capture, path.c_str(), 48000, 1));
    std::vector<float> samples(480, -0.5f);
    wav_write(capture, samples);
    // The descriptor taken away underneath: every later write fails (EBADF).
    close(capture.fd);
    wav_write(capture, samples);
    EXPECT_TRUE(capture.failed);
    EXPECT_TRUE(recording_failed());
    wav_write(capture, samples);
    const Wav wav = read_wav(path);
    ASSERT_TRUE(wav.valid);
    EXPECT_EQ(wav.samples, std::vector<std::int16_t>(480, pcm16_of(-0.5f)));
    wav_close(capture);
    recording_outcome.failed = false;
}

// What the notices hold, told while standard error counts as a terminal.
std::string held_notices() {
    return std::string(notices.held.data(), static_cast<std::size_t>(notices.held_bytes));
}

// Another program deletes, cuts short or writes over the file while it is recorded: the finish
// says so, and the recording counts as failed.
TEST_F(WavCaptureTest, AFileSpoiledByAnotherProgramIsToldAtTheFinish) {
    const struct {
        const char* name;
        void (*spoil)(const std::string& path);
        const char* told;
    } cases[] = {
        {"deleted", [](const std::string& file) { ::unlink(file.c_str()); },
         "recording lost: PATH was deleted while it was made"},
        {"cut to nothing",
         [](const std::string& file) { ASSERT_EQ(::truncate(file.c_str(), 0), 0); },
         "recording spoiled: another program cut PATH short or wrote over it"},
        {"cut within its data",
         [](const std::string& file) { ASSERT_EQ(::truncate(file.c_str(), 44 + 2 * 4800), 0); },
         "recording spoiled: another program cut PATH short or wrote over it"},
        {"header written over",
         [](const std::string& file) {
             const int fd = ::open(file.c_str(), O_WRONLY);
             ASSERT_EQ(::pwrite(fd, "RIFX", 4, 0), 4);
             ::close(fd);
         },
         "recording spoiled: another program cut PATH short or wrote over it"},
        {"left alone", [](const std::string&) {}, ""},
    };
    for (const auto& c : cases) {
        recording_outcome.failed = false;
        notices = Notices{};
        notices.mode = 1;
        WavCapture capture;
        ASSERT_TRUE(wav_open(capture, path.c_str(), 48000, 1));
        // Far more than a block of the file system each, so that a cut leaves a hole behind.
        const std::vector<float> samples(48000, 0.25f);
        wav_write(capture, samples);
        c.spoil(path);
        wav_write(capture, samples);
        wav_close(capture);
        std::string told = c.told;
        if (const auto at = told.find("PATH"); at != std::string::npos) told.replace(at, 4, path);
        EXPECT_EQ(held_notices(), told.empty() ? "" : "zephyrtone: " + told + "\n") << c.name;
        EXPECT_EQ(recording_failed(), !told.empty()) << c.name;
    }
    notices = Notices{};
    recording_outcome.failed = false;
}

// A second recording to a file being recorded is refused and leaves the first one whole.
TEST_F(WavCaptureTest, ASecondRecordingToTheSameFileIsRefused) {
    recording_outcome.failed = false;
    notices = Notices{};
    notices.mode = 1;
    WavCapture first;
    ASSERT_TRUE(wav_open(first, path.c_str(), 48000, 1));
    const std::vector<float> samples(4800, -0.25f);
    wav_write(first, samples);
    WavCapture second;
    EXPECT_FALSE(wav_open(second, path.c_str(), 48000, 1));
    EXPECT_TRUE(recording_failed());
    EXPECT_EQ(held_notices(),
              "zephyrtone: cannot record to " + path + ": another program is recording to it\n");
    wav_write(second, samples);
    wav_write(first, samples);
    wav_close(first);
    const Wav wav = read_wav(path);
    ASSERT_TRUE(wav.valid);
    EXPECT_EQ(wav.samples, std::vector<std::int16_t>(9600, pcm16_of(-0.25f)));
    // Once the first is done the file is free again.
    WavCapture again;
    EXPECT_TRUE(wav_open(again, path.c_str(), 48000, 1));
    wav_close(again);
    notices = Notices{};
    recording_outcome.failed = false;
}

// The end by a signal seals the file while the audio thread writes buffer after buffer: from
// then on it is a whole WAV file and stays as it is.
TEST_F(WavCaptureTest, ASealedRecordingIsWholeAndWrittenNoMore) {
    WavCapture capture;
    ASSERT_TRUE(wav_open(capture, path.c_str(), 48000, 1));
    std::atomic<bool> done{false};
    std::thread audio([&] {
        const std::vector<float> samples(2000, 0.5f);
        while (!done.load())
            wav_write(capture, samples);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    wav_seal();
    const Wav sealed = read_wav(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    done.store(true);
    audio.join();
    ASSERT_TRUE(sealed.valid);
    EXPECT_FALSE(sealed.samples.empty());
    const Wav later = read_wav(path);
    EXPECT_TRUE(later.valid);
    EXPECT_EQ(later.samples.size(), sealed.samples.size());
    recording_outcome.sealed = false;
    wav_close(capture);
}

TEST(WavStoppedTextTest, SaysHowMuchWasKeptAndWhy) {
    const struct {
        std::uint32_t data_bytes;
        int rate_hz;
        int channels;
        const char* text;
    } cases[] = {
        {2 * 48000 * 124 / 10, 48000, 1, "recording stopped after 12.4 s: No space left on device"},
        {0, 48000, 1, "recording stopped after 0.0 s: No space left on device"},
        {4 * 44100 * 3, 44100, 2, "recording stopped after 3.0 s: No space left on device"},
    };
    for (const auto& c : cases) {
        WavCapture capture;
        capture.data_bytes = c.data_bytes;
        capture.rate_hz = c.rate_hz;
        capture.channels = c.channels;
        EXPECT_EQ(wav_stopped_text(capture, std::strerror(ENOSPC)), c.text);
    }
}

}  // namespace
}  // namespace zt::machine
