#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright (c) biosflash maintainers
# GNU General Public License v2.0 or later (see LICENSE or
# https://www.gnu.org/licenses/old-licenses/gpl-2.0.txt)
#
# Puts the write protection of each flash of a torv-x86 card in the state
# asked, through the biosflash tool.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: bios_protect
short_description: Put the write protection of each BIOS flash in the state asked
version_added: 1.0.0
author: biosflash maintainers (!UNKNOWN)
description:
  - Reads the protection of both flashes with C(biosflash info --no-validate --json),
    then runs C(biosflash protect FLASH) or C(biosflash unprotect FLASH) for
    each flash that is not in the state asked. A flash already in that
    state is left alone, and the task is not changed.
  - A flash is C(protected) when its FPGA write-protect bit is set and its
    status register protects all blocks (0x3c), C(unprotected) when its
    FPGA write-protect bit is clear. Every open of a flash sets its block
    protection again, so an unprotected flash shows only its FPGA bit clear.
  - After a failed write has left a flash unprotected, this puts its
    protection back.
options:
  primary:
    description: The state the primary flash's protection is put in; left alone when not given.
    choices: [protected, unprotected]
    type: str
  golden:
    description: The state the golden flash's protection is put in; left alone when not given.
    choices: [protected, unprotected]
    type: str
  confirm_golden:
    description:
      - Confirms lifting the golden flash's protection, as the tool's C(--yes)
        does. Without it C(golden=unprotected) fails before the card is
        touched.
    type: bool
    default: false
attributes:
  check_mode:
    description: Reads the protection and reports what would change, changing nothing.
    support: full
  diff_mode:
    description: The protection of each flash asked for, before and after.
    support: full
extends_documentation_fragment:
  - torv.biosflash.biosflash
"""

EXAMPLES = r"""
- name: Both flashes are write-protected
  torv.biosflash.bios_protect:
    primary: protected
    golden: protected
"""

RETURN = r"""
protection:
  description:
    - For each flash asked for, C(primary) or C(golden), its state
      afterwards (C(protected), C(unprotected), or C(partly) when only one
      of the two protections is on), C(fpga_write_protect) and
      C(status_register). In check mode, the state it would be put in.
  returned: always
  type: dict
  sample: {"primary": {"state": "protected", "fpga_write_protect": true, "status_register": "0x3c"}}
what:
  description: What failed.
  returned: failure
  type: str
code:
  description: The result code of the failure in hex.
  returned: failure
  type: str
name:
  description: The name of the result code.
  returned: failure
  type: str
words:
  description: What the result code means.
  returned: failure
  type: str
waited_s:
  description: Seconds waited for a card another program used.
  returned: failure of a busy card
  type: float
"""

from ansible_collections.torv.biosflash.plugins.module_utils.biosflash_tool import (
    fail_with_error, run_or_fail, run_tool, tool_module)

FLASHES = ("primary", "golden")
# The status register's block-protect bits: all of them protect every block.
BLOCK_PROTECT = 0x3c


def state_of(entry):
    """protected, unprotected or partly, from a flash's entry of info."""
    register = entry.get("status_register")
    blocks = register is not None and int(register, 16) & BLOCK_PROTECT == BLOCK_PROTECT
    if not entry.get("fpga_write_protect"):
        return "unprotected"
    return "protected" if blocks else "partly"


def protection(module):
    """The protection of both flashes: {flash: {state, fpga_write_protect, status_register}}."""
    doc = run_or_fail(module, ["info", "--no-validate"])
    found = {}
    for entry in doc.get("flashes", []):
        if entry.get("protection_error"):
            doc = dict(error=dict(entry["protection_error"],
                                  what="reading the protection of the %s flash" % entry["flash"]))
            fail_with_error(module, doc)
        found[entry["flash"]] = dict(state=state_of(entry),
                                     fpga_write_protect=entry.get("fpga_write_protect"),
                                     status_register=entry.get("status_register"))
    return found


def needs_change(asked, now):
    return now != asked if asked == "protected" else now != "unprotected"


def diff_of(states, asked):
    text = "".join("%s flash: %s\n" % (flash, states[flash]["state"])
                   for flash in FLASHES if asked.get(flash))
    return text


def main():
    module = tool_module(
        dict(
            primary=dict(type="str", choices=["protected", "unprotected"]),
            golden=dict(type="str", choices=["protected", "unprotected"]),
            confirm_golden=dict(type="bool", default=False)),
        required_one_of=[("primary", "golden")],
        supports_check_mode=True)
    asked = {flash: module.params[flash] for flash in FLASHES}
    if asked["golden"] == "unprotected" and not module.params["confirm_golden"]:
        module.fail_json(msg="lifting the golden flash's protection needs confirm_golden: true; "
                             "nothing was changed")
    before = protection(module)
    to_change = [flash for flash in FLASHES
                 if asked[flash] and needs_change(asked[flash], before[flash]["state"])]
    after = before
    if module.check_mode:
        after = {flash: dict(before[flash], state=asked[flash] if flash in to_change
                             else before[flash]["state"]) for flash in FLASHES}
    else:
        for flash in to_change:
            command = "protect" if asked[flash] == "protected" else "unprotect"
            args = ["--yes", command, flash] if flash == "golden" else [command, flash]
            rc, doc = run_tool(module, args)
            if rc != 0:
                # What the failed command left is read again: the task is
                # changed only when a protection really changed.
                now = protection(module)
                fail_with_error(module, doc, changed=now != before,
                                protection={f: now[f] for f in FLASHES if asked[f]})
        if to_change:
            after = protection(module)
    result = dict(changed=bool(to_change),
                  protection={flash: after[flash] for flash in FLASHES if asked[flash]})
    if module._diff:
        result["diff"] = dict(before=diff_of(before, asked), after=diff_of(after, asked))
    module.exit_json(**result)


if __name__ == "__main__":
    main()
