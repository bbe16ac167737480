"""Installs the program into a scratch prefix and builds its Debian package; scripts/install-deps
answers --help and refuses an unknown option without touching apt.

Usage: python3 test_install.py path/to/zephyrtone

The build directory of the given program is reused when it is one (it holds CMakeCache.txt);
otherwise the sources are configured and built into a scratch directory first.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[2]
DOC_DIR = Path("share") / "doc" / "zephyrtone"
DEP5_FORMAT = "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"


def debian_copyright_module():
    """python3-debian's parser of the machine-readable copyright format. The package installs it
    for the system's python3; a python3 of another installation finds it there too."""
    try:
        import debian.copyright
    except ImportError:
        sys.path.append("/usr/lib/python3/dist-packages")
        import debian.copyright
    return debian.copyright


def license_terms():
    """LICENSE's copyright holder (with the year) and the text after the copyright line."""
    text = (SOURCE_DIR / "LICENSE").read_text()
    holder = re.search(r"^Copyright \(c\) (.+)$", text, re.M)
    return holder.group(1), text[holder.end():].strip()
STEP_TIMEOUT_S = 300
RUN_TIMEOUT_S = 20

program = None


def run(args, timeout_s=STEP_TIMEOUT_S, env=None, **kwargs):
    """Runs one step, bounded in time; its output is kept for the failure message."""
    result = subprocess.run(args, capture_output=True, text=True, timeout=timeout_s,
                            env=env, **kwargs)
    if result.returncode != 0:
        raise AssertionError(f"{' '.join(map(str, args))} exited {result.returncode}\n"
                             f"{result.stdout}\n{result.stderr}")
    return result


def build_dir_for(binary, scratch):
    build = Path(binary).resolve().parent
    if (build / "CMakeCache.txt").is_file():
        return build
    build = scratch / "build"
    run(["cmake", "-S", SOURCE_DIR, "-B", build, "-DCMAKE_BUILD_TYPE=RelWithDebInfo"])
    run(["cmake", "--build", build, "-j4", "--target", "zephyrtone"])
    return build


def deb_members(deb):
    """The paths that `dpkg-deb -c` lists, as ./usr/... without trailing slashes."""
    listing = run(["dpkg-deb", "-c", deb]).stdout
    members = {}
    for line in listing.splitlines():
        fields = line.split()
        members[fields[-1].rstrip("/")] = fields[0]
    return members


def needed_packages(binary):
    """The Debian package of each shared library that the binary names as NEEDED."""
    if not (shutil.which("readelf") and shutil.which("ldd")):
        raise unittest.SkipTest("readelf or ldd is not installed")
    dynamic = run(["readelf", "-d", binary]).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dynamic)
    resolved = dict(re.findall(r"^\s*(\S+) => (\S+)", run(["ldd", binary]).stdout, re.M))
    packages = {}
    for library in needed:
        path = Path(resolved[library])
        # With merged /usr a library is found under /lib but may be registered under /usr/lib.
        candidates = [path, path.resolve(), Path("/usr") / path.relative_to("/")]
        for candidate in candidates:
            owner = subprocess.run(["dpkg", "-S", str(candidate)], capture_output=True, text=True)
            if owner.returncode == 0:
                packages[library] = owner.stdout.split(":")[0]
                break
        else:
            raise AssertionError(f"no package owns {library} ({path})")
    return packages


class InstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = Path(tempfile.mkdtemp(prefix="zt-install-"))
        cls.build = build_dir_for(program, cls.scratch)
        cls.prefix = cls.scratch / "prefix"
        run(["cmake", "--install", cls.build, "--prefix", cls.prefix])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def test_program_and_manual_page_are_in_their_places(self):
        binary = self.prefix / "bin" / "zephyrtone"
        page = self.prefix / "share" / "man" / "man1" / "zephyrtone.1"
        self.assertTrue(binary.is_file(), binary)
        self.assertTrue(os.access(binary, os.X_OK), f"{binary} is not executable")
        self.assertEqual(binary.read_bytes()[:4], b"\x7fELF")
        self.assertTrue(page.is_file(), page)
        self.assertEqual(page.read_bytes(), (SOURCE_DIR / "docs" / "zephyrtone.1").read_bytes())

    def test_licence_and_its_debian_form_are_in_the_documentation_folder(self):
        licence = self.prefix / DOC_DIR / "LICENSE"
        self.assertTrue(licence.is_file(), licence)
        self.assertEqual(licence.read_bytes(), (SOURCE_DIR / "LICENSE").read_bytes())
        self.check_debian_copyright((self.prefix / DOC_DIR / "copyright").read_text())

    def check_debian_copyright(self, text):
        """The file parses strictly as copyright-format 1.0 and states LICENSE's terms."""
        parsed = debian_copyright_module().Copyright(text.splitlines(keepends=True), strict=True)
        self.assertEqual(parsed.header.format, DEP5_FORMAT)
        self.assertEqual(parsed.header.upstream_name, "zephyrtone")
        paragraphs = list(parsed.all_files_paragraphs())
        self.assertEqual(len(paragraphs), 1)
        holder, terms = license_terms()
        self.assertEqual(holder, "2026 The Zephyrtone developers")
        self.assertEqual(paragraphs[0].files, ("*",))
        self.assertEqual(paragraphs[0].copyright, holder)
        # Expat is the format's name for the MIT licence of LICENSE.
        self.assertEqual(paragraphs[0].license.synopsis, "Expat")
        self.assertEqual(paragraphs[0].license.text.strip(), terms)

    def test_installed_program_runs_from_the_prefix(self):
        # No key source and no controlling terminal: the title screen's key poll meets the end
        # of input and the program ends normally. A new session keeps it off our terminal.
        env = dict(os.environ, SDL_AUDIODRIVER="dummy")
        env.pop("ZEPHYRTONE_WAV", None)
        env.pop("NO87", None)
        result = subprocess.run([self.prefix / "bin" / "zephyrtone"], stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=RUN_TIMEOUT_S, env=env,
                                start_new_session=True, cwd=self.scratch)
        self.assertEqual(result.returncode, 0, result.stderr)
        version = subprocess.run([self.prefix / "bin" / "zephyrtone", "--version"],
                                 capture_output=True, timeout=RUN_TIMEOUT_S, env=env)
        cache = (self.build / "CMakeCache.txt").read_text()
        project = next(line.split("=", 1)[1] for line in cache.splitlines()
                       if line.startswith("CMAKE_PROJECT_VERSION:"))
        self.assertEqual((version.returncode, version.stdout, version.stderr),
                         (0, f"zephyrtone {project}\n".encode(), b""))

    def test_manual_page_renders_without_warnings(self):
        page = self.prefix / "share" / "man" / "man1" / "zephyrtone.1"
        if shutil.which("groff"):
            lint = run(["groff", "-man", "-Tutf8", "-ww", "-z", page])
            self.assertEqual(lint.stderr, "", "groff warns about the manual page")
        env = dict(os.environ, MANWIDTH="80", MANPAGER="cat", PAGER="cat", LC_ALL="C.UTF-8")
        if shutil.which("man"):
            text = run(["man", "-l", page], env=env).stdout
        elif shutil.which("groff"):
            text = run(["groff", "-man", "-Tutf8", "-P-cbou", page], env=env).stdout
        else:
            self.skipTest("neither man nor groff is installed")
        # Backspace overstrikes (bold, underline) would hide the words from the search.
        while "\b" in text:
            at = text.index("\b")
            text = text[:at - 1] + text[at + 1:]
        for heading in ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "SCREENS",
                        "GENERATOR KEYS", "LINE EDITING", "ENVIRONMENT", "EXIT STATUS",
                        "COPYRIGHT"]:
            self.assertRegex(text, rf"(?m)^{heading}$")
        # Words as a reader sees them, whatever the line breaks and hyphenation made of them.
        flat = " ".join(re.sub("\u2010\\s+", "", text).split())
        for words in ["zephyrtone - ", "ZEPHYRTONE_WAV", "NO87", "SDL_AUDIODRIVER", "Ctrl-Right",
                      "Hit any key to return to system", "32767", "-r file, --record file",
                      "-h, --help", "--version", "ZEPHYRTONE_AUDIO_STATS", "exit status 2",
                      "zephyrtone: standard input: Is a directory"]:
            self.assertIn(words, flat)

    def test_debian_package_holds_program_manual_page_and_licence(self):
        if not (shutil.which("cpack") and shutil.which("dpkg-deb")):
            self.skipTest("cpack or dpkg-deb is not installed")
        out = self.scratch / "package"
        run(["cpack", "--config", self.build / "CPackConfig.cmake", "-G", "DEB", "-B", out])
        debs = list(out.glob("*.deb"))
        self.assertEqual(len(debs), 1, f"packages made: {debs}")
        members = deb_members(debs[0])
        self.assertIn("./usr/bin/zephyrtone", members)
        self.assertRegex(members["./usr/bin/zephyrtone"], r"^-rwxr-xr-x")
        self.assertIn("./usr/share/man/man1/zephyrtone.1", members)
        for name in ("copyright", "LICENSE"):
            member = f"./usr/{DOC_DIR}/{name}"
            self.assertIn(member, members)
            self.assertRegex(members[member], r"^-rw-r--r--")
        unpacked = self.scratch / "unpacked"
        run(["dpkg-deb", "-x", debs[0], unpacked])
        self.check_debian_copyright((unpacked / "usr" / DOC_DIR / "copyright").read_text())
        self.assertEqual((unpacked / "usr" / DOC_DIR / "LICENSE").read_bytes(),
                         (SOURCE_DIR / "LICENSE").read_bytes())
        fields = run(["dpkg-deb", "-f", debs[0], "Package", "Version", "Maintainer",
                      "Depends"]).stdout
        self.assertIn("Package: zephyrtone\n", fields)
        self.assertIn("Maintainer: Zephyrtone developers\n", fields)
        cache = (self.build / "CMakeCache.txt").read_text()
        version = next(line.split("=", 1)[1] for line in cache.splitlines()
                       if line.startswith("CMAKE_PROJECT_VERSION:"))
        self.assertIn(f"Version: {version}\n", fields)
        depends = next(line for line in fields.splitlines() if line.startswith("Depends:"))
        named = {entry.split()[0] for entry in depends[len("Depends:"):].split(",")}
        for library, package in needed_packages(self.build / "zephyrtone").items():
            self.assertIn(package, named, f"{library} comes from {package}")


