# Prints what scripts/test shows of a ctest run, read from ctest's JUnit
# report: each failed test with its output, one line per reason for the
# skipped tests with their count, then ctest's closing summary less its list
# of the tests that did not run (the skip lines say more).
#   python3 ctest_report.py JUNIT_XML SUMMARY
# SUMMARY holds ctest's output from its "N% tests passed" line on; its list
# of failed tests gives each failure's kind (Failed, Timeout, SegFault...),
# which the report leaves out.  Exits 1 when the report cannot be read.
import re
import sys
import xml.etree.ElementTree as ElementTree

# The <skipped> messages of a test that skipped itself: GoogleTest's
# "[  SKIPPED ]" (gtest_discover_tests sets the expression) or a script's
# SKIP_RETURN_CODE.  Any other test that did not run has failed: a fixture
# it needs failed, or its program is missing.
SKIP_MESSAGES = re.compile(r"SKIP_REGULAR_EXPRESSION_MATCHED|SKIP_RETURN_CODE")
GTEST_SKIPPED = re.compile(r": Skipped$")
GTEST_END = re.compile(r"^\[  SKIPPED \] ")
FAILED_ENTRY = re.compile(r"^\s*\d+ - (.*) \(([^()]*)\)$")


def shown_name(name):
    """A parameterised GoogleTest case without its value's repetition."""
    return name.split("  # GetParam() = ", 1)[0]


def skip_reason(message, output):
    """GoogleTest's message under its "Skipped" line, joined into one line;
    for a script, its last line of output.  GoogleTest's output ends with
    its own list of the skipped tests, which is no reason."""
    lines = output.splitlines()
    if message.startswith("SKIP_REGULAR_EXPRESSION"):
        for start, line in enumerate(lines):
            if GTEST_SKIPPED.search(line):
                reason = []
                for text in lines[start + 1:]:
                    if GTEST_END.match(text):
                        break
                    reason.append(text.strip())
                lines = [" ".join(part for part in reason if part)]
                break
    for line in reversed(lines):
        if line.strip():
            return line.strip()
    return "no reason given"


def read_summary(path):
    """ctest's summary lines, and the kind of each failed test."""
    try:
        with open(path, encoding="utf-8", errors="replace") as file:
            lines = file.read().splitlines()
    except OSError:
        return [], {}
    kept, kinds, listing = [], {}, None
    for line in lines:
        if line.startswith("The following tests "):
            listing = "skip" if "did not run" in line else "failed"
        elif listing and line.startswith("\t"):
            entry = FAILED_ENTRY.match(line)
            if listing == "failed" and entry:
                kinds[entry.group(1)] = entry.group(2)
        else:
            listing = None
        blank_again = not line.strip() and kept and not kept[-1].strip()
        if listing != "skip" and not blank_again:
            kept.append(line)
    while kept and not kept[-1].strip():
        kept.pop()
    return kept, kinds


def main():
    junit, summary = sys.argv[1:3]
    try:
        cases = ElementTree.parse(junit).getroot().iter("testcase")
        cases = list(cases)
    except (OSError, ElementTree.ParseError) as error:
        print(f"cannot read ctest's report {junit}: {error}", file=sys.stderr)
        return 1
    lines, kinds = read_summary(summary)
    failed, skipped = [], {}
    for case in cases:
        name = case.get("name", "?")
        status = case.get("status", "")
        output = case.findtext("system-out") or ""
        skip = case.find("skipped")
        message = skip.get("message", "") if skip is not None else ""
        if status == "disabled":
            skipped.setdefault("disabled", []).append(name)
        elif status == "notrun" and SKIP_MESSAGES.match(message):
            reason = skip_reason(message, output)
            skipped.setdefault(reason, []).append(name)
        elif status == "notrun":
            failed.append((name, message or "Not Run", output))
        elif status != "run":
            failed.append((name, kinds.get(name, "Failed"), output))

    for name, kind, output in failed:
        print(f"--- {shown_name(name)}: {kind}")
        if output.strip():
            print(output.rstrip("\n"))
        print()
    for reason, names in skipped.items():
        if len(names) == 1:
            print(f"skipped 1 test ({shown_name(names[0])}): {reason}")
        else:
            print(f"skipped {len(names)} tests: {reason}")
    if skipped:
        print()
    for line in lines:
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
