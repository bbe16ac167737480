// The speaker: plays what the program's renderer puts into the sound ring in its memory
// (machine/sound/web_audio_sound_device.hpp), 128 frames a quantum, and wakes the renderer as it
// takes them. It runs on the browser's audio thread, which a busy page does not hold up.
"use strict";

// The ring's header, in 32-bit words.
const WRITTEN = 0;
const TAKEN = 1;
const STREAM_START = 2;
const STREAM = 3;
const UNDERRUN_FRAMES = 4;
const RENDERING = 6;
// Words 8-15: where TAKEN stood when each of the last eight 512-frame buffers was rendered.
const TAKEN_AT_RENDER = 8;
const HEADER_BYTES = 64;
const CAPACITY_FRAMES = 4096;

class ZephyrtoneSpeaker extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const flags = (options && options.processorOptions) || {};
    // ?tap: every frame taken from the ring is kept, for the tests to measure.
    this.tapOn = !!flags.tap;
    this.header = null;
    this.frames = null;
    this.stream = 0;
    this.tapReset();
    this.port.onmessage = (event) => this.message(event.data);
  }

  message(m) {
    if (m.cmd === "attach") {
      this.header = new Int32Array(m.buffer, m.ptr, HEADER_BYTES / 4);
      this.frames = new Float32Array(m.buffer, m.ptr + HEADER_BYTES, CAPACITY_FRAMES);
      this.stream = Atomics.load(this.header, STREAM) - 1;
      this.tapReset();
    } else if (m.cmd === "detach") {
      this.header = null;
      this.frames = null;
    } else if (m.cmd === "tap") {
      let length = 0;
      for (const chunk of this.tapped) length += chunk.length;
      const samples = new Float32Array(length);
      let at = 0;
      for (const chunk of this.tapped) {
        samples.set(chunk, at);
        at += chunk.length;
      }
      this.port.postMessage({cmd: "tap", id: m.id, rate: sampleRate, samples,
                             underruns: this.underruns, firstFrame: this.firstFrame,
                             ahead: this.ahead},
                            [samples.buffer]);
    } else if (m.cmd === "tapReset") {
      this.tapReset();
    }
  }

  tapReset() {
    this.tapped = [];
    this.underruns = 0;
    // The context's frame at which the first kept sample was played.
    this.firstFrame = null;
    this.ahead = [];
  }

  // Moves past what a stopped stream left unplayed, once per new stream.
  skipStale(header) {
    const stream = Atomics.load(header, STREAM);
    if (stream === this.stream) return;
    this.stream = stream;
    const start = Atomics.load(header, STREAM_START);
    if (((start - Atomics.load(header, TAKEN)) | 0) > 0) {
      Atomics.store(header, TAKEN, start);
      Atomics.notify(header, TAKEN);
    }
  }

  process(inputs, outputs) {
    const channels = outputs[0];
    const out = channels[0];
    const n = out.length;
    const header = this.header;
    let played = false;
    if (header) {
      this.skipStale(header);
      const written = Atomics.load(header, WRITTEN);
      const taken = Atomics.load(header, TAKEN);
      if (((written - taken) | 0) >= n) {
        const at = taken & (CAPACITY_FRAMES - 1);
        // A quantum never straddles the ring's end: the renderer writes 512 frames at a time.
        out.set(this.frames.subarray(at, at + n));
        Atomics.store(header, TAKEN, (taken + n) | 0);
        Atomics.notify(header, TAKEN);
        if (this.tapOn) {
          if (this.tapped.length === 0) this.firstFrame = currentFrame;
          this.tapped.push(out.slice());
          // How many frames before this quantum's turn the renderer made it.
          const rendered = Atomics.load(header, TAKEN_AT_RENDER + ((taken >>> 9) & 7));
          this.ahead.push((taken - rendered) | 0);
        }
        played = true;
      } else if (Atomics.load(header, RENDERING) !== 0 &&
                 ((written - Atomics.load(header, STREAM_START)) | 0) > 0) {
        // The renderer runs and its stream has begun, yet the ring is empty.
        Atomics.add(header, UNDERRUN_FRAMES, n);
        this.underruns += n;
      }
    }
    if (!played) out.fill(0);
    for (let c = 1; c < channels.length; c++) channels[c].set(out);
    return true;
  }
}

registerProcessor("zephyrtone-speaker", ZephyrtoneSpeaker);