class InstallDepsTest(unittest.TestCase):
    """scripts/install-deps answers --help and refuses what it does not know without asking
    the package system anything. apt-get, apt, dpkg-query, dpkg and sudo are found first in a
    folder of stand-ins that note each call and fail."""

    USAGE = "Usage: scripts/install-deps [--run-only | --web | --help]"

    def setUp(self):
        self.scratch = Path(tempfile.mkdtemp(prefix="zt-install-deps-"))
        self.addCleanup(shutil.rmtree, self.scratch, True)
        self.calls = self.scratch / "calls"
        bin_dir = self.scratch / "bin"
        bin_dir.mkdir()
        for name in ("apt-get", "apt", "dpkg-query", "dpkg", "sudo"):
            stand_in = bin_dir / name
            stand_in.write_text(f'#!/bin/sh\necho "{name} $*" >>"{self.calls}"\n'
                                f'echo "{name} must not be called" >&2\nexit 99\n')
            stand_in.chmod(0o755)
        self.env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}")

    def run_script(self, *args):
        return subprocess.run([SOURCE_DIR / "scripts" / "install-deps", *args],
                              capture_output=True, text=True, env=self.env,
                              timeout=RUN_TIMEOUT_S)

    def called(self):
        return self.calls.read_text().splitlines() if self.calls.exists() else []

    def test_help_and_refusals_leave_the_package_system_alone(self):
        # (arguments, status, where the usage goes)
        cases = [
            (["--help"], 0, "stdout"),
            (["-h"], 0, "stdout"),
            (["--frobnicate"], 2, "stderr"),
            (["install"], 2, "stderr"),
            (["--web", "--run-only"], 2, "stderr"),
        ]
        for args, status, stream in cases:
            with self.subTest(args=args):
                result = self.run_script(*args)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertEqual(self.called(), [])
                shown, other = ((result.stdout, result.stderr) if stream == "stdout"
                                else (result.stderr, result.stdout))
                self.assertIn(self.USAGE, shown)
                self.assertEqual(other, "")
                if status == 2:
                    self.assertIn(args[0], shown.splitlines()[0])

    def test_help_names_every_option_and_what_it_installs(self):
        text = self.run_script("--help").stdout
        for option, packages in [("--run-only", ["g++", "libsdl2-dev", "libpipewire-0.3-dev"]),
                                 ("--web", ["emscripten", "chromium", "python3-websocket"]),
                                 ("(no option)", ["tmux", "pulseaudio", "stress-ng", "clang-16",
                                                  "emscripten"])]:
            with self.subTest(option=option):
                section = text.split(f"  {option}", 1)[1].split("\n  -", 1)[0]
                for package in packages:
                    self.assertRegex(section, rf"(?<![\w-]){re.escape(package)}(?![\w-])")

    def test_an_option_it_knows_asks_the_package_system(self):
        # The stand-ins catch a real look-up: without them the refusals above would prove nothing.
        result = self.run_script("--run-only")
        self.assertNotEqual(result.returncode, 0)
        self.assertTrue(any(call.startswith("dpkg-query ") for call in self.called()),
                        self.called())


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    program = sys.argv.pop(1)
    unittest.main()
