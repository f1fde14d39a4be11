#!/usr/bin/python
# Both flashes of a torv-x86 card as facts, through the biosflash tool.
from __future__ import annotations

DOCUMENTATION = r"""
module: bios_facts
short_description: Versions, validity and protection of both BIOS flashes
description:
  - Runs C(biosflash info --json) and sets the fact C(biosflash) with the
    card id and, for the primary and the golden flash, the BIOS version,
    whether the contents are a valid image, the FPGA write protection and
    the status register; and C(signing), the card's signing policy:
    whether there is one, whether it requires signatures and allows
    downgrades, and how many trust anchors it has.
  - Reads only; runs in check mode alike.
options:
  tool:
    description: The biosflash tool to run (biosflash-sim for a simulated card).
    type: path
    default: biosflash
  state_dir:
    description: The state directory of a simulated card (BIOS_SIM_DIR).
    type: path
  wait:
    description: Seconds the command waits for a card another program uses.
    type: int
  log:
    description: The file that keeps the library's trace lines.
    type: path
"""

EXAMPLES = r"""
- torv.biosflash.bios_facts:
- ansible.builtin.debug:
    msg: "primary {{ biosflash.primary.version }}, golden {{ biosflash.golden.version }}"
"""

RETURN = r"""
ansible_facts:
  description: C(biosflash) with C(card_id), C(primary) and C(golden), each
    with version, valid, fpga_write_protect, status_register, jedec_id,
    and C(signing) with policy, require_signature, allow_downgrade, anchors.
  type: dict
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.torv.biosflash.plugins.module_utils.biosflash_tool import (
    TOOL_ARGS, fail_with_error, run_tool)

FIELDS = ("version", "valid", "fpga_write_protect", "status_register", "jedec_id")


def main():
    module = AnsibleModule(argument_spec=dict(**TOOL_ARGS), supports_check_mode=True)
    rc, doc = run_tool(module, ["info"])
    if rc != 0:
        fail_with_error(module, doc)
    facts = {"card_id": doc.get("card_id"), "signing": doc.get("signing")}
    for entry in doc.get("flashes", []):
        facts[entry["flash"]] = {field: entry.get(field) for field in FIELDS}
    module.exit_json(changed=False, ansible_facts={"biosflash": facts})


if __name__ == "__main__":
    main()
