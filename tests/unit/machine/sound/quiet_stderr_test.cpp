/*
 * Lines a library writes straight to stderr vanish while a QuietStderr lives, the first kept for
 * asking, and a notice still comes out.
 */
#include "machine/sound/quiet_stderr.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "machine/notices.hpp"

namespace zt::machine {
namespace {

TEST(QuietStderrTest, LibrariesLinesStayOffStandardErrorNoticesGetThrough) {
    testing::internal::CaptureStderr();
    std::string first;
    {
        // Made inside the capture, so what it lets through lands in the captured text.
        QuietStderr quiet;
        std::fputs("ALSA lib confmisc.c:855:(parse_card) cannot find card '0'\n", stderr);
        notice("recording stopped after 1.0 s: No space left on device");
        std::fputs("ALSA lib pcm.c:2664:(snd_pcm_open_noupdate) Unknown PCM default\n", stderr);
        first = quiet.first_line();
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "zephyrtone: recording stopped after 1.0 s: No space left on device\n");
    // The later line does not replace the first, and the newline is dropped.
    EXPECT_EQ(first, "ALSA lib confmisc.c:855:(parse_card) cannot find card '0'");
}

}  // namespace
}  // namespace zt::machine
