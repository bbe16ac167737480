/*
 * Sleeps by moving virtual time, so no test waits in real time.
 */
#include "tests/fakes/fake_clock.hpp"

#include <gtest/gtest.h>

namespace zt::fakes {

void FakeClock::sleep_until(machine::Instant deadline) {
    // Records a failure without ending the test; the return keeps now_ from jumping to forever.
    if (deadline == machine::forever) {
        ADD_FAILURE() << "FakeClock: sleep_until(forever) would never return";
        return;
    }
    advance_to(deadline);
}

}  // namespace zt::fakes
