#include "machine/sound/sound_lead.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zt::machine {
namespace {

using std::chrono::milliseconds;

const Instant begin = Instant{} + std::chrono::hours(1);

TEST(SoundLeadTest, TheLeadCoversTheDeepestDropOfTheLastSecondsInWholeBuffers) {
    struct Case {
        std::string name;
        std::vector<std::int64_t> drops;  // one every 20 ms from the start
        std::int64_t lead;                // right after the last
    };
    const std::vector<Case> cases = {
        {"nothing seen", {}, 1024},
        // The renderer waits for room for a buffer, and a quantum of 128 takes it below that.
        {"a quantum at a time", {640, 650, 700}, 1024},
        {"a quantum at a time, woken late once", {640, 900, 640}, 1536},
        {"bursts of eight quanta", {1024, 1100, 1024}, 1536},
        {"bursts of sixteen quanta", {2048, 2100}, 2560},
        {"cycles of 4096 frames", {4096, 4096}, 4608},
        {"missing frames count as deeper", {1024 + 700}, 2048},
        {"no more than the bound", {20000}, lead_most_frames},
    };
    for (const Case& c : cases) {
        SoundLead lead;
        lead_reset(lead, begin);
        Instant at = begin;
        for (std::int64_t drop : c.drops) {
            at += milliseconds(20);
            lead_note_drop(lead, at, drop);
        }
        EXPECT_EQ(lead_frames(lead, at), c.lead) << c.name;
        EXPECT_EQ(lead_frames(lead, at) % 512, 0) << c.name;
    }
}

TEST(SoundLeadTest, TheLeadFallsBackOnceThePullsHaveBeenSmallerForItsMemory) {
    SoundLead lead;
    lead_reset(lead, begin);
    lead_note_drop(lead, begin + milliseconds(100), 4096);
    // A quantum at a time from then on, every 2.7 ms.
    std::int64_t ms = 100;
    for (; ms < 100 + lead_memory.count() - lead_slot.count(); ms += 3) {
        lead_note_drop(lead, begin + milliseconds(ms), 640);
        ASSERT_EQ(lead_frames(lead, begin + milliseconds(ms)), 4608) << ms;
    }
    for (; ms < 100 + lead_memory.count() + lead_slot.count(); ms += 3)
        lead_note_drop(lead, begin + milliseconds(ms), 640);
    EXPECT_EQ(lead_frames(lead, begin + milliseconds(ms)), 1024);
    // And grows again at once.
    lead_note_drop(lead, begin + milliseconds(ms), 2048);
    EXPECT_EQ(lead_frames(lead, begin + milliseconds(ms)), 2560);
    // A look after a long quiet (no pulls for longer than the memory) forgets everything.
    EXPECT_EQ(lead_frames(lead, begin + milliseconds(ms) + std::chrono::seconds(60)), 1024);
}

}  // namespace
}  // namespace zt::machine
