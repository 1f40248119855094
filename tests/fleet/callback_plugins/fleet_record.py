# The fleet test's record of a playbook run, as one JSON object on standard
# output: every play (a batch, under serial) with its start and end, each of
# its tasks with every host's result, and the closing stats.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = """
name: fleet_record
type: stdout
short_description: the fleet test's record of a run, as JSON
description:
  - Plays, their tasks with every host's result, and the stats, printed at the end.
"""

import json
import time

from ansible.plugins.callback import CallbackBase


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "stdout"
    CALLBACK_NAME = "fleet_record"

    def __init__(self):
        super(CallbackModule, self).__init__()
        self.plays = []

    def v2_playbook_on_play_start(self, play):
        self.close_play()
        self.plays.append({"name": play.get_name(), "start": time.time(), "tasks": []})

    def close_play(self):
        if self.plays and "end" not in self.plays[-1]:
            self.plays[-1]["end"] = time.time()

    def v2_playbook_on_task_start(self, task, is_conditional):
        self.plays[-1]["tasks"].append({"name": task.get_name(), "hosts": {}})

    def record(self, result, **extra):
        outcome = dict(self._clean_results(result._result, result._task.action) or result._result, **extra)
        self.plays[-1]["tasks"][-1]["hosts"][result._host.get_name()] = outcome

    def v2_runner_on_ok(self, result):
        self.record(result)

    def v2_runner_on_failed(self, result, ignore_errors=False):
        self.record(result, failed=True)

    def v2_runner_on_unreachable(self, result):
        self.record(result, unreachable=True)

    def v2_runner_on_skipped(self, result):
        self.record(result, skipped=True)

    def v2_playbook_on_stats(self, stats):
        self.close_play()
        summary = dict((host, stats.summarize(host)) for host in sorted(stats.processed))
        self._display.display(json.dumps({"plays": self.plays, "stats": summary}, default=str))
