"use strict";
class Square extends AudioWorkletProcessor {
  constructor() {
    super();
    this.phase = 0;
  }
  process(inputs, outputs) {
    const out = outputs[0][0];
    const step = 440 / sampleRate;
    for (let i = 0; i < out.length; i++) {
      out[i] = this.phase < 0.5 ? 0.25 : -0.25;
      this.phase += step;
      if (this.phase >= 1) this.phase -= 1;
    }
    return true;
  }
}
registerProcessor("square", Square);
