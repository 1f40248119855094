// The host's certificate: made with the machine's names and kept private,
// kept across starts until it expires, and checked against its key when an
// administrator gives one. Names and fingerprints are read back with
// OpenSSL's tool, so that the host's own reading is not what checks it.
#include "tls_cert.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace quor::host {
namespace {

std::string Output(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

std::string Slurp(const std::string& path) {
  std::ostringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class TlsCertTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE((dir_ = MakeTempDir("host-tls-")).empty()); }
  void TearDown() override { ASSERT_EQ(0, system(("rm -rf '" + dir_ + "'").c_str())); }
  std::string state() const { return dir_ + "/state"; }
  std::string dir_;
};

TEST_F(TlsCertTest, MadeCertificateCarriesTheNamesAndStaysPrivate) {
  const mode_t umask_before = umask(0);  // the files' mode must not depend on it
  TlsIdentity identity;
  bool made = false;
  std::string error;
  const time_t now = time(nullptr);
  ASSERT_TRUE(LoadOrMakeTlsIdentity(state(), {"appliance", "192.0.2.10", "2001:db8::10", "127.0.0.1"}, now,
                                    &identity, &made, &error))
      << error;
  umask(umask_before);
  EXPECT_TRUE(made);
  const std::string cert = state() + "/" + kMadeCertFile, key = state() + "/" + kMadeKeyFile;
  EXPECT_EQ(0700u, ModeOf(state()));
  EXPECT_EQ(0600u, ModeOf(cert));
  EXPECT_EQ(0600u, ModeOf(key));
  EXPECT_EQ(Slurp(cert), identity.certPem);
  EXPECT_EQ(Slurp(key), identity.keyPem);

  const std::string text = Output("openssl x509 -noout -text -in '" + cert + "'");
  EXPECT_NE(std::string::npos, text.find("DNS:appliance, IP Address:192.0.2.10, IP Address:2001:DB8:0:0:0:0:0:10, "
                                         "IP Address:127.0.0.1"))
      << text;
  // One form of the name whatever openssl's version prints by default.
  EXPECT_EQ("subject=CN=appliance\n", Output("openssl x509 -noout -subject -nameopt RFC2253 -in '" + cert + "'"));
  EXPECT_NE(std::string::npos, text.find("ASN1 OID: prime256v1")) << text;
  EXPECT_NE(std::string::npos, text.find("TLS Web Server Authentication")) << text;
  EXPECT_NE(std::string::npos, Output("openssl x509 -noout -fingerprint -sha256 -in '" + cert + "'")
                                   .find("=" + identity.fingerprint + "\n"));
  EXPECT_GE(identity.notAfter, now + (kMadeCertDays - 1) * 86400);
  // The key matches the certificate, as the TLS layer will need.
  EXPECT_EQ(Output("openssl x509 -noout -pubkey -in '" + cert + "'"), Output("openssl pkey -pubout -in '" + key + "'"));
}

TEST_F(TlsCertTest, KeptUntilExpiredThenMadeAgain) {
  const time_t now = time(nullptr);
  TlsIdentity first, second, third;
  bool made = false;
  std::string error;
  ASSERT_TRUE(LoadOrMakeTlsIdentity(state(), {"appliance"}, now, &first, &made, &error)) << error;
  ASSERT_TRUE(made);
  ASSERT_TRUE(LoadOrMakeTlsIdentity(state(), {"other"}, now + 86400, &second, &made, &error)) << error;
  EXPECT_FALSE(made);
  EXPECT_EQ(first.fingerprint, second.fingerprint);
  EXPECT_EQ(first.keyPem, second.keyPem);
  const int64_t later = first.notAfter + 1;
  ASSERT_TRUE(LoadOrMakeTlsIdentity(state(), {"appliance"}, later, &third, &made, &error)) << error;
  EXPECT_TRUE(made);
  EXPECT_NE(first.fingerprint, third.fingerprint);
  EXPECT_NE(first.keyPem, third.keyPem);
  EXPECT_GT(third.notAfter, later);
  // One of the two files missing: made again.
  ASSERT_EQ(0, unlink((state() + "/" + kMadeKeyFile).c_str()));
  ASSERT_TRUE(LoadOrMakeTlsIdentity(state(), {"appliance"}, now, &second, &made, &error)) << error;
  EXPECT_TRUE(made);
  EXPECT_NE(third.fingerprint, second.fingerprint);
}

TEST_F(TlsCertTest, RefusesWhatItCannotUseAndNeverReplacesIt) {
  TlsIdentity a, b;
  std::string error;
  ASSERT_TRUE(MakeTlsIdentity({"a"}, time(nullptr), &a, &error)) << error;
  ASSERT_TRUE(MakeTlsIdentity({"b"}, time(nullptr), &b, &error)) << error;
  const std::string cert = dir_ + "/cert.pem", key = dir_ + "/key.pem", otherKey = dir_ + "/other.pem",
                    junk = dir_ + "/junk.pem";
  std::ofstream(cert) << a.certPem;
  std::ofstream(key) << a.keyPem;
  std::ofstream(otherKey) << b.keyPem;
  std::ofstream(junk) << "not PEM\n";
  struct Case {
    std::string cert, key, message;  // empty message: loads
  };
  const std::vector<Case> cases = {
      {cert, key, ""},
      {cert, otherKey, "the key in " + otherKey + " is not the key of the certificate in " + cert},
      {junk, key, junk + " holds no PEM certificate"},
      {cert, junk, junk + " holds no unencrypted PEM private key"},
      {key, key, key + " holds no PEM certificate"},
      {dir_ + "/missing", key, "cannot read " + dir_ + "/missing"},
      {dir_, key, dir_ + " is not a PEM file"},
  };
  for (const Case& c : cases) {
    TlsIdentity out;
    out.fingerprint = "untouched";
    error.clear();
    EXPECT_EQ(c.message.empty(), LoadTlsIdentity(c.cert, c.key, &out, &error)) << c.cert << " " << c.key;
    EXPECT_EQ(c.message.empty() ? a.fingerprint : "untouched", out.fingerprint);
    EXPECT_NE(std::string::npos, error.find(c.message)) << error;
    EXPECT_EQ(std::string::npos, error.find("PRIVATE KEY")) << error;
  }

  // A damaged kept certificate stops the start; what is there stays.
  ASSERT_EQ(0, mkdir(state().c_str(), 0700));
  std::ofstream(state() + "/" + kMadeCertFile) << "damaged\n";
  std::ofstream(state() + "/" + kMadeKeyFile) << a.keyPem;
  bool made = false;
  TlsIdentity out;
  EXPECT_FALSE(LoadOrMakeTlsIdentity(state(), {"a"}, time(nullptr), &out, &made, &error));
  EXPECT_NE(std::string::npos, error.find("remove " + state() + "/" + kMadeCertFile)) << error;
  EXPECT_EQ("damaged\n", Slurp(state() + "/" + kMadeCertFile));
}

TEST(TlsNamesTest, HostNameAndItsMdnsNameFirstThenAddressesOnce) {
  const std::vector<std::string> names = LocalNames();
  char host[256] = "";
  ASSERT_EQ(0, gethostname(host, sizeof host));
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(host, names.front());
  ASSERT_LE(2u, names.size());
  EXPECT_EQ(std::string(host) + ".local", names[1]);
  EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "127.0.0.1"));
  for (size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(names.end(), std::find(names.begin() + static_cast<long>(i) + 1, names.end(), names[i])) << names[i];
}

}  // namespace
}  // namespace quor::host
