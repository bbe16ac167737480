/*
 * Keeps the deepest drops in a ring of time slots and turns the largest into a lead; noting and
 * reading both advance the ring first, so old drops expire even without new ones.
 */
#include "machine/sound/sound_lead.hpp"

#include <algorithm>

#include "machine/sound/sound_backend.hpp"

namespace zt::machine {

namespace {

// Moves to the slot of `now`, clearing the slots passed over.
void advance(SoundLead& lead, Instant now) {
    const std::int64_t slot = (now - lead.origin) / lead_slot;
    // A fresh lead (slot -1) or a gap as long as the ring leaves no drop to keep.
    if (lead.slot < 0 || slot - lead.slot >= lead_slots) {
        lead.deepest.fill(0);
    } else {
        for (std::int64_t s = lead.slot + 1; s <= slot; ++s)
            lead.deepest[static_cast<std::size_t>(s % lead_slots)] = 0;
    }
    // An earlier `now` never moves the slot back.
    lead.slot = std::max(lead.slot, slot);
}

}  // namespace

void lead_reset(SoundLead& lead, Instant now) {
    lead = SoundLead{};
    lead.origin = now;
}

void lead_note_drop(SoundLead& lead, Instant now, std::int64_t frames) {
    advance(lead, now);
    std::int64_t& deepest = lead.deepest[static_cast<std::size_t>(lead.slot % lead_slots)];
    deepest = std::max(deepest, frames);
}

std::int64_t lead_frames(SoundLead& lead, Instant now) {
    advance(lead, now);
    const std::int64_t deepest = *std::max_element(lead.deepest.begin(), lead.deepest.end());
    constexpr std::int64_t buffer = sound_buffer_frames;
    // Rounds up: with buffers of 512, a drop of 1000 needs 1256 and gives 1536.
    const std::int64_t wanted = (deepest + lead_margin_frames + buffer - 1) / buffer * buffer;
    return std::clamp(wanted, lead_least_frames, lead_most_frames);
}

}  // namespace zt::machine
