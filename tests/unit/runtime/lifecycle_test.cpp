#include "runtime/lifecycle.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>

#include "machine/sound/wav_capture.hpp"
#include "runtime/errors.hpp"
#include "tests/unit/runtime/runtime_fixture.hpp"

namespace zt {
namespace {

class FinishProgramTest : public RuntimeTest {
  protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        RuntimeTest::SetUp();
    }
};

struct EndCase {
    std::uint16_t end_reason;
    bool redirected;
    int status;
    bool key_wait;
};

// A key wait reads the console: with no key to give, the fake console aborts the child. So a
// wait that should not happen shows as that abort, and one that should, as the abort too until
// a key comes after the wait's delay (one typed ahead is discarded).
TEST_F(FinishProgramTest, ExitStatusAndKeyWaitForEveryEndCode) {
    const EndCase cases[] = {
        {0, false, 0, false},      {0, true, 0, false},      {0x800D, false, 0, true},
        {0x800D, true, 0, false},  {62, false, 1, true},     {62, true, 1, false},
        {255, true, 1, false},     {0x9000, false, 1, true}, {0x9007, true, 1, false},
        {0x9801, false, 1, false}, {0x9800, true, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << std::hex << c.end_reason << " redirected " << c.redirected);
        auto finish = [&] {
            if (c.redirected) redirect();
            lifecycle.end_reason = c.end_reason;
            finish_program();
        };
        if (c.key_wait) {
            EXPECT_EXIT(finish(), testing::KilledBySignal(SIGABRT), "wait forever");
            EXPECT_EXIT(
                {
                    terminal.add_input_at(clock.now() + std::chrono::seconds(1), "k");
                    finish();
                },
                testing::ExitedWithCode(c.status), "");
        } else {
            EXPECT_EXIT(finish(), testing::ExitedWithCode(c.status), "");
        }
    }
}

TEST_F(FinishProgramTest, LowLevelFailureEndsWith255) {
    redirect();
    EXPECT_EXIT(low_level_failure(2), testing::ExitedWithCode(255), "");
}

TEST_F(FinishProgramTest, ReportedErrorsEndTheProgram) {
    redirect();
    EXPECT_EXIT(error_report({62, {0x0001, 0x0002}}), testing::ExitedWithCode(1), "");
    EXPECT_EXIT(break_stop(), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(end_program(), testing::ExitedWithCode(0), "");
}

TEST_F(FinishProgramTest, AFailedRecordingMakesEveryChosenEndAFailure) {
    redirect();
    for (const std::uint16_t end_reason : {std::uint16_t{0}, std::uint16_t{0x800D}}) {
        SCOPED_TRACE(testing::Message() << std::hex << end_reason);
        EXPECT_EXIT(
            {
                machine::recording_outcome.failed = true;
                lifecycle.end_reason = end_reason;
                finish_program();
            },
            testing::ExitedWithCode(1), "");
    }
}

}  // namespace
}  // namespace zt
