# SPDX-License-Identifier: MIT
"""Command-line tools as pyserial users type them:
``python -m zorvane.tools.list_ports`` and ``python -m zorvane.tools.miniterm``."""
