// The tasks of the page without shared memory (machine/threads, compiled without threads): run
// under node as the page's host runs them, one thread, Asyncify's fibers, the event loop given
// back while every task waits.
#include "machine/threads.hpp"

#include <emscripten/emscripten.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "machine/ports.hpp"

namespace zt::machine {
namespace {

static_assert(ZT_ONE_THREAD, "built without threads");

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(OneThreadTasks, TakeTurnsThroughAConditionInTheOrderTheyWait) {
    std::mutex mutex;
    Condition changed;
    int turn = 0;
    std::vector<std::string> log;
    auto player = [&](int mine, const char* name) {
        return [&, mine, name] {
            for (int round = 0; round < 3; ++round) {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] { return turn % 3 == mine; });
                log.push_back(name);
                ++turn;
                changed.notify_all();
            }
        };
    };
    Task* one = start_task("one", player(1, "one"));
    Task* two = start_task("two", player(2, "two"));
    player(0, "main")();
    join_task(one);
    join_task(two);
    EXPECT_EQ(log, (std::vector<std::string>{"main", "one", "two", "main", "one", "two", "main",
                                             "one", "two"}));
}

TEST(OneThreadTasks, ATimedWaitEndsAtItsDeadlineNotBeforeWhileAnotherTaskSleeps) {
    std::mutex mutex;
    Condition never;
    int slept = 0;
    Task* sleeper = start_task("sleeper", [&] {
        for (int i = 0; i < 5; ++i) {
            sleep_until_monotonic_ns(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         (Clock::now() + milliseconds(2)).time_since_epoch())
                                         .count());
            ++slept;
        }
    });
    const auto start = Clock::now();
    std::unique_lock<std::mutex> lock(mutex);
    const std::cv_status status = never.wait_until(lock, start + milliseconds(30));
    lock.unlock();
    EXPECT_EQ(status, std::cv_status::timeout);
    EXPECT_GE(Clock::now() - start, milliseconds(30));
    join_task(sleeper);
    EXPECT_EQ(slept, 5);
}

TEST(OneThreadTasks, AWordWaitEndsWhenTheWordChangesOrIsWoken) {
    std::atomic<std::uint32_t> word{0};
    std::vector<int> seen;
    Task* waiter = start_task("waiter", [&] {
        wait_on_word(word, 0, INFINITY);
        seen.push_back(static_cast<int>(word.load()));
        // Woken with the word unchanged: the wait ends all the same.
        wait_on_word(word, 1, INFINITY);
        seen.push_back(static_cast<int>(word.load()));
    });
    // Its first turn, to begin waiting.
    yield_now();
    word.store(1);
    yield_now();
    wake_word(word);
    join_task(waiter);
    EXPECT_EQ(seen, (std::vector<int>{1, 1}));
}

TEST(OneThreadTasks, ABusyWaitThatYieldsLetsTheTaskItWaitsForFinish) {
    std::atomic<bool> busy{true};
    Task* worker = start_task("worker", [&] {
        sleep_until_monotonic_ns(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     (Clock::now() + milliseconds(5)).time_since_epoch())
                                     .count());
        busy.store(false);
    });
    while (busy.load())
        yield_now();
    join_task(worker);
    EXPECT_FALSE(busy.load());
}

// A message from outside (the host's key or the worklet's pull) writes the word and wakes the
// program through Module.ztIdleWake while every task waits in the event loop.
TEST(OneThreadTasks, TheEventLoopRunsWhileEveryTaskWaitsAndAMessageWakesThem) {
    std::atomic<std::uint32_t> word{0};
    EM_ASM(
        {
            setTimeout(
                function() {
                    HEAPU32[$0 >> 2] = 7;
                    if (Module["ztIdleWake"]) Module["ztIdleWake"]();
                },
                20);
        },
        &word);
    const auto start = Clock::now();
    while (word.load() == 0)
        wait_on_word(word, 0, 5000.0);
    EXPECT_EQ(word.load(), 7u);
    EXPECT_LT(Clock::now() - start, milliseconds(2000));
}

}  // namespace
}  // namespace zt::machine

namespace {
// After the tasks have come and gone, the program's end still runs its atexit handlers and ends
// the module: the runtime is not kept alive by a task's first turn.
void say_the_end() {
    std::puts("one-thread tasks: the end ran its handlers");
    std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    std::atexit(say_the_end);
    std::exit(RUN_ALL_TESTS());
}
