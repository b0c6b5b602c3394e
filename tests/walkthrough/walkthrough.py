"""Runs the commands of a README section ("Try it" unless told) against a running suite and compares
what they print with what the README shows. Digits may differ (ids, times); everything else must match.

    walkthrough.py README LOGIN_PORT KERNEL_PORT WATCH_BINARY [--section TITLE] [--replace OLD NEW]...

The watcher's command is the one that names zt-watch; each --replace turns a text of the README's
commands into what this machine needs (a path, a database client), after the ports are put in.
"""
import re
import subprocess
import sys
import time


def steps(readme, title):
    """(command, expected lines) pairs; a block without a command is what the watcher prints."""
    text = open(readme, encoding="utf-8").read()
    section = re.search(r"^#+ " + re.escape(title) + r"\n(.*?)(?=^#+ )", text, re.M | re.S)
    if not section:
        sys.exit("README has no '%s' section" % title)
    blocks, current = [], None
    for line in section.group(1).splitlines():
        if line.startswith("    "):
            body = line[4:]
            if current is None:
                current = {"command": None, "expect": []}
                blocks.append(current)
            if body.startswith("$ "):
                current = {"command": body[2:], "expect": []}
                blocks.append(current)
            else:
                current["expect"].append(body)
        elif line.strip():
            current = None
    return [b for b in blocks if b["command"] or b["expect"]]


def pattern(expected):
    parts = re.split(r"([0-9]+)", expected)
    return re.compile("".join("[0-9]+" if p.isdigit() else re.escape(p) for p in parts))


def matches(expected, actual_lines):
    p = pattern(expected)
    return any(p.fullmatch(a) for a in actual_lines)


def main():
    readme, login_port, kernel_port, watch = sys.argv[1:5]
    title, replacements = "Try it", []
    rest = sys.argv[5:]
    while rest:
        if rest[0] == "--section" and len(rest) >= 2:
            title, rest = rest[1], rest[2:]
        elif rest[0] == "--replace" and len(rest) >= 3:
            replacements.append((rest[1], rest[2]))
            rest = rest[3:]
        else:
            sys.exit("walkthrough.py: unknown argument %r" % rest[0])
    failures = 0
    watcher, watched = None, []

    def localize(command):
        command = command.replace("http://localhost:6800", "http://127.0.0.1:" + login_port)
        command = re.sub(r"\S*zt-watch", lambda _: watch + " --port " + kernel_port, command, count=1)
        for old, new in replacements:
            command = command.replace(old, new)
        return command

    for step in steps(readme, title):
        if step["command"] and "zt-watch" in step["command"]:
            watcher = subprocess.Popen(localize(step["command"]), shell=True, stdout=subprocess.PIPE, text=True)
            watched_expect = step["expect"]
            line = watcher.stdout.readline().rstrip("\n")
            watched.append(line)
            for e in watched_expect:
                if not matches(e, watched):
                    print("FAIL: watcher printed %r, README shows %r" % (watched, e))
                    failures += 1
            print("ok: " + step["command"])
            continue
        if step["command"] is None:
            # What the watcher prints next.
            for e in step["expect"]:
                deadline = time.time() + 10
                while not matches(e, watched) and time.time() < deadline:
                    line = watcher.stdout.readline()
                    if not line:
                        break
                    watched.append(line.rstrip("\n"))
                if not matches(e, watched):
                    print("FAIL: the watcher never printed %r (it printed %r)" % (e, watched))
                    failures += 1
                else:
                    print("ok: watcher printed " + e)
            continue
        run = subprocess.run(localize(step["command"]), shell=True, capture_output=True, text=True, timeout=30)
        actual = run.stdout.splitlines()
        if run.returncode != 0:
            print("FAIL: %s exited with %d: %s" % (step["command"], run.returncode, run.stderr))
            failures += 1
            continue
        for e in step["expect"]:
            if not matches(e, actual):
                print("FAIL: %s\n  printed  %r\n  README   %r" % (step["command"], actual, e))
                failures += 1
        if all(matches(e, actual) for e in step["expect"]):
            print("ok: " + step["command"])
    if watcher:
        watcher.kill()
    if failures:
        sys.exit("%d step(s) of the walkthrough differ from the README" % failures)
    print("the walkthrough runs as the README says")


if __name__ == "__main__":
    main()
