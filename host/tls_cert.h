// The certificate and key the host serves HTTPS with: given by the
// administrator, or made by the host itself at first start.
#ifndef QUOR_HOST_TLS_CERT_H
#define QUOR_HOST_TLS_CERT_H

#include <cstdint>
#include <string>
#include <vector>

namespace quor::host {

/// A certificate and its private key, both PEM, with what the host shows of
/// the certificate. The key is never logged or shown.
struct TlsIdentity {
  std::string certPem;
  std::string keyPem;
  std::string fingerprint;  ///< SHA-256 of the certificate's DER, "AB:CD:..."
  int64_t notAfter = 0;  ///< seconds since the epoch
};

/// File names of a made certificate and its key inside the state folder.
inline constexpr const char* kMadeCertFile = "tls-cert.pem";
inline constexpr const char* kMadeKeyFile = "tls-key.pem";

/// How long a made certificate is valid.
inline constexpr int kMadeCertDays = 397;

/// Reads a PEM certificate (the first of a chain) and its PEM private key,
/// and checks that the key is the certificate's. Returns false with `*error`
/// naming the file and the problem, leaving `*out` untouched, otherwise.
bool LoadTlsIdentity(const std::string& certPath, const std::string& keyPath, TlsIdentity* out,
                     std::string* error);

/// Makes an ECDSA P-256 key and a certificate signed by it, valid from a
/// little before `now` for kMadeCertDays, for `names`: each one an IPv4 or
/// IPv6 address (an IP address name) or a DNS name. The first DNS name, if
/// any, is also the subject's common name. False with `*error` on failure.
bool MakeTlsIdentity(const std::vector<std::string>& names, int64_t now, TlsIdentity* out, std::string* error);

/// The certificate of the state folder `dir`: the one kept there when both
/// files are there and it has not expired at `now`, else a new one for
/// `names`, written there (the folder made mode 0700 when missing, both files
/// mode 0600 whatever the umask, each replaced whole). `*made` tells which.
/// A kept file that cannot be read or parsed is refused, never replaced: it
/// names the file to remove. False with `*error` on failure.
bool LoadOrMakeTlsIdentity(const std::string& dir, const std::vector<std::string>& names, int64_t now,
                           TlsIdentity* out, bool* made, std::string* error);

/// The names a made certificate carries: this machine's host name and the
/// addresses of its interfaces, loopback ones included, without duplicates.
std::vector<std::string> LocalNames();

}  // namespace quor::host

#endif  // QUOR_HOST_TLS_CERT_H
