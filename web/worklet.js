// The speaker: plays what the program's renderer makes, 128 frames a quantum, on the browser's
// audio thread, which a busy page does not hold up. The frames come one of two ways:
// - on shared memory, from the sound ring in the program's memory
//   (machine/sound/web_audio_sound_device.hpp); it wakes the renderer as it takes them;
// - without it, as 512-frame buffers over a MessagePort from the program's host
//   (machine/sound/web_audio_port_sound_device.hpp); it posts back how far it has played each
//   time it finishes one.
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
    this.feed = null;
    this.feedReset(null);
    this.tapReset();
    this.port.onmessage = (event) => this.message(event.data);
  }

  message(m) {
    if (m.cmd === "attach") {
      this.header = new Int32Array(m.buffer, m.ptr, HEADER_BYTES / 4);
      this.frames = new Float32Array(m.buffer, m.ptr + HEADER_BYTES, CAPACITY_FRAMES);
      this.stream = Atomics.load(this.header, STREAM) - 1;
      this.tapReset();
    } else if (m.cmd === "attachPort") {
      this.closeFeed();
      this.feed = m.port;
      this.feed.onmessage = (event) => this.fromRenderer(event.data);
      this.feedReset(null);
      this.tapReset();
    } else if (m.cmd === "detach") {
      this.header = null;
      this.frames = null;
      this.closeFeed();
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

  closeFeed() {
    if (this.feed) this.feed.close();
    this.feed = null;
    this.feedReset(null);
  }

  // A new stream from the renderer: what the last one left unplayed is dropped.
  feedReset(stream) {
    this.queue = [];
    this.feedStream = stream;
    this.feedTaken = 0;
    this.feedWritten = 0;
    this.feedRendering = stream !== null;
    this.feedUnderruns = 0;
    // The renderer's lead, and whether the stream's sound has begun: it begins once the queue
    // holds the lead, so that its first pulls find what they take.
    this.feedLead = 0;
    this.feedPlaying = false;
    // The fewest frames the queue held after a pull since the last report (below 0: the frames
    // a pull found missing); null when there was no pull.
    this.feedLow = null;
  }

  fromRenderer(m) {
    if (m.cmd === "start") {
      this.feedReset(m.stream);
    } else if (m.cmd === "frames" && m.stream === this.feedStream) {
      // Where the worklet had got to as the buffer came: it was rendered before that, so how far
      // ahead it was rendered is at least what the tap tells.
      this.queue.push({frames: m.frames, at: 0, arrivedAt: this.feedTaken});
      this.feedWritten += m.frames.length;
      this.feedLead = m.lead;
    } else if (m.cmd === "stop" && m.stream === this.feedStream) {
      // Stopped because the context no longer ran, or at the program's end: what is left would
      // be an old pitch's fragment when the context runs again.
      this.feedRendering = false;
      this.queue = [];
    }
  }

  queuedFrames() {
    let queued = 0;
    for (const chunk of this.queue) queued += chunk.frames.length - chunk.at;
    return queued;
  }

  // Tells the renderer how far it has played, and how low the queue got since it last told.
  report() {
    this.feed.postMessage({cmd: "taken", stream: this.feedStream, taken: this.feedTaken,
                           underruns: this.feedUnderruns, low: this.feedLow});
    this.feedLow = null;
  }

  noteLevel(frames) {
    this.feedLow = this.feedLow === null ? frames : Math.min(this.feedLow, frames);
  }

  // Plays a quantum from the port's buffers; false when there was none to play.
  playFed(out) {
    const n = out.length;
    if (!this.feedRendering) return false;
    if (!this.feedPlaying) {
      if (this.queuedFrames() < Math.max(this.feedLead, n)) return false;
      this.feedPlaying = true;
    }
    const chunk = this.queue[0];
    if (!chunk || chunk.frames.length - chunk.at < n) {
      // The stream's sound has begun, yet nothing is here.
      this.feedUnderruns += n;
      this.underruns += n;
      this.noteLevel(-(n - (chunk ? chunk.frames.length - chunk.at : 0)));
      this.report();
      return false;
    }
    // A quantum never straddles two buffers: the renderer sends 512 frames at a time.
    out.set(chunk.frames.subarray(chunk.at, chunk.at + n));
    if (this.tapOn) {
      if (this.tapped.length === 0) this.firstFrame = currentFrame;
      this.tapped.push(out.slice());
      this.ahead.push(this.feedTaken - chunk.arrivedAt);
    }
    chunk.at += n;
    this.feedTaken += n;
    if (chunk.at >= chunk.frames.length) this.queue.shift();
    this.noteLevel(this.queuedFrames());
    if (chunk.at >= chunk.frames.length) this.report();
    return true;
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
    if (this.feed) {
      played = this.playFed(out);
    } else if (header) {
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
