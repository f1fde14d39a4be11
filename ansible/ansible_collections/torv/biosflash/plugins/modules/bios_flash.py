#!/usr/bin/python
# Puts a BIOS image into a flash of a torv-x86 card through the biosflash tool.
from __future__ import annotations

DOCUMENTATION = r"""
module: bios_flash
short_description: Put a BIOS image into a flash of a torv-x86 card
description:
  - Runs C(biosflash write FLASH IMAGE --json). A flash that already holds
    the image is only read, and the task is not changed.
  - In check mode runs the tool's dry run instead, which only reads the
    flash, and reports the blocks the write would program and its card
    time, typical and at worst.
  - In diff mode reports the BIOS version of the flash before and after.
  - A failure fails the task with the library's result code, its name and
    its words.
  - Writing the golden flash is answered with the tool's C(--yes): the
    playbook is the operator's decision.
options:
  flash:
    description: The flash to program.
    choices: [primary, golden]
    required: true
    type: str
  image:
    description: The 8 MiB BIOS image file on the card's machine.
    required: true
    type: path
  changed_only:
    description: Program only the 64 KiB blocks that differ from the image
      (the whole flash is still read back and validated).
    type: bool
    default: false
  force:
    description: Program the image even when the flash already holds it.
    type: bool
    default: false
  backup:
    description: A new file the flash's contents are saved into (and read
      back from) before anything is erased; the tool never replaces a file.
    type: path
  fallback:
    description: Primary flash only. When the write fails after changing the
      flash, the primary flash is programmed from the golden flash if that
      is a valid image; the task still fails.
    type: bool
    default: false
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
- name: The primary flash holds the site's BIOS
  torv.biosflash.bios_flash:
    flash: primary
    image: /srv/bios/torv-x86-06.00.img
    changed_only: true
    fallback: true
"""

RETURN = r"""
changed:
  description: Whether the flash did not hold the image (in check mode:
    whether a write would program a block).
  type: bool
version:
  description: The BIOS version the flash holds afterwards.
  type: str
blocks_programmed:
  description: Blocks the write programmed.
  type: int
card_time_s:
  description: Card time the command took, where the card's clock can be read.
  type: float
blocks_to_program:
  description: Check mode; blocks the write would program.
  type: int
estimate:
  description: Check mode; the write's card time, typical_s and worst_s.
  type: dict
fallback:
  description: On failure with fallback, whether the primary flash needed
    the golden flash's image (it held no valid image), whether it was put in
    place, or the fallback's own error.
  type: dict
after:
  description: On failure with fallback, what each flash holds afterwards,
    primary and golden, each with valid and version.
  type: dict
protection:
  description: On failure, what the tool found of the flash's protections
    and whether it set them again (set_again), or its error when it could not.
  type: dict
code:
  description: On failure, the library's result code.
  type: str
name:
  description: On failure, the name of the result code.
  type: str
words:
  description: On failure, what the result code means.
  type: str
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.torv.biosflash.plugins.module_utils.biosflash_tool import (
    TOOL_ARGS, fail_with_error, run_tool)


def write_args(params, dry_run):
    args = ["--yes", "write", params["flash"], params["image"]]
    if params["changed_only"]:
        args.append("--changed-only")
    if params["force"]:
        args.append("--force")
    if dry_run:
        return args + ["--dry-run"]
    if params["backup"]:
        args += ["--backup", params["backup"]]
    if params["fallback"]:
        args.append("--fallback")
    return args


def version_of(module, target):
    rc, doc = run_tool(module, ["version", target])
    # A flash that holds no valid image (a torn write) still shows the
    # version of its magic block; the diff says it is not valid.
    if rc != 0 and doc.get("valid") is False:
        return "%s (not a valid image)" % doc.get("version")
    if rc != 0:
        fail_with_error(module, doc)
    return doc.get("version")


def diff_of(before, after, flash):
    return {"before_header": "%s flash" % flash, "after_header": "%s flash" % flash,
            "before": "BIOS %s\n" % (before or "none"), "after": "BIOS %s\n" % (after or "none")}


def main():
    module = AnsibleModule(
        argument_spec=dict(
            flash=dict(type="str", required=True, choices=["primary", "golden"]),
            image=dict(type="path", required=True),
            changed_only=dict(type="bool", default=False),
            force=dict(type="bool", default=False),
            backup=dict(type="path"),
            fallback=dict(type="bool", default=False),
            **TOOL_ARGS),
        mutually_exclusive=[("changed_only", "force")],
        supports_check_mode=True)
    params = module.params
    before = version_of(module, params["flash"]) if module._diff else None

    rc, doc = run_tool(module, write_args(params, module.check_mode))
    if module.check_mode:
        if rc != 0:
            fail_with_error(module, doc)
        blocks = doc.get("blocks_to_program", 0)
        result = dict(changed=blocks > 0, blocks_to_program=blocks,
                      differing_blocks=doc.get("differing_blocks"),
                      holds_image=doc.get("holds_image"), estimate=doc.get("estimate"))
        if module._diff:
            after = before if blocks == 0 else version_of(module, params["image"])
            result["diff"] = diff_of(before, after, params["flash"])
        module.exit_json(**result)

    if rc != 0:
        fail_with_error(module, doc, changed=bool(doc.get("changed")),
                        fallback=doc.get("fallback"), after=doc.get("after"),
                        protection=doc.get("protection"), signal=doc.get("signal"),
                        card_time_s=doc.get("card_time_s"))
    result = dict(changed=bool(doc.get("changed")), version=doc.get("version"),
                  blocks_programmed=doc.get("blocks_programmed"),
                  card_time_s=doc.get("card_time_s"), backup=doc.get("backup"))
    if module._diff:
        result["diff"] = diff_of(before, doc.get("version"), params["flash"])
    module.exit_json(**result)


if __name__ == "__main__":
    main()
