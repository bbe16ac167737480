#pragma once
// How far a renderer keeps its ring ahead of a reader that pulls at the server's or the engine's
// schedule: one quantum of 128 frames every 2.7 ms, bursts of 8 or 16 quanta every 20-40 ms
// (Firefox on PulseAudio), or 1024, 2048, 4096 frames a cycle (a PipeWire graph forced to a
// larger quantum). A fixed lead of two buffers held the first and ran dry in the others.
//
// The reader notes, after each pull, how many frames the ring still held (below zero: how many
// it missed); the renderer, each time it looks, takes the lowest since its last look, and its
// lead less that is the drop: how far the reader got before the renderer could answer, the
// buffer the renderer waits to have room for, the reader's pulls and the renderer's own
// wake-up together. The lead is the largest drop of the last lead_memory, plus
// lead_margin_frames, in whole buffers, within [lead_least_frames, lead_most_frames]: it grows
// at the first deep pull and falls back once the pulls have been smaller for lead_memory.
#include <array>
#include <chrono>
#include <cstdint>

#include "machine/ports.hpp"

namespace zt::machine {

// Two buffers: what a reader pulling a quantum at a time needs (no underrun in 10 s of
// headless Chromium with its main thread busy 80 ms of every 100 and 16 busy loops on 15 cores).
inline constexpr std::int64_t lead_least_frames = 1024;
// 170 ms at 48 kHz: a 4096-frame cycle and its margin, which is the largest quantum a desktop's
// PipeWire runs (its max-quantum as shipped is 8192 and asked for by no player we know).
inline constexpr std::int64_t lead_most_frames = 8192;
// Beyond the deepest drop, 5.3 ms: the drop already holds the buffer the renderer waits to have
// room for and its wake-up as it was; this is for a wake-up later than any of the last seconds.
// A reader pulling 128 frames at a time, the renderer woken within 2.7 ms, keeps the least lead.
inline constexpr std::int64_t lead_margin_frames = 256;
// Drops are remembered in eight slots of half a second.
inline constexpr std::chrono::milliseconds lead_slot{500};
inline constexpr int lead_slots = 8;
inline constexpr std::chrono::milliseconds lead_memory = lead_slot * lead_slots;

struct SoundLead {
    std::array<std::int64_t, lead_slots> deepest{};  // the deepest drop in each slot
    std::int64_t slot = -1;                          // the slot of the last note, from `origin`
    Instant origin{};
};

// Starts afresh: no drop remembered, the lead at lead_least_frames.
void lead_reset(SoundLead& lead, Instant now);

// Notes a drop of `frames` below the level the renderer left at its last look.
void lead_note_drop(SoundLead& lead, Instant now, std::int64_t frames);

// The frames to keep in the ring ahead of the reader, at `now`.
std::int64_t lead_frames(SoundLead& lead, Instant now);

}  // namespace zt::machine
