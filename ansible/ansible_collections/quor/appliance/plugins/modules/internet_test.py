#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: the quor-webapi authors
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: internet_test
short_description: Test whether an appliance reaches the internet
description:
  - Calls C(test_internet) of the appliance's network API, which pings the appliance's name
    server, then public hosts one after the other until one answers (some seconds each).
  - Reports the outcome as data (C(reachable), C(outcome), C(code)) and fails only when asked to
    with I(fail_on_unreachable). An appliance that cannot run the test, or does not answer, fails
    the task whatever I(fail_on_unreachable) says.
  - Changes nothing on the appliance, so it runs the same in check mode.
version_added: "1.0.0"
author: the quor-webapi authors
extends_documentation_fragment:
  - quor.appliance.connection
  - quor.appliance.connection.read_only
options:
  fail_on_unreachable:
    description:
      - Fail the task when the appliance does not reach the internet (its name server or no
        public host did not answer).
    type: bool
    default: false
  timeout:
    description:
      - Seconds to wait for the connection and for the answer; the test takes up to four pings
        of a few seconds each.
    type: float
    default: 90
"""

EXAMPLES = r"""
- name: Test the internet connection
  quor.appliance.internet_test:
    host: "{{ appliance_address }}"
    token: "{{ appliance_token }}"
    fingerprint: "{{ appliance_fingerprint }}"
  register: internet

- name: Say which appliances are cut off, and how
  ansible.builtin.debug:
    msg: "{{ inventory_hostname }}: {{ internet.outcome }}"
  when: not internet.reachable

- name: A gate before an update that needs the internet
  quor.appliance.internet_test:
    host: "{{ appliance_address }}"
    token: "{{ appliance_token }}"
    fingerprint: "{{ appliance_fingerprint }}"
    fail_on_unreachable: true
"""

RETURN = r"""
reachable:
  description: Whether a public host answered.
  returned: success, and when failing on I(fail_on_unreachable)
  type: bool
outcome:
  description:
    - C(reachable); C(name_server_unreachable) when the name server did not answer (code 4304,
      no public host was tried); C(no_internet) when no public host answered (code 4305).
  returned: success, and when failing on I(fail_on_unreachable)
  type: str
  sample: reachable
code:
  description: The appliance's code for an unreachable outcome (4304 or 4305); null when reachable.
  returned: success, and when failing on I(fail_on_unreachable)
  type: int
answer:
  description: The appliance's whole answer, where it answered an error that is no outcome.
  returned: failure
  type: dict
"""

import json

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.quor.appliance.plugins.module_utils.webapi import (
    ApplianceError, CODE_DNS_UNREACHABLE, CODE_NO_INTERNET, CONNECTION_MUTUALLY_EXCLUSIVE, WebApi,
    connection_options, error_code)

OUTCOMES = {
    None: "reachable",
    CODE_DNS_UNREACHABLE: "name_server_unreachable",
    CODE_NO_INTERNET: "no_internet",
}


def module_options():
    options = connection_options()
    options.update(
        fail_on_unreachable=dict(type="bool", default=False),
        timeout=dict(type="float", default=90),
    )
    return options


def main():
    module = AnsibleModule(argument_spec=module_options(), mutually_exclusive=CONNECTION_MUTUALLY_EXCLUSIVE,
                           supports_check_mode=True)
    try:
        answer = WebApi(module.params).call("test_internet")
    except ApplianceError as e:
        module.fail_json(msg=e.msg, **({"answer": e.answer} if e.answer is not None else {}))
    code = None if answer["success"] else error_code(answer)
    if code not in OUTCOMES:
        module.fail_json(msg="test_internet answered code %s: %s" % (code, json.dumps(answer)), answer=answer)
    result = dict(changed=False, reachable=code is None, outcome=OUTCOMES[code], code=code)
    if code is not None and module.params["fail_on_unreachable"]:
        module.fail_json(msg="the appliance does not reach the internet: %s (code %d)" % (OUTCOMES[code], code),
                         **result)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
