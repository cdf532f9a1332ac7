#!/usr/bin/env python3
"""Runs the commands of README.md, so that the README cannot drift from what
the binaries and scripts accept.

Every command of the README's ```sh blocks, and every inline `code` span
that is a command line, is either run here (the blocks in README order, then
the inline ones) or named in NOT_RUN with the reason; a command that is
neither fails the test, and so does a NOT_RUN entry that the README no
longer shows. The files the README names must exist, and the package file
it names must carry the binary's version.

Commands run against the binary under test (first on PATH as `burrow`), on
loopback only, after the substitutions of `Rig.substitute` (documentation
hosts, fixed ports, system paths). Servers and clients that a block starts
run in the background until their listening line; the client's proxies are
then checked with the README's own curl commands, and the block's processes
are ended by their pid before the next block starts.

  readme_commands_test.py --readme README.md --bin build/src/burrow \
      --source . --build build
"""

import argparse
import fcntl
import http.server
import os
import random
import re
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

# Start-up of one process, or one request, on a loaded machine.
WAIT_SECONDS = 30
# A command that runs to its end: scripts/run.sh version runs the bootstrap
# check and a no-op ninja first.
COMMAND_SECONDS = 120
# How long an ended process may take to go before it is killed.
STOP_SECONDS = 20

TARGET_BODY = b"burrow readme target\n"
# The exit status that tells ctest the test was skipped (SKIP_RETURN_CODE).
SKIPPED = 77

# Commands the test does not run, with the reason. The key is the command
# as extracted: continuation lines joined, the trailing comment dropped,
# runs of blanks made one.
NOT_RUN = {
    "scripts/test.sh":
        "the whole CI run (release and sanitizer builds, fuzzing, TSan); "
        "this test is one of the tests it runs",
    "scripts/build.sh && (cd build && cpack -G DEB)":
        "builds the Debian package in build/; packaging/test_package.sh "
        "(run by scripts/test.sh) builds it, installs it and tests it",
    "sudo dpkg -i build/burrow_0.5.0_amd64.deb":
        "installs the package on this machine; packaging/test_package.sh "
        "installs, checks and purges it",
    "sudoedit /etc/burrow/server.env":
        "opens an editor for the user",
    "sudoedit /etc/burrow/client-work.env":
        "opens an editor for the user",
    "sudo systemctl enable --now burrow-server":
        "starts a service of the host's systemd from the installed package; "
        "packaging/test_package.sh checks the installed units, and "
        "tests/deploy/readiness_test their readiness notification",
    "sudo systemctl enable --now burrow-client@work":
        "as burrow-server: the installed units are checked by "
        "packaging/test_package.sh",
    "sudo apt-get":
        "names the tool in prose; scripts/bootstrap.sh runs it",
    "burrow client":
        "the command's name in prose",
    "burrow server":
        "the command's name in prose",
    "systemd-analyze security":
        "rates the installed units; packaging/test_package.sh runs it on them",
    "scripts/build.sh build -DBURROW_BENCH=ON":
        "reconfigures and rebuilds build/ under the running tests; "
        "scripts/test.sh builds it so",
    "BUILD=build bench/peers.sh":
        "the long benchmark run against ssh and v2ray",
    "build/bench/tunnel_bench --quick":
        "a benchmark of about two minutes",
    "bench/wan/wan.sh --delay 20 --loss 1":
        "a benchmark of about twelve minutes that needs root for its network "
        "namespaces; the wan_script test runs it short",
    "burrow client --remote wss://tunnel.example.org/tunnel/ --http":
        "needs nginx ending TLS in front of the server; "
        "tests/deploy/reverse_proxy_test.sh runs this client through "
        "packaging/examples/nginx-burrow.conf and haproxy-burrow.cfg",
}

# A ctest command is not run (it would run this test's own suite from
# inside it) but listed with -N against this build: the tests it selects
# must exist.
#
# The programs a command may run here; any other command must stand in
# NOT_RUN, so that a new README command is looked at before a test runs it
# (as root, in CI). Those that write files may write only below the test's
# temporary directory.
RUN_PROGRAMS = {"burrow", "scripts/run.sh", "curl", "grep", "ctest"}
FILE_PROGRAMS = {"umask", "mkdir", "echo", "install"}

