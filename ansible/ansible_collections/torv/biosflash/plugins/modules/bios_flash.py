#!/usr/bin/python
# Puts a BIOS image into a flash of a torv-x86 card through the biosflash tool.
from __future__ import annotations

DOCUMENTATION = r"""
module: bios_flash
short_description: Put a BIOS image into a flash of a torv-x86 card
description:
  - Runs C(biosflash write FLASH IMAGE --json), which programs only the
    64 KiB blocks that differ from the image. A flash that already holds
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
  all_blocks:
    description: Program every 64 KiB block, not only those that differ
      from the image (a flash that holds the image is still left alone).
    type: bool
    default: false
  changed_only:
    description: What a write does anyway (only the blocks that differ are
      programmed); accepted for the playbooks that give it.
    type: bool
    default: false
  force:
    description: Program every block even when the flash already holds the
      image.
    type: bool
    default: false
  backup:
    description: A new file the flash's contents are saved into (and read
      back from) before anything is erased; the tool never replaces a file.
    type: path
  fallback:
    description: Primary flash only. When the write fails and leaves the
      primary flash no valid image, it is programmed from the golden flash
      if that is a valid image; the task still fails.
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
    if params["all_blocks"]:
        args.append("--all-blocks")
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
            all_blocks=dict(type="bool", default=False),
            changed_only=dict(type="bool", default=False),
            force=dict(type="bool", default=False),
            backup=dict(type="path"),
            fallback=dict(type="bool", default=False),
            **TOOL_ARGS),
        mutually_exclusive=[("changed_only", "force"), ("changed_only", "all_blocks")],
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
                        fallback=doc.get("fallback"), card_time_s=doc.get("card_time_s"))
    result = dict(changed=bool(doc.get("changed")), version=doc.get("version"),
                  blocks_programmed=doc.get("blocks_programmed"),
                  card_time_s=doc.get("card_time_s"), backup=doc.get("backup"))
    if module._diff:
        result["diff"] = diff_of(before, doc.get("version"), params["flash"])
    module.exit_json(**result)


if __name__ == "__main__":
    main()
