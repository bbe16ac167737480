# The Makefile only drives CMake; scripts/install-deps brings the system packages.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build
PREFIX ?= /usr/local
FUZZ_SECONDS ?= 20
# The fuzzers need a clang that knows std::source_location (16 and later).
FUZZ_CXX ?= clang++-16

.PHONY: all run web test build deps deps-run deps-web clean format format-check sanitize bench \
	bench-process bench-servers install fuzz web-npm web-run web-unit bench-web \
	bench-web-windows pictures

all: build

deps-run:
	@scripts/install-deps --run-only

deps:
	@scripts/install-deps

deps-web:
	@scripts/install-deps --web

build: deps-run
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/zephyrtone

# The browser build: the same program compiled with emscripten in $(BUILD)-web, and the static
# folder the page is served from. emcc runs on node and needs Debian's node modules (acorn) on
# NODE_PATH when the node is not Debian's own.
WEB ?= $(BUILD)/web
# The page's own files, beside the program's and xterm.js's; the service worker (sw.js) keeps
# them all for offline use, under a version made from their contents.
WEB_PAGE_FILES = index.html page.js host.js worklet.js isolate.js bar.js keep.js link.js touch.js \
	reader.js fullscreen.js manifest.webmanifest icon.svg
WEB_CACHED = $(WEB_PAGE_FILES) xterm.js xterm.css zephyrtone.js zephyrtone.wasm zephyrtone.worker.js \
	zephyrtone-one-thread.js zephyrtone-one-thread.wasm
EMCC_ENV = NODE_PATH=/usr/share/nodejs$${NODE_PATH:+:$$NODE_PATH}
web: web-npm
	$(EMCC_ENV) emcmake cmake -S . -B $(BUILD)-web -DCMAKE_BUILD_TYPE=Release
	$(EMCC_ENV) cmake --build $(BUILD)-web -j $(JOBS) --target zephyrtone zephyrtone_one_thread
	mkdir -p $(WEB)
	cp $(BUILD)-web/zephyrtone.js $(BUILD)-web/zephyrtone.wasm $(BUILD)-web/zephyrtone.worker.js \
	    $(BUILD)-web/zephyrtone-one-thread.js $(BUILD)-web/zephyrtone-one-thread.wasm \
	    $(addprefix web/,$(WEB_PAGE_FILES)) $(WEB)/
	version=$$(cd $(WEB) && cat $(WEB_CACHED) | sha256sum | cut -c1-16) && \
	sed -e "s/@VERSION@/$$version/" -e 's/@FILES@/$(foreach f,$(WEB_CACHED),"$(f)",)/' \
	    web/sw.js >$(WEB)/sw.js

# make install PREFIX=/opt/zephyrtone (DESTDIR=... stages it for a package).
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# The browser build is tested beside the terminal's: its page in headless Chromium (ctest's
# label web), and the unit tests built with emcc under node.
test: deps
	$(MAKE) --no-print-directory format-check
	$(MAKE) --no-print-directory web
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZT_TESTS=ON -DZT_WEB_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	$(MAKE) --no-print-directory web-unit
	$(MAKE) --no-print-directory sanitize
	$(MAKE) --no-print-directory fuzz

# Unit tests under AddressSanitizer with UndefinedBehaviorSanitizer, and the
# threaded ones under ThreadSanitizer.
sanitize:
	cmake -S . -B $(BUILD)-asan -DCMAKE_BUILD_TYPE=Debug -DZT_TESTS=ON -DZT_E2E=OFF -DZT_SANITIZE=address,undefined
	cmake --build $(BUILD)-asan -j $(JOBS)
	ctest --test-dir $(BUILD)-asan --output-on-failure -j $(JOBS)
	cmake -S . -B $(BUILD)-tsan -DCMAKE_BUILD_TYPE=Debug -DZT_TESTS=ON -DZT_E2E=OFF -DZT_SANITIZE=thread
	cmake --build $(BUILD)-tsan -j $(JOBS)
	ctest --test-dir $(BUILD)-tsan --output-on-failure -j $(JOBS) -L threads

