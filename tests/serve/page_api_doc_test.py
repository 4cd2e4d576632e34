#!/usr/bin/env python3
"""The examples of docs/page-api.md run as they stand against a real
`panelhost serve` of the volts-amperes meter: every `$ ` line of its
```console blocks is run with bash (the documented port replaced by the one
serve picked), and what it prints must be the lines shown under it.

Usage: page_api_doc_test.py PANELHOST DIST_DIR DOC"""
import os
import re
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

panelhost, dist, doc = sys.argv[1:4]


def examples(text):
    """(command, expected output) pairs of the ```console blocks."""
    pairs = []
    for block in re.findall(r"```console\n(.*?)```", text, re.S):
        for line in block.splitlines():
            if line.startswith("$ "):
                pairs.append([line[2:], []])
            elif pairs:
                pairs[-1][1].append(line)
    return pairs


def main():
    pairs = examples(open(doc, encoding="utf-8").read())
    if len(pairs) < 5:
        print(f"FAIL: {doc} shows {len(pairs)} examples; expected its curl examples")
        return 1
    with tempfile.TemporaryDirectory() as scratch:
        libs = os.path.join(scratch, "no-libs")
        os.mkdir(libs)
        serve = subprocess.Popen([panelhost, "serve", os.path.join(dist, "QV_VornVA.gau"), "--port", "0",
                                  "--library-dir", libs],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            url = None
            deadline = time.monotonic() + 10
            while url is None and time.monotonic() < deadline:
                line = serve.stdout.readline()
                if not line:
                    break
                m = re.search(r"http://127\.0\.0\.1:\d+", line)
                url = m.group(0) if m else None
            if url is None:
                serve.kill()
                print(f"FAIL: panelhost serve printed no URL: {serve.stderr.read()}")
                return 1
            # The first picture: before it, the state is 503.
            while time.monotonic() < deadline:
                try:
                    urllib.request.urlopen(url + "/api/state", timeout=2).read()
                    break
                except urllib.error.HTTPError:
                    time.sleep(0.05)
            failures = 0
            for command, expected in pairs:
                run = command.replace("http://127.0.0.1:8080", url)
                got = subprocess.run(["bash", "-o", "pipefail", "-c", run], cwd=scratch, capture_output=True,
                                     text=True, timeout=20)
                if got.stdout.splitlines() != expected:
                    failures += 1
                    print(f"FAIL: {command}\n  expected: {expected}\n  got: {got.stdout.splitlines()}"
                          f" (exit {got.returncode}) {got.stderr.strip()}")
            print(f"page_api_doc_test: {len(pairs)} examples, {failures} failed")
            return 1 if failures else 0
        finally:
            serve.terminate()
            try:
                serve.wait(timeout=5)
            except subprocess.TimeoutExpired:
                serve.kill()


sys.exit(main())
