#include "machine/notices.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace zt::machine {
namespace {

// Standard error on a pipe for the test's length, so what is written can be read back.
class NoticesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        notices = Notices{};
        ASSERT_EQ(::pipe2(pipe_, O_NONBLOCK), 0);
        saved_ = ::dup(2);
        ::dup2(pipe_[1], 2);
    }
    void TearDown() override {
        ::dup2(saved_, 2);
        ::close(saved_);
        ::close(pipe_[0]);
        ::close(pipe_[1]);
        notices = Notices{};
    }
    std::string written() {
        std::string bytes;
        char buffer[8192];
        ssize_t count;
        while ((count = ::read(pipe_[0], buffer, sizeof buffer)) > 0)
            bytes.append(buffer, static_cast<std::size_t>(count));
        return bytes;
    }
    int pipe_[2] = {-1, -1};
    int saved_ = -1;
};

TEST_F(NoticesTest, OnATerminalEveryNoticeWaitsAndIsShownOnceAtTheEnd) {
    notices.mode = 1;  // standard error is the terminal
    notice("no sound device (none), playing silently");
    notice("cannot record to /x: No such file or directory");
    EXPECT_EQ(written(), "");
    EXPECT_TRUE(notices_held());
    show_held_notices();
    EXPECT_EQ(written(),
              "zephyrtone: no sound device (none), playing silently\n"
              "zephyrtone: cannot record to /x: No such file or directory\n");
    EXPECT_FALSE(notices_held());
    show_held_notices();
    EXPECT_EQ(written(), "");
    // Once the terminal is the user's again, nothing can wait any more.
    notice("late");
    EXPECT_EQ(written(), "zephyrtone: late\n");
}

TEST_F(NoticesTest, ElsewhereEachNoticeIsWrittenAtOnceAndNotAgain) {
    notice("told");  // the pipe is no terminal: decided at the first notice
    EXPECT_EQ(notices.mode, 2);
    EXPECT_EQ(written(), "zephyrtone: told\n");
    show_held_notices();
    EXPECT_EQ(written(), "");
}

TEST_F(NoticesTest, WhatDoesNotFitIsDroppedInWholeLines) {
    notices.mode = 1;
    const std::string text(100, 'n');
    const std::size_t line = text.size() + 13;  // "zephyrtone: " and the line end
    const std::size_t fitting = notices.held.size() / line;
    for (std::size_t i = 0; i < fitting + 3; ++i)
        notice(text);
    show_held_notices();
    const std::string shown = written();
    EXPECT_EQ(shown.size(), fitting * line);
    EXPECT_EQ(shown.substr(shown.size() - line), "zephyrtone: " + text + "\n");
}

}  // namespace
}  // namespace zt::machine