# Documentation hosts, to be reached on loopback instead.
DOC_HOSTS = ("203.0.113.10", "tunnel.example.org", "example.com")
DEFAULT_PORT = {"ws": 80, "http": 80, "wss": 443, "https": 443}
# The ports scripts/run.sh uses as they are.
RUN_SH_PORTS = (1080, 1086, 1088)


class Failure(Exception):
    pass


# ---- extraction


def sh_blocks(text):
    """Yields (line number, lines) of every shell block."""
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        if lines[i].strip() in ("```sh", "```bash", "```shell"):
            start = i + 1
            j = start
            while j < len(lines) and lines[j].strip() != "```":
                j += 1
            if j == len(lines):
                raise Failure(f"README.md:{i + 1}: a ```sh block that never ends")
            yield start + 1, lines[start:j]
            i = j
        i += 1


# The first words of an inline `code` span that make it a command line (with
# at least one argument; a lone name in prose names a file or a program).
INLINE_PROGRAMS = re.compile(r"^(burrow|curl|ctest|sudo|systemd-analyze|"
                             r"(scripts|bench|packaging|tests)/\S+\.sh|build/bench/\S+)$")


def inline_commands(text):
    """(line number, command) of the inline code spans outside fenced blocks
    that are command lines. A span with [placeholders] is a synopsis."""
    out = []
    fenced = False
    for n, line in enumerate(text.split("\n"), 1):
        if line.strip().startswith("```"):
            fenced = not fenced
            continue
        if fenced:
            continue
        for span in re.findall(r"`([^`]+)`", line):
            words = span.split()
            while words and re.match(r"^[A-Za-z_][A-Za-z0-9_]*=", words[0]):
                words.pop(0)
            if words and len(span.split()) >= 2 and INLINE_PROGRAMS.match(words[0]) \
                    and "[" not in span:
                out.append((n, " ".join(span.split())))
    return out


def named_paths(text):
    """Paths of the source tree that the README names: words of code spans
    below a top folder, and relative links."""
    paths = set()
    for span in re.findall(r"`([^`\n]+)`", text):
        for w in span.split():
            if re.match(r"^(scripts|bench|packaging|tests|docs|fuzz|src)/[\w./@-]*$", w):
                paths.add(w)
    paths.update(re.findall(r"\]\(([^)#:\s]+)\)", text))
    return paths


def strip_comment(line):
    """The line without a trailing `# ...` that stands outside quotes."""
    quote = None
    for k, c in enumerate(line):
        if quote:
            if c == quote:
                quote = None
        elif c in "'\"":
            quote = c
        elif c == "#" and (k == 0 or line[k - 1].isspace()):
            return line[:k]
    return line


def block_commands(first_line, lines):
    """(line number, command) of one block: comments dropped, continuation
    lines joined, blanks collapsed."""
    out = []
    pending, pending_line = "", 0
    for n, raw in enumerate(lines, first_line):
        line = strip_comment(raw).rstrip()
        if not pending:
            pending_line = n
        if line.endswith("\\"):
            pending += line[:-1] + " "
            continue
        pending += line
        command = " ".join(pending.split())
        if command:
            out.append((pending_line, command))
        pending = ""
    if pending.strip():
        out.append((pending_line, " ".join(pending.split())))
    return out


def program_of(command):
    """The program and its first argument, after leading assignments."""
    try:
        words = shlex.split(command)
    except ValueError:
        return None, None
    while words and re.match(r"^[A-Za-z_][A-Za-z0-9_]*=", words[0]):
        words.pop(0)
    if not words:
        return None, None
    return words[0], (words[1] if len(words) > 1 else None)


def long_running(command):
    """'server', 'client' or 'run.sh' for a command that runs until it is
    ended; None for one that runs to its end."""
    if any(op in command for op in ("|", "&&", ";", "(")):
        return None
    prog, first = program_of(command)
    if "--help" in command.split() or "-h" in command.split():
        return None
    if prog == "burrow" and first in ("server", "client"):
        return first
    if prog == "scripts/run.sh":
        if first is None:
            return "run.sh"
        if first in ("server", "client"):
            return first
    return None


