"""The set-up installs every outside command the tests, scripts and benchmarks
run: tests/outside_commands.txt names each command outside Debian's minimal
base system with its package, every such package is in KIVOSMTP_PACKAGES,
each command comes from its package, and every command the sources run is
either listed there or part of the base system. A new peer that set-up does
not install fails here, on the developer's machine, instead of on a user's
fresh one."""

import os
import re
import shutil
import subprocess
import unittest
from pathlib import Path

SOURCE = Path(os.environ.get("KIVOSMTP_SOURCE_DIR", Path(__file__).resolve().parents[2]))
TABLE = SOURCE / "tests" / "outside_commands.txt"

# Words in a shell command's position that are the shell's own.
SHELL_WORDS = {
    "if", "then", "else", "elif", "fi", "for", "while", "until", "do", "done", "case", "esac", "in",
    "function", "select", "time", "!", "[[", "]]", "{", "}",
}
# Prefixes after which the next word is the command.
PREFIXES = {"exec", "command", "env", "sudo", "nohup", "taskset", "timeout", "xargs"}


def read_table():
    rows = {}
    for number, line in enumerate(TABLE.read_text().splitlines(), 1):
        if not line.strip() or line.startswith("#"):
            continue
        fields = line.split()
        if len(fields) < 2:
            raise AssertionError(f"{TABLE.name}:{number}: want 'command package [who]': {line!r}")
        rows[fields[0]] = fields[1]
    return rows


def setup_packages():
    result = subprocess.run(
        ["bash", "-c", 'source "$1/scripts/setup.sh" && printf "%s\\n" "${KIVOSMTP_PACKAGES[@]}"', "-", str(SOURCE)],
        capture_output=True, text=True, timeout=60, check=True)
    return set(result.stdout.split())


def locate(command):
    """The file a command name or path stands for, or None."""
    if command.startswith("/"):
        return command if os.path.exists(command) else None
    return shutil.which(command, path="/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin")


def owners(path):
    """The packages dpkg says own a file, trying the merged-/usr twin and the
    file a symlink (an alternative such as cc) ends at."""
    candidates = [path]
    if path.startswith("/usr/bin/") or path.startswith("/usr/sbin/"):
        candidates.append(path[4:])
    real = os.path.realpath(path)
    candidates.append(real)
    if real.startswith("/usr/"):
        candidates.append(real[4:])
    for candidate in candidates:
        result = subprocess.run(["dpkg-query", "-S", candidate], capture_output=True, text=True)
        if result.returncode == 0:
            found = set()
            for line in result.stdout.splitlines():
                if line.startswith("diversion by"):
                    continue
                packages, _, _ = line.partition(": ")
                found.update(p.strip().split(":")[0] for p in packages.split(","))
            if found:
                return found
    return set()


def field(package, name):
    result = subprocess.run(["dpkg-query", "-W", "-f", "${" + name + "}", package], capture_output=True, text=True)
    return result.stdout if result.returncode == 0 else ""


def depends(package):
    text = field(package, "Pre-Depends") + "," + field(package, "Depends")
    return {re.split(r"[\s:(]", alternative.strip())[0]
            for group in text.split(",") for alternative in group.split("|") if alternative.strip()}


def priority(package):
    """A package's priority; a minimal bootstrap may leave it out of dpkg's
    status, and then the archive's index says it."""
    known = field(package, "Priority")
    if known:
        return known
    result = subprocess.run(["apt-cache", "show", "--no-all-versions", package], capture_output=True, text=True)
    found = re.search(r"(?m)^Priority:\s*(\S+)", result.stdout)
    return found.group(1) if found else ""


# What a minimal bootstrap installs beside the Essential and Priority:
# required packages: apt, and debconf, which apt's and dpkg's scripts need
# (its priority differs between indexes: required in one, important in
# another).
MINIMAL_EXTRAS = {"apt", "debconf"}


def in_base_system(package):
    return package in MINIMAL_EXTRAS or field(package, "Essential") == "yes" or priority(package) == "required"


def shell_functions(text):
    return set(re.findall(r"(?m)^\s*(?:function\s+)?([A-Za-z_][\w-]*)\s*\(\)", text))


def without_heredocs(text):
    """The script without its heredocs' bodies (another language's text)."""
    kept, heredoc = [], None
    for line in text.splitlines():
        if heredoc is not None:
            if line.strip() == heredoc:
                heredoc = None
            continue
        kept.append(line)
        marker = re.search(r"<<-?\s*['\"]?(\w+)['\"]?", line)
        if marker and not line.lstrip().startswith("#"):
            heredoc = marker.group(1)
    return "\n".join(kept)


