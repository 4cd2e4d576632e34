#!/usr/bin/env python3
"""The CI jobs a gauge author copies (docs/ci/*.yml), run as their CI runs them.

Each job's shell steps (GitHub's `run:`, GitLab's `script:`) run with bash -e
in a scratch workspace that holds what the job expects of a repository: the
panelhost package at $PANELHOST_DEB and module files matching $MODULES. They
run against the built package without touching this machine: an `apt-get`
placed first on PATH unpacks a local .deb with `dpkg -x` into a scratch
prefix, whose usr/bin is on PATH, and checks that any other package named is
installed here already.

For each job: with the shipped modules its steps pass and leave a JUnit
report where the job keeps it, one test suite per module and no failure;
with a faulty module added they fail, and the report is still there,
naming the failure, for a keep step that runs whatever came before.

Usage: ci_jobs_test.py PACKAGE.deb DIST_DIR FIXTURE_DIR CI_DIR
"""
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

import yaml

deb, dist, fixtures, ci_dir = (os.path.realpath(a) for a in sys.argv[1:5])
failures = []


def fail(message):
    print(f"FAIL: {message}", file=sys.stderr)
    failures.append(message)


APT_GET = r"""#!/bin/bash
# apt-get as a CI job calls it, without touching this machine: "update" does
# nothing, "install ./X.deb" unpacks X into $CI_TEST_PREFIX, and any other
# package named must be installed here already.
case $1 in
    update) exit 0 ;;
    install)
        shift
        for arg in "$@"; do
            case $arg in
                -*) ;;
                *.deb) dpkg -x "$arg" "$CI_TEST_PREFIX" || exit 100 ;;
                *) dpkg-query -W -f='${Status}' "$arg" 2>/dev/null | grep -q 'install ok installed' ||
                       { echo "apt-get: $arg is not installed on the test machine" >&2; exit 100; } ;;
            esac
        done ;;
    *) echo "apt-get: $1 is not what a CI job here runs" >&2; exit 100 ;;
esac
"""


def github_jobs(path):
    doc = yaml.safe_load(open(path))
    for name, job in doc["jobs"].items():
        steps = job["steps"]
        keep = [s for s in steps if str(s.get("uses", "")).startswith("actions/upload-artifact")]
        if len(keep) != 1:
            fail(f"{path}: job {name} keeps no report (actions/upload-artifact)")
            continue
        if keep[0].get("if") != "always()":
            fail(f"{path}: job {name}: the report is not kept when validation fails (if: always())")
        yield {
            "name": f"{os.path.basename(path)}: {name}",
            "image": job.get("container"),
            "env": job.get("env", {}),
            "steps": [s["run"] for s in steps if "run" in s],
            "report": keep[0]["with"]["path"],
        }


def gitlab_jobs(path):
    doc = yaml.safe_load(open(path))
    for name, job in doc.items():
        if not isinstance(job, dict) or "script" not in job:
            continue
        artifacts = job.get("artifacts", {})
        if artifacts.get("when") != "always":
            fail(f"{path}: job {name}: the report is not kept when validation fails (artifacts: when: always)")
        report = artifacts.get("reports", {}).get("junit")
        if not report or report not in artifacts.get("paths", []):
            fail(f"{path}: job {name}: the JUnit report is not kept (artifacts: reports: junit, paths)")
        # GitLab runs the lines in one shell and stops at the first that fails.
        yield {
            "name": f"{os.path.basename(path)}: {name}",
            "image": job.get("image"),
            "env": job.get("variables", {}),
            "steps": ["\n".join(job["script"])],
            "report": report,
        }


