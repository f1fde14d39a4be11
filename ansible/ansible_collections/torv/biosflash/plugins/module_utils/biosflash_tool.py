# Running the biosflash tool from a module: always with --json, reading only
# the one JSON document it prints, never its text.
from __future__ import annotations

import json

# Options every module of the collection takes.
TOOL_ARGS = dict(
    tool=dict(type="path", default="biosflash"),
    state_dir=dict(type="path"),
    wait=dict(type="int"),
    log=dict(type="path"),
)


def run_tool(module, args):
    """Runs the tool with `args` and returns (exit status, document).

    The document is None when the tool printed none (it could not be run,
    or it died)."""
    params = module.params
    command = [params["tool"], "--json"]
    if params.get("wait") is not None:
        command += ["--wait", str(params["wait"])]
    if params.get("log"):
        command += ["--log", params["log"]]
    command += args
    env = {}
    if params.get("state_dir"):
        # The simulated card's state directory: the card the tool works on.
        env["BIOS_SIM_DIR"] = params["state_dir"]
    rc, out, err = module.run_command(command, environ_update=env)
    try:
        doc = json.loads(out)
    except ValueError:
        doc = None
    if not isinstance(doc, dict):
        module.fail_json(
            msg="%s printed no JSON document (exit status %d)" % (params["tool"], rc),
            rc=rc, stderr=err, cmd=command)
    return rc, doc


def fail_with_error(module, doc, **extra):
    """Fails the task with the tool's error: what failed, and the library's
    code, its name and its words."""
    error = doc.get("error") or {}
    what = error.get("what", "the command")
    words = error.get("words")
    # The tool gives the code as a number; the task shows it in hex, as the
    # tool's own messages do.
    code = error.get("code")
    if isinstance(code, int):
        code = "0x%08x" % code
    msg = "%s failed" % what
    if words:
        msg += ": %s (%s)" % (code, words)
    module.fail_json(msg=msg, code=code, name=error.get("name"),
                     words=words, what=what, **extra)
