"use strict";
// The least a page can do to play a 440 Hz square: one AudioContext at 48 kHz and one
// AudioWorkletNode that computes the wave itself, started by the first key.
let context = null;
window.reference = {
  state: () => (context ? context.state : "none"),
};
window.addEventListener("keydown", async () => {
  if (context) return;
  context = new AudioContext({sampleRate: 48000});
  await context.audioWorklet.addModule("square.js");
  const node = new AudioWorkletNode(context, "square", {outputChannelCount: [1]});
  node.connect(context.destination);
  await context.resume();
  document.getElementById("status").textContent = "Playing 440 Hz.";
});