def run_job(job, scratch, extra_modules):
    """Runs the job's steps in a fresh workspace; (status, output, workspace)."""
    work = tempfile.mkdtemp(dir=scratch)
    prefix = os.path.join(work, ".prefix")
    shim = os.path.join(work, ".shim")
    workspace = os.path.join(work, "repository")
    for d in (prefix, shim, workspace):
        os.makedirs(d)
    with open(os.path.join(shim, "apt-get"), "w") as f:
        f.write(APT_GET)
    os.chmod(os.path.join(shim, "apt-get"), 0o755)

    env = {k: str(v) for k, v in job["env"].items()}
    package = os.path.join(workspace, env["PANELHOST_DEB"])
    os.makedirs(os.path.dirname(package), exist_ok=True)
    shutil.copyfile(deb, package)
    modules_dir = os.path.join(workspace, os.path.dirname(env["MODULES"]))
    os.makedirs(modules_dir, exist_ok=True)
    for module in glob.glob(os.path.join(dist, "*.gau")) + extra_modules:
        shutil.copyfile(module, os.path.join(modules_dir, os.path.basename(module)))

    full_env = dict(os.environ, **env)
    full_env["CI_TEST_PREFIX"] = prefix
    full_env["PATH"] = f"{shim}:{prefix}/usr/bin:{os.environ['PATH']}"
    output = ""
    for step in job["steps"]:
        r = subprocess.run(["bash", "-e", "-c", step], cwd=workspace, env=full_env,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=240)
        output += r.stdout
        if r.returncode != 0:
            return r.returncode, output, workspace
    return 0, output, workspace


def junit(path):
    """The (module, failures) of each test suite of a JUnit report, or None and why."""
    try:
        root = ET.parse(path).getroot()
    except (OSError, ET.ParseError) as e:
        return None, str(e)
    suites = root.findall("testsuite")
    # A suite is named by the module's path as the job gave it.
    return [(os.path.basename(s.get("name")), int(s.get("failures"))) for s in suites], None


def main():
    jobs = list(github_jobs(os.path.join(ci_dir, "github-actions.yml")))
    jobs += list(gitlab_jobs(os.path.join(ci_dir, "gitlab-ci.yml")))
    if len(jobs) < 2:
        fail(f"expected a GitHub Actions job and a GitLab CI job in {ci_dir}, found {len(jobs)}")
    shipped = sorted(os.path.basename(m) for m in glob.glob(os.path.join(dist, "*.gau")))
    faulty = os.path.join(fixtures, "faulty_leak.gau")
    scratch = tempfile.mkdtemp(prefix="ci-jobs-test.")
    try:
        for job in jobs:
            name = job["name"]
            if job["image"] != "debian:12":
                fail(f"{name}: runs on {job['image']}, not debian:12, the release the package is built for")
            if os.path.basename(job["env"].get("PANELHOST_DEB", "")) != os.path.basename(deb):
                fail(f"{name}: PANELHOST_DEB names {job['env'].get('PANELHOST_DEB')}, "
                     f"not this release's {os.path.basename(deb)}")
                continue

            status, output, workspace = run_job(job, scratch, [])
            if status != 0:
                fail(f"{name}: the steps exited {status} with the shipped modules:\n{output}")
                continue
            suites, error = junit(os.path.join(workspace, job["report"]))
            if suites is None:
                fail(f"{name}: no readable JUnit report at {job['report']}: {error}")
                continue
            if sorted(n for n, _ in suites) != shipped or any(f for _, f in suites):
                fail(f"{name}: the report holds {suites}, not the shipped modules {shipped} without failures")
            if not any(line.endswith(" passed, 0 failed") for line in output.splitlines()):
                fail(f"{name}: the log does not give the counts:\n{output}")

            status, output, workspace = run_job(job, scratch, [faulty])
            suites, error = junit(os.path.join(workspace, job["report"]))
            if status == 0:
                fail(f"{name}: the steps passed with a faulty module:\n{output}")
            elif suites is None:
                fail(f"{name}: a failing validation left no report to keep at {job['report']}: {error}")
            elif dict(suites).get("faulty_leak.gau", 0) == 0:
                fail(f"{name}: the report does not give faulty_leak.gau's failure: {suites}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    if failures:
        sys.exit(1)
    print(f"ci_jobs_test: {len(jobs)} jobs ran against {os.path.basename(deb)}: "
          f"they pass with the shipped modules, fail with a faulty one and keep the report both times")


main()
