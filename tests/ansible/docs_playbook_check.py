#!/usr/bin/python3
"""The roll-out playbook, inventory and commands of docs/fleet-rollout.md,
run as printed there: the playbook is the yaml block under "A roll-out in
batches", the inventory the ini block and the commands the sh block under
"Rehearsal on simulated cards". They run in a home directory of their own
with the build's tool on PATH; every card must end with the image.

  docs_playbook_check.py DOC TOOL_DIR COLLECTIONS_DIR"""
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile


def block(text, heading, language):
    """The first ```language block after the heading."""
    section = text[text.index(heading):]
    return re.search(r"```%s\n(.*?)```" % language, section, re.S).group(1)


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def main():
    doc, tool_dir, collections = (os.path.abspath(a) for a in sys.argv[1:4])
    with open(doc) as f:
        text = f.read()
    home = tempfile.mkdtemp(prefix="docs-playbook.")
    try:
        with open(os.path.join(home, "rollout.yml"), "w") as f:
            f.write(block(text, "### A roll-out in batches", "yaml"))
        with open(os.path.join(home, "cards.ini"), "w") as f:
            f.write(block(text, "### Rehearsal on simulated cards", "ini"))
        commands = block(text, "### Rehearsal on simulated cards", "sh")
        env = dict(os.environ, HOME=home, PATH=tool_dir + os.pathsep + os.environ["PATH"],
                   ANSIBLE_COLLECTIONS_PATH=collections, ANSIBLE_NOCOLOR="1",
                   XDG_STATE_HOME=os.path.join(home, "state"))
        env.pop("BIOS_SIM_DIR", None)
        run = subprocess.run(["bash", "-euc", commands], cwd=home, env=env, capture_output=True,
                             text=True)
        print(run.stdout[-6000:], run.stderr[-3000:])
        failures = []
        if run.returncode != 0:
            failures.append("the commands exited %d" % run.returncode)
        cards = re.findall(r"^(card\d+) card_dir=~/(\S+)", block(
            text, "### Rehearsal on simulated cards", "ini"), re.M)
        image = digest(os.path.join(home, "bios-06.00.img"))
        for card, card_dir in cards:
            flash = os.path.join(home, card_dir, "primary.bin")
            if not os.path.exists(flash) or digest(flash) != image:
                failures.append("%s does not hold the image" % card)
        for failure in failures:
            print("FAILED: " + failure)
        print("%d cards, %d failed" % (len(cards), len(failures)))
        return 1 if failures or not cards else 0
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
