// systemd-networkd and systemd-resolved as the appliance's network stack:
// what the layer reads of networkd's link state and .network files, and
// how it puts name servers set by hand in force there.
#ifndef QUOR_APPLIANCE_NETWORKD_H
#define QUOR_APPLIANCE_NETWORKD_H

#include <string>
#include <vector>

namespace quor {
namespace platform {

/// Appliance paths (resolve with RootPath).
extern const char kNetworkdLinksDir[];    ///< networkd's link state: "/run/systemd/netif/links"
extern const char kResolvedServersFile[];  ///< resolved's upstream servers: "/run/systemd/resolve/resolv.conf"
extern const char kNetworkdDropInName[];   ///< the layer's drop-in: "90-quor-dns.conf"

/// The .network files networkd applies to the link `ifname`, from its link
/// state (NETWORK_FILE, then NETWORK_FILE_DROPINS in their order), as
/// appliance paths. 1 when networkd configures the link, 0 when it does not
/// (no state file for the link, or no network file in it), negative with
/// the error state set when the state cannot be read.
int NetworkdLinkFiles(const std::string& ifname, std::vector<std::string>* files);

/// Every main .network file that networkd applies to some link now (each
/// once, in the order of the links' indexes). 0, or negative with the error
/// state set.
int NetworkdManagedNetworks(std::vector<std::string>* networks);

/// Whether IPv4 comes by DHCP on `ifname` under networkd: the last DHCP= of
/// the [Network] sections of its files ("yes", "ipv4", "true", "on", "1",
/// "both": true). 1 with `*dhcp` set when networkd configures the link, 0
/// when it does not, negative with the error state set on a read error.
int NetworkdDhcp(const std::string& ifname, bool* dhcp);

/// The drop-in that holds the servers set by hand for the .network file
/// `network` (an appliance path): "/etc/systemd/network/NAME.network.d/"
/// kNetworkdDropInName, which networkd reads for that file wherever it lies.
std::string NetworkdDropIn(const std::string& network);

/// The drop-in's text: `servers` in place of any the .network file names,
/// and no server taken from a DHCP lease or a router advertisement.
std::string NetworkdDropInText(const std::vector<std::string>& servers);

/// Puts `servers` in force on every link networkd manages (`networks`, from
/// NetworkdManagedNetworks): each file's drop-in written, then networkd
/// told to reload (`networkctl reload`), which reconfigures the links whose
/// files changed. 0, or negative with the error state set.
int NetworkdSetServers(const std::vector<std::string>& networks, const std::vector<std::string>& servers);

/// Takes every drop-in of the layer away (the leases' servers are taken
/// again) and reloads networkd. 0, or negative with the error state set.
int NetworkdFollowLeases();

/// True when any drop-in of the layer is there (servers set by hand).
bool NetworkdHasDropIns();

}  // namespace platform
}  // namespace quor

#endif  // QUOR_APPLIANCE_NETWORKD_H
