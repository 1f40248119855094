# -*- coding: utf-8 -*-
# Copyright: the quor-webapi authors
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)

from __future__ import absolute_import, division, print_function

__metaclass__ = type


class ModuleDocFragment(object):
    # How every module of the collection reaches an appliance's web API.
    DOCUMENTATION = r"""
options:
  host:
    description:
      - The appliance's address or DNS name. A name must be one the appliance answers to, its
        own address or a name given to its host with C(--server-name); it refuses others with
        HTTP 421.
    type: str
    required: true
  port:
    description:
      - The TCP port of the appliance's web API.
    type: int
    default: 443
  token:
    description:
      - "The appliance's access token, C(/etc/quor-webapi/token) on the appliance, sent as
        C(Authorization: Bearer TOKEN). Keep it in a vault."
      - Required by every listener that is not loopback.
    type: str
  fingerprint:
    description:
      - The SHA-256 fingerprint of the certificate the appliance serves, as
        C(quor-webapi fingerprint) prints it and the host logs at its start
        (C(5C:58:02:...:1F); colons and letter case do not matter).
      - The certificate must have exactly this fingerprint, whoever signed it and whatever
        names it holds. It is checked right after the TLS handshake; with another
        certificate nothing is sent, the token least of all, and the task fails.
      - Without it and without I(ca_file), the certificate must be signed by an authority
        the controller trusts and name I(host).
    type: str
  ca_file:
    description:
      - A PEM file of the authorities (or the very certificate) to trust; the certificate
        must name I(host).
    type: path
  insecure_plain_http:
    description:
      - Speak plain HTTP, not HTTPS. Everyone on the network between the controller and the
        appliance then reads the token. Only for an appliance's loopback listener or a test
        network.
    type: bool
    default: false
  timeout:
    description:
      - Seconds to wait for the connection and for each answer.
    type: float
    default: 30
  busy_retries:
    description:
      - How many times a call is tried again after the appliance answered that it is busy
        (HTTP 503, code 120), each after the seconds its C(Retry-After) header gives (at most
        30). A busy appliance has not run the call, so trying again is safe.
    type: int
    default: 5
notes:
  - The modules run on the controller and speak to the appliance over the network; give the
    appliances C(ansible_connection=local) in the inventory.
  - The module group C(quor.appliance.appliance) gives the connection options once for every
    module, through C(module_defaults).
"""

    # The attributes of a module that only reads (or tests) and changes nothing.
    READ_ONLY = r"""
attributes:
  check_mode:
    support: full
    description: Runs the same in check mode, since it changes nothing.
  diff_mode:
    support: none
    description: Changes nothing, so has nothing to show.
"""