# Every fuzz target for FUZZ_SECONDS, all at once; longer: make fuzz FUZZ_SECONDS=600.
# Seeds come from tests/fuzz/corpus/<target>/, what a run learns stays in $(BUILD)-fuzz/corpus/,
# a finding is left as $(BUILD)-fuzz/<target>-crash-* (replay: the target with that file).
fuzz: deps
	cmake -S . -B $(BUILD)-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DZT_FUZZ=ON
	cmake --build $(BUILD)-fuzz -j $(JOBS)
	@pids=""; for s in tests/fuzz/fuzz_*.cpp; do \
	    n=$$(basename $$s .cpp); f=$(BUILD)-fuzz/fuzz/$$n; \
	    mkdir -p $(BUILD)-fuzz/corpus/$$n; \
	    seeds=""; [ -d tests/fuzz/corpus/$$n ] && seeds=tests/fuzz/corpus/$$n; \
	    dict=""; [ -f tests/fuzz/$$n.dict ] && dict="-dict=tests/fuzz/$$n.dict"; \
	    echo "$$n: $(FUZZ_SECONDS) s, log in $(BUILD)-fuzz/$$n.log"; \
	    $$f -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 $$dict \
	        -artifact_prefix=$(BUILD)-fuzz/$$n- $(BUILD)-fuzz/corpus/$$n $$seeds \
	        >$(BUILD)-fuzz/$$n.log 2>&1 & pids="$$pids $$!:$$n"; \
	done; failed=0; for p in $$pids; do \
	    n=$${p#*:}; if wait $${p%%:*}; then echo "$$n: $$(tail -n 1 $(BUILD)-fuzz/$$n.log)"; \
	    else echo "$$n FAILED:"; tail -n 60 $(BUILD)-fuzz/$$n.log; failed=1; fi; \
	done; exit $$failed

bench: deps
	cmake -S . -B $(BUILD)-bench -DCMAKE_BUILD_TYPE=Release -DZT_BENCH=ON
	cmake --build $(BUILD)-bench -j $(JOBS)
	for b in $(BUILD)-bench/bench/bench_*; do $$b; done

# The whole program on a pseudo-terminal of its own: CPU, terminal bytes, start-up, memory, pace
# and audio clock lateness as one table; about 45 s (BENCH_SECONDS per measuring window).
BENCH_SECONDS ?= 10
bench-process: deps
	cmake -S . -B $(BUILD)-bench -DCMAKE_BUILD_TYPE=Release -DZT_BENCH=ON
	cmake --build $(BUILD)-bench -j $(JOBS) --target zephyrtone wake_floor
	python3 bench/whole_process.py $(BUILD)-bench/zephyrtone --seconds $(BENCH_SECONDS)

# The program's CPU through a headless PipeWire and a headless PulseAudio of its own, beside
# pw-cat, pacat and SoX's play of the same square in the same window, two rounds alternating;
# about 4 x BENCH_SECONDS + 40 s.
bench-servers: deps
	cmake -S . -B $(BUILD)-bench -DCMAKE_BUILD_TYPE=Release -DZT_BENCH=ON
	cmake --build $(BUILD)-bench -j $(JOBS) --target zephyrtone
	python3 bench/server_cpu.py $(BUILD)-bench/zephyrtone --seconds $(BENCH_SECONDS)

# The tree's C++ files, also outside a git checkout (an unpacked source archive).
SOURCES = $(shell git ls-files '*.cpp' '*.hpp' 2>/dev/null || \
	find app console tone runtime machine tests bench -name '*.[ch]pp')

format:
	clang-format -i $(SOURCES)

format-check:
	clang-format --dry-run --Werror $(SOURCES)

# The page's terminal from npm through the committed lock file.
WEB_PORT ?= 8080
# Debian's python has the websocket module the browser tests and bench speak DevTools with.
WEB_PYTHON ?= /usr/bin/python3

web-npm: deps-web
	mkdir -p $(BUILD)-npm $(WEB)
	cp web/package.json web/package-lock.json $(BUILD)-npm/
	cd $(BUILD)-npm && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
	cp $(BUILD)-npm/node_modules/@xterm/xterm/lib/xterm.js \
	    $(BUILD)-npm/node_modules/@xterm/xterm/css/xterm.css $(WEB)/

# The unit tests that need no Linux, built with emcc and run under node: the same core.
web-unit: deps-web
	$(EMCC_ENV) emcmake cmake -S . -B $(BUILD)-web-unit -DCMAKE_BUILD_TYPE=Release -DZT_TESTS=ON \
	    -DZT_E2E=OFF
	$(EMCC_ENV) cmake --build $(BUILD)-web-unit -j $(JOBS)
	ctest --test-dir $(BUILD)-web-unit --output-on-failure -j $(JOBS)

# Serves the page on 127.0.0.1 with the headers it needs (WEB_PORT=0 picks a free port).
web-run: web
	$(WEB_PYTHON) scripts/serve-web.py --port $(WEB_PORT) $(WEB)

# Key to sound, load time, size and CPU of the page in headless Chromium; about a minute.
# WEB_BENCH=--plain serves the page without its isolation headers, through its service worker;
# WEB_BENCH=--one-thread measures its way without shared memory.
WEB_BENCH ?=
bench-web: web
	$(WEB_PYTHON) bench/web/bench_web.py $(WEB) --seconds $(BENCH_SECONDS) $(WEB_BENCH)

# The page's walk in real windows under Xvfb, desk by desk, as each desk's sound server hears it.
WEB_DESKS ?=
bench-web-windows: web
	$(WEB_PYTHON) bench/web/real_windows.py $(WEB) $(if $(WEB_DESKS),--desks $(WEB_DESKS))

# The README's pictures of the generator, in xterm under Xvfb and in the page in headless
# Chromium, made from the program and the page built here.
pictures: deps build web
	$(WEB_PYTHON) scripts/make-pictures $(BUILD)/zephyrtone $(WEB) docs/images

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-tsan $(BUILD)-bench $(BUILD)-fuzz $(BUILD)-npm \
	    $(BUILD)-web $(BUILD)-web-unit
