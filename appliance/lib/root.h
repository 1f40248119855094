// The appliance root: every appliance path resolves under QUOR_ROOT.
#ifndef QUOR_APPLIANCE_ROOT_H
#define QUOR_APPLIANCE_ROOT_H

#include <string>

namespace quor {
namespace platform {

/// The appliance root named by QUOR_ROOT without its trailing slashes: ""
/// when QUOR_ROOT is unset, empty or "/" (a real appliance). Read afresh on
/// every call, so a test may change it between calls.
std::string Root();

/// `path` resolved under the root: an absolute path gets the root in front
/// ("/etc/quorinfo.conf" -> "$QUOR_ROOT/etc/quorinfo.conf"); a relative
/// path is returned unchanged (relative to the working folder).
std::string RootPath(const std::string& path);

}  // namespace platform
}  // namespace quor

#endif  // QUOR_APPLIANCE_ROOT_H
