"""The cell's live page in a real browser: scripts/run.sh runs the system on
the simulated cell (the demo first, then the page server stays up), and
live_page.cjs drives Debian's chromium, headless, against the page: three
drives, a safeguard stop pressed on the page with every axis braking to 0 and
a time per axis in the event list, the release, moves from the page to their
targets, a screenshot. Then run.sh is stopped with Ctrl-C and nothing of it
may be left.

  live_page_test.py SCREENSHOT

Exit status 0 passed, 1 failed, 77 skipped (no chromium, Node.js or npm
packages here, as in the i386 build root; not root; not in the test's network
namespace)."""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

from travix_harness.process import BIN_DIR, ROOT, Output, in_private_netns, processes_in_this_netns

HERE = os.path.dirname(os.path.abspath(__file__))

SKIPPED = 77
CHROMIUM = "/usr/bin/chromium"
MODULES = os.path.join(ROOT, "cellpage", "node_modules")
RUN = os.path.join(ROOT, "scripts", "run.sh")
PAGE_LINE = "[run] The cell live in a browser: "
DEMO_PASSED = "[demo]   all of the "
# The demo comes first (the daemon's 25 s before it reads the robot, then the moves).
DEMO_LIMIT = 400
BROWSER_LIMIT = 400
STOP_LIMIT = 60


def why_skip():
    if not in_private_netns():
        return "runs only inside the test network namespace (scripts/in-netns.sh)"
    if os.geteuid() != 0:
        return "scripts/run.sh needs root for the simulated cell"
    if not os.path.exists(CHROMIUM):
        return "no %s (scripts/test.sh installs Debian's chromium)" % CHROMIUM
    if shutil.which("node") is None:
        return "no Node.js"
    for package in ("playwright-core", "uplot"):
        if not os.path.isdir(os.path.join(MODULES, package)):
            return "no %s in cellpage/node_modules (scripts/setup.sh installs it)" % package
    return None


def first_line(output, prefix, timeout):
    """The first line of run.sh's output that starts with `prefix`, once it
    comes; None if none has come when the time-out passes or the output ends."""
    output.wait(lambda: output.first(prefix) is not None or output.ended, timeout)
    return output.first(prefix)


def main(argv):
    skip = why_skip()
    if skip:
        print("SKIPPED: " + skip)
        return SKIPPED
    screenshot = os.path.abspath(argv[1])
    os.makedirs(os.path.dirname(screenshot), exist_ok=True)
    out = tempfile.mkdtemp(prefix="travix-live-test-")
    profile = os.path.join(out, "chromium-profile")
    os.mkdir(profile)
    others_before = processes_in_this_netns()
    run = subprocess.Popen(["bash", RUN, "--no-setup", "--out", out, "--bin", BIN_DIR], cwd=ROOT,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    output = Output(run.stdout)
    failures = []
    try:
        line = first_line(output, PAGE_LINE, DEMO_LIMIT)
        if not line:
            failures.append("run.sh did not print the page's address after the demo")
        elif output.first(DEMO_PASSED) is None:
            failures.append("the demo failed before the page was tried")
        else:
            url = line[len(PAGE_LINE):].strip()
            print("page: " + url, flush=True)
            # A process group of its own; on SIGTERM playwright-core ends the browser it started.
            browser = subprocess.Popen(["node", os.path.join(HERE, "live_page.cjs"), url, screenshot, CHROMIUM,
                                        MODULES, profile], stdin=subprocess.DEVNULL, start_new_session=True)
            try:
                if browser.wait(BROWSER_LIMIT) != 0:
                    failures.append("the browser test failed (status %d)" % browser.returncode)
            except subprocess.TimeoutExpired:
                failures.append("the browser test did not end within %d s" % BROWSER_LIMIT)
                os.killpg(browser.pid, signal.SIGTERM)
                try:
                    browser.wait(STOP_LIMIT)
                except subprocess.TimeoutExpired:
                    os.killpg(browser.pid, signal.SIGKILL)
                    browser.wait()
    finally:
        # Ctrl-C, as a person stops run.sh.
        run.send_signal(signal.SIGINT)
        try:
            run.wait(STOP_LIMIT)
        except subprocess.TimeoutExpired:
            failures.append("run.sh did not stop within %d s of Ctrl-C" % STOP_LIMIT)
            run.kill()
            run.wait()
        output.join(10)
        shutil.rmtree(out, True)
    log = "\n".join(output.lines[-80:])
    for program in ("travix-cellpage", "travix-daemon", "virtual-plc", "travix-cellsim"):
        if not any(("[%s]" % program) in l and "stop" in l.lower() for l in output.lines):
            failures.append("%s did not stop in order" % program)
    # The work folder run.sh names in its closing lines (its control socket's).
    work = re.search(r"(/\S*/travix-run\.[^/\s]+)/cell\.sock", "\n".join(output.lines))
    if work is None:
        failures.append("run.sh did not name its work folder")
    elif os.path.exists(work.group(1)):
        failures.append("run.sh left its work folder " + work.group(1))
    left = [p for p in processes_in_this_netns() if p not in others_before]
    if left:
        failures.append("left running: %s" % left)
    if not os.path.exists(screenshot):
        failures.append("no screenshot at " + screenshot)
    if failures:
        print("--- run.sh, last lines\n" + log)
        print("FAILED: " + "; ".join(failures))
        return 1
    print("screenshot: " + screenshot)
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
