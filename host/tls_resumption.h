// TLS session resumption for the HTTPS listeners: a client that connects
// again within a ticket's lifetime skips the certificate signature and the
// key exchange.
#ifndef QUOR_HOST_TLS_RESUMPTION_H
#define QUOR_HOST_TLS_RESUMPTION_H

#include <gnutls/gnutls.h>

namespace quor::host {

/// How long a session ticket resumes. GnuTLS derives the keys that seal
/// tickets from the master key by time, in steps of this lifetime, so a
/// ticket older than a few of them opens nothing even while the host runs.
inline constexpr unsigned kTicketLifetimeSeconds = 3600;

/// The master key of the host's session tickets: random at construction,
/// held only in this process's memory (never written, kept out of core
/// dumps) and wiped at destruction. One serves every HTTPS listener.
class TicketKey {
 public:
  TicketKey();
  ~TicketKey();
  TicketKey(const TicketKey&) = delete;
  TicketKey& operator=(const TicketKey&) = delete;

  /// False when the library could not make a key: sessions then do not resume.
  bool Valid() const { return key_.data != nullptr; }

  /// Offers tickets on `session`, a server session whose handshake has not
  /// begun. False when the library refused (the session still serves, without
  /// resumption).
  bool EnableOn(gnutls_session_t session) const;

 private:
  gnutls_datum_t key_{nullptr, 0};
};

}  // namespace quor::host

#endif  // QUOR_HOST_TLS_RESUMPTION_H