def pieces(command):
    """The simple commands of a command line, split at its operators, each
    without its leading assignments and sudo."""
    out = []
    for piece in re.split(r"&&|\|\||[;|()]", command):
        try:
            words = shlex.split(piece)
        except ValueError:
            return None
        while words and (re.match(r"^[A-Za-z_][A-Za-z0-9_]*=", words[0]) or words[0] == "sudo"):
            words.pop(0)
        if words:
            out.append(words)
    return out


def runnable(command):
    """Whether the test may run the command at all."""
    ps = pieces(command)
    return bool(ps) and all(p[0] in RUN_PROGRAMS | FILE_PROGRAMS for p in ps)


def writes_outside(command, roots, home):
    """A path outside roots that a file-writing piece of the (substituted)
    command names, or None."""
    for words in pieces(command) or []:
        if words[0] not in FILE_PROGRAMS:
            continue
        for w in words[1:]:
            w = w.lstrip(">")
            if w.startswith(("/", "~")):
                path = os.path.realpath(home + w[1:] if w.startswith("~") else w)
                if not any(path == r or path.startswith(r + os.sep) for r in roots):
                    return w
    return None


# ---- loopback peers


class PortLock:
    """Ports below the kernel's ephemeral range, locked as the C++ tests
    lock theirs (tests/e2e/free_port.hpp), so that tests running alongside
    never pick the same one."""

    DIR = "/tmp/burrow-test-ports"

    def __init__(self):
        self.held = []

    def reserve(self, port):
        os.makedirs(self.DIR, mode=0o1777, exist_ok=True)
        fd = os.open(f"{self.DIR}/{port}", os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            return False
        self.held.append(fd)
        return True

    @staticmethod
    def bindable(port, reuse=False):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            if reuse:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("127.0.0.1", port))
                return True
            except OSError:
                return False

    def free(self):
        low = 32768
        try:
            with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
                low = int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
        for _ in range(200):
            port = random.randrange(10000, max(low, 11000))
            if self.bindable(port) and self.reserve(port):
                return port
        raise Failure("no free port")


class Target(http.server.BaseHTTPRequestHandler):
    """The place the README's curl commands fetch (example.com there)."""

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(TARGET_BODY)))
        self.end_headers()
        self.wfile.write(TARGET_BODY)

    def log_message(self, *args):
        pass