def shell_code(text):
    """A script's code with comments and quoted text blanked: single-quoted
    text goes, double-quoted text goes but for the command substitutions in
    it; a quoted text may span lines."""
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == "\\":
            out.append(" ")
            i += 2
        elif c == "#" and (i == 0 or text[i - 1] in " \t\n;"):
            end = text.find("\n", i)
            i = len(text) if end < 0 else end
        elif c == "'":
            end = text.find("'", i + 1)
            i = len(text) if end < 0 else end + 1
            out.append("''")
        elif c == '"':
            i += 1
            while i < len(text) and text[i] != '"':
                if text[i] == "\\":
                    i += 2
                elif text.startswith("$(", i) and not text.startswith("$((", i):
                    depth, j = 0, i + 1
                    while j < len(text):
                        depth += {"(": 1, ")": -1}.get(text[j], 0)
                        if depth == 0:
                            break
                        j += 1
                    out.append(" ; " + shell_code(text[i + 2:j]) + " ; ")
                    i = j + 1
                else:
                    i += 1
            i += 1
            out.append('""')
        else:
            out.append(c)
            i += 1
    return "".join(out)


def shell_commands(text):
    """Words in command position of a shell script: a line's first word and
    the first after | && || ; ( $( and the prefixes, leaving out assignments,
    loop variables, array literals, case patterns and arithmetic."""
    text = re.sub(r"\\\n", " ", text)  # continued lines are one command
    # An array expansion in command position ("${sudo[@]}" apt-get) is a
    # prefix; any other expansion is a command the script chose itself.
    text = re.sub(r'"\$\{\w+\[@\]\}"|\$\{\w+\[@\]\}', " ", text)
    text = re.sub(r"\$\{[^}]*\}", "$VAR", text)
    code = shell_code(without_heredocs(text))
    code = re.sub(r"\b\w+\+?=\([^)]*\)", " ", code)  # name=(words...)
    code = re.sub(r"\$?\(\(.*?\)\)", " ", code)  # arithmetic
    code = re.sub(r"\bfor\s+\w+\s+in\b[^;\n]*", " ", code)
    found = set()
    for line in code.splitlines():
        line = re.sub(r"^\s*[^\s()]+\)(?=\s)", " ", line)  # a case pattern
        for piece in re.split(r"\|\||&&|[|;&()`{}]|\$\(|\bthen\b|\bdo\b|\belse\b", line):
            words = piece.split()
            while words and (re.match(r"^[A-Za-z_]\w*(\[[^]]*\])?\+?=", words[0]) or words[0] in SHELL_WORDS
                             or words[0] in PREFIXES or words[0].startswith("-")):
                if words[0] == "taskset" and len(words) > 1:  # taskset -c CPUS COMMAND
                    words = words[3:] if words[1] == "-c" else words[2:]
                    continue
                words = words[1:]
            if words and re.match(r"^[A-Za-z/][\w.+/-]*$", words[0]):
                found.add(words[0])
    return found


def python_commands(text):
    found = set(re.findall(r"""\bwhich\(\s*["']([^"']+)["']""", text))
    found.update(re.findall(r"""\b(?:run|Popen|check_output|check_call|call)\(\s*\[\s*["']([^"']+)["']""", text))
    return found


def cpp_commands(text):
    return set(re.findall(r"""\b(?:RunCommand|PeerProcess)\w*\s*\(\s*\{\s*"([^"]+)\"""", text))


def absolute_commands(text, quoted):
    """Programs named by absolute path: in a script anywhere but a comment,
    elsewhere as a string literal of their own ("/usr/bin/perl")."""
    if quoted:
        return set(re.findall(r"""["'](/(?:usr/)?s?bin/[\w.+-]+)["']""", text))
    text = re.sub(r"(?m)(^|\s)#.*$", "", text)
    return set(re.findall(r"(?<![\w./-])(/(?:usr/)?s?bin/[\w.+-]+)", text))


def sources():
    """(file, commands it runs) for every test, script and benchmark; the
    shell functions of every script are left out (setup.sh's are sourced by
    the others)."""
    files = [p for p in (SOURCE / "tests").rglob("*") if p.is_file() and "corpus" not in p.parts]
    files += [p for p in (SOURCE / "bench").rglob("*") if p.is_file()]
    files += [p for p in (SOURCE / "scripts").iterdir() if p.is_file()]
    files += [SOURCE / ".ci" / "run"] if (SOURCE / ".ci" / "run").exists() else []
    functions = set()
    for path in files:
        if path.is_file() and path.suffix in ("", ".sh"):
            try:
                functions |= shell_functions(path.read_text())
            except UnicodeDecodeError:
                pass
    for path in files:
        if path.name == Path(__file__).name:
            continue  # its fixtures name commands on purpose
        try:
            text = path.read_text()
        except UnicodeDecodeError:
            continue
        first = text.split("\n", 1)[0]
        script = path.suffix == ".sh" or path.name == "setup.sh" or first.startswith("#!") and "bash" in first
        commands = absolute_commands(text, quoted=not script)
        if path.suffix == ".py":
            commands |= python_commands(text)
        elif path.suffix in (".cpp", ".h", ".cmake") or path.name == "CMakeLists.txt":
            commands |= cpp_commands(text)
            commands |= set(re.findall(r"execute_process\(COMMAND\s+([\w.+-]+)", text))
        elif script:
            commands |= shell_commands(text) - functions
        yield path, commands


