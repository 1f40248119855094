#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: the quor-webapi authors
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: network
short_description: Bring an appliance's network settings to a desired state
description:
  - Takes any subset of the six settings of the appliance's network API (host name, the two
    name servers, their mode, the ARP-ignore and multiple-gateway switches), reads what the
    appliance has with C(get), and sends to C(set) only those that differ, in one call.
  - Reads the settings again afterwards and reports C(changed) exactly when any of the six
    differs from what it read first. A setting that is not in force after C(set) fails the
    task, naming it.
  - Settings left out are not touched. A task that gives none changes nothing.
  - "A changed host name restarts the services tied to it, and takes a member of a Windows domain
    out of its domain (into the workgroup C(WORKGROUP)): C(left_domain) says so."
version_added: "1.0.0"
author: the quor-webapi authors
extends_documentation_fragment:
  - quor.appliance.connection
attributes:
  check_mode:
    support: full
    description: Reads the settings and reports what it would send and what would change; sends nothing.
  diff_mode:
    support: full
    description: Shows the six settings before and after (predicted in check mode).
options:
  server_name:
    description:
      - The host name, one label of 1 to 63 letters, digits and hyphens, not beginning or ending
        with a hyphen. Compared exactly, letter case included.
    type: str
  dns_primary:
    description:
      - The first name server, an IPv4 or IPv6 address; an empty string for none.
      - Name servers are set by hand only, so this needs I(dns_manual=true), or an appliance
        whose mode is manual already; and not on a member of a Windows domain, whose name
        servers are the domain's. Otherwise the task fails before anything is sent.
    type: str
  dns_secondary:
    description:
      - The second name server, as I(dns_primary).
    type: str
  dns_manual:
    description:
      - Whether the name servers are set by hand (true) or come from DHCP (false). Back to
        false, the servers of the last lease are in force again.
    type: bool
  arp_ignore:
    description:
      - The ARP-ignore switch (answer ARP only for addresses of the interface asked on).
    type: bool
  multi_gateway:
    description:
      - The multiple-gateway switch.
    type: bool
notes:
  - The appliance judges every value. When it refuses one (code 4302) it does not say which,
    so the failure names every setting sent; nothing has changed then.
  - When a step of C(set) fails on the appliance (code 4300), the task fails with the
    appliance's answer; the other settings sent may have been applied, and C(changed) says
    whether any was.
  - A call that gets no answer (a time-out, the appliance going away) fails the task; the change
    may or may not have been made, and the module reads the settings again to tell where it can.
seealso:
  - module: quor.appliance.network_info
"""

EXAMPLES = r"""
- name: Name servers of the site, set by hand
  quor.appliance.network:
    host: "{{ appliance_address }}"
    token: "{{ appliance_token }}"
    fingerprint: "{{ appliance_fingerprint }}"
    dns_manual: true
    dns_primary: 192.0.2.53
    dns_secondary: 2001:db8::53

- name: Rename the appliance
  quor.appliance.network:
    host: "{{ appliance_address }}"
    token: "{{ appliance_token }}"
    fingerprint: "{{ appliance_fingerprint }}"
    server_name: "{{ appliance_name }}"
  register: renamed

- name: Name servers from DHCP again, ARP-ignore on
  quor.appliance.network:
    host: "{{ appliance_address }}"
    token: "{{ appliance_token }}"
    ca_file: /etc/ssl/certs/site-ca.pem
    dns_manual: false
    arp_ignore: true
"""

RETURN = r"""
sent:
  description: The settings sent to C(set) (in check mode, those it would send); empty when all were in force.
  returned: always
  type: dict
  sample: {"dns_primary": "192.0.2.54", "dns_manual": true}
before:
  description: The six settings as the appliance had them.
  returned: success, and failures after the first read
  type: dict
  sample: {"server_name": "box-a1", "dns_primary": "192.0.2.53", "dns_secondary": "", "dns_manual": false,
           "arp_ignore": false, "multi_gateway": false}
after:
  description:
    - The six settings as the appliance has them after C(set), read again; in check mode, as they
      would be (after a switch to DHCP the name servers are the lease's, which check mode cannot
      know, and shows as before).
  returned: success, and failures where the second read answered
  type: dict
left_domain:
  description: Whether a host-name change took the appliance out of its Windows domain.
  returned: when C(set) was sent
  type: bool
answer:
  description: The appliance's whole answer to C(set), where it answered an error.
  returned: failure
  type: dict