class Process:
    """One process a block started; ended by its pid."""

    def __init__(self, kind, command, argv, env, cwd, log_path):
        self.kind = kind
        self.command = command
        self.log_path = log_path
        self.log = open(log_path, "wb")
        # A session of its own, so that a process that does not end on its
        # TERM can be killed with everything it started.
        self.proc = subprocess.Popen(argv, env=env, cwd=cwd, stdout=self.log,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     start_new_session=True)

    def text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def await_lines(self, needles):
        deadline = time.monotonic() + WAIT_SECONDS
        while time.monotonic() < deadline:
            text = self.text()
            if all(n in text for n in needles):
                return
            if self.proc.poll() is not None:
                raise Failure(f"`{self.command}` ended with status {self.proc.returncode} "
                              f"before it was listening:\n{tail(text)}")
            time.sleep(0.05)
        raise Failure(f"`{self.command}` not listening after {WAIT_SECONDS} s:\n{tail(self.text())}")

    @property
    def ended(self):
        return self.log.closed

    def stop(self):
        """Ends the process by its pid (TERM); returns its exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(STOP_SECONDS)
            except subprocess.TimeoutExpired:
                self.kill()
                raise Failure(f"`{self.command}` did not end within {STOP_SECONDS} s of its TERM")
        self.log.close()
        return self.proc.returncode

    def kill(self):
        """Ends the process and what it started, on a way out by failure."""
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait()
        self.log.close()


def tail(text, lines=30):
    return "\n".join(text.rstrip("\n").split("\n")[-lines:])


# ---- the run


class Rig:
    def __init__(self, args, work):
        self.args = args
        self.source = os.path.realpath(args.source)
        self.build = os.path.realpath(args.build)
        self.bin = os.path.realpath(args.bin)
        self.work = work
        self.etc = os.path.join(work, "etc", "burrow")
        self.home = os.path.join(work, "home")
        os.makedirs(self.home)
        self.ports = PortLock()
        # README port -> the free port that stands for it in this run.
        self.port_map = {}
        self.processes = []
        self.logs = 0

        bindir = os.path.join(work, "bin")
        os.makedirs(bindir)
        os.symlink(self.bin, os.path.join(bindir, "burrow"))
        # scripts/run.sh checks its packages first; the test never installs any.
        stub = os.path.join(bindir, "apt-get")
        with open(stub, "w") as f:
            f.write("#!/bin/sh\necho 'readme test: apt-get is not run here' >&2\nexit 1\n")
        os.chmod(stub, 0o755)

        self.env = {k: v for k, v in os.environ.items()
                    if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")
                    and not k.startswith("BURROW_")}
        self.env["PATH"] = bindir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")
        self.env["HOME"] = self.home
        self.env.pop("TERM", None)

        self.target = http.server.ThreadingHTTPServer(("127.0.0.1", self.ports.free()), Target)
        threading.Thread(target=self.target.serve_forever, daemon=True).start()
        self.target_addr = f"127.0.0.1:{self.target.server_address[1]}"

    def run_sh_blocker(self, default_run):
        if not hasattr(self, "_run_sh_blocker"):
            self._run_sh_blocker = run_sh_blocker(self)
            self._run_sh_ports_blocker = None if self._run_sh_blocker else \
                run_sh_ports_blocker(self)
        return self._run_sh_blocker or (self._run_sh_ports_blocker if default_run else None)

    def close(self):
        for p in self.processes:
            p.kill()
        self.target.shutdown()

    def port(self, readme_port):
        if readme_port not in self.port_map:
            self.port_map[readme_port] = self.ports.free()
        return self.port_map[readme_port]

    def substitute(self, command, keep_ports=False):
        """The command as the test runs it. Every rule is a way in which a
        test on one machine differs from the README's reader."""
        c = command
        # sudo: the test installs nothing on the machine; every path a
        # command with sudo writes is one of the temporary paths below.
        c = re.sub(r"(^|&& |\( *)sudo ", r"\1", c)
        # The curl checks: an HTTP error or a stall fails, and is bounded.
        c = re.sub(r"^curl ", f"curl --silent --show-error --fail --max-time {WAIT_SECONDS} ", c)
        # The place fetched: a local HTTP server of the test's own.
        c = re.sub(r"\bhttps?://example\.com(:\d+)?/", f"http://{self.target_addr}/", c)

        # Documentation hosts in URLs: loopback, on the URL's port.
        def host(m):
            port = m.group(3) or str(DEFAULT_PORT[m.group(1)])
            return f"{m.group(1)}://127.0.0.1:{port}/"
        hosts = "|".join(re.escape(h) for h in DOC_HOSTS)
        c = re.sub(rf"\b(wss?|https?)://({hosts})(?::(\d+))?/", host, c)
        # A server on every interface is the README's remote host; here it
        # listens on loopback only.
        c = re.sub(r"(--?(?:http-)?addr[ =]):(\d+)\b", r"\g<1>127.0.0.1:\2", c)
        # Fixed ports: free ones, the same one for every mention of a README
        # port, so that a client finds the server the README pairs it with.
        if not keep_ports:
            c = re.sub(r"\b127\.0\.0\.1:(\d+)\b",
                       lambda m: f"127.0.0.1:{self.port(int(m.group(1)))}", c)
        # System paths: the test's own directory.
        c = c.replace("/etc/burrow", self.etc)
        c = c.replace("/usr/share/doc/burrow/examples/",
                      os.path.join(self.source, "packaging", "examples") + "/")
        kind = long_running(command)
        if kind == "client":
            c = self.client_extras(command, c)
        elif kind == "server" and not re.search(r"(^| )--?addr\b", c):
            # The server's default listens on every interface, on a fixed port.
            c += f" --addr 127.0.0.1:{self.port(1088)}"
        return c

    def client_extras(self, original, c):
        # The client's own proxies default to fixed ports.
        words = c.split()
        if not any(re.match(r"^--?addr\b", w) for w in words):
            c += f" --addr 127.0.0.1:{self.port(1080)}"
        if not any(re.match(r"^--?http-addr\b", w) for w in words):
            c += f" --http-addr 127.0.0.1:{self.port(1086)}"
        # A wss server named by a documentation host: the test's self-signed
        # certificate for that name, reached on loopback.
        m = re.search(r"wss://(tunnel\.example\.org)\b", original)
        if m and "--tls-ca" not in c and "--skip-tls-verify" not in c:
            c += f" --tls-ca {self.etc}/cert.pem --tls-server-name {m.group(1)}"
        return c

    def log_path(self, name):
        self.logs += 1
        return os.path.join(self.work, f"{self.logs:02d}-{name}.log")

    def run_to_end(self, command, shown):
        """Runs a command to its end; it must succeed."""
        try:
            r = subprocess.run(["bash", "-c", command], env=self.env, cwd=self.source,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, timeout=COMMAND_SECONDS)
        except subprocess.TimeoutExpired:
            raise Failure(f"`{shown}` ran longer than {COMMAND_SECONDS} s\n  as run: {command}")
        out = r.stdout.decode(errors="replace")
        if r.returncode != 0:
            raise Failure(f"`{shown}` exited with status {r.returncode}\n  as run: {command}\n"
                          f"{tail(out)}")
        return out

    def start(self, kind, command, shown):
        """Starts a command that runs until it is ended. The shell reads it
        as the README's reader types it (quotes, ~) and then becomes it, so
        that the pid is the program's own."""
        lead = "exec env " if re.match(r"^[A-Za-z_][A-Za-z0-9_]*=", command) else "exec "
        p = Process(kind, shown, ["bash", "-c", lead + command], self.env, self.source,
                    self.log_path(kind))
        self.processes.append(p)
        return p


