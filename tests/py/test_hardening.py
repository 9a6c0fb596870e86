#!/usr/bin/python3
"""The shared library and the commands carry Debian's hardening: hardening-check
(devscripts) finds no protection missing. Full RELRO matters beyond exploit
mitigation: without immediate binding the lazy-binding trampoline spills
vector registers, which may still hold a credential, onto the stack."""

import os
import re
import subprocess
import sys
import unittest
from pathlib import Path

BUILD = Path(os.environ.get("KIVOSMTP_BINARY_DIR", "build"))


def build_type():
    cache = (BUILD / "CMakeCache.txt").read_text(encoding="utf-8", errors="replace")
    found = re.search(r"^CMAKE_BUILD_TYPE:\w+=(.*)$", cache, re.M)
    return found.group(1).strip() if found else ""


class HardeningTest(unittest.TestCase):
    def test_library_and_commands_are_hardened(self):
        binaries = [BUILD / "libkivosmtp.so", BUILD / "tools" / "kivosmtp-send", BUILD / "tools" / "kivosmtp-sendmail"]
        # _FORTIFY_SOURCE needs the optimiser, so a Debug build has none.
        optimised = build_type() != "Debug"
        for binary in binaries:
            with self.subTest(binary.name):
                self.assertTrue(binary.exists(), f"{binary} was not built")
                # Debian 12's C start files (crti.o, crtn.o, Scrt1.o) carry no
                # IBT/SHSTK note, so no program linked here can carry one: the
                # control-flow line is checked below from the code instead.
                result = subprocess.run(["hardening-check", "--nocfprotection", str(binary.resolve())],
                                        capture_output=True, text=True)
                report = result.stdout + result.stderr
                missing = [line.strip() for line in report.splitlines()
                           if re.search(r":\s*no\b", line) and "(ignored)" not in line
                           and (optimised or not line.strip().startswith("Fortify Source"))]
                self.assertEqual(missing, [], report)
                if optimised:
                    self.assertEqual(result.returncode, 0, report)
                # Each protection was looked at: the report is no empty pass.
                for check in ("Position Independent Executable", "Stack protected", "Read-only relocations",
                              "Immediate binding"):
                    self.assertIn(check, report)

    def test_entry_points_begin_with_an_indirect_branch_target(self):
        # -fcf-protection: every function an indirect call may reach starts
        # with endbr64.
        library = (BUILD / "libkivosmtp.so").resolve()
        for function in ("KIVOSMTPConnect", "KIVOSMTPSendEmailEx"):
            with self.subTest(function):
                listing = subprocess.run(["objdump", "-d", f"--disassemble={function}", str(library)],
                                         capture_output=True, text=True, check=True).stdout
                body = listing.split(f"<{function}>:", 1)
                self.assertEqual(len(body), 2, listing)
                first = next(line for line in body[1].splitlines() if line.strip())
                self.assertIn("endbr64", first, listing)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
