"""Plays tones through a real sound server that the test starts itself, a headless PulseAudio
with a null sink, records the sink's monitor, and measures that recording: the device path,
not only the program's own capture.

Usage: python3 test_sound_pulse.py path/to/zephyrtone   (the tone player is built beside it)
"""

import random
import signal
import statistics
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import pulse_server  # noqa: E402
import sound_servers as ss  # noqa: E402
import wav_analysis as wa  # noqa: E402
import zt_e2e  # noqa: E402

program = None
START_TIMEOUT_S = ss.START_TIMEOUT_S
RUN_TIMEOUT_S = 60


def slope(points):
    """The slope of y over x for [(x, y), ...]: the median of the slopes between every two points
    (Theil and Sen), which a few points late by scheduling do not tilt. A least-squares slope
    over a second of returns came out 1.5% steep, three make test runs beside."""
    slopes = sorted((y1 - y0) / (x1 - x0) for i, (x0, y0) in enumerate(points)
                    for x1, y1 in points[i + 1:] if x1 != x0)
    return statistics.median(slopes)


def churn_pairs(restarts):
    """Pairs of four 440 Hz and four 880 Hz tones that outlast a churn of `restarts` cycles
    at their longest, by five seconds."""
    return int((2.5 + restarts * 3.0 + 5) / (8 * 33 * wa.TIMER_PERIOD_S)) + 1


