"""What the tests that play through a real sound server share, whichever server it is: the one
way a server is brought up (started, waited for until a client connects and a test stream plays,
started again when it never gets there), polling with a deadline, ending processes by their PIDs,
and the checks of the program's own capture and of the recording the server made of it.

A server is an object with start() (its processes spawned), stop() (those ended, by PID),
not_ready() (None once a client connects and a test stream has played; else why not, in words),
ended() (why one of its processes is gone, or None), log_text(), close() and `name`: pulse_server.SoundServer, pipewire_server.PipeWireServer and
pipewire_server.PipeWireWithPulse.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import wav_analysis as wa

START_TIMEOUT_S = 15
START_ATTEMPTS = 3
# The test stream of the readiness check: 20 ms of silence, which mixes into any recording as
# nothing at all.
TEST_STREAM_FRAMES = 960
# How far back a recorder's miss may lie from where a difference shows, and how much sound after
# it must match: more than a half period of the lowest tone, whose level frames all look alike.
RESYNC_FRAMES = 1024


# The niceness the program under test runs at where the system lets the test raise it (root,
# or CAP_SYS_NICE). Beside three `make test` runs (load 55-75 on 15 cores) the tone player's
# threads of normal priority were held off for tens of milliseconds at a time, past what a queue
# of one tone and one buffer allows: test_sound_pipewire's exact-sink case, nine at a time,
# twice, passed 8 of 18 times at nice 0 and 31 of 36 at nice -10, every failure a hole in what
# the program rendered. What the sound tests judge is the program's grid and joins when it gets
# the CPU.
FAVOURED_NICE = -10


# The same for a program a shell script starts (in a terminal's pane): the script's own
# niceness, which `exec` hands on (the pane's session keeps its weight).
RENICE = f"renice -n {FAVOURED_NICE} -p $$ > /dev/null 2>&1"


def favoured():
    """For Popen's preexec_fn: the program under test in a session of its own, at FAVOURED_NICE
    and with its session weighed as FAVOURED_NICE (the scheduler shares the CPU between sessions
    before niceness counts), where the system allows it; else as it was."""
    try:
        os.setsid()
        os.setpriority(os.PRIO_PROCESS, 0, FAVOURED_NICE)
        with open("/proc/self/autogroup", "w") as group:
            group.write(str(FAVOURED_NICE))
    except OSError:
        pass


def wait_until(condition, timeout_s, what):
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.02)
    raise AssertionError(f"gave up waiting for {what}")


def gone(pid):
    """True once the process has ended (a zombie counts: it plays nothing any more)."""
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, IndexError):
        return True
    return state in ("Z", "X")


def end(pid, process=None):
    """SIGTERM, then SIGKILL after 5 s; waits until it is gone. With its Popen, a process that
    has already been waited for is left alone: its PID may be another's by now."""
    for sent in (signal.SIGTERM, signal.SIGKILL):
        if (process is not None and process.poll() is not None) or gone(pid):
            break
        try:
            os.kill(pid, sent)
        except ProcessLookupError:
            break
        try:
            wait_until(lambda: gone(pid), 5, f"process {pid} to end")
        except AssertionError:
            continue
    if process is not None:
        process.wait(timeout=5)


def bring_up(server, timeout_s=START_TIMEOUT_S, attempts=START_ATTEMPTS):
    """Starts `server` and waits until it is ready: its processes run, a client connects and a
    test stream plays. A start that is not ready within `timeout_s` is ended by its PIDs and
    made again, `attempts` times at the most (on a loaded machine a session manager started
    beside a server still settling gave up and left the sink without a default for good).
    Says on standard error which attempt came up and why the ones before it did not; fails with
    every attempt's reason and the server's log when none did. Returns the attempt."""
    failures = []
    for attempt in range(1, attempts + 1):
        server.start()
        deadline = time.monotonic() + timeout_s
        why = server.not_ready()
        while why is not None and time.monotonic() < deadline and server.ended() is None:
            time.sleep(0.05)
            why = server.not_ready()
        if why is None:
            if failures:
                print(f"{server.name}: ready at attempt {attempt} of {attempts}, after "
                      + "; ".join(failures), file=sys.stderr)
            return attempt
        failures.append(f"attempt {attempt}: {why}")
        server.stop()
    raise AssertionError(f"{server.name} never became ready in {attempts} attempts of "
                         f"{timeout_s} s: " + "; ".join(failures) + "\n" + server.log_text()[-4000:])


def play_test_stream(command, env):
    """Runs a client that plays TEST_STREAM_FRAMES of silence from its standard input; None once
    it played them and ended, else what went wrong."""
    try:
        played = subprocess.run(command, env=env, input=bytes(2 * TEST_STREAM_FRAMES),
                                capture_output=True, timeout=5)
    except subprocess.TimeoutExpired:
        return f"a test stream ({command[0]}) did not play within 5 s"
    if played.returncode != 0:
        return (f"a test stream ({command[0]}) ended with status {played.returncode}: "
                f"{played.stderr.decode(errors='replace').strip()}")
    return None


def ended(processes):
    """Why the first of `processes` that has ended is not running, or None."""
    for process in processes:
        if process.poll() is not None:
            return f"{Path(process.args[0]).name} ended with status {process.returncode}"
    return None


