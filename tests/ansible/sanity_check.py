#!/usr/bin/python3
"""Ansible's own checks of the collection, offline, with Debian's packages:
ansible-doc of every module, and ansible-test's validate-modules run as its
sanity test runs it (the same command, the collection's
tests/sanity/ignore-X.Y.txt applied, an unused ignore entry an error too).
ansible-test itself would first build a virtual environment from the
network; this runs its validate-modules code on the system's Python, which
has its requirements (python3-voluptuous, python3-yaml, python3-jinja2).

  sanity_check.py COLLECTIONS_DIR
Prints each problem, "N passed, N failed" last."""
import glob
import json
import os
import subprocess
import sys

import ansible
import ansible_test

COLLECTION = ("torv", "biosflash")
VALIDATE = os.path.join(os.path.dirname(ansible_test.__file__), "_util", "controller", "sanity",
                        "validate-modules", "validate.py")


def ignores(root):
    """{(path, code)} from the ignore file of this ansible-core version."""
    version = ".".join(ansible.__version__.split(".")[:2])
    path = os.path.join(root, "tests", "sanity", "ignore-%s.txt" % version)
    found = set()
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                words = line.split("#")[0].split()
                if words and words[1].startswith("validate-modules:"):
                    found.add((words[0], words[1].split(":", 1)[1]))
    return found


def main():
    collections = os.path.abspath(sys.argv[1])
    root = os.path.join(collections, "ansible_collections", *COLLECTION)
    env = dict(os.environ, ANSIBLE_COLLECTIONS_PATH=collections, ANSIBLE_NOCOLOR="1",
               ANSIBLE_HOME=os.path.join(os.environ.get("TMPDIR", "/tmp"), "sanity-ansible-home"))
    modules = sorted(os.path.relpath(p, root)
                     for p in glob.glob(os.path.join(root, "plugins", "modules", "*.py")))
    problems = []
    for module in modules:
        name = ".".join(COLLECTION + (os.path.basename(module)[:-3],))
        run = subprocess.run(["ansible-doc", "--json", name], env=env, capture_output=True,
                             text=True)
        if run.returncode != 0 or name not in json.loads(run.stdout or "{}"):
            problems.append("ansible-doc %s: %s" % (name, run.stderr.strip()))
    # The command ansible-test's validate-modules sanity test runs.
    version = None
    with open(os.path.join(root, "galaxy.yml")) as f:
        for line in f:
            if line.startswith("version:"):
                version = line.split(":", 1)[1].strip()
    # "--arg" turns on validate-modules' check that each module's declared
    # arguments agree with its documentation (the prefix of the option's
    # long name, which its argument parser accepts).
    command = [sys.executable, VALIDATE, "--format", "json", "--arg",
               "--collection", "ansible_collections/%s/%s" % COLLECTION,
               "--collection-version", version] + modules
    run = subprocess.run(command, cwd=root, env=env, capture_output=True, text=True)
    if run.stderr or run.returncode not in (0, 3):
        problems.append("validate-modules exited %d: %s" % (run.returncode, run.stderr))
        report = {}
    else:
        report = json.loads(run.stdout)
    allowed = ignores(root)
    used = set()
    for path, found in sorted(report.items()):
        for error in found["errors"]:
            if (path, error["code"]) in allowed:
                used.add((path, error["code"]))
            else:
                problems.append("validate-modules %s:%s: %s: %s"
                                % (path, error.get("line", 0), error["code"], error["msg"]))
    for path, code in sorted(allowed - used):
        problems.append("tests/sanity ignore entry no longer needed: %s %s" % (path, code))
    for problem in problems:
        print("FAILED: " + problem)
    checks = 2 * len(modules)
    print("%d modules: ansible-doc and validate-modules" % len(modules))
    print("%d passed, %d failed" % (max(checks - len(problems), 0), len(problems)))
    return 1 if problems or not modules else 0


if __name__ == "__main__":
    sys.exit(main())
