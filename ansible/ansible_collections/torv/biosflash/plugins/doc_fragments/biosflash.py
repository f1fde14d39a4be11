# -*- coding: utf-8 -*-
# Copyright (c) biosflash maintainers
# GNU General Public License v2.0 or later (see LICENSE or
# https://www.gnu.org/licenses/old-licenses/gpl-2.0.txt)
#
# The documentation of what every module of the collection shares: the
# options of module_utils' TOOL_ARGS and the action group.
from __future__ import absolute_import, division, print_function

__metaclass__ = type


class ModuleDocFragment(object):
    DOCUMENTATION = r"""
options:
  tool:
    description: The biosflash tool to run (C(biosflash-sim) for a simulated card).
    type: path
    default: biosflash
  state_dir:
    description: The state directory of a simulated card (C(BIOS_SIM_DIR)).
    type: path
  wait:
    description: Seconds, 0 to 3600, each command of the task waits for a card another
      program uses.
    type: float
  log:
    description: The file that keeps the library's trace lines.
    type: path
attributes:
  action_group:
    description: Use C(group/torv.biosflash.biosflash) in C(module_defaults)
      to set I(tool), I(state_dir), I(wait) and I(log) once.
    support: full
    membership:
      - torv.biosflash.biosflash
"""
