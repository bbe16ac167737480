// The speaker: plays what the program's renderer makes, 128 frames a quantum, on the browser's
// audio thread, which a busy page does not hold up. The frames come one of two ways:
// - on shared memory, from the sound ring in the program's memory
//   (machine/sound/web_audio_sound_device.hpp); it wakes the renderer once there is room for a
//   buffer below the renderer's lead;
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
const LEAD = 7;
const LOW = 8;
const NO_LOW = 0x7fffffff;
// Words 32-63: where TAKEN stood when each of the last 32 512-frame buffers was rendered.
const TAKEN_AT_RENDER = 32;
const HEADER_BYTES = 256;
const CAPACITY_FRAMES = 16384;
const BUFFER_FRAMES = 512;
// The program renders at 48 kHz; a context at another rate (an engine that gives the device's
// own rate whatever the page asks, or ?rate=) plays it resampled here, so the pitch stays exact.
const RING_RATE = 48000;

class ZephyrtoneSpeaker extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const flags = (options && options.processorOptions) || {};
    // ?tap: every frame taken from the ring is kept, for the tests to measure.
    this.tapOn = !!flags.tap;
    // ?pull=N: the ring is pulled N quanta at a time, every N quanta, and played from a buffer
    // of the worklet's own in between, as an engine that calls the worklet in bursts (Firefox
    // on PulseAudio: 8 at a time) or a server at a larger quantum (16 at 2048 frames) pulls it.
    this.pullQuanta = Math.max(1, Math.min(64, flags.pull | 0 || 1));
    this.held = null;
    this.heldAt = 0;
    // The resampler's source: ring frames taken and not yet played past, and where in them the
    // next frame to play lies (one frame of history before it for the cubic).
    this.step = RING_RATE / sampleRate;
    this.source = this.step === 1 ? null : new Float32Array(32768);
    if (this.source !== null) this.kernel();
    this.resetSource();
    this.header = null;
    this.frames = null;
    this.stream = 0;
    // A stream's sound starts once the ring holds the renderer's lead.
    this.primed = false;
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
      this.primed = false;
      this.held = null;
      this.resetSource();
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
      this.held = null;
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
    this.feedMissing = 0;
    this.held = null;
    this.resetSource();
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

  // Takes `want` frames from the port's buffers into `into`, as pullRing() does from the ring;
  // false when there is nothing to play: no stream renders, or its sound has not begun.
  pullFed(into, want) {
    if (!this.feedRendering) return false;
    if (!this.feedPlaying) {
      if (this.queuedFrames() < Math.max(this.feedLead, 128)) return false;
      this.feedPlaying = true;
    }
    let done = 0;
    let finished = false;
    while (done < want && this.queue.length > 0) {
      const chunk = this.queue[0];
      const piece = Math.min(want - done, chunk.frames.length - chunk.at);
      into.set(chunk.frames.subarray(chunk.at, chunk.at + piece), done);
      if (this.tapOn) {
        for (let k = 0; k < piece; k += 128) this.ahead.push(this.feedTaken + k - chunk.arrivedAt);
      }
      chunk.at += piece;
      done += piece;
      this.feedTaken += piece;
      if (chunk.at >= chunk.frames.length) {
        this.queue.shift();
        finished = true;
      }
    }
    into.fill(0, done);
    if (done < want) {
      // The stream's sound has begun, yet frames are missing. A burst that finds the queue empty
      // for several quanta wanted all of them: the missing frames add up until a pull is whole,
      // so the lead grows by the whole shortfall at once.
      this.feedUnderruns += want - done;
      this.underruns += want - done;
      this.feedMissing += want - done;
      this.noteLevel(-this.feedMissing);
      this.report();
      return true;
    }
    this.feedMissing = 0;
    this.noteLevel(this.queuedFrames());
    if (finished) this.report();
    return true;
  }

  // The resampler's kernel, tabulated 256 points a source frame: a sinc that passes what both
  // rates carry (up to 92% of the lower Nyquist frequency, so nothing above the context's
  // folds back into it) under a Blackman window of eight of its zero crossings a side.
  kernel() {
    const scale = Math.min(1, 1 / this.step);
    const cutoff = 0.5 * 0.92 * scale;  // in cycles per source frame
    this.reach = 8 / scale;  // in source frames
    this.tablePerFrame = 256;
    const size = Math.ceil(this.reach * this.tablePerFrame) + 2;
    this.table = new Float32Array(size);
    for (let j = 0; j < size; j++) {
      const x = j / this.tablePerFrame;
      if (x >= this.reach) continue;
      const sinc = x === 0 ? 1 : Math.sin(2 * Math.PI * cutoff * x) / (2 * Math.PI * cutoff * x);
      const w = 0.5 + 0.5 * x / this.reach;  // 0.5 at the centre, 1 at the reach
      const blackman = 0.42 - 0.5 * Math.cos(2 * Math.PI * w) + 0.08 * Math.cos(4 * Math.PI * w);
      this.table[j] = sinc * blackman;
    }
  }

  resetSource() {
    if (this.source === null) return;
    const history = Math.ceil(this.reach) + 1;
    this.source.fill(0, 0, history);
    this.sourceLength = history;
    this.sourceAt = history;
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
    this.primed = false;
    this.held = null;
    this.resetSource();
    const start = Atomics.load(header, STREAM_START);
    if (((start - Atomics.load(header, TAKEN)) | 0) > 0) {
      Atomics.store(header, TAKEN, start);
      Atomics.notify(header, TAKEN);
    }
  }

  // Takes `want` frames from the ring or the port into `into` (what is missing stays silent);
  // false when there is nothing to play: no stream renders, or its sound has not started.
  pull(header, into, want) {
    return this.feed ? this.pullFed(into, want) : this.pullRing(header, into, want);
  }

  pullRing(header, into, want) {
    if (Atomics.load(header, RENDERING) === 0) {
      this.primed = false;
      return false;
    }
    const written = Atomics.load(header, WRITTEN);
    const taken = Atomics.load(header, TAKEN);
    const level = (written - taken) | 0;
    const lead = Atomics.load(header, LEAD);
    if (!this.primed) {
      // Silence that takes nothing, so nothing of the program's sound is lost.
      if (level < lead || ((written - Atomics.load(header, STREAM_START)) | 0) <= 0) {
        if (level + BUFFER_FRAMES <= lead) Atomics.notify(header, TAKEN);
        return false;
      }
      this.primed = true;
    }
    const count = Math.max(0, Math.min(level, want));
    // Frame by frame: a view a quantum (subarray) is an object the audio thread's collector
    // would have to take back, 375 times a second.
    const frames = this.frames;
    for (let i = 0; i < count; i++) into[i] = frames[(taken + i) & (CAPACITY_FRAMES - 1)];
    if (count < want) into.fill(0, count);
    Atomics.store(header, TAKEN, (taken + count) | 0);
    if (count < want) {
      Atomics.add(header, UNDERRUN_FRAMES, want - count);
      this.underruns += want - count;
    }
    // The renderer's measure of how deep the pulls go: one writer, so a reset it makes in
    // between only loses a note it has just read.
    const left = level - want;
    if (left < Atomics.load(header, LOW)) Atomics.store(header, LOW, left);
    if (left + BUFFER_FRAMES <= lead) Atomics.notify(header, TAKEN);
    if (this.tapOn) {
      // For each quantum of the pull, how many frames before its turn the renderer made it:
      // where the ring's reader stood then, to where it stands now, and the quanta of the pull
      // before it.
      for (let k = 0; k * 128 < count; k++) {
        const rendered = Atomics.load(header, TAKEN_AT_RENDER + (((taken + k * 128) >>> 9) & 31));
        this.ahead.push((taken - rendered + k * 128) | 0);
      }
    }
    return true;
  }

  // Fills `into` at the context's rate: straight from the ring at 48 kHz, else resampled
  // through a windowed sinc (kernel()). False when there is nothing to play.
  play(header, into) {
    if (this.source === null) return this.pull(header, into, into.length);
    const step = this.step;
    const reach = this.reach;
    const last = this.sourceAt + (into.length - 1) * step;
    const needed = Math.floor(last + reach) + 1 - this.sourceLength;
    if (needed > 0) {
      const room = this.source.subarray(this.sourceLength, this.sourceLength + needed);
      if (!this.pull(header, room, needed)) return false;
      this.sourceLength += needed;
    }
    const x = this.source;
    const table = this.table;
    const perFrame = this.tablePerFrame;
    let at = this.sourceAt;
    for (let k = 0; k < into.length; k++, at += step) {
      const first = Math.ceil(at - reach);
      const end = Math.floor(at + reach);
      let sum = 0;
      let weight = 0;
      for (let i = first; i <= end; i++) {
        const u = Math.abs(at - i) * perFrame;
        const j = u | 0;
        const h = table[j] + (table[j + 1] - table[j]) * (u - j);
        sum += x[i] * h;
        weight += h;
      }
      // Normalised, so a steady level comes out as it went in whatever the phase.
      into[k] = sum / weight;
    }
    // Keeps the kernel's reach of history before the next frame to play.
    const drop = Math.floor(at - reach) - 1;
    if (drop > 0) {
      x.copyWithin(0, drop, this.sourceLength);
      this.sourceLength -= drop;
      this.sourceAt = at - drop;
    } else {
      this.sourceAt = at;
    }
    return true;
  }

  process(inputs, outputs) {
    const channels = outputs[0];
    const out = channels[0];
    const n = out.length;
    const header = this.header;
    let played = false;
    if (this.feed || header) {
      if (!this.feed) this.skipStale(header);
      if (this.pullQuanta === 1) {
        played = this.play(header, out);
      } else {
        if (this.held === null || this.heldAt >= this.held.length) {
          const held = new Float32Array(this.pullQuanta * n);
          this.held = this.play(header, held) ? held : null;
          this.heldAt = 0;
        }
        if (this.held !== null) {
          out.set(this.held.subarray(this.heldAt, this.heldAt + n));
          this.heldAt += n;
          played = true;
        }
      }
      if (played && this.tapOn) {
        if (this.tapped.length === 0) this.firstFrame = currentFrame;
        this.tapped.push(out.slice());
      }
    }
    if (!played) out.fill(0);
    for (let c = 1; c < channels.length; c++) channels[c].set(out);
    return true;
  }
}

registerProcessor("zephyrtone-speaker", ZephyrtoneSpeaker);
