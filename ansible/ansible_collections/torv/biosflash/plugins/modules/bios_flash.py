#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright (c) biosflash maintainers
# GNU General Public License v2.0 or later (see LICENSE or
# https://www.gnu.org/licenses/old-licenses/gpl-2.0.txt)
#
# Puts a BIOS image into a flash of a torv-x86 card through the biosflash tool.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: bios_flash
short_description: Put a BIOS image into a flash of a torv-x86 card
version_added: 1.0.0
author: biosflash maintainers (!UNKNOWN)
description:
  - Runs C(biosflash write FLASH IMAGE --json), which programs only the
    64 KiB blocks that differ from the image. A flash that already holds
    the image is only read, and the task is not changed.
  - A failure fails the task. Its C(msg) names every failure, the fallback's
    included, and the state the write left the flash in; every code is
    given in hex.
  - A failure before the flash was touched reports C(changed=false). A
    write that failed, or a tool that died, after programming began reports
    C(changed=true), with the advice to gather the card's facts.
  - Writing the golden flash, the card's way back, needs I(confirm_golden).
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
    description:
      - What a write does anyway (only the blocks that differ are
        programmed); accepted for the playbooks that give it.
      - Excludes I(force) and I(all_blocks) when both are true.
    type: bool
    default: false
  force:
    description: Program every block even when the flash already holds the
      image.
    type: bool
    default: false
  backup:
    description:
      - A new file the flash's contents are saved into, and read back from,
        before anything is erased. The tool never replaces a file.
    type: path
  signature:
    description:
      - The image's detached CMS signature (DER or PEM). Without it the tool
        takes IMAGE.p7s beside the image when there is one and the card has a
        signing policy. An image the policy refuses fails the task with its
        code before the card is touched.
    type: path
  allow_downgrade:
    description:
      - Write a signed image older than the one the flash holds, which the
        signing policy refuses otherwise.
    type: bool
    default: false
  fallback:
    description:
      - Primary flash only. When the write fails and leaves the primary flash
        no valid image, it is programmed from the golden flash if that is a
        valid image; the task still fails.
    type: bool
    default: false
  confirm_golden:
    description:
      - Confirms a write of the golden flash, as the tool's C(--yes) does.
        Without it a task with C(flash=golden) fails before the card is
        touched, so that a templated I(flash) cannot rewrite the golden
        flash by mistake.
    type: bool
    default: false
  spin:
    description:
      - Wait for the end of each erase, program and status write by polling
        without a pause, as the card's own programs do, instead of sleeping
        through most of the time the chip is busy (the tool's C(--spin)).
    type: bool
    default: false
attributes:
  check_mode:
    description: Runs the tool's dry run, which only reads the flash.
    support: full
  diff_mode:
    description: The BIOS version of the flash before and after.
    support: full
extends_documentation_fragment:
  - torv.biosflash.biosflash
"""

EXAMPLES = r"""
- name: The primary flash holds the site's BIOS
  torv.biosflash.bios_flash:
    flash: primary
    image: /srv/bios/torv-x86-06.00.img
    fallback: true

- name: The golden flash holds it too
  torv.biosflash.bios_flash:
    flash: golden
    image: /srv/bios/torv-x86-06.00.img
    confirm_golden: true
"""

RETURN = r"""
version:
  description: The BIOS version the flash holds afterwards.
  returned: success, not in check mode
  type: str
  sample: v06.00(08/14/2015)
blocks_programmed:
  description: Blocks the write programmed.
  returned: success, not in check mode
  type: int
card_time_s:
  description: Card time the command took, where the card's clock can be read.
  returned: where the card's clock can be read
  type: float
asleep_s:
  description: The part of card_time_s the library spent asleep.
  returned: where the card's clock can be read
  type: float
backup:
  description: The file the flash's contents were saved into.
  returned: when I(backup) is given and the flash was programmed
  type: str
blocks_to_program:
  description: The blocks the write would program.
  returned: check mode
  type: int
differing_blocks:
  description: The 64 KiB blocks, numbered from 0, that differ from the image.
  returned: check mode
  type: list
  elements: int
holds_image:
  description: Whether the flash holds the image already.
  returned: check mode
  type: bool
estimate:
  description: The write's card time, C(typical_s) and C(worst_s), and the
    flash chip C(part) it is estimated for.
  returned: check mode, where the flash chip is known
  type: dict
what:
  description: What failed.
  returned: failure
  type: str
after:
  description: What each flash holds after a failed write with I(fallback),
    C(primary) and C(golden), each with C(valid) and C(version).
  returned: failure, when I(fallback) is true
  type: dict
protection:
  description: What the tool found of the flash's protections after a
    failed write, or a write that found the image in place, and whether it
    set them again (C(set_again)), or its C(error) when it could not.
  returned: failure, and success where the flash held the image
  type: dict
signal:
  description: The signal (C(number), C(name)) that stopped the tool once
    the flash was safe.
  returned: when a signal stopped the tool
  type: dict
code:
  description: The result code of the failure in hex, the library's or the tool's own.
  returned: failure
  type: str
  sample: "0x4071000c"
name:
  description: The name of the result code.
  returned: failure
  type: str
  sample: LIB_BIOS_E_ERASE
words:
  description: What the result code means.
  returned: failure
  type: str
waited_s:
  description: Seconds waited for a card another program used.
  returned: failure of a busy card
  type: float
fallback:
  description:
    - The fallback after a failed write of the primary flash; C(needed)
      (false when the failed write left the flash a valid image), C(done), the
      C(version) put in place, or the fallback's own C(error), its code in
      hex.
  returned: failure, when I(fallback) is true
  type: dict
"""

from ansible_collections.torv.biosflash.plugins.module_utils.biosflash_tool import (
    GATHER_FACTS, error_fields, fail_with_error, failure_text, run_or_fail, run_tool,
    tool_module)


def write_args(params, dry_run):
    args = ["write", params["flash"], params["image"]]
    if params["flash"] == "golden":
        args.insert(0, "--yes")
    if params["spin"]:
        args.insert(0, "--spin")
    if params["all_blocks"]:
        args.append("--all-blocks")
    if params["force"]:
        args.append("--force")
    if params["signature"]:
        args += ["--signature", params["signature"]]
    if params["allow_downgrade"]:
        args.append("--allow-downgrade")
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


def refuse_mistakes(module):
    params = module.params
    for other in ("force", "all_blocks"):
        if params["changed_only"] and params[other]:
            module.fail_json(msg="changed_only and %s exclude each other: set one of them" % other)
    if params["flash"] == "golden" and not params["confirm_golden"]:
        module.fail_json(msg="writing the golden flash, the card's way back, needs "
                             "confirm_golden: true; nothing was changed")


def failed_write(module, doc):
    """Fails the task of a write that failed: whether, and how, it left the
    flash changed, and what the fallback did."""
    flash = module.params["flash"]
    extra = dict(card_time_s=doc.get("card_time_s"))
    for name in ("after", "protection", "signal"):
        if name in doc:
            extra[name] = doc[name]
    if doc.get("ok") and "signal" in doc:
        module.fail_json(msg="%s stopped the tool once the %s flash was safe; the write itself "
                             "succeeded (BIOS %s)" % (doc["signal"].get("name"), flash,
                                                      doc.get("version")),
                         changed=bool(doc.get("changed")), version=doc.get("version"), **extra)
    if not doc.get("changed"):
        fail_with_error(module, doc, ["the %s flash was not changed" % flash], **extra)
    fallback = doc.get("fallback")
    if fallback is None:
        fail_with_error(module, doc, [
            "programming had begun: the %s flash may not hold a valid image now" % flash,
            GATHER_FACTS], changed=True, **extra)
    fallback = dict(fallback)
    if not fallback.get("needed"):
        primary = (doc.get("after") or {}).get("primary") or {}
        notes = ["the failed write left the primary flash holding a valid image (BIOS %s), so "
                 "no fallback was needed" % primary.get("version")]
        fail_with_error(module, doc, notes, changed=False, fallback=fallback, **extra)
    if fallback.get("done"):
        notes = ["fallback done: the primary flash now holds the golden flash's image (BIOS %s), "
                 "not the image asked for" % fallback.get("version")]
        fail_with_error(module, doc, notes, changed=True, fallback=fallback, **extra)
    fallback["error"] = error_fields(fallback.get("error") or {})
    notes = ["the fallback failed too: %s" % failure_text(fallback["error"]),
             "the primary flash is left as the failed write left it and may not hold a valid "
             "image", GATHER_FACTS]
    fail_with_error(module, doc, notes, changed=True, fallback=fallback, **extra)


def dry_run(module, before):
    params = module.params
    doc = run_or_fail(module, write_args(params, True))
    blocks = doc.get("blocks_to_program", 0)
    result = dict(changed=blocks > 0, blocks_to_program=blocks,
                  differing_blocks=doc.get("differing_blocks"),
                  holds_image=doc.get("holds_image"), estimate=doc.get("estimate"))
    if module._diff:
        after = before if blocks == 0 else version_of(module, params["image"])
        result["diff"] = diff_of(before, after, params["flash"])
    module.exit_json(**result)


def main():
    module = tool_module(
        dict(
            flash=dict(type="str", required=True, choices=["primary", "golden"]),
            image=dict(type="path", required=True),
            all_blocks=dict(type="bool", default=False),
            changed_only=dict(type="bool", default=False),
            force=dict(type="bool", default=False),
            backup=dict(type="path"),
            fallback=dict(type="bool", default=False),
            signature=dict(type="path"),
            allow_downgrade=dict(type="bool", default=False),
            confirm_golden=dict(type="bool", default=False),
            spin=dict(type="bool", default=False)),
        supports_check_mode=True)
    refuse_mistakes(module)
    params = module.params
    before = version_of(module, params["flash"]) if module._diff else None
    if module.check_mode:
        dry_run(module, before)

    rc, doc = run_tool(module, write_args(params, False), may_change=True)
    if rc != 0:
        failed_write(module, doc)
    result = dict(changed=bool(doc.get("changed")), version=doc.get("version"),
                  blocks_programmed=doc.get("blocks_programmed"),
                  card_time_s=doc.get("card_time_s"), asleep_s=doc.get("asleep_s"))
    if doc.get("backup"):
        result["backup"] = doc["backup"]
    if doc.get("protection"):
        result["protection"] = doc["protection"]
    if module._diff:
        result["diff"] = diff_of(before, doc.get("version"), params["flash"])
    module.exit_json(**result)


if __name__ == "__main__":
    main()
