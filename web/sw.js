// The page's own service worker: it makes the page cross-origin isolated on a host that sends no
// headers, and keeps the page's files for when the host cannot be reached.
//
// - Isolation: the program's threads share their memory with the audio worklet, which a browser
//   allows only to a page whose responses carry Cross-Origin-Opener-Policy: same-origin and
//   Cross-Origin-Embedder-Policy: require-corp. Every response this worker hands the page gets
//   both (and Cross-Origin-Resource-Policy, so the page's own workers may load them).
// - Offline: the files are fetched from the host first, revalidated ("no-cache") so a rebuilt
//   page is never mixed with a stale copy from the HTTP cache, and kept in a cache named after
//   the build; when the host does not answer the kept copy is served. A new build brings a new
//   worker (its version differs) whose activation removes the older builds' caches.
//
// `make web` fills in the build's version and its list of files.
"use strict";

const VERSION = "@VERSION@";
const FILES = [@FILES@];
const CACHE = "zephyrtone-" + VERSION;
const SCOPE = new URL("./", self.location).href;

self.addEventListener("install", (event) => {
  // Every file of the build at once, so one visit is enough to open and play without the host.
  event.waitUntil(caches.open(CACHE)
                      .then((cache) => cache.addAll(FILES.map((f) => new Request(f, {cache: "no-cache"}))))
                      .then(() => self.skipWaiting()));
});

self.addEventListener("activate", (event) => {
  event.waitUntil(caches.keys()
                      .then((names) => Promise.all(names.filter((n) => n.startsWith("zephyrtone-") && n !== CACHE)
                                                       .map((n) => caches.delete(n))))
                      .then(() => self.clients.claim()));
});

function isolated(response) {
  // An opaque or redirected response cannot be rebuilt; a 304 has no body to carry.
  if (response.type === "opaque" || response.type === "opaqueredirect" || response.status === 0) {
    return response;
  }
  const headers = new Headers(response.headers);
  headers.set("Cross-Origin-Opener-Policy", "same-origin");
  headers.set("Cross-Origin-Embedder-Policy", "require-corp");
  headers.set("Cross-Origin-Resource-Policy", "same-origin");
  return new Response(response.body, {status: response.status, statusText: response.statusText,
                                      headers});
}

// The page's address without its query and fragment: index.html answers for the folder itself.
function cacheKey(request) {
  const url = new URL(request.url);
  url.search = "";
  url.hash = "";
  if (url.href === SCOPE) url.href = SCOPE + "index.html";
  return url.href;
}

async function answer(request) {
  const cache = await caches.open(CACHE);
  try {
    const response = await fetch(request, {cache: "no-cache"});
    if (response.ok && response.type === "basic") {
      cache.put(cacheKey(request), response.clone()).catch(() => {});
    }
    return isolated(response);
  } catch (failure) {
    const kept = await cache.match(cacheKey(request));
    if (kept) return isolated(kept);
    throw failure;
  }
}

self.addEventListener("fetch", (event) => {
  const request = event.request;
  if (request.method !== "GET" || !request.url.startsWith(SCOPE)) return;
  // A navigation's request cannot be fetched again with other options: its mode becomes
  // same-origin, which the host answers the same.
  event.respondWith(answer(request.mode === "navigate" ? new Request(request.url) : request));
});