"""

import json

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.quor.appliance.plugins.module_utils.webapi import (
    ApplianceError, CODE_BAD_VALUE, CODE_FAILED, CONNECTION_MUTUALLY_EXCLUSIVE, NAME_SERVERS, SETTINGS, WebApi,
    connection_options, error_code, get_settings, same_setting, settings_of)


def module_options():
    options = connection_options()
    options.update(
        server_name=dict(type="str"),
        dns_primary=dict(type="str"),
        dns_secondary=dict(type="str"),
        dns_manual=dict(type="bool"),
        arp_ignore=dict(type="bool"),
        multi_gateway=dict(type="bool"),
    )
    return options


def differences(current, wanted):
    """The wanted settings that are not in force, in the appliance's order."""
    return dict((name, wanted[name]) for name in SETTINGS
                if name in wanted and not same_setting(name, current[name], wanted[name]))


def refusal_before_sending(data, wanted, changes):
    """Why the wanted name servers cannot be had, or None: the appliance
    takes them only in manual mode and never from a domain member, and
    would answer success while leaving them as they are."""
    servers = [name for name in NAME_SERVERS if name in wanted]
    if not servers:
        return None
    if not wanted.get("dns_manual", data["dns_manual"]):
        return ("%s: name servers are set by hand only; give dns_manual: true (or leave them out to take "
                "them from DHCP)" % ", ".join(servers))
    if data["enable_windomain"] and any(name in changes for name in NAME_SERVERS + ("dns_manual",)):
        return "the appliance is a member of a Windows domain, whose name servers it keeps: not sent"
    return None


def not_in_force(after, changes):
    """The settings sent that the appliance does not show afterwards. After a
    switch to DHCP the name servers are the lease's, not the ones sent."""
    to_dhcp = changes.get("dns_manual") is False
    return [name for name in changes
            if not (to_dhcp and name in NAME_SERVERS) and not same_setting(name, after[name], changes[name])]


def main():
    module = AnsibleModule(argument_spec=module_options(), mutually_exclusive=CONNECTION_MUTUALLY_EXCLUSIVE,
                           supports_check_mode=True)
    wanted = dict((name, module.params[name]) for name in SETTINGS if module.params[name] is not None)
    result = dict(changed=False, sent={})
    try:
        api = WebApi(module.params)
        data = get_settings(api)
    except ApplianceError as e:
        module.fail_json(msg=e.msg, **result)

    before = settings_of(data)
    changes = differences(before, wanted)
    result["before"] = before
    why_not = refusal_before_sending(data, wanted, changes)
    if why_not:
        module.fail_json(msg=why_not, **result)
    if not changes:
        result["after"] = before
        if module._diff:
            result["diff"] = dict(before=before, after=before)
        module.exit_json(**result)

    result["sent"] = changes
    if module.check_mode:
        predicted = dict(before, **changes)
        if changes.get("dns_manual") is False:
            for name in NAME_SERVERS:
                predicted[name] = before[name]
        result.update(changed=True, after=predicted)
        if module._diff:
            result["diff"] = dict(before=before, after=predicted)
        module.exit_json(**result)

    failure = None
    answer = None
    try:
        answer = api.call("set", changes)
    except ApplianceError as e:
        if not e.sent:
            module.fail_json(msg=e.msg, **result)
        failure = e.msg + "; the change may or may not have been made"
    if answer is not None:
        result["answer"] = answer
        data_of_set = answer.get("data") if isinstance(answer.get("data"), dict) else {}
        if "hostname_changed_and_join_domain" in data_of_set:
            result["left_domain"] = data_of_set["hostname_changed_and_join_domain"]
        code = error_code(answer)
        if code == CODE_BAD_VALUE:
            failure = ("the appliance refused a value it was sent (code 4302, an invalid value); it does not say "
                       "which. Sent: %s" % json.dumps(changes))
        elif code == CODE_FAILED:
            failure = "a step of set failed on the appliance (code 4300): %s" % json.dumps(answer)
        elif code is not None:
            failure = "set answered code %s: %s" % (code, json.dumps(answer))

    # What is in force now decides `changed`, whatever set answered.
    try:
        after = settings_of(get_settings(api))
    except ApplianceError as e:
        result["changed"] = True
        module.fail_json(msg="%s; reading the settings again failed (%s), so they may have changed"
                             % (failure or "set answered success", e.msg), **result)
    result.update(changed=after != before, after=after)
    if module._diff:
        result["diff"] = dict(before=before, after=after)
    if failure:
        module.fail_json(msg=failure, **result)
    missing = not_in_force(after, changes)
    if missing:
        module.fail_json(msg="set answered success, but these settings are not in force: %s"
                             % ", ".join("%s (wanted %s, is %s)" % (n, json.dumps(changes[n]), json.dumps(after[n]))
                                         for n in missing), **result)
    result.pop("answer", None)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
