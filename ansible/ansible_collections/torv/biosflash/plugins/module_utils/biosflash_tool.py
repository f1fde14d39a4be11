# -*- coding: utf-8 -*-
# Copyright (c) biosflash maintainers
# GNU General Public License v2.0 or later (see LICENSE or
# https://www.gnu.org/licenses/old-licenses/gpl-2.0.txt)
#
# Running the biosflash tool from a module: always with --json, reading only
# the one JSON document it prints, never its text.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json

from ansible.module_utils.basic import AnsibleModule

# The longest wait the tool takes, in seconds.
MAX_WAIT_S = 3600

# Said of every failure that may have left a flash changed.
GATHER_FACTS = ("the flash may have been changed: gather the card's facts "
                "(torv.biosflash.bios_facts with validate: true) before anything else")


# Options every module of the collection takes; module_defaults sets them
# once for the group torv.biosflash.biosflash.
TOOL_ARGS = dict(
    tool=dict(type="path", default="biosflash"),
    state_dir=dict(type="path"),
    wait=dict(type="float"),
    log=dict(type="path"),
)

# The range of every number the modules take: (lowest, highest, in words).
RANGES = dict(wait=(0, MAX_WAIT_S, "a wait is 0 to %d seconds" % MAX_WAIT_S))


def tool_module(options, **kwargs):
    """The AnsibleModule of a module of the collection, its options and
    TOOL_ARGS; a number out of its range fails the task before anything
    runs (an option's type carries no range of its own)."""
    module = AnsibleModule(dict(options, **TOOL_ARGS), **kwargs)
    for name, (lowest, highest, words) in RANGES.items():
        value = module.params.get(name)
        if value is not None and not lowest <= value <= highest:
            module.fail_json(msg="%s: %s, not %g" % (name, words, value))
    return module


def code_text(code):
    """A code as the task shows every code: 0x and eight hex digits."""
    return "0x%08x" % code if isinstance(code, int) else code


def tool_command(params, args):
    command = [params["tool"], "--json"]
    if params.get("wait") is not None:
        command += ["--wait", "%g" % params["wait"]]
    if params.get("log"):
        command += ["--log", params["log"]]
    return command + list(args)


def run_tool(module, args, may_change=False):
    """Runs the tool with `args` and returns (exit status, document).

    A tool that printed no document (it could not be run, or it died) fails
    the task; where the command may have changed a flash (`may_change`),
    as changed, with the advice to gather facts."""
    params = module.params
    command = tool_command(params, args)
    env = {}
    if params.get("state_dir"):
        # The simulated card's state directory: the card the tool works on.
        env["BIOS_SIM_DIR"] = params["state_dir"]
    rc, out, err = module.run_command(command, environ_update=env)
    try:
        doc = json.loads(out)
    except ValueError:
        doc = None
    if isinstance(doc, dict):
        return rc, doc
    how = "was killed by signal %d" % -rc if rc < 0 else "exited with status %d" % rc
    msg = "%s %s and printed no JSON document" % (params["tool"], how)
    if may_change:
        msg += "; " + GATHER_FACTS
    module.fail_json(msg=msg, rc=rc, stderr=err, cmd=command, changed=may_change)


def error_fields(error):
    """The tool's error object as task fields, the code in hex."""
    fields = dict(what=error.get("what", "the command"), code=code_text(error.get("code")),
                  name=error.get("name"), words=error.get("words"))
    if "waited_s" in error:
        fields["waited_s"] = error["waited_s"]
    return fields


def failure_text(fields):
    """"WHAT failed: CODE NAME (WORDS)"."""
    text = "%s failed" % fields["what"]
    if fields.get("code") is not None:
        text += ": %s" % fields["code"]
        if fields.get("name"):
            text += " %s" % fields["name"]
    if fields.get("words"):
        text += " (%s)" % fields["words"]
    if fields.get("waited_s") is not None:
        text += " after waiting %.1f s for the card" % fields["waited_s"]
    return text


def fail_with_error(module, doc, notes=(), **extra):
    """Fails the task with the tool's error: what failed, and the code, its
    name and its words; `notes` are further sentences of `msg`."""
    fields = error_fields(doc.get("error") or {})
    msg = "; ".join([failure_text(fields)] + list(notes))
    extra.setdefault("changed", False)
    fields.update(extra)
    module.fail_json(msg=msg, **fields)


def run_or_fail(module, args):
    """Runs the tool with `args`, a command that changes nothing, and
    returns its document; a command that failed fails the task with its
    error, as not changed."""
    rc, doc = run_tool(module, args)
    if rc != 0:
        fail_with_error(module, doc)
    return doc