class PulseSoundTest(ss.ServerFixture, unittest.TestCase):
    """Through libpulse's own stream: SDL_AUDIODRIVER unset, and no PipeWire in the server's
    runtime directory."""
    output = {"SDL_AUDIODRIVER": ""}
    # The thread that writes the stream, and a thread of the other output's.
    writer, foreign = "zt-pulseaudio", "SDLAudio"

    def setUp(self):
        self.start_server(program, pulse_server.TOOLS, pulse_server.PACKAGES,
                          pulse_server.SoundServer)

    def record(self, path):
        """Records the sink's monitor; returns once the sink runs at the recorder's 10 ms, so
        that the first samples of a new stream are neither lost nor held back."""
        self.recorder = subprocess.Popen(
            ["parec", "-d", "zt.monitor", "--latency-msec=10", "--format=s16le",
             "--rate=48000", "--channels=1", "--file-format=wav", str(path)],
            env=self.server.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ss.wait_until(lambda: (self.server.configured_latency_us() or 10 ** 9) <= 12000,
                      START_TIMEOUT_S, "the sink to run at 10 ms")

    def play(self, steps, captured, told, **variables):
        """The tone player on the server, recording into `captured`; its standard error goes to
        the file `told`, where each notice stands as soon as it is written."""
        env = dict(self.server.env, ZEPHYRTONE_WAV=str(captured), **self.output, **variables)
        with open(told, "w") as stderr:
            return subprocess.Popen([self.player, *steps], env=env, preexec_fn=ss.favoured,
                                    stdout=subprocess.PIPE,
                                    stderr=stderr, text=True)

    def test_the_server_receives_exactly_the_unbroken_tones_the_program_rendered(self):
        heard = self.scratch / "heard.wav"
        captured = self.scratch / "captured.wav"
        self.record(heard)
        plan = [(440, 40), (880, 20), (440, 20)]
        steps = [f"{frequency}:1x{count}" for frequency, count in plan] + ["idle", "sleep:300"]
        env = dict(self.server.env, ZEPHYRTONE_WAV=str(captured), **self.output)
        result = subprocess.run([self.player, *steps], env=env, preexec_fn=ss.favoured,
                                capture_output=True, text=True,
                                timeout=RUN_TIMEOUT_S)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "", "the device did not open")
        self.stop_recording()

        # What the program rendered: every edge of the plan at its frame, then silence.
        rendered = ss.assert_rendered(self, captured, plan)

        # What reached the sink: the same samples bit for bit, apart from the silence a server
        # pads with when its client falls behind; and silence after the end.
        unpadded = ss.assert_sink_heard(self, wa.samples_of(heard), rendered)

        # Measured on the sink's own recording, padding taken out: the pitch over 2 s.
        start = wa.first_sound(unpadded) + wa.RATE_HZ // 10
        measured = wa.frequency(unpadded, start, start + 2 * wa.RATE_HZ)
        self.assertAlmostEqual(measured, wa.TIMER_HZ / 2711, delta=0.05)


    def test_the_stream_is_written_by_the_output_chosen(self):
        """libpulse's own stream where SDL_AUDIODRIVER is unset and no PipeWire answers, SDL's
        where it names pulseaudio: one stream at the server, the chosen output's thread, no
        thread of the other's."""
        player = self.play(["440:1x30"], self.scratch / "captured.wav", self.scratch / "stderr")
        try:
            streams = lambda: self.server.pactl("list", "short", "sink-inputs").stdout.strip()
            ss.wait_until(streams, START_TIMEOUT_S, "the program's stream at the server")
            self.assertEqual(len(streams().splitlines()), 1, streams())
            names = [(task / "comm").read_text().strip()
                     for task in Path(f"/proc/{player.pid}/task").glob("*")]
        finally:
            player.communicate(timeout=RUN_TIMEOUT_S)
        self.assertEqual(player.returncode, 0)
        self.assertTrue([n for n in names if n.startswith(self.writer)], names)
        self.assertFalse([n for n in names if n.startswith(self.foreign)], names)
        self.assertEqual((self.scratch / "stderr").read_text(), "")

    def test_a_server_killed_and_restarted_leaves_no_gap_and_the_tone_comes_back(self):
        """The server dies mid-tone and comes back 3 s later: the program says so once, goes on
        at the exact pace on its own clock with every edge of the recording where it belongs,
        and plays on the server again once it answers."""
        captured = self.scratch / "captured.wav"
        told = self.scratch / "stderr"
        heard = self.scratch / "heard.wav"
        # 440 and 880 Hz in fours, 14 s: every join is a place where a gap or a shift shows.
        plan = [(440, 4), (880, 4)] * 31
        steps = [f"{frequency}:1x{count}" for frequency, count in plan]
        player = self.play(steps, captured, told)
        try:
            ss.wait_until(lambda: self.server.pactl("list", "short", "sink-inputs").stdout.strip(),
                          START_TIMEOUT_S, "the program's stream at the server")
            ss.wait_until(
                lambda: captured.exists() and captured.stat().st_size > 44 + 2 * 3 * 48000,
                START_TIMEOUT_S, "three seconds of tone")
            self.server.kill()
            killed_at = time.monotonic()
            # Standard error goes to a file: the notice is written there at once.
            ss.wait_until(lambda: "sound device lost" in told.read_text(), 2,
                          "the notice that the device is lost")
            lost_notice_s = time.monotonic() - killed_at
            ss.wait_until(lambda: time.monotonic() > killed_at + 3, 4, "three seconds")
            ss.bring_up(self.server)
            back_at = time.monotonic()
            self.record(heard)
            recording_from = time.monotonic()
            out, _ = player.communicate(timeout=RUN_TIMEOUT_S)
        finally:
            ss.end(player.pid, player)
        self.assertEqual(player.returncode, 0)
        self.stop_recording()
        lines = told.read_text().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], r"^zephyrtone: sound device lost \(.+\), playing silently$")
        print(f"notice {lost_notice_s * 1000:.0f} ms after the kill", file=sys.stderr)

        # The pace, from when play_tone returned: one tone of 33 periods each, before the kill,
        # on our own clock, and back on the server. SDL's timer for a lost device ran 4.9% fast.
        tone_s = 33 * 2048 / wa.TIMER_HZ
        returns = [float(line.split()[1]) for line in out.splitlines()
                   if line.startswith("returned ")]
        self.assertEqual(len(returns), sum(count for _, count in plan))
        points = list(enumerate(returns))
        phases = [("before the kill", returns[10], killed_at),
                  ("on our own clock", killed_at + 0.3, back_at),
                  ("back on the server", back_at + 1.5, returns[-1])]
        for name, start, end in phases:
            inside = [p for p in points if start <= p[1] <= end]
            self.assertGreater(len(inside), 15, name)
            self.assertAlmostEqual(slope(inside) / tone_s, 1, delta=0.005, msg=name)
        overall = (returns[-1] - returns[10]) / (len(returns) - 11)
        self.assertAlmostEqual(overall / tone_s, 1, delta=0.005, msg="over the whole run")

        # Every edge of every tone at its frame in the recording: no gap, no shift.
        ss.assert_rendered(self, captured, plan)

        # And the server hears the tone again within 5 s of answering.
        recorded = wa.samples_of(heard)
        at = wa.first_sound(recorded)
        self.assertIsNotNone(at, "nothing reached the server after it came back")
        again_s = recording_from - back_at + at / wa.RATE_HZ
        print(f"tone at the server again {again_s:.2f} s after it answered", file=sys.stderr)
        self.assertLess(again_s, 5)
        # The pitches of the plan, in whole cycles: a window may hold a join of the two.
        start = at + wa.RATE_HZ // 10
        crossings = wa.rising_crossings(recorded, start, start + wa.RATE_HZ * 3 // 10)
        runs = [r for r in wa.runs_of(crossings, wa.RATE_HZ,
                                      [wa.TIMER_HZ / 2711, wa.TIMER_HZ / 1355]) if r.cycles >= 5]
        self.assertTrue(runs, "neither pitch of the plan at the server")


    def churn(self, player, restarts, seed):
        """Kills the server and starts it again `restarts` times while the player plays: 1.5 s
        on the server first, then 0.4 to 1.0 s (from when its stream is back), 0.2 to 0.6 s
        away each time. Returns when the stream was first seen, when it was first killed, and
        when it was back each time."""
        randomly = random.Random(seed)
        streaming = lambda: self.server.pactl("list", "short", "sink-inputs").stdout.strip()
        ss.wait_until(streaming, START_TIMEOUT_S, "the program's stream at the server")
        first = time.monotonic()
        time.sleep(1.5)
        first_kill = None
        backs = []
        for _ in range(restarts):
            time.sleep(randomly.uniform(0.4, 1.0))
            self.server.kill()
            first_kill = first_kill or time.monotonic()
            time.sleep(randomly.uniform(0.2, 0.6))
            ss.bring_up(self.server)
            ss.wait_until(streaming, START_TIMEOUT_S, "the program's stream again")
            backs.append(time.monotonic())
        return first, first_kill, backs

    def test_returns_to_the_server_leave_no_hole_and_keep_the_tone_grid(self):
        """Each return to the server starts a new stream, which asks for its whole buffer at
        once; the tone queue is one tone deep, so the buffers of such a burst may go out no
        faster than the program queues. Every edge of every tone stays at its frame. The user
        may set a longer latency of their own (a larger burst, and every request of the
        server then asks for several buffers)."""
        cases = [("the program's own latency", {}, 8),
                 ("a latency of 100 ms that the user set", {"PULSE_LATENCY_MSEC": "100"}, 3)]
        for name, variables, restarts in cases:
            with self.subTest(name):
                captured = self.scratch / "captured.wav"
                told = self.scratch / "stderr"
                plan = [(440, 4), (880, 4)] * churn_pairs(restarts)
                steps = [f"{frequency}:1x{count}" for frequency, count in plan]
                player = self.play(steps, captured, told, **variables)
                try:
                    self.churn(player, restarts, seed=len(name))
                    player.communicate(timeout=RUN_TIMEOUT_S)
                finally:
                    ss.end(player.pid, player)
                self.assertEqual(player.returncode, 0)
                lines = told.read_text().splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith("zephyrtone: sound device lost ("), lines)
                ss.assert_rendered(self, captured, plan)

    def test_the_time_from_a_call_to_its_tone_does_not_grow_with_restarts(self):
        """A server killed takes with it the buffers it was given and never played: our own
        clock goes on from what was heard, not from what was rendered, so after 20 returns the
        tone a call lets through starts where it did before the first (within one buffer), and
        every tone keeps its length."""
        captured = self.scratch / "captured.wav"
        told = self.scratch / "stderr"
        restarts = 20
        plan = [(440, 4), (880, 4)] * churn_pairs(restarts)
        steps = [f"{frequency}:1x{count}" for frequency, count in plan]
        player = self.play(steps, captured, told)
        try:
            first, first_kill, backs = self.churn(player, restarts, seed=20)
            out, _ = player.communicate(timeout=RUN_TIMEOUT_S * 3)
        finally:
            ss.end(player.pid, player)
        self.assertEqual(player.returncode, 0)
        rendered = ss.assert_rendered(self, captured, plan)
        opening = wa.opening_boundary(wa.first_sound(rendered))
        returns = [float(line.split()[1]) for line in out.splitlines()
                   if line.startswith("returned ")]
        self.assertEqual(len(returns), sum(count for _, count in plan))

        # The call that returned i-th let the (i + 2)-th tone through (the first two go on at
        # once); its start in the recording, less the return, on the monotonic clock.
        def lag(i):
            start = wa.frame_of_clock(wa.boundary_clock(opening + 33 * (i + 2)))
            return float(start) / wa.RATE_HZ - returns[i]

        lags = [(returns[i], lag(i)) for i in range(len(returns) - 2)]
        before = [d for at, d in lags if first + 0.5 <= at <= first_kill - 0.1]
        after = [d for at, d in lags if backs[-1] + 0.5 <= at]
        self.assertGreater(len(before), 3)
        self.assertGreater(len(after), 20)
        grown_ms = (statistics.median(after) - statistics.median(before)) * 1000
        print(f"the time from a call to its tone grew {grown_ms:.1f} ms over {restarts} "
              "restarts", file=sys.stderr)
        buffer_ms = 512 * 1000 / wa.RATE_HZ
        self.assertLess(abs(grown_ms), buffer_ms)

    def test_a_server_that_hangs_leaves_the_tones_on_time_and_the_end_prompt(self):
        """A server stopped mid-tone neither goes away nor answers: the callbacks just stop. The
        program goes on on its own clock, making up what the device never asked for, and ends
        when the tones do, although the device it cannot close still waits for the server."""
        captured = self.scratch / "captured.wav"
        told = self.scratch / "stderr"
        plan = [(440, 4), (880, 4)] * 12
        steps = [f"{frequency}:1x{count}" for frequency, count in plan]
        player = self.play(steps, captured, told)
        try:
            ss.wait_until(lambda: captured.exists() and captured.stat().st_size > 44 + 2 * 48000,
                          START_TIMEOUT_S, "a second of tone")
            self.server.process.send_signal(signal.SIGSTOP)
            stopped_at = time.monotonic()
            ss.wait_until(lambda: "sound device lost" in told.read_text(), 2,
                          "the notice that the device is lost")
            out, _ = player.communicate(timeout=RUN_TIMEOUT_S)
            ended_at = time.monotonic()
        finally:
            self.server.process.send_signal(signal.SIGCONT)
            ss.end(player.pid, player)
        self.assertEqual(player.returncode, 0)
        returns = [float(line.split()[1]) for line in out.splitlines()
                   if line.startswith("returned ")]
        # The last tone sounds after its call returns; then a quarter second for the ramp at
        # most, and a second for the watch to close the device before giving up on it.
        self.assertLess(ended_at - returns[-1], 0.1 + 0.25 + 1.0 + 0.5)
        tone_s = 33 * 2048 / wa.TIMER_HZ
        on_own_clock = [p for p in enumerate(returns) if p[1] >= stopped_at + 0.8]
        self.assertGreater(len(on_own_clock), 15)
        self.assertAlmostEqual(slope(on_own_clock) / tone_s, 1, delta=0.005)
        overall = (returns[-1] - returns[10]) / (len(returns) - 11)
        self.assertAlmostEqual(overall / tone_s, 1, delta=0.005, msg="over the whole run")
        ss.assert_rendered(self, captured, plan)

    def test_keys_act_while_the_server_is_away_and_after_it_is_back(self):
        """The generator in a terminal: a step key while the server is gone and one after it
        is back each change the value line at once and the pitch at a join of the recording,
        which runs on without a break at 48,000 frames a second."""
        told = self.scratch / "stderr"
        wrapper = self.scratch / "zephyrtone.sh"
        wrapper.write_text(f"#!/bin/sh\n{ss.RENICE}\nexec {Path(program).resolve()} 2>{told}\n")
        wrapper.chmod(0o755)
        extra = {name: self.server.env[name]
                 for name in ("PULSE_SERVER", "PULSE_COOKIE", "XDG_RUNTIME_DIR")}
        extra.update(self.output)
        sizes = []  # (monotonic time, frames in the recording)
        with zt_e2e.TmuxSession(wrapper, wav=True, env=extra) as session:
            def frames():
                return max(0, session.wav_size() - 44) // 2

            def hold(seconds):
                """Waits for `seconds` of recording, noting its growth meanwhile."""
                goal = frames() + int(seconds * wa.RATE_HZ)
                deadline = time.monotonic() + seconds * 3 + 5
                while frames() < goal:
                    self.assertLess(time.monotonic(), deadline, "the recording stopped growing")
                    sizes.append((time.monotonic(), frames()))
                    time.sleep(0.02)

            def step(key, hertz):
                session.type(key)
                # The key is read at the next pass, at most two tones away.
                session.wait_for_text(f" {hertz} Hz ", timeout_s=1.0)

            zt_e2e.enter_generator(session, "440")
            session.wait_for_text(" 440 Hz ")
            ss.wait_until(lambda: self.server.pactl("list", "short", "sink-inputs").stdout.strip(),
                          START_TIMEOUT_S, "the program's stream at the server")
            hold(1.5)
            self.server.kill()
            killed_at = time.monotonic()
            step("w", 450)
            hold(1.5)
            step("e", 550)
            hold(1.5)
            ss.bring_up(self.server)
            back_at = time.monotonic()
            ss.wait_until(lambda: self.server.pactl("list", "short", "sink-inputs").stdout.strip(),
                          5, "the program's stream at the server again")
            step("s", 540)
            hold(1.5)
            session.keys("Escape")
            session.wait_for_screen(zt_e2e.MENU)
            session.type("4")
            session.keys("Enter")
            self.assertEqual(session.wait_for_exit(), 0)
            wav = wa.read_wav(session.wav)
        lines = told.read_text().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith("zephyrtone: sound device lost ("), lines)

        # The recording's growth over wall time, on our own clock and over the whole run.
        lost = [p for p in sizes if killed_at + 0.3 <= p[0] <= back_at]
        self.assertGreater(len(lost), 50)
        self.assertAlmostEqual(slope(lost) / wa.RATE_HZ, 1, delta=0.005, msg="on our own clock")
        self.assertAlmostEqual(slope(sizes) / wa.RATE_HZ, 1, delta=0.005, msg="the whole run")

        # One unbroken sound, the pitches in the order of the keys, each from a join.
        spans = wa.sound_spans(wav.samples, threshold=200, bridge_frames=wav.rate_hz // 2000)
        self.assertEqual(len(spans), 1, f"the sound breaks: spans {spans[:10]}")
        onset, end = spans[0]
        expected_hz = [wa.TIMER_HZ / (wa.TIMER_HZ // h) for h in (440, 450, 550, 540)]
        crossings = wa.rising_crossings(wav.samples, onset, end)
        runs = [r for r in wa.runs_of(crossings, wav.rate_hz, expected_hz) if r.cycles >= 3]
        self.assertEqual([r.frequency_index for r in runs], [0, 1, 2, 3])
        tone = wav.tone_frames()
        for run in runs[1:]:
            joins = (run.first_crossing - onset) / tone
            period = wav.rate_hz / expected_hz[run.frequency_index]
            self.assertLess(abs(joins - round(joins)) * tone, 2.5 * period + 0.003 * wav.rate_hz,
                            f"a pitch starts {joins:.3f} tones in")


class SdlPulseSoundTest(PulseSoundTest):
    """The same through SDL's pulseaudio output, asked for by name."""
    output = {"SDL_AUDIODRIVER": "pulseaudio"}
    writer, foreign = "SDLAudio", "zt-pulseaudio"


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    program = sys.argv.pop(1)
    unittest.main()
