#!/usr/bin/env python3
"""The roll-out of a BIOS image over ten simulated cards with ansible-playbook.

Each card is a host of its own (local connection, its own state directory).
The roll-out runs in batches of three with max_fail_percentage 0:
  1. the first run changes every card and reports each card's card time;
  2. a second run changes none;
  3. a run in check mode with that image says no card would change;
  4. a run in check mode with a newer image touches no card, and says every
     card would change;
  5. with a fault rule on card05 (batch 2) the write fails there with the
     library's code; the roll-out stops after that batch, and the cards of
     the later batches keep their flashes.
Prints the wall time of each run, "N passed, N failed" last.

  rollout_check.py TOOL COLLECTIONS_DIR"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

CARDS = ["card%02d" % n for n in range(1, 11)]
HERE = os.path.dirname(os.path.abspath(__file__))
failures = []
passes = 0


def check(ok, what):
    global passes
    if ok:
        passes += 1
    else:
        failures.append(what)
        print("FAILED: " + what)


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Fleet:
    def __init__(self, tool, collections, work):
        self.tool = tool
        self.collections = collections
        self.work = work
        self.inventory = os.path.join(work, "inventory.ini")
        with open(self.inventory, "w") as f:
            f.write("[cards]\n")
            for card in CARDS:
                f.write("%s card_dir=%s\n" % (card, self.card_dir(card)))
            f.write("\n[cards:vars]\nansible_connection=local\n"
                    "ansible_python_interpreter=%s\nbiosflash_tool=%s\n"
                    % (sys.executable, tool))

    def card_dir(self, card):
        return os.path.join(self.work, "cards", card)

    def flash(self, card, name="primary"):
        return digest(os.path.join(self.card_dir(card), name + ".bin"))

    def tool_run(self, card, *args):
        env = dict(os.environ, BIOS_SIM_DIR=self.card_dir(card),
                   XDG_STATE_HOME=os.path.join(self.work, "state"))
        return subprocess.run([self.tool, *args], env=env, capture_output=True, check=True)

    def playbook(self, image, *extra):
        """Runs the roll-out; returns the per-host results of each task by
        task name, the per-host stats and the wall time."""
        env = dict(os.environ,
                   ANSIBLE_COLLECTIONS_PATH=self.collections,
                   ANSIBLE_STDOUT_CALLBACK="json",
                   ANSIBLE_LOCAL_TEMP=os.path.join(self.work, "ansible-local"),
                   ANSIBLE_HOME=os.path.join(self.work, "ansible-home"),
                   ANSIBLE_FORKS="3",
                   ANSIBLE_RETRY_FILES_ENABLED="false",
                   ANSIBLE_NOCOLOR="1",
                   XDG_STATE_HOME=os.path.join(self.work, "state"))
        start = time.monotonic()
        run = subprocess.run(
            ["ansible-playbook", "-i", self.inventory, os.path.join(HERE, "rollout.yml"),
             "-e", "bios_image=" + image, *extra],
            env=env, capture_output=True, text=True)
        wall = time.monotonic() - start
        try:
            report = json.loads(run.stdout)
        except ValueError:
            print(run.stdout[-4000:], run.stderr[-4000:])
            raise
        tasks = {}
        for play in report["plays"]:
            for task in play["tasks"]:
                tasks.setdefault(task["task"]["name"], {}).update(task["hosts"])
        return run.returncode, tasks, report["stats"], wall


def main():
    tool, collections = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    work = tempfile.mkdtemp(prefix="rollout.")
    try:
        fleet = Fleet(tool, collections, work)
        old = {}
        for card in CARDS:
            fleet.tool_run(card, "info")  # a fresh card: both flashes hold a BIOS
            old[card] = fleet.flash(card)
        new_image = os.path.join(work, "bios-06.00.img")
        fleet.tool_run(CARDS[0], "image", "make", "--bios-version", "06.00", "--seed", "3",
                       new_image)
        newer_image = os.path.join(work, "bios-07.00.img")
        fleet.tool_run(CARDS[0], "image", "make", "--bios-version", "07.00", "--seed", "4",
                       newer_image)
        new_digest, newer_digest = digest(new_image), digest(newer_image)
        write = "The primary flash holds the image"
        walls = []

        # 1. Every card changes, and each reports its card time.
        rc, tasks, stats, wall = fleet.playbook(new_image)
        walls.append(("first run", wall))
        check(rc == 0, "first run: exit status %d" % rc)
        for card in CARDS:
            result = tasks.get(write, {}).get(card, {})
            check(result.get("changed") is True, "first run: %s changed" % card)
            check(result.get("version") == "v06.00(08/14/2015)", "first run: %s version" % card)
            check(isinstance(result.get("card_time_s"), float) and result["card_time_s"] > 10,
                  "first run: %s reports its card time" % card)
            check(fleet.flash(card) == new_digest, "first run: %s holds the image" % card)
            print("%s: card time %.3f s" % (card, result.get("card_time_s") or 0))

        # 2. Nothing left to do.
        rc, tasks, stats, wall = fleet.playbook(new_image)
        walls.append(("second run", wall))
        check(rc == 0, "second run: exit status %d" % rc)
        for card in CARDS:
            check(tasks.get(write, {}).get(card, {}).get("changed") is False,
                  "second run: %s unchanged" % card)
            check(stats[card]["changed"] == 0, "second run: %s stats unchanged" % card)

        # 3. Check mode on cards that hold the image: none would change.
        rc, tasks, stats, wall = fleet.playbook(new_image, "--check", "--diff")
        walls.append(("check mode, image in place", wall))
        check(rc == 0, "check mode, image in place: exit status %d" % rc)
        for card in CARDS:
            result = tasks.get(write, {}).get(card, {})
            check(result.get("changed") is False,
                  "check mode, image in place: %s would not change" % card)
            check(result.get("blocks_to_program") == 0,
                  "check mode, image in place: %s blocks" % card)
            check(stats[card]["changed"] == 0,
                  "check mode, image in place: %s stats unchanged" % card)
            diff = result.get("diff", {})
            check("v06.00" in diff.get("after", "") and diff.get("after") == diff.get("before"),
                  "check mode, image in place: %s diff shows no change" % card)

        # 4. Check mode: every card would change, none is touched.
        before = {card: (fleet.flash(card), fleet.flash(card, "golden")) for card in CARDS}
        rc, tasks, stats, wall = fleet.playbook(newer_image, "--check", "--diff",
                                                "-e", "changed_only=true")
        walls.append(("check mode", wall))
        check(rc == 0, "check mode: exit status %d" % rc)
        for card in CARDS:
            result = tasks.get(write, {}).get(card, {})
            check(result.get("changed") is True, "check mode: %s would change" % card)
            check(result.get("blocks_to_program", 0) > 0, "check mode: %s blocks" % card)
            check(result.get("estimate", {}).get("typical_s", 0) > 0,
                  "check mode: %s estimate" % card)
            check("v07.00" in result.get("diff", {}).get("after", ""),
                  "check mode: %s diff shows the new version" % card)
            check((fleet.flash(card), fleet.flash(card, "golden")) == before[card],
                  "check mode: %s untouched" % card)

        # 5. A fault on card05 stops the roll-out after its batch.
        with open(os.path.join(fleet.card_dir("card05"), "faults"), "w") as f:
            f.write("erase error from 1\n")
        rc, tasks, stats, wall = fleet.playbook(newer_image)
        walls.append(("faulted run", wall))
        check(rc != 0, "faulted run: the playbook fails")
        failed = tasks.get(write, {}).get("card05", {})
        check(failed.get("failed") is True, "faulted run: card05 fails")
        check(failed.get("name") == "LIB_BIOS_E_ERASE" and failed.get("code") == "0x4071000c",
              "faulted run: card05 carries the library's code: %s %s"
              % (failed.get("code"), failed.get("name")))
        check(bool(failed.get("words")), "faulted run: card05 carries the code's words")
        check(failed.get("changed") is True and "0x4071000c LIB_BIOS_E_ERASE" in
              failed.get("msg", "") and "gather the card's facts" in failed.get("msg", ""),
              "faulted run: card05's msg names the failure and may have changed the flash: %s"
              % failed.get("msg"))
        check(os.path.exists(fleet.card_dir("card05") + ".log"),
              "faulted run: module_defaults set the log")
        for card in CARDS[:6]:
            if card != "card05":
                check(fleet.flash(card) == newer_digest,
                      "faulted run: %s of the first batches is written" % card)
        for card in CARDS[6:]:
            check(card not in tasks.get(write, {}), "faulted run: %s not reached" % card)
            check(fleet.flash(card) == new_digest, "faulted run: %s untouched" % card)

        for name, seconds in walls:
            print("%s over %d cards: %.1f s wall time" % (name, len(CARDS), seconds))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("%d passed, %d failed" % (passes, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
