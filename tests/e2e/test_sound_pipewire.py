"""Plays tones through a headless PipeWire that the test starts itself, records what reached its
null sink with pipewire_recorder (realtime, and it tells the cycles it missed), and measures that
recording: PipeWire is chosen by itself when
SDL_AUDIODRIVER is not set, the stream is the program's own (not SDL's), and the sink gets
exactly the unbroken tones the program rendered.

Usage: python3 test_sound_pipewire.py path/to/zephyrtone   (the tone player is built beside it)
"""

import os
import signal
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import pipewire_server as pws  # noqa: E402
import sound_servers as ss  # noqa: E402
import wav_analysis as wa  # noqa: E402

program = None
START_TIMEOUT_S = ss.START_TIMEOUT_S
RUN_TIMEOUT_S = 60
PLAN = [(440, 40), (880, 20), (440, 20)]


def thread_names(pid):
    names = []
    for task in Path(f"/proc/{pid}/task").glob("*"):
        try:
            names.append((task / "comm").read_text().strip())
        except OSError:
            pass
    return names


class PipeWireSoundTest(ss.ServerFixture, unittest.TestCase):
    def setUp(self):
        self.start_server(program, pws.TOOLS, pws.PACKAGES, pws.PipeWireServer)

    def record(self, path):
        """Records what reaches the sink; returns once the recorder's stream is linked to it
        and its first buffer is in, so that the program's first samples are in it."""
        recorder = Path(program).resolve().parent / "pipewire_recorder"
        if not recorder.is_file():
            self.skipTest(f"no PipeWire recorder beside {program}")
        self.recorder = subprocess.Popen([recorder, pws.SINK, str(path)], env=self.server.env,
                                         stdout=subprocess.PIPE, text=True)
        self.assertEqual(self.recorder.stdout.readline(), "recording\n")

    def stop_recording(self):
        """The stretches of the sink's sound the recording lacks, as (frame of the recording,
        frames): the recorder's own losses, which it tells from the graph's clock."""
        self.recorder.send_signal(signal.SIGINT)
        out, _ = self.recorder.communicate(timeout=10)
        self.assertEqual(self.recorder.returncode, 0)
        self.recorder = None
        return [(int(at), int(frames)) for word, at, frames in
                (line.split() for line in out.splitlines() if line.startswith("missed "))]

    def play(self, steps, **variables):
        env = dict(self.server.env, **variables)
        return subprocess.Popen([self.player, *steps], env=env, preexec_fn=ss.favoured,
                                stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

    def finish(self, player):
        out, err = player.communicate(timeout=RUN_TIMEOUT_S)
        self.assertEqual(player.returncode, 0, err)
        return err

    def test_the_stream_is_ours_unless_sdl_audiodriver_chooses(self):
        # (SDL_AUDIODRIVER, the node the player's stream must show, threads it must not have)
        cases = [
            (None, {"node.name": "zephyrtone", "application.name": "zephyrtone",
                    "node.latency": "512/48000", "media.class": "Stream/Output/Audio"},
             "SDLAudio"),
            ("pipewire", {"node.name": "tone", "application.name": "zephyrtone"}, "zt-pipewire"),
        ]
        for driver, expected, foreign_thread in cases:
            with self.subTest(SDL_AUDIODRIVER=driver):
                variables = {} if driver is None else {"SDL_AUDIODRIVER": driver}
                player = self.play(["440:1x60"], **variables)
                try:
                    nodes = []

                    def streaming():
                        nodes[:] = self.server.nodes_of(player.pid)
                        return bool(nodes) or player.poll() is not None

                    ss.wait_until(streaming, START_TIMEOUT_S, "the player's stream")
                    self.assertEqual(len(nodes), 1, f"the player's nodes: {nodes}")
                    shown = {key: nodes[0].get(key) for key in expected}
                    self.assertEqual(shown, expected)
                    names = thread_names(player.pid)
                    self.assertFalse([n for n in names if n.startswith(foreign_thread)], names)
                finally:
                    err = self.finish(player)
                self.assertEqual(err, "", "the device did not open")

    def test_the_sink_receives_exactly_the_unbroken_tones_the_program_rendered(self):
        heard = self.scratch / "heard.wav"
        captured = self.scratch / "captured.wav"
        self.record(heard)
        steps = [f"{frequency}:1x{count}" for frequency, count in PLAN] + ["idle", "sleep:300"]
        err = self.finish(self.play(steps, ZEPHYRTONE_WAV=str(captured)))
        self.assertEqual(err, "", "the device did not open")
        missed = self.stop_recording()

        # What the program rendered: every edge of the plan at its frame, then silence.
        rendered = ss.assert_rendered(self, captured, PLAN)

        # What reached the sink: the same samples bit for bit (S16 to the server's float and
        # back is exact at unit volume), apart from the silence a server pads with when its
        # client falls behind on a loaded machine, and the cycles the recorder itself missed;
        # and silence after the end.
        unpadded = ss.assert_sink_heard(self, wa.samples_of(heard), rendered, missed)

        # Measured on the sink's own recording: the pitch of each part, the lengths of the
        # parts (a whole number of 33-period tones each) and no gap at the joins.
        parts = sorted({f for f, _ in PLAN})
        frequencies = [wa.TIMER_HZ / wa.divisor_of(f) for f in parts]
        start = wa.first_sound(unpadded) + wa.RATE_HZ // 10
        measured = wa.frequency(unpadded, start, start + 2 * wa.RATE_HZ)
        self.assertAlmostEqual(measured, wa.TIMER_HZ / wa.divisor_of(PLAN[0][0]), delta=0.05)
        crossings = wa.rising_crossings(unpadded, 0, len(unpadded) - 1)
        runs = wa.runs_of(crossings, wa.RATE_HZ, frequencies)
        self.assertEqual([parts[r.frequency_index] for r in runs], [f for f, _ in PLAN])
        tone_frames = 33 * wa.TIMER_PERIOD_S * wa.RATE_HZ
        for run, (frequency, count) in zip(runs, PLAN):
            with self.subTest(part=frequency):
                # A run spans its whole cycles: short of the part by less than two cycles.
                span = run.last_crossing - run.first_crossing
                cycle = wa.RATE_HZ / (wa.TIMER_HZ / wa.divisor_of(frequency))
                self.assertLess(count * tone_frames - span, 2 * cycle + 1)
                self.assertGreaterEqual(count * tone_frames - span, -1)
        for before, after in zip(runs, runs[1:]):
            # The mixed cycle at a change of pitch is the only one that belongs to no run.
            self.assertLess(after.first_crossing - before.last_crossing, 2 * wa.RATE_HZ / 440)
        self.assertEqual(wa.sound_regions(unpadded)[1:], [], "a gap in the tone")

    def test_a_graph_forced_to_a_larger_quantum_gets_every_frame(self):
        """A desktop's graph may run at a larger quantum than the stream asks for (a user's or a
        power profile's clock.force-quantum): every cycle then pulls that many frames at once,
        up to 4096, longer than a tone. The sink still gets the rendered tones bit for bit, with
        no hole, and the device is never taken for lost."""
        self.assertEqual(self.server.tool("pw-metadata", "-n", "settings", "0",
                                          "clock.max-quantum", "8192").returncode, 0)
        for quantum in (1024, 2048, 4096):
            with self.subTest(quantum=quantum):
                forced = self.server.tool("pw-metadata", "-n", "settings", "0",
                                          "clock.force-quantum", str(quantum))
                self.assertEqual(forced.returncode, 0, forced.stderr)
                heard = self.scratch / f"heard-{quantum}.wav"
                captured = self.scratch / f"captured-{quantum}.wav"
                self.record(heard)
                # The sink's recorder lags by two of its cycles: the player waits them out.
                steps = [f"{frequency}:1x{count}" for frequency, count in PLAN] + [
                    "idle", "sleep:800"]
                err = self.finish(self.play(steps, ZEPHYRTONE_WAV=str(captured)))
                self.stop_recording()
                self.assertEqual(err, "", "the device did not open, or was lost")
                rendered = ss.assert_rendered(self, captured, PLAN)
                # Holes of the path would stand out as padding the server did not make.
                ss.assert_sink_heard(self, wa.samples_of(heard), rendered)

    def test_the_device_tells_a_lost_server_and_plays_again_on_a_new_one(self):
        probe_path = Path(program).resolve().parent / "pipewire_probe"
        if not probe_path.is_file():
            self.skipTest(f"no PipeWire probe beside {program}")
        probe = subprocess.Popen([probe_path], env=self.server.env, stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True)

        def ask(command):
            probe.stdin.write(command + "\n")
            probe.stdin.flush()
            return probe.stdout.readline().strip()

        def wait_for_rendering():
            """Returns once the device has rendered ten more cycles than when asked."""
            first = int(ask("frames").split()[1])
            ss.wait_until(lambda: int(ask("frames").split()[1]) >= first + 10 * 512,
                          START_TIMEOUT_S, "the stream to render")

        try:
            asked = time.monotonic()
            self.assertEqual(ask("open"), "open ok")
            print(f"the stream streamed {(time.monotonic() - asked) * 1000:.1f} ms after the "
                  "open was asked", file=sys.stderr)
            self.assertEqual(ask("start"), "started")
            wait_for_rendering()
            self.assertEqual(ask("lost"), "playing")

            self.server.kill_server()
            self.assertEqual(ask("lost"), "lost: connection error (Broken pipe)")
            self.assertEqual(ask("stop"), "stopped")
            self.assertRegex(ask("open"), r"^open failed: no PipeWire server")

            self.server.start_again()
            self.assertEqual(ask("open"), "open ok")
            self.assertEqual(ask("start"), "started")
            wait_for_rendering()
            self.assertEqual(ask("lost"), "playing")
            self.assertEqual(ask("stop"), "stopped")
        finally:
            probe.stdin.close()
            probe.wait(timeout=10)
            probe.stdout.close()

    def test_a_stack_limit_of_32_kib_neither_crashes_nor_keeps_the_stream_from_opening(self):
        """The stack limit is every new thread's stack size, and the main thread's: a
        connection opened on it overflowed its stack inside the library."""
        for run in range(5):
            with self.subTest(run=run):
                result = subprocess.run(
                    ["sh", "-c", f"ulimit -s 32 && exec {self.player} 440:1x5"],
                    env=self.server.env, capture_output=True, text=True, timeout=RUN_TIMEOUT_S)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, "", "the device did not open")

    def test_every_thread_is_named_for_its_job_through_losses_and_returns(self):
        """Threads take their starter's name: those started from the watch (our own clock, the
        libraries' own) must not all be called after the watch, nor after the program."""
        for driver in (None, "pipewire"):
            with self.subTest(SDL_AUDIODRIVER=driver):
                variables = {} if driver is None else {"SDL_AUDIODRIVER": driver}
                player = self.play(["440:1x400"], **variables)
                seen = {}
                try:
                    ss.wait_until(lambda: self.server.nodes_of(player.pid), START_TIMEOUT_S,
                                  "the player's stream")
                    time.sleep(0.3)
                    seen["playing"] = thread_names(player.pid)
                    self.server.kill_server()
                    time.sleep(1.0)
                    seen["lost"] = thread_names(player.pid)
                    self.server.start_again()
                    ss.wait_until(lambda: self.server.nodes_of(player.pid), START_TIMEOUT_S,
                                  "the player's stream again")
                    time.sleep(0.3)
                    seen["back"] = thread_names(player.pid)
                finally:
                    ss.end(player.pid, player)
                for moment, names in seen.items():
                    # While the watch calls into a library it goes by that library's name.
                    self.assertLessEqual(names.count("zt-sound-watch"), 1, f"{moment}: {names}")
                    self.assertEqual(names.count("tone_player"), 1, f"{moment}: {names}")
                self.assertIn("zt-own-clock", seen["lost"])

    def test_a_server_that_does_not_answer_is_given_up_without_a_hang(self):
        # A stopped server accepts the connection and never answers: the stream's start is
        # waited for within its bound, then the program plays on without the server.
        os.kill(self.server.server.pid, signal.SIGSTOP)
        try:
            started = time.monotonic()
            player = self.play(["440:1x3"])
            err = self.finish(player)
            took = time.monotonic() - started
        finally:
            os.kill(self.server.server.pid, signal.SIGCONT)
        self.assertIn("zephyrtone: no sound device", err)
        print(f"gave the stopped server up; the player ran {took:.2f} s", file=sys.stderr)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    program = sys.argv.pop(1)
    unittest.main()
