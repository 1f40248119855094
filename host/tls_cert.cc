// A 32-bit GnuTLS may be built with a 32-bit time_t (Debian 12's armhf is),
// and its time functions then take and give that: this file alone is
// compiled to its ABI, which the build probes, and its interface carries
// times as int64_t.
#ifdef QUOR_GNUTLS_TIME32
#undef _TIME_BITS
#endif
#include "tls_cert.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "net_text.h"
#include "unique_fd.h"

namespace quor::host {

namespace {

// The cap for either PEM file, 262144 bytes. ReadSmallFile sizes its buffer from the file, so this
// bounds that allocation and keeps the length well inside the unsigned size field of a
// gnutls_datum_t.
constexpr size_t kMaxPemFile = 256 * 1024;

// Releases the handle on whichever return is taken, so the failure paths below need no cleanup of
// their own. unique_ptr does not call the deleter for a null pointer.
struct CrtFree {
  void operator()(gnutls_x509_crt_t crt) const { gnutls_x509_crt_deinit(crt); }
};
struct KeyFree {
  void operator()(gnutls_x509_privkey_t key) const { gnutls_x509_privkey_deinit(key); }
};
using Crt = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CrtFree>;
using Key = std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>, KeyFree>;
struct InterfaceListFree {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

// Gives an empty pointer when GnuTLS cannot set up the handle, so callers test the result before
// they pass get() on.
Crt NewCrt() {
  gnutls_x509_crt_t crt = nullptr;
  return Crt(gnutls_x509_crt_init(&crt) == GNUTLS_E_SUCCESS ? crt : nullptr);
}

Key NewKey() {
  gnutls_x509_privkey_t key = nullptr;
  return Key(gnutls_x509_privkey_init(&key) == GNUTLS_E_SUCCESS ? key : nullptr);
}

// Borrows the bytes of `text` without copying them: the string must outlive the datum and stay
// unchanged meanwhile. The const_cast is needed because gnutls_datum_t has no const pointer; the
// imports only read through it.
gnutls_datum_t Datum(const std::string& text) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())), static_cast<unsigned>(text.size())};
}

// Exported data, freed with gnutls_free however the caller leaves.
struct Exported {
  // Null until an export fills it, so the destructor has nothing to free when an earlier step
  // failed. Text() may be called only after a successful export.
  gnutls_datum_t datum{nullptr, 0};
  ~Exported() { gnutls_free(datum.data); }
  std::string Text() const { return std::string(reinterpret_cast<const char*>(datum.data), datum.size); }
};

// Reads a whole regular file of at most kMaxPemFile bytes. `*text` is set only on success; an
// empty file succeeds with empty text and is refused later, when the PEM import finds nothing.
bool ReadSmallFile(const std::string& path, std::string* text, std::string* error) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOCTTY keeps a terminal from becoming
  // the controlling one. The type is checked on the open descriptor, so the check and the reads
  // concern the same file.
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st;
  if (!fd.Valid() || fstat(fd.Get(), &st) != 0) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxPemFile)) {
    *error = path + " is not a PEM file of at most 256 KiB";
    return false;
  }
  // The size seen by fstat fixes how much is read: bytes appended later are ignored, while an end
  // of file before that size is an error, so a truncated PEM is not passed on.
  std::string data(static_cast<size_t>(st.st_size), '\0');
  size_t used = 0;
  while (used < data.size()) {
    const ssize_t n = read(fd.Get(), data.data() + used, data.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = "cannot read " + path + ": " + (n < 0 ? std::strerror(errno) : "it shrank while being read");
      return false;
    }
    used += static_cast<size_t>(n);
  }
  *text = std::move(data);
  return true;
}

// Two upper-case digits a byte with colons between: the bytes 0xAB, 0x05 give "AB:05". A 32-byte
// digest gives 64 digits and 31 colons, 95 characters.
std::string Hex(const unsigned char* bytes, size_t size) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    if (i) out += ':';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xf];
  }
  return out;
}

// Fills what the host shows of a parsed certificate.
bool Describe(gnutls_x509_crt_t crt, TlsIdentity* identity) {
  // SHA-256 fills exactly 32 bytes. `size` goes in as the room available and comes back as the
  // length written.
  unsigned char digest[32];
  size_t size = sizeof digest;
  if (gnutls_x509_crt_get_fingerprint(crt, GNUTLS_DIG_SHA256, digest, &size) != GNUTLS_E_SUCCESS) return false;
  identity->fingerprint = Hex(digest, size);
  const time_t notAfter = gnutls_x509_crt_get_expiration_time(crt);
  identity->notAfter = static_cast<int64_t>(notAfter);
  // GnuTLS reports a failure to read the expiry as -1, so the comparison is made on the time_t
  // itself. By then `*identity` is partly filled, which is why callers pass a local one.
  return notAfter != static_cast<time_t>(-1);
}