def client_addresses(command):
    """The SOCKS5 and HTTP proxy addresses a client command names."""
    def opt(name):
        m = re.search(rf"--?{name}[ =](\S+)", command)
        return m.group(1) if m else None
    http = opt("http-addr") if re.search(r"(^| )--?http(=true)?( |$)", command) else None
    return opt("addr"), http


def check_proxies(rig, checks, socks, http, ran):
    """The README's curl commands against the proxies at socks/http."""
    for line, check in checks:
        if "127.0.0.1:1086" in check and not http:
            continue
        c = check.replace("127.0.0.1:1080", socks)
        if http:
            c = c.replace("127.0.0.1:1086", http)
        c = rig.substitute(c, keep_ports=True)
        out = rig.run_to_end(c, check)
        if out.encode() != TARGET_BODY:
            raise Failure(f"`{check}` fetched {out!r}, not the target's {TARGET_BODY!r}\n"
                          f"  as run: {c}")
        ran.add(check)
        print(f"ok   README.md:{line}: {check}\n       via {socks} / {http}")


def run_sh_blocker(rig):
    """Why scripts/run.sh cannot run here, or None. It runs build/'s binary,
    after a build of it, and its default run takes fixed ports."""
    if rig.bin != os.path.join(rig.build, "src", "burrow") or \
            rig.build != os.path.join(rig.source, "build"):
        return "it builds and runs build/, and this test runs against another build"
    if not os.path.exists(os.path.join(rig.build, "CMakeCache.txt")):
        return "build/ is not configured"
    # The build facts are checked on every build (a target that is always
    # out of date) and rewritten only when the commit changed. After that
    # check, the binary is current when a dry run finds no other cause.
    facts = subprocess.run(["ninja", "-C", rig.build, "burrow_build_facts"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=COMMAND_SECONDS)
    r = subprocess.run(["ninja", "-C", rig.build, "-n", "-d", "explain", "burrow"],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=COMMAND_SECONDS)
    causes = [l for l in r.stdout.decode(errors="replace").split("\n")
              if l.startswith("ninja explain:") and not l.endswith(" is dirty")
              and "CMakeFiles/burrow_build_facts doesn't exist" not in l]
    if facts.returncode != 0 or r.returncode != 0 or causes:
        return "the burrow binary in build/ is out of date, and run.sh would rebuild it"
    return None


def run_sh_ports_blocker(rig):
    """Why scripts/run.sh's default run cannot take its fixed ports, or None."""
    for port in RUN_SH_PORTS:
        # As the binaries bind: a port whose connections linger in
        # TIME_WAIT is free.
        if not PortLock.bindable(port, reuse=True) or not rig.ports.reserve(port):
            return f"port {port} on 127.0.0.1 is in use"
    return None


def list_tests(rig, command):
    """The tests a ctest command of the README selects, listed in this
    build: at least one."""
    words = shlex.split(command)[1:]
    if "--test-dir" in words:
        k = words.index("--test-dir")
        del words[k:k + 2]
    r = subprocess.run(["ctest", "--test-dir", rig.build, "-N"] + words, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=COMMAND_SECONDS)
    out = r.stdout.decode(errors="replace")
    m = re.search(r"^Total Tests: (\d+)", out, re.M)
    if r.returncode != 0 or not m or int(m.group(1)) == 0:
        raise Failure(f"`{command}` selects no test of this build:\n{tail(out)}")


def run_sh_fails_with_its_server(rig, command):
    """What the README says of run.sh's status: non-zero when the server it
    started failed. The test's own listener on the server's port fails it."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
        # run.sh's connections of a moment ago may linger in TIME_WAIT.
        taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        taken.bind(("127.0.0.1", 1088))
        taken.listen()
        try:
            r = subprocess.run(["bash", "-c", command], env=rig.env, cwd=rig.source,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, timeout=COMMAND_SECONDS,
                               start_new_session=True)
        except subprocess.TimeoutExpired:
            raise Failure(f"`{command}` with its server's port taken ran longer than "
                          f"{COMMAND_SECONDS} s")
    if r.returncode == 0:
        raise Failure(f"`{command}` exited with status 0 although its server failed:\n"
                      f"{tail(r.stdout.decode(errors='replace'))}")
    print(f"ok   {command} with port 1088 taken: status {r.returncode}")


def run_block(rig, commands, checks, ran):
    started = []
    try:
        for line, command in commands:
            if command in NOT_RUN or program_of(command)[0] == "curl" or not runnable(command):
                continue
            if command in ran:
                continue
            kind = long_running(command)
            if program_of(command)[0] == "scripts/run.sh":
                why = rig.run_sh_blocker(kind == "run.sh")
                if why:
                    print(f"SKIP README.md:{line}: {command}: {why}")
                    ran.add(command)
                    continue
            if kind == "run.sh":
                p = rig.start(kind, command, command)
                started.append(p)
                # run.sh's client ends its start-up with both proxies
                # announced; the server's log is in build/run/server.log.
                p.await_lines(["socks5 listen address", "http listen address"])
                ran.add(command)
                print(f"ok   README.md:{line}: {command} (listening)")
                check_proxies(rig, checks, "127.0.0.1:1080", "127.0.0.1:1086", ran)
                status = p.stop()
                if status != 0:
                    raise Failure(f"`{command}` exited with status {status} on its TERM:\n"
                                  f"{tail(p.text())}")
                log = os.path.join(rig.build, "run", "server.log")
                with open(log, errors="replace") as f:
                    if "listening for incoming messages." not in f.read():
                        raise Failure(f"{log} holds no listening line of the server")
                print("ok   scripts/run.sh ended on TERM with status 0, server log in build/run/")
                run_sh_fails_with_its_server(rig, command)
                continue
            if program_of(command)[0] == "ctest":
                list_tests(rig, command)
                ran.add(command)
                print(f"ok   README.md:{line}: {command} (listed)")
                continue
            shown = command
            c = rig.substitute(command)
            if kind is None:
                outside = writes_outside(c, [rig.work, rig.source], rig.home)
                if outside:
                    raise Failure(f"`{shown}` would write {outside}, outside the test's directory\n"
                                  f"  as run: {c}")
                rig.run_to_end(c, shown)
                ran.add(command)
                print(f"ok   README.md:{line}: {command}")
                continue
            p = rig.start(kind, c, shown)
            started.append(p)
            if kind == "server":
                p.await_lines(["listening for incoming messages."])
            else:
                socks, http = client_addresses(c)
                p.await_lines(["socks5 listen address"] + (["http listen address"] if http else []))
            ran.add(command)
            print(f"ok   README.md:{line}: {command} (listening)\n       as run: {c}")
            if kind == "client":
                check_proxies(rig, checks, socks, http, ran)
        # The client first, then the server it uses.
        for p in reversed(started):
            if not p.ended:
                p.stop()
    except Failure:
        for p in started:
            print(f"--- log of `{p.command}`:\n{tail(p.text())}", file=sys.stderr)
        raise
    finally:
        for p in started:
            p.kill()


def make_files(rig, all_commands):
    """The files the README's commands read, which its reader already has:
    the server's certificate pair, and the client's key file."""
    os.makedirs(rig.etc, exist_ok=True)
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-days", "2", "-subj", "/CN=tunnel.example.org",
         "-addext", "subjectAltName=DNS:tunnel.example.org",
         "-keyout", os.path.join(rig.etc, "key.pem"), "-out", os.path.join(rig.etc, "cert.pem")],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=COMMAND_SECONDS)
    # The client's key file is made by the command that makes the server's.
    makers = [c for _, c in all_commands if re.search(r">\s*/etc/burrow/key\b", c)]
    if not makers:
        raise Failure("the README no longer shows how the key file is made")
    rig.run_to_end(makers[0].replace("/etc/burrow", "~/.config/burrow"), makers[0])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--readme", required=True)
    ap.add_argument("--bin", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--build", required=True)
    args = ap.parse_args()
    # A TERM (ctest's timeout) unwinds through the finally blocks, which end
    # every process the test started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    if not os.path.exists(args.bin):
        # A build that leaves the program out (the ThreadSanitizer one).
        print(f"SKIP {args.bin} is not built")
        return SKIPPED
    with open(args.readme) as f:
        text = f.read()

    blocks = [block_commands(first, lines) for first, lines in sh_blocks(text)]
    # Each inline command on its own, after the blocks.
    blocks += [[c] for c in inline_commands(text)]
    all_commands = [c for b in blocks for c in b]
    checks = [(line, c) for line, c in all_commands if program_of(c)[0] == "curl"]
    shown = {c for _, c in all_commands}

    errors = []
    stale = sorted(set(NOT_RUN) - shown)
    for c in stale:
        errors.append(f"NOT_RUN (in {os.path.relpath(__file__, args.source)}) names `{c}`, "
                      "which the README no longer shows")

    # The files the README names in code spans and links, so that a file
    # renamed or removed cannot leave the README behind.
    for path in sorted(named_paths(text)):
        if not os.path.exists(os.path.join(args.source, path)):
            errors.append(f"the README names {path}, which the source tree does not hold")

    # The package file that the (not run) package commands name is the one
    # cpack writes for this version.
    version = subprocess.run([args.bin, "version"], stdout=subprocess.PIPE,
                             timeout=COMMAND_SECONDS).stdout.decode(errors="replace")
    m = re.search(r"^version: (\S+?)\.?$", version, re.M)
    for named in sorted(set(re.findall(r"\bburrow_([0-9][^_\s]*)_[a-z0-9]+\.deb\b", text))):
        if not m or named != m.group(1):
            errors.append(f"the README names burrow_{named}_*.deb, but the binary is version "
                          f"{m.group(1) if m else '(none printed)'}")

    for line, c in all_commands:
        if c not in NOT_RUN and not runnable(c):
            errors.append(f"README.md:{line}: `{c}` is neither run by this test (it runs only "
                          f"{', '.join(sorted(RUN_PROGRAMS | FILE_PROGRAMS))}) nor listed in its "
                          f"NOT_RUN table in {os.path.relpath(__file__, args.source)}")
    if errors:
        for e in errors:
            print(f"FAIL {e}", file=sys.stderr)
        return 1

    ran = set()
    with tempfile.TemporaryDirectory(prefix="burrow-readme-") as work:
        rig = Rig(args, work)
        try:
            make_files(rig, all_commands)
            for b in blocks:
                run_block(rig, b, checks, ran)
        except Failure as e:
            errors.append(str(e))
        finally:
            rig.close()

    if not errors:
        listed = set()
        for line, c in all_commands:
            if c in listed:
                continue
            listed.add(c)
            if c in NOT_RUN:
                print(f"not run README.md:{line}: {c}: {NOT_RUN[c]}")
            elif c not in ran:
                errors.append(f"README.md:{line}: `{c}` was not run (a curl check needs a "
                              "client with the proxy it names)")
    for e in errors:
        print(f"FAIL {e}", file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
