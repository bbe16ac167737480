"""The program started while its sound server hangs (stopped with SIGSTOP: it accepts
connections and never answers): the title comes at once whatever the server does, the program
plays on its own clock, and it picks the server up once it answers again.

Usage: python3 test_sound_hung.py path/to/zephyrtone
"""

import os
import shutil
import signal
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import pipewire_server as pws  # noqa: E402
import pulse_server  # noqa: E402
import sound_servers as ss  # noqa: E402
import wav_analysis as wa  # noqa: E402
import zt_e2e  # noqa: E402

program = None
# The program's own bound is about 1.5 s; a server that hangs held the start for 30 s (a
# stopped PulseAudio) and for good (a stopped PipeWire behind its PulseAudio service).
TITLE_BOUND_S = 6


class PipeWireStopped:
    """A headless PipeWire with its PulseAudio service, as a desktop runs them: SDL's
    pulseaudio output reaches PipeWire through it. The one that hangs is PipeWire itself."""

    def __init__(self, scratch):
        self.server = pws.PipeWireWithPulse(scratch)

    def program_env(self):
        return {"XDG_RUNTIME_DIR": self.server.env["XDG_RUNTIME_DIR"],
                "DBUS_SESSION_BUS_ADDRESS": self.server.env["DBUS_SESSION_BUS_ADDRESS"],
                # Unset for the program: PipeWire's own stream first, then SDL's.
                "SDL_AUDIODRIVER": ""}

    def hung(self):
        return self.server.server.pid

    def streams(self):
        return pulse_server.pactl(self.server.pulse_env, "list", "short",
                                  "sink-inputs").stdout.strip()


class PulseStopped:
    """A headless PulseAudio, SDL's pulseaudio output asked for by name."""

    def __init__(self, scratch):
        self.server = pulse_server.SoundServer(scratch)

    def program_env(self):
        env = {name: self.server.env[name]
               for name in ("PULSE_SERVER", "PULSE_COOKIE", "XDG_RUNTIME_DIR")}
        env["SDL_AUDIODRIVER"] = "pulseaudio"
        return env

    def hung(self):
        return self.server.process.pid

    def streams(self):
        return self.server.pactl("list", "short", "sink-inputs").stdout.strip()


class PulseStoppedOwnStream(PulseStopped):
    """A headless PulseAudio, SDL_AUDIODRIVER unset: libpulse's own stream, as the program
    chooses where no PipeWire answers."""

    def program_env(self):
        return dict(super().program_env(), SDL_AUDIODRIVER="")


class HungServerTest(unittest.TestCase):
    def test_a_hung_server_holds_neither_the_title_nor_the_tone(self):
        cases = [("PipeWire stopped behind its PulseAudio service", PipeWireStopped,
                  (*pws.TOOLS, "pipewire-pulse", *pulse_server.TOOLS)),
                 ("PulseAudio stopped", PulseStopped, pulse_server.TOOLS),
                 ("PulseAudio stopped, libpulse's own stream", PulseStoppedOwnStream,
                  pulse_server.TOOLS)]
        for name, kind, tools in cases:
            with self.subTest(name):
                missing = [tool for tool in tools if shutil.which(tool) is None]
                if missing:
                    self.skipTest(f"not installed: {missing}")
                with tempfile.TemporaryDirectory() as scratch:
                    servers = kind(Path(scratch))
                    try:
                        ss.bring_up(servers.server)
                        self.play_through_the_hang(servers, Path(scratch))
                    finally:
                        servers.server.close()

    def play_through_the_hang(self, servers, scratch):
        told = scratch / "stderr"
        wrapper = scratch / "zephyrtone.sh"
        wrapper.write_text(f"#!/bin/sh\n{ss.RENICE}\nexec {Path(program).resolve()} 2>{told}\n")
        wrapper.chmod(0o755)
        os.kill(servers.hung(), signal.SIGSTOP)
        try:
            self.play_while_stopped(servers, told, wrapper)
        finally:
            os.kill(servers.hung(), signal.SIGCONT)

    def play_while_stopped(self, servers, told, wrapper):
        with zt_e2e.TmuxSession(wrapper, wav=True, env=servers.program_env()) as session:
            asked = time.monotonic()
            session.wait_for_text("Press any key to enter the programme.",
                                  timeout_s=TITLE_BOUND_S)
            title_s = time.monotonic() - asked
            print(f"the title {title_s:.2f} s after the start", file=sys.stderr)
            # The keys act while the server still hangs.
            session.type("x")
            zt_e2e.enter_generator(session, "440", from_title=False)
            session.wait_for_text(" 440 Hz ")
            frames = lambda: max(0, session.wav_size() - 44) // 2
            ss.wait_until(lambda: frames() > wa.RATE_HZ, 10, "a second of tone")
            os.kill(servers.hung(), signal.SIGCONT)
            answered = time.monotonic()
            ss.wait_until(servers.streams, 15, "the program's stream once the server answers")
            print(f"the stream at the server {time.monotonic() - answered:.2f} s after it "
                  "answered", file=sys.stderr)
            goal = frames() + wa.RATE_HZ
            ss.wait_until(lambda: frames() >= goal, 10, "a second of tone on the server")
            session.keys("Escape")
            session.wait_for_screen(zt_e2e.MENU)
            session.type("4")
            session.keys("Enter")
            zt_e2e.assert_ended(self, session, 0)
            wav = wa.read_wav(session.wav)
        lines = told.read_text().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], r"^zephyrtone: no sound device \(.+\), playing silently$")
        # One unbroken tone across the hand-over from our own clock to the server.
        spans = wa.sound_spans(wav.samples, threshold=200, bridge_frames=wav.rate_hz // 2000)
        self.assertEqual(len(spans), 1, f"the sound breaks: spans {spans[:10]}")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    program = sys.argv.pop(1)
    unittest.main()