// The key id is a hash over the public key. Taken from a certificate here and from a private key
// in the overload below, it comes out equal exactly when the two belong together, so both must use
// the same hash flag.
bool KeyIdOf(gnutls_x509_crt_t crt, std::string* id) {
  unsigned char buffer[64];
  size_t size = sizeof buffer;
  if (gnutls_x509_crt_get_key_id(crt, GNUTLS_KEYID_USE_SHA256, buffer, &size) != GNUTLS_E_SUCCESS) return false;
  id->assign(reinterpret_cast<char*>(buffer), size);
  return true;
}

bool KeyIdOf(gnutls_x509_privkey_t key, std::string* id) {
  unsigned char buffer[64];
  size_t size = sizeof buffer;
  if (gnutls_x509_privkey_get_key_id(key, GNUTLS_KEYID_USE_SHA256, buffer, &size) != GNUTLS_E_SUCCESS)
    return false;
  id->assign(reinterpret_cast<char*>(buffer), size);
  return true;
}

// Writes `text` to `path` as a file only its owner may read, whole or not
// at all: a start-up cut short leaves the previous file or none.
bool WritePrivateFile(const std::string& path, const std::string& text, std::string* error) {
  // The temporary file lies beside the target, hence on the same file system, which rename needs
  // to replace the target in one step.
  const std::string temporary = path + ".new";
  // Clears what an interrupted run left behind; otherwise O_EXCL would make each later attempt
  // fail.
  unlink(temporary.c_str());
  UniqueFd fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  // The mode given to open is reduced by the umask, so fchmod sets exactly 0600 before any byte of
  // the text is written.
  bool ok = fd.Valid() && fchmod(fd.Get(), 0600) == 0;
  for (size_t done = 0; ok && done < text.size();) {
    const ssize_t n = write(fd.Get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // The data must be on disk before the rename: otherwise a power cut could leave the final name
  // pointing at an empty or partial file.
  ok = ok && fsync(fd.Get()) == 0;
  fd.Reset();
  ok = ok && rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    unlink(temporary.c_str());
  }
  return ok;
}

}  // namespace

// Everything is built in a local identity and moved to `*out` at the end, so a failure leaves the
// caller's value as it was. certPem keeps the full text of the file, including further
// certificates of a chain, although only the first is parsed here.
bool LoadTlsIdentity(const std::string& certPath, const std::string& keyPath, TlsIdentity* out,
                     std::string* error) {
  TlsIdentity identity;
  if (!ReadSmallFile(certPath, &identity.certPem, error) || !ReadSmallFile(keyPath, &identity.keyPem, error))
    return false;
  Crt crt = NewCrt();
  Key key = NewKey();
  if (!crt || !key) {
    *error = "out of memory reading the certificate";
    return false;
  }
  // Both datums point into `identity`, so its strings must not be changed or moved until the
  // imports are done.
  gnutls_datum_t certData = Datum(identity.certPem), keyData = Datum(identity.keyPem);
  if (gnutls_x509_crt_import(crt.get(), &certData, GNUTLS_X509_FMT_PEM) != GNUTLS_E_SUCCESS ||
      !Describe(crt.get(), &identity)) {
    *error = certPath + " holds no PEM certificate";
    return false;
  }
  // With no password given, an encrypted key fails here instead of prompting, which is what the
  // message tells the administrator.
  if (gnutls_x509_privkey_import2(key.get(), &keyData, GNUTLS_X509_FMT_PEM, nullptr, 0) != GNUTLS_E_SUCCESS) {
    *error = keyPath + " holds no unencrypted PEM private key";
    return false;
  }
  // Without this comparison a mismatched pair would load and only fail later, in the handshakes of
  // clients.
  std::string certId, keyId;
  if (!KeyIdOf(crt.get(), &certId) || !KeyIdOf(key.get(), &keyId) || certId != keyId) {
    *error = "the key in " + keyPath + " is not the key of the certificate in " + certPath;
    return false;
  }
  *out = std::move(identity);
  return true;
}

