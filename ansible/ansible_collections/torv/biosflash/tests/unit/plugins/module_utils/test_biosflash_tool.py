# -*- coding: utf-8 -*-
# Copyright (c) biosflash maintainers
# GNU General Public License v2.0 or later (see LICENSE or
# https://www.gnu.org/licenses/old-licenses/gpl-2.0.txt)
#
# The module_utils on a simulated card, through Ansible's own AnsibleModule
# and the real tool: BIOSFLASH_SIM_TOOL names biosflash-sim.
#   python3 -m unittest discover -s tests/unit (ANSIBLE_COLLECTIONS_PATH set)
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import contextlib
import fcntl
import io
import json
import os
import shutil
import tempfile
import unittest

from ansible.module_utils import basic
from ansible_collections.torv.biosflash.plugins.module_utils.biosflash_tool import (
    fail_with_error, run_or_fail, run_tool, tool_module)

TOOL = os.environ.get("BIOSFLASH_SIM_TOOL", "biosflash-sim")


class Card(unittest.TestCase):
    """A fresh simulated card of its own for each test."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="module_utils.")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.card = os.path.join(self.work, "card")

    def module(self, **args):
        """The module with `args` (and the card), or the task's result when
        the arguments are refused."""
        args = dict(dict(tool=TOOL, state_dir=self.card, log=os.path.join(self.work, "log")),
                    **args)
        basic._ANSIBLE_ARGS = json.dumps({"ANSIBLE_MODULE_ARGS": args}).encode()
        return tool_module({}, supports_check_mode=True)

    def outcome(self, step):
        """Runs `step`, which ends the task, and returns the task's result."""
        out = io.StringIO()
        with contextlib.redirect_stdout(out), self.assertRaises(SystemExit):
            step()
        return json.loads(out.getvalue())


class RunTool(Card):
    def test_the_card_of_state_dir_and_the_options_on_the_command_line(self):
        rc, doc = run_tool(self.module(wait=0.5), ["version", "primary"])
        self.assertEqual((rc, doc["version"]), (0, "v05.02(08/14/2015)"))
        self.assertEqual(doc["log"], os.path.join(self.work, "log"))
        self.assertTrue(os.path.isdir(self.card))

    def test_numbers_out_of_range_are_refused_before_the_tool_runs(self):
        for wait in (-5, 3600.5):
            result = self.outcome(lambda: self.module(wait=wait))
            self.assertTrue(result["failed"])
            self.assertIn("wait: a wait is 0 to 3600 seconds, not %g" % wait, result["msg"])
        self.assertFalse(os.path.exists(self.card))

    def test_a_busy_card_fails_with_the_time_waited(self):
        run_tool(self.module(), ["version", "primary"])
        with open(os.path.join(self.card, "biosflash.lock"), "a+") as lock:
            fcntl.lockf(lock, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 1)
            module = self.module(wait=0.2)
            rc, doc = run_tool(module, ["version", "primary"])
            result = self.outcome(lambda: fail_with_error(module, doc))
        self.assertEqual(rc, 1)
        self.assertEqual((result["code"], result["name"]), ("0x40710036", "LIB_BIOS_E_BUSY"))
        # About the wait: the tool measures it, to the millisecond.
        self.assertGreater(result["waited_s"], 0.1)
        self.assertIs(result["changed"], False)
        self.assertRegex(result["msg"], r"^reading the BIOS version of the primary flash failed: "
                                        r"0x40710036 LIB_BIOS_E_BUSY \(.*\) after waiting \d\.\d s")

    def test_a_tool_that_dies_fails_the_task_as_changed_where_it_may_change_a_flash(self):
        dying = os.path.join(self.work, "dying-tool")
        with open(dying, "w") as f:
            f.write("#!/bin/sh\nkill -KILL $$\n")
        os.chmod(dying, 0o755)
        for may_change in (False, True):
            result = self.outcome(lambda: run_tool(self.module(tool=dying), ["write"], may_change))
            self.assertIn("was killed by signal 9 and printed no JSON document", result["msg"])
            self.assertIs(result["changed"], may_change)
            self.assertEqual("gather the card's facts" in result["msg"], may_change)


class RunOrFail(Card):
    def test_a_command_that_succeeds_gives_its_document(self):
        doc = run_or_fail(self.module(), ["version", "primary"])
        self.assertEqual((doc["ok"], doc["version"]), (True, "v05.02(08/14/2015)"))

    def test_a_command_that_fails_fails_the_task_unchanged_with_its_code_in_hex(self):
        missing = os.path.join(self.work, "none.img")
        result = self.outcome(lambda: run_or_fail(self.module(), ["image", "show", missing]))
        self.assertTrue(result["failed"])
        self.assertIs(result["changed"], False)
        self.assertEqual((result["code"], result["name"]), ("0x00000002", "ENOENT"))
        self.assertEqual(result["msg"], "cannot read the image file %s failed: 0x00000002 ENOENT "
                                        "(No such file or directory)" % missing)


if __name__ == "__main__":
    unittest.main()
