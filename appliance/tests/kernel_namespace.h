// Entering a throwaway network and UTS namespace, for test programs that
// change kernel state.
#ifndef QUOR_APPLIANCE_TESTS_KERNEL_NAMESPACE_H
#define QUOR_APPLIANCE_TESTS_KERNEL_NAMESPACE_H

#include <initializer_list>
#include <string>

namespace quor {
namespace test {

/// Moves the process into a new network and UTS namespace (inside a new
/// user namespace, mapping the user to root, when that is what it takes).
/// Call from main() before any thread exists. "" on success, else why it
/// could not; `hostNetNs` gets the network namespace it started in.
std::string EnterNamespaces(std::string& hostNetNs);

/// Runs `ip` with `args`; its exit status as Spawn answers it.
int Ip(std::initializer_list<std::string> args);

}  // namespace test
}  // namespace quor

#endif  // QUOR_APPLIANCE_TESTS_KERNEL_NAMESPACE_H