// Builds a self-signed server certificate in a fixed order: key, names, fields, key id, signature,
// export. The signature covers what was set before it, so any new field must be added ahead of the
// signing call.
bool MakeTlsIdentity(const std::vector<std::string>& names, int64_t now, TlsIdentity* out, std::string* error) {
  Crt crt = NewCrt();
  Key key = NewKey();
  // Returns false so that a failing step can report and leave in one statement.
  auto failed = [error](const char* step, int code) {
    *error = std::string("cannot make a certificate: ") + step + ": " + gnutls_strerror(code);
    return false;
  };
  if (!crt || !key) return failed("init", GNUTLS_E_MEMORY_ERROR);
  int rc = gnutls_x509_privkey_generate2(key.get(), GNUTLS_PK_ECDSA,
                                         GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0, nullptr, 0);
  if (rc != GNUTLS_E_SUCCESS) return failed("key", rc);

  // A positive serial of 127 random bits (RFC 5280 allows up to 20 octets).
  unsigned char serial[16];
  if ((rc = gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial)) != GNUTLS_E_SUCCESS) return failed("serial", rc);
  // Clearing the top bit keeps the DER integer positive, and setting the next one keeps the first
  // byte within 0x40 to 0x7f. The serial is therefore never zero and takes 16 octets, without a
  // leading zero to strip.
  serial[0] = static_cast<unsigned char>((serial[0] & 0x7f) | 0x40);

  // Points into `names`, which outlives its use here.
  const std::string* commonName = nullptr;
  for (const std::string& name : names) {
    unsigned char addr[16];
    // The parse decides the kind of name: an address goes in as its 4 or 16 raw bytes, since
    // clients match addresses against IP entries and not DNS ones. GNUTLS_FSAN_APPEND adds to the
    // list; without it each name would replace those before it.
    if (inet_pton(AF_INET, name.c_str(), addr) == 1) {
      rc = gnutls_x509_crt_set_subject_alt_name(crt.get(), GNUTLS_SAN_IPADDRESS, addr, 4, GNUTLS_FSAN_APPEND);
    } else if (inet_pton(AF_INET6, name.c_str(), addr) == 1) {
      rc = gnutls_x509_crt_set_subject_alt_name(crt.get(), GNUTLS_SAN_IPADDRESS, addr, 16, GNUTLS_FSAN_APPEND);
    } else {
      if (!commonName) commonName = &name;
      rc = gnutls_x509_crt_set_subject_alt_name(crt.get(), GNUTLS_SAN_DNSNAME, name.data(),
                                                static_cast<unsigned>(name.size()), GNUTLS_FSAN_APPEND);
    }
    if (rc != GNUTLS_E_SUCCESS) return failed("name", rc);
  }
  // The first DNS name wins. With addresses only, the first address is used as text, and with no
  // names at all the fixed default.
  const std::string cn = commonName ? *commonName : names.empty() ? "quor-webapi" : names.front();
  // Clocks of freshly booted appliances and their clients differ a little.
  const time_t from = static_cast<time_t>(now - 3600);
  // The product is taken in 64 bits: 397 days are 34300800 seconds. With the hour before `now`,
  // the whole span is 397 days and one hour.
  const time_t until = static_cast<time_t>(now + int64_t{kMadeCertDays} * 86400);
  if ((rc = gnutls_x509_crt_set_version(crt.get(), 3)) != GNUTLS_E_SUCCESS ||
      (rc = gnutls_x509_crt_set_serial(crt.get(), serial, sizeof serial)) != GNUTLS_E_SUCCESS ||
      (rc = gnutls_x509_crt_set_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(),
                                          static_cast<unsigned>(cn.size()))) != GNUTLS_E_SUCCESS ||
      (rc = gnutls_x509_crt_set_activation_time(crt.get(), from)) != GNUTLS_E_SUCCESS ||
      (rc = gnutls_x509_crt_set_expiration_time(crt.get(), until)) != GNUTLS_E_SUCCESS ||
      (rc = gnutls_x509_crt_set_key(crt.get(), key.get())) != GNUTLS_E_SUCCESS ||
      (rc = gnutls_x509_crt_set_basic_constraints(crt.get(), 0, -1)) != GNUTLS_E_SUCCESS ||
      (rc = gnutls_x509_crt_set_key_usage(crt.get(), GNUTLS_KEY_DIGITAL_SIGNATURE)) != GNUTLS_E_SUCCESS ||
      (rc = gnutls_x509_crt_set_key_purpose_oid(crt.get(), GNUTLS_KP_TLS_WWW_SERVER, 0)) != GNUTLS_E_SUCCESS)
    return failed("fields", rc);
  unsigned char keyId[64];
  size_t keyIdSize = sizeof keyId;
  if ((rc = gnutls_x509_privkey_get_key_id(key.get(), GNUTLS_KEYID_USE_SHA1, keyId, &keyIdSize)) !=
          GNUTLS_E_SUCCESS ||
      (rc = gnutls_x509_crt_set_subject_key_id(crt.get(), keyId, keyIdSize)) != GNUTLS_E_SUCCESS)
    return failed("key id", rc);
  // Subject and issuer are the same certificate, which makes it self-signed.
  if ((rc = gnutls_x509_crt_sign2(crt.get(), crt.get(), key.get(), GNUTLS_DIG_SHA256, 0)) != GNUTLS_E_SUCCESS)
    return failed("sign", rc);

  TlsIdentity identity;
  Exported certPem, keyPem;
  if ((rc = gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_PEM, &certPem.datum)) != GNUTLS_E_SUCCESS ||
      (rc = gnutls_x509_privkey_export2(key.get(), GNUTLS_X509_FMT_PEM, &keyPem.datum)) != GNUTLS_E_SUCCESS)
    return failed("export", rc);
  identity.certPem = certPem.Text();
  identity.keyPem = keyPem.Text();
  if (!Describe(crt.get(), &identity)) return failed("fingerprint", GNUTLS_E_INTERNAL_ERROR);
  *out = std::move(identity);
  return true;
}

