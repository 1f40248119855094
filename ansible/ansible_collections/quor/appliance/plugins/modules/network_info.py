#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: the quor-webapi authors
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: network_info
short_description: Read an appliance's network settings as facts
description:
  - Calls C(get) of the appliance's network API and returns every member of its answer, as the
    fact C(quor_network) and as C(network).
  - Reads only; runs the same in check mode.
version_added: "1.0.0"
author: the quor-webapi authors
extends_documentation_fragment:
  - quor.appliance.connection
  - quor.appliance.connection.read_only
options: {}
seealso:
  - module: quor.appliance.network
"""

EXAMPLES = r"""
- name: Read the network settings of every appliance
  quor.appliance.network_info:
    host: "{{ appliance_address }}"
    token: "{{ appliance_token }}"
    fingerprint: "{{ appliance_fingerprint }}"

- name: List the appliances whose name servers are not set by hand
  ansible.builtin.debug:
    msg: "{{ inventory_hostname }} takes its name servers from DHCP ({{ quor_network.dns_primary }})"
  when: not quor_network.dns_manual
"""

RETURN = r"""
network:
  description: The answer of C(get), member by member.
  returned: success
  type: dict
  contains:
    server_name:
      description: The host name.
      type: str
      sample: box-a1
    dns_primary:
      description: The first name server in force, or an empty string.
      type: str
      sample: 192.0.2.53
    dns_secondary:
      description: The second name server in force, or an empty string.
      type: str
      sample: ""
    dns_manual:
      description: Whether the name servers are set by hand (true) or come from DHCP (false).
      type: bool
    arp_ignore:
      description: Whether the ARP-ignore switch is on.
      type: bool
    multi_gateway:
      description: Whether the multiple-gateway switch is on.
      type: bool
    enable_windomain:
      description: Whether the appliance is a member of a Windows domain.
      type: bool
    gateway:
      description: The IPv4 default gateway, or an empty string.
      type: str
      sample: 192.0.2.1
    v6gateway:
      description: The IPv6 default gateway, or an empty string.
      type: str
      sample: 2001:db8::1
    gateway_info:
      description:
        - The interface of the IPv4 default gateway, with C(ifname), C(ip), C(mask), C(type),
          C(status) and C(use_dhcp) (a bool).
        - Without a default gateway every member is an empty string and C(type) is absent.
      type: dict
      sample: {"ifname": "eth0", "ip": "192.0.2.11", "mask": "255.255.255.0", "type": "ethernet",
               "status": "connected", "use_dhcp": true}
ansible_facts:
  description: The same answer as the fact C(quor_network).
  returned: success
  type: dict
  contains:
    quor_network:
      description: The answer of C(get), as under C(network).
      type: dict
answer:
  description: The appliance's whole answer, where it answered an error.
  returned: failure
  type: dict
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.quor.appliance.plugins.module_utils.webapi import (
    ApplianceError, CONNECTION_MUTUALLY_EXCLUSIVE, WebApi, connection_options, get_settings)


def module_options():
    return connection_options()


def main():
    module = AnsibleModule(argument_spec=module_options(), mutually_exclusive=CONNECTION_MUTUALLY_EXCLUSIVE,
                           supports_check_mode=True)
    try:
        data = get_settings(WebApi(module.params))
    except ApplianceError as e:
        module.fail_json(msg=e.msg, **({"answer": e.answer} if e.answer is not None else {}))
    module.exit_json(changed=False, network=data, ansible_facts={"quor_network": data})


if __name__ == "__main__":
    main()
