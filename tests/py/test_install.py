"""cmake --install into a temporary prefix, then use the installed tree as an
outside project would: a C program built through pkg-config, one built
through the CMake package, and the installed command."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

SOURCE = Path(os.environ["KIVOSMTP_SOURCE_DIR"])
BINARY = Path(os.environ["KIVOSMTP_BINARY_DIR"])

# Uses one function of each family and checks what it gets back; a send to a
# port where nobody listens must fail through the callback.
C_PROGRAM = r"""
#include <kivosmtp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int gCalls;
static char gError[256];
static void OnError(const char *text) { gCalls++; snprintf(gError, sizeof gError, "%s", text); }

static char *Copy(const char *text) { char *p = malloc(strlen(text) + 1); strcpy(p, text); return p; }

int main(int argc, char **argv) {
    if (argc != 2) return 10;
    char header[256];
    EMAIL_ACCOUNT *list = KIVOSMTPParseEmail("Ops <ops@example.test>, oncall@example.test");
    if (list == NULL || KIVOSMTPConcateEmail(list, header, sizeof header) != 0) return 11;
    printf("header %s\n", header);
    KIVOSMTPFreeEmailAccount(list);

    const char *encoded = SzBase64Encode("kivo", 4);
    if (encoded == NULL) return 12;
    printf("base64 %s\n", encoded);

    KIVOSMTP request;
    memset(&request, 0, sizeof request);
    request.szServer = Copy("127.0.0.1");
    request.port = atoi(argv[1]);
    request.pFrom = KIVOSMTPParseEmail("robot@example.test");
    request.pTo = KIVOSMTPParseEmail("ops@example.test");
    request.szBody = Copy("hello\n");
    int result = KIVOSMTPSendEmail(&request, OnError);
    KIVOSMTPFreeKIVOSMTP(&request);
    printf("send %d calls %d error %s\n", result, gCalls, gError);
    return 0;
}
"""

CMAKE_PROJECT = """
cmake_minimum_required(VERSION 3.25)
project(consumer C)
find_package(kivosmtp 1 CONFIG REQUIRED)
add_executable(consumer main.c)
target_link_libraries(consumer PRIVATE kivosmtp::kivosmtp)
"""


def cache_value(name: str) -> str:
    match = re.search(rf"^{name}:[A-Z]+=(.*)$", (BINARY / "CMakeCache.txt").read_text(), re.M)
    return match.group(1) if match else ""


def run(*args, **kwargs):
    result = subprocess.run(list(map(str, args)), capture_output=True, text=True, timeout=300, **kwargs)
    if result.returncode != 0:
        raise AssertionError(f"{' '.join(map(str, args))} failed ({result.returncode}):\n"
                             f"{result.stdout}\n{result.stderr}")
    return result.stdout


def closed_port() -> int:
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class InstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.temp = Path(tempfile.mkdtemp(prefix="kivosmtp-install-"))
        cls.prefix = cls.temp / "prefix"
        run("cmake", "--install", BINARY, "--prefix", cls.prefix)
        cls.libdir = cls.prefix / (cache_value("CMAKE_INSTALL_LIBDIR") or "lib")
        # A sanitized library needs its runtime in the program that loads it.
        cls.sanitize = ["-fsanitize=address,undefined"] if cache_value("KIVOSMTP_SANITIZE") == "ON" else []
        # Nothing from the build tree may help the installed files along.
        cls.env = {k: v for k, v in os.environ.items() if k not in ("LD_LIBRARY_PATH", "PKG_CONFIG_PATH")}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.temp)

    def check_program_output(self, output: str):
        self.assertIn("header Ops <ops@example.test>, <oncall@example.test>\n", output)
        self.assertIn("base64 a2l2bw==", output)
        self.assertRegex(output, r"send -1 calls 1 error Failed to connect to 127\.0\.0\.1:\d+")

    def test_libraries_carry_their_sonames(self):
        for name, soname in (("libkivosmtp.so", "libkivosmtp.so.1"), ("libkivocore.so", "libkivocore.so.6")):
            with self.subTest(name):
                self.assertTrue((self.libdir / soname).exists())
                dynamic = run("readelf", "-d", self.libdir / name)
                self.assertIn(f"Library soname: [{soname}]", dynamic)
        self.assertTrue((self.prefix / "include" / "kivosmtp.h").is_file())

    def build_with_pkg_config(self, name: str, text: str) -> Path:
        """Compiles one C file as C99 with the flags pkg-config gives for the
        installed tree; only that tree's .pc directory is searched."""
        env = dict(self.env, PKG_CONFIG_PATH=str(self.libdir / "pkgconfig"), PKG_CONFIG_LIBDIR="")
        flags = run("pkg-config", "--cflags", "--libs", "kivosmtp", env=env).split()
        libdir = run("pkg-config", "--variable=libdir", "kivosmtp", env=env).strip()
        self.assertEqual(Path(libdir).resolve(), self.libdir.resolve())
        source = self.temp / f"{name}.c"
        source.write_text(text)
        program = self.temp / name
        run("cc", "-std=c99", "-pedantic", "-Wall", "-Wextra", "-Werror", *self.sanitize, source, "-o", program,
            *flags, f"-Wl,-rpath,{libdir}", env=env)
        return program

    def test_c_program_builds_and_runs_through_pkg_config(self):
        env = dict(self.env, PKG_CONFIG_PATH=str(self.libdir / "pkgconfig"))
        self.assertEqual(run("pkg-config", "--modversion", "kivosmtp", env=env).strip(), cache_value("CMAKE_PROJECT_VERSION"))
        program = self.build_with_pkg_config("pc_main", C_PROGRAM)
        self.check_program_output(run(program, closed_port(), env=self.env))

    def test_readme_example_builds_and_runs(self):
        # PKG_CONFIG_LIBDIR="" hides the system's .pc files: the installed
        # file must not need OpenSSL's or libcurl's to give its flags.
        readme = (SOURCE / "README.md").read_text()
        examples = re.findall(r"^```c\n(.*?)^```$", readme, re.M | re.S)
        self.assertEqual(len(examples), 1, "one C example in the README")
        program = self.build_with_pkg_config("readme_example", examples[0])
        # Without its password the example stops before it contacts anyone.
        env = {k: v for k, v in self.env.items() if k != "SMTP_PASSWORD"}
        result = subprocess.run([program], capture_output=True, text=True, timeout=60, env=env)
        self.assertEqual((result.returncode, result.stderr), (2, "set SMTP_PASSWORD\n"))

    def test_c_program_builds_through_the_cmake_package(self):
        project = self.temp / "consumer"
        project.mkdir()
        (project / "CMakeLists.txt").write_text(CMAKE_PROJECT)
        (project / "main.c").write_text(C_PROGRAM)
        build = project / "build"
        flags = " ".join(self.sanitize)
        run("cmake", "-S", project, "-B", build, f"-DCMAKE_PREFIX_PATH={self.prefix}",
            f"-DCMAKE_C_FLAGS={flags}", f"-DCMAKE_EXE_LINKER_FLAGS={flags}", env=self.env)
        run("cmake", "--build", build, env=self.env)
        self.check_program_output(run(build / "consumer", closed_port(), env=self.env))

    def test_installed_command_finds_its_library(self):
        command = self.prefix / "bin" / "kivosmtp-send"
        self.assertRegex(run(command, "--version", env=self.env), r"^kivosmtp-send \d+\.\d+\.\d+\n$")
        linked = re.search(r"libkivosmtp\.so\.1 => (\S+)", run("ldd", command, env=self.env))
        self.assertIsNotNone(linked)
        self.assertEqual(Path(linked.group(1)).resolve(), (self.libdir / "libkivosmtp.so.1").resolve())


if __name__ == "__main__":
    unittest.main()