// lstat counts a dangling symbolic link as present, so it leads to a load error instead of a
// silent replacement. If either name is absent, or the kept certificate has expired, a whole new
// pair is made.
bool LoadOrMakeTlsIdentity(const std::string& dir, const std::vector<std::string>& names, int64_t now,
                           TlsIdentity* out, bool* made, std::string* error) {
  const std::string certPath = dir + "/" + kMadeCertFile, keyPath = dir + "/" + kMadeKeyFile;
  struct stat st;
  const bool haveCert = lstat(certPath.c_str(), &st) == 0, haveKey = lstat(keyPath.c_str(), &st) == 0;
  if (haveCert && haveKey) {
    TlsIdentity kept;
    if (!LoadTlsIdentity(certPath, keyPath, &kept, error)) {
      *error += "; remove " + certPath + " and " + keyPath + " to have a new certificate made";
      return false;
    }
    // Strictly later: a certificate that expires exactly at `now` is replaced.
    if (kept.notAfter > now) {
      *out = std::move(kept);
      *made = false;
      return true;
    }
  }
  TlsIdentity fresh;
  if (!MakeTlsIdentity(names, now, &fresh, error)) return false;
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot make the state folder " + dir + ": " + std::strerror(errno);
    return false;
  }
  // The key first: a certificate on its own would be refused at the next
  // start, a key on its own is replaced.
  if (!WritePrivateFile(keyPath, fresh.keyPem, error) || !WritePrivateFile(certPath, fresh.certPem, error))
    return false;
  *out = std::move(fresh);
  *made = true;
  return true;
}

std::vector<std::string> LocalNames() {
  std::vector<std::string> names;
  // Zero-filled, with one byte withheld from gethostname, so the name is terminated even if it was
  // cut.
  char host[HOST_NAME_MAX + 1] = "";
  if (gethostname(host, sizeof host - 1) == 0 && host[0]) {
    names.push_back(host);
    // The name a browser reaches it by through mDNS, which the Host rule
    // accepts too.
    names.push_back(std::string(host) + ".local");
  }
  ifaddrs* list = nullptr;
  // The host names gathered so far are still worth returning when the interfaces cannot be listed.
  if (getifaddrs(&list) != 0) return names;
  const std::unique_ptr<ifaddrs, InterfaceListFree> owned(list);
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    const sockaddr* addr = entry->ifa_addr;
    // An interface without an address has a null ifa_addr, and others carry link-layer entries
    // that no certificate name can hold.
    if (!addr || (addr->sa_family != AF_INET && addr->sa_family != AF_INET6)) continue;
    // A link-local address needs its interface, which no URL of a browser names.
    if (addr->sa_family == AF_INET6 && IN6_IS_ADDR_LINKLOCAL(&reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr))
      continue;
    const std::string text =
        AddressText(addr, addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    if (std::find(names.begin(), names.end(), text) == names.end()) names.push_back(text);
  }
  return names;
}

}  // namespace quor::host
