#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright (c) biosflash maintainers
# GNU General Public License v2.0 or later (see LICENSE or
# https://www.gnu.org/licenses/old-licenses/gpl-2.0.txt)
#
# Both flashes of a torv-x86 card as facts, through the biosflash tool.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: bios_facts
short_description: Versions, protection and validity of both BIOS flashes
version_added: 1.0.0
author: biosflash maintainers (!UNKNOWN)
description:
  - Runs C(biosflash info --json) and sets the fact C(biosflash) with the
    card id and, for the primary and the golden flash, the BIOS version,
    the FPGA write protection, the status register and the JEDEC id.
  - By default only the flashes' magic blocks and status are read, which
    costs little card time; I(validate) reads each flash whole and
    validates it as an image.
options:
  validate:
    description:
      - Also read each flash whole and validate its contents as an image
        (the fact's C(valid)); a whole read of both flashes.
    type: bool
    default: false
attributes:
  check_mode:
    description: Reads only; runs in check mode alike.
    support: full
  diff_mode:
    description: Changes nothing, so has no diff.
    support: N/A
extends_documentation_fragment:
  - torv.biosflash.biosflash
"""

EXAMPLES = r"""
- name: The versions and protection of both flashes
  torv.biosflash.bios_facts:

- name: Both flashes validated as images too
  torv.biosflash.bios_facts:
    validate: true

- name: Show them
  ansible.builtin.debug:
    msg: "primary {{ biosflash.primary.version }}, golden {{ biosflash.golden.version }}"
"""

RETURN = r"""
ansible_facts:
  description: The fact C(biosflash).
  returned: success
  type: dict
  contains:
    biosflash:
      description:
        - C(card_id), and C(primary) and C(golden), each with C(version),
          C(fpga_write_protect), C(status_register) and C(jedec_id).
        - With I(validate), each also has C(valid), whether the contents
          are a valid image.
      returned: success
      type: dict
card_time_s:
  description: Card time the command took, where the card's clock can be read.
  returned: where the card's clock can be read
  type: float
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
    run_or_fail, tool_module)

FIELDS = ("version", "fpga_write_protect", "status_register", "jedec_id")


def main():
    module = tool_module(dict(validate=dict(type="bool", default=False)),
                         supports_check_mode=True)
    validate = module.params["validate"]
    doc = run_or_fail(module, ["info"] if validate else ["info", "--no-validate"])
    facts = {"card_id": doc.get("card_id"), "signing": doc.get("signing")}
    for entry in doc.get("flashes", []):
        fields = FIELDS + ("valid",) if validate else FIELDS
        facts[entry["flash"]] = {field: entry.get(field) for field in fields}
    module.exit_json(changed=False, ansible_facts={"biosflash": facts},
                     card_time_s=doc.get("card_time_s"))


if __name__ == "__main__":
    main()