def assert_rendered(test, captured, plan):
    """The program's own capture holds every edge of `plan` ([(hertz, tones), ...], 33 periods
    a tone) at its frame, then silence; returns its samples."""
    rendered = wa.samples_of(captured)
    opening = wa.opening_boundary(wa.first_sound(rendered))
    test.assertIsNotNone(opening)
    tones = [(wa.divisor_of(f), 33) for f, count in plan for _ in range(count)]
    problems, _ = wa.compare_edges(rendered, tones, opening)
    test.assertEqual(problems, [])
    return rendered


def unpad(recorded, rendered, test, missed=()):
    """The sink's recording from its first sound with the silence of server-side underruns
    taken out, matched frame for frame against the rendered sound; the underruns as (frame,
    frames of padding), the recorder's own misses that fell in the sound as (frame, frames
    missed, rendered frames among them), and where in the recording the rendered sound ends.
    `missed` are the stretches the recorder says it lacks, as (frame of the recording, frames):
    there the sound goes on from up to that many frames further on, padding or rendered. Any
    other difference fails the test: a frame the program lost or changed."""
    at = wa.first_sound(recorded)
    test.assertIsNotNone(at, "nothing reached the sink")
    position = wa.first_sound(rendered)
    sounding_end = max(i for i, s in enumerate(rendered) if s != 0) + 1
    misses = sorted(missed)
    unpadded = []
    underruns = []
    lost_by_recorder = []
    matched_from = at  # where the frames matched one for one since the last gap began
    while position < sounding_end:
        test.assertLess(at, len(recorded), "the recording ends early")
        if recorded[at] == rendered[position]:
            unpadded.append(recorded[at])
            at += 1
            position += 1
            continue
        # Frames alike on both sides (a square wave holds its level) may have matched past the
        # place where the recorder missed a cycle: go back to the last miss since then.
        miss = next(((m, frames) for m, frames in reversed(misses)
                     if max(matched_from, at - RESYNC_FRAMES) <= m <= at), None)
        if miss is not None:
            back = at - miss[0]
            at -= back
            position -= back
            del unpadded[len(unpadded) - back:]
            misses.remove(miss)
            zeros = 0
            while at + zeros < len(recorded) and recorded[at + zeros] == 0:
                zeros += 1
            window = recorded[at + zeros:at + zeros + RESYNC_FRAMES]
            skip = next((j for j in range(miss[1] + 1)
                         if rendered[position + j:position + j + len(window)] == window), None)
            test.assertIsNotNone(skip, f"frame {position} differs at the sink, after the "
                                       f"recorder missed {miss[1]} frames there")
            lost_by_recorder.append((position, miss[1], skip))
            if zeros:
                underruns.append((position + skip, zeros))
            position += skip
            at += zeros
            matched_from = at
            continue
        padding = 0
        while at + padding < len(recorded) and recorded[at + padding] == 0:
            padding += 1
        test.assertGreater(padding, 0, f"frame {position} differs at the sink")
        underruns.append((position, padding))
        at += padding
        matched_from = at
    return unpadded, underruns, lost_by_recorder, at


def assert_sink_heard(test, recorded, rendered, missed=()):
    """What reached the sink is the rendered sound bit for bit, apart from the silence a server
    pads with when its client falls behind (an underrun of a loaded machine, not a fault of the
    path): that is told apart and reported, twice at the most; and apart from what the recorder
    says it missed itself (`missed`, see unpad), which is reported and costs nothing. Then the
    sink falls silent. Returns the sink's sound with the padding taken out."""
    unpadded, underruns, lost_by_recorder, at = unpad(recorded, rendered, test, missed)
    if underruns:
        print(f"underruns at the sink (frame, frames of padding): {underruns}", file=sys.stderr)
    if lost_by_recorder:
        print("the recorder's own misses (frame, frames it missed, of them rendered frames): "
              f"{lost_by_recorder}", file=sys.stderr)
    test.assertLessEqual(len(underruns), 2, "the device path keeps breaking up")
    # And the speaker falls silent at the end.
    tail = recorded[at + wa.RATE_HZ // 20:]
    test.assertGreater(len(tail), wa.RATE_HZ // 10, "the recording ends too soon")
    test.assertEqual(set(tail), {0}, "sound after the end")
    return unpadded


class ServerFixture:
    """For a test case that plays the tone player through a server of its own: a scratch
    directory, the server brought up in it (or the case skipped where its tools are not
    installed), and the recorder and the server ended after the case."""

    def start_server(self, program, tools, packages, new_server):
        for tool in tools:
            if shutil.which(tool) is None:
                self.skipTest(f"{tool} is not installed (packages {packages})")
        self.player = Path(program).resolve().parent / "tone_player"
        if not self.player.is_file():
            self.skipTest(f"no tone player beside {program}")
        self.scratch_dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.scratch_dir.cleanup)
        self.scratch = Path(self.scratch_dir.name)
        self.recorder = None
        self.server = new_server(self.scratch)
        self.addCleanup(self.server.close)
        bring_up(self.server)

    def tearDown(self):
        if self.recorder is not None:
            end(self.recorder.pid, self.recorder)

    def stop_recording(self):
        self.recorder.send_signal(signal.SIGINT)
        self.recorder.wait(timeout=10)
        self.recorder = None
