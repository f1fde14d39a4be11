#!/usr/bin/python3
"""The collection's modules, one task at a time (ansible's ad-hoc runs) on a
simulated card: what a site leans on beyond the roll-out.
  - bios_flash refuses a golden write without confirm_golden, changed_only
    with force only when both are true, and a wait out of range, all before
    the card is touched;
  - a write that fails where the fallback finds the flash untouched is not
    changed; one whose fallback fails too names both failures in msg, codes
    in hex, and is changed, with the advice to gather facts;
  - bios_protect puts the primary flash's protection back after it was
    lifted, says so in check mode without touching the card, and then has
    nothing left to do; lifting the golden flash's needs confirm_golden;
  - bios_facts reads the versions and protection for little card time, and
    validates both flashes whole only when asked.
Prints "N passed, N failed" last.

  modules_check.py TOOL COLLECTIONS_DIR"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

failures = []
passes = 0


def check(ok, what):
    global passes
    if ok:
        passes += 1
    else:
        failures.append(what)
        print("FAILED: " + what)


class Card:
    def __init__(self, tool, collections, work):
        self.tool, self.collections, self.work = tool, collections, work
        self.dir = os.path.join(work, "card")

    def digest(self, flash):
        with open(os.path.join(self.dir, flash + ".bin"), "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()

    def tool_run(self, *args):
        env = dict(os.environ, BIOS_SIM_DIR=self.dir, XDG_STATE_HOME=os.path.join(self.work, "s"))
        run = subprocess.run([self.tool, "--json", "--yes"] + list(args), env=env,
                             capture_output=True, text=True)
        return json.loads(run.stdout)

    def task(self, module, args, *extra):
        """Runs one task of `module` with `args` (and the card); its result."""
        args = dict(args, tool=self.tool, state_dir=self.dir)
        env = dict(os.environ, ANSIBLE_COLLECTIONS_PATH=self.collections,
                   ANSIBLE_STDOUT_CALLBACK="json", ANSIBLE_LOAD_CALLBACK_PLUGINS="1",
                   ANSIBLE_HOME=os.path.join(self.work, "ansible-home"),
                   ANSIBLE_LOCAL_TEMP=os.path.join(self.work, "ansible-local"),
                   ANSIBLE_NOCOLOR="1", XDG_STATE_HOME=os.path.join(self.work, "s"))
        run = subprocess.run(
            ["ansible", "localhost", "-c", "local", "-i", "localhost,",
             "-e", "ansible_python_interpreter=" + sys.executable,
             "-m", "torv.biosflash." + module, "-a", json.dumps(args)] + list(extra),
            env=env, capture_output=True, text=True)
        try:
            return json.loads(run.stdout)["plays"][0]["tasks"][0]["hosts"]["localhost"]
        except (ValueError, KeyError, IndexError):
            print(run.stdout[-3000:], run.stderr[-3000:])
            raise


def refusals(card, image):
    for args, words in (
            (dict(flash="golden", image=image), "needs confirm_golden: true"),
            (dict(flash="primary", image=image, changed_only=True, force=True),
             "changed_only and force exclude each other"),
            (dict(flash="primary", image=image, wait=-5), "wait: a wait is 0 to 3600 seconds")):
        result = card.task("bios_flash", args)
        check(result.get("failed") and words in result.get("msg", ""),
              "refused: %s: %s" % (words, result.get("msg")))
        check(not os.path.exists(card.dir), "refused before the card is touched: " + words)
    result = card.task("bios_flash", dict(flash="primary", image=image, changed_only=True,
                                          force=False), "--check")
    check(not result.get("failed") and result.get("changed") is True,
          "changed_only with force false is taken: %s" % result.get("msg"))


def failed_writes(card, image):
    faults = os.path.join(card.dir, "faults")
    before = card.digest("primary")
    with open(faults, "w") as f:
        f.write("erase error from 1\n")
    result = card.task("bios_flash", dict(flash="primary", image=image, fallback=True))
    check(result.get("failed") and result.get("changed") is False,
          "an untouched flash: not changed: %s" % result.get("msg"))
    check(card.digest("primary") == before, "an untouched flash: as it was")
    with open(faults, "w") as f:
        f.write("program error from 5\n")
    result = card.task("bios_flash", dict(flash="primary", image=image, fallback=True))
    msg = result.get("msg", "")
    check(result.get("failed") and result.get("changed") is True, "both failed: changed")
    check(msg.startswith("programming the primary flash with %s failed: 0x" % image)
          and "the fallback failed too: programming the primary flash with the contents of "
              "the golden flash (fallback) failed: 0x" in msg
          and "may not hold a valid image" in msg and "gather the card's facts" in msg,
          "both failed: msg names both: " + msg)
    check(result.get("code", "").startswith("0x")
          and result.get("fallback", {}).get("error", {}).get("code", "").startswith("0x"),
          "both failed: codes in hex: %s" % result.get("fallback"))
    os.unlink(faults)


def protection(card):
    card.tool_run("unprotect", "primary")
    fpga = lambda: card.tool_run("info", "--no-validate")["flashes"][0]["fpga_write_protect"]
    result = card.task("bios_protect", dict(primary="protected"), "--check")
    check(result.get("changed") is True and fpga() is False,
          "check mode: would protect, touches nothing")
    result = card.task("bios_protect", dict(primary="protected"))
    check(result.get("changed") is True and fpga() is True, "protected: %s" % result)
    check(result.get("protection", {}).get("primary", {}).get("state") == "protected",
          "protected: its state returned")
    result = card.task("bios_protect", dict(primary="protected"))
    check(result.get("changed") is False, "protected again: not changed")
    result = card.task("bios_protect", dict(golden="unprotected"))
    check(result.get("failed") and "confirm_golden" in result.get("msg", ""),
          "golden unprotect needs confirm_golden")


def facts(card):
    quick = card.task("bios_facts", {})
    full = card.task("bios_facts", dict(validate=True))
    primary = quick.get("ansible_facts", {}).get("biosflash", {}).get("primary", {})
    check(primary.get("version") and "valid" not in primary, "facts: versions, no validation")
    check(full["ansible_facts"]["biosflash"]["golden"].get("valid") is True,
          "facts with validate: valid")
    print("bios_facts card time per card: %.3f s, with validate: %.3f s"
          % (quick.get("card_time_s"), full.get("card_time_s")))
    check(quick.get("card_time_s") < full.get("card_time_s") / 20,
          "facts: the default reads a small part of what validate reads")


def main():
    tool, collections = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    work = tempfile.mkdtemp(prefix="modules.")
    try:
        card = Card(tool, collections, work)
        image = os.path.join(work, "bios-06.00.img")
        subprocess.run([tool, "image", "make", "--bios-version", "06.00", "--seed", "3", image],
                       check=True, capture_output=True)
        refusals(card, image)
        facts(card)
        failed_writes(card, image)
        protection(card)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("%d passed, %d failed" % (passes, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