def is_shell_builtin(word):
    return subprocess.run(["bash", "-c", 'type -t -- "$1" | grep -qx -e builtin -e keyword', "-", word]).returncode == 0


class OutsideCommandsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if shutil.which("dpkg-query") is None:
            raise AssertionError("dpkg-query is needed: the set-up is Debian's")
        cls.table = read_table()
        cls.packages = setup_packages()

    def test_every_listed_package_is_installed_by_the_setup(self):
        self.assertGreater(len(self.table), 10)
        for command, package in self.table.items():
            self.assertIn(package, self.packages, f"{command}: its package {package} is not in KIVOSMTP_PACKAGES")

    def test_every_listed_command_comes_from_its_package(self):
        for command, package in self.table.items():
            path = locate(command)
            self.assertIsNotNone(path, f"{command} is not on this machine; scripts/setup.sh installs {package}")
            own = owners(path)
            self.assertTrue(own & ({package} | depends(package)),
                            f"{command} ({path}) belongs to {sorted(own) or 'no package'}, not to {package}")

    def test_every_command_the_sources_run_is_listed_or_in_the_base_system(self):
        listed = {Path(c).name for c in self.table} | set(self.table)
        checked = 0
        for path, commands in sources():
            for command in sorted(commands):
                name = Path(command).name
                if command in listed or name in listed or "$" in command or command.startswith("."):
                    continue
                if "/" not in command and is_shell_builtin(command):
                    continue  # kill, echo, printf: bash's own, whatever else is installed
                if "/" in command and not command.startswith("/"):
                    continue  # the project's own files (build/tools/..., scripts/...)
                checked += 1
                where = f"{path.relative_to(SOURCE)} runs {command}"
                located = locate(command)
                if located is None:
                    self.fail(f"{where}, which is not on this machine: add it with its Debian package to "
                              f"{TABLE.name} and KIVOSMTP_PACKAGES")
                own = owners(located)
                self.assertTrue(own, f"{where} ({located}), which no Debian package owns")
                self.assertTrue(any(in_base_system(p) for p in own),
                                f"{where}, from {sorted(own)} outside the base system: add it to {TABLE.name} "
                                f"and its package to KIVOSMTP_PACKAGES")
        self.assertGreater(checked, 10)

    def test_the_scan_finds_commands_in_each_language(self):
        # The scanner itself, on a small fixture of each kind: a forgotten
        # peer is only caught if its invocation is seen.
        self.assertEqual(shell_commands('x=$(swaks --to a) && sudo -E smtp-source -s 8\n'
                                        'cat <<EOF\nnot-a-command here\nEOF\n'
                                        '"${sudo[@]}" apt-get update  # comment words\n'
                                        'taskset -c 1 hyperfine true\n'
                                        "for label in a b; do x=$((label + 1)); done\n"
                                        "awk 'BEGIN { a = 1;\n b = 2 }'  # the script's comment\n"
                                        'case "$x" in\n  one) sleep 1 ;;\nesac\n'
                                        'echo "$(nproc) cores"\n'),
                         {"swaks", "smtp-source", "cat", "apt-get", "hyperfine", "awk", "sleep", "echo", "nproc"})
        self.assertEqual(python_commands('subprocess.run(["msmtp", "-t"]); shutil.which("s-nail")'), {"msmtp", "s-nail"})
        self.assertEqual(cpp_commands('kivotest::RunCommand({"/usr/bin/perl", "-e"}, &out);'), {"/usr/bin/perl"})
        self.assertEqual(absolute_commands('exec "/usr/sbin/smtp-sink" x /usr/bin/time # /usr/bin/no', quoted=False),
                         {"/usr/sbin/smtp-sink", "/usr/bin/time"})
        self.assertEqual(absolute_commands('"""in place of /usr/sbin/sendmail""" ["/usr/bin/perl", "-e"]', quoted=True),
                         {"/usr/bin/perl"})


if __name__ == "__main__":
    unittest.main()
