#!/usr/bin/env python3
"""skip_reasons.py LASTTEST_LOG: the tests of a CTest run that skipped, one a line with why.

The reason is what the test printed with its skip: GoogleTest's message after "Skipped", else the
last line of its output that speaks of skipping, else the last line of its output.
"""
import re
import sys

START = re.compile(r"^\d+/\d+ Testing: (.+)$")
GTEST_SKIP_AT = re.compile(r":\d+: Skipped$")


def blocks(lines):
    """(name, output lines, status lines) of every test in the log."""
    name, out, tail, in_output = None, [], [], False
    for line in lines:
        m = START.match(line)
        if m:
            if name is not None:
                yield name, out, tail
            name, out, tail, in_output = m.group(1), [], [], False
            continue
        if name is None:
            continue
        if line == "Output:":
            in_output = True
        elif line == "<end of output>":
            in_output = False
        elif in_output:
            if not line.startswith("-----"):
                out.append(line)
        else:
            tail.append(line)
    if name is not None:
        yield name, out, tail


def skipped(tail):
    """CTest's verdict after the output: a skip by the test's output or by its exit status."""
    return any(t.startswith("Skip regular expression found") or t.startswith("Test Skipped") for t in tail)


def reason(out):
    for i, line in enumerate(out):
        if GTEST_SKIP_AT.search(line):
            said = []
            for more in out[i + 1:]:
                if not more.strip() or more.startswith("["):
                    break
                said.append(more.strip())
            if said:
                return " ".join(said)
    own = [line.strip() for line in out if "skip" in line.lower() and not line.startswith("[")
           and not GTEST_SKIP_AT.search(line)]
    if own:
        return own[-1]
    plain = [line.strip() for line in out if line.strip() and not line.startswith("[") and not line.startswith("Note:")
             and not GTEST_SKIP_AT.search(line)]
    return plain[-1] if plain else "(no reason printed)"


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: skip_reasons.py LASTTEST_LOG")
    try:
        with open(sys.argv[1], errors="replace") as f:
            lines = f.read().splitlines()
    except OSError as e:
        sys.exit(f"no test log: {e}")
    for name, out, tail in blocks(lines):
        if skipped(tail):
            print(f"  {name}: {reason(out)}")


if __name__ == "__main__":
    main()
