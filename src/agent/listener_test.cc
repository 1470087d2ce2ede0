/*
 * Checks the agent's listener from the inside out: the certificate it presents, the parsing of its
 * address, and the rule that the first Init alone settles what a ListenerOnce holds. The
 * certificate test passes in a fixed time, so serial number and validity come out as constants.
 * The ListenerOnce tests open real loopback sockets with port 0, which lets the system pick a free
 * port, and compare the pointers from get() to tell whether the first listener was kept.
 */
#include "agent/listener.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <set>
#include <thread>
#include <vector>

namespace ph::agent {
namespace {

// An absent entry makes OpenSSL return -1, which becomes an empty string here, so a missing field
// fails a comparison with its expected text instead of building a string of negative length.
std::string NameEntry(X509_NAME* name, int nid) {
  char buf[256] = {};
  int n = X509_NAME_get_text_by_NID(name, nid, buf, sizeof(buf));
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

std::time_t ToTime(const ASN1_TIME* t) {
  std::tm tm{};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
  // ASN1_TIME_to_tm yields UTC fields, so they go through timegm; mktime would read them as local
  // time and shift the result by the machine's zone.
  return timegm(&tm);
}

TEST(GenX509KeyPairTest, SelfSignedCaForTheBaseDomain) {
  const std::time_t now = 1700000000;  // 2023-11-14 22:13:20 UTC
  auto pair = GenX509KeyPair("porthop.test", now);
  ASSERT_TRUE(pair.ok()) << pair.error().message;
  X509* x = pair->certificate.get();

  int64_t serial = 0;
  ASSERT_EQ(ASN1_INTEGER_get_int64(&serial, X509_get0_serialNumber(x)), 1);
  EXPECT_EQ(serial, now);
  X509_NAME* subject = X509_get_subject_name(x);
  EXPECT_EQ(NameEntry(subject, NID_commonName), "porthop.test");
  EXPECT_EQ(NameEntry(subject, NID_organizationName), "porthop.test");
  EXPECT_EQ(NameEntry(subject, NID_organizationalUnitName), "Porthop Agent");
  EXPECT_EQ(NameEntry(subject, NID_countryName), "IN");
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(x), subject), 0);
  EXPECT_EQ(ToTime(X509_get0_notBefore(x)), now);
  // Ten calendar years, not 10 × 365 days: the span holds the leap days of 2024, 2028 and 2032, so
  // it is 3653 days, and 1700000000 + 3653 × 86400 = 2015619200.
  EXPECT_EQ(ToTime(X509_get0_notAfter(x)), 2015619200);  // 2033-11-14 22:13:20 UTC

  // The value 1 means a basic constraints extension that says CA; OpenSSL has other non-zero
  // answers for weaker evidence, so a plain truth test would accept too much.
  EXPECT_EQ(X509_check_ca(x), 1);
  EXPECT_EQ(X509_get_key_usage(x),
            static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT | KU_KEY_CERT_SIGN));
  EXPECT_EQ(X509_get_extended_key_usage(x), static_cast<uint32_t>(XKU_SSL_SERVER));
  const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(x);
  ASSERT_NE(ski, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(ASN1_STRING_get0_data(ski),
                                 ASN1_STRING_get0_data(ski) + ASN1_STRING_length(ski)),
            std::vector<uint8_t>(kCertSubjectKeyId.begin(), kCertSubjectKeyId.end()));

  EXPECT_EQ(EVP_PKEY_get_base_id(pair->key.get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(pair->key.get()), 2048);
  // Verifying against the pair's own public key proves both that the certificate is self-signed
  // and that key and certificate belong together.
  EXPECT_EQ(X509_verify(x, pair->key.get()), 1);
}

TEST(SplitLocalAddressTest, HostAndDecimalPort) {
  struct Case {
    const char* address;
    bool ok;
    const char* host;
    int port;
  };
  // Port 0 is valid and 65536 is the first value out of range. In "[::1]" the last colon lies
  // inside the brackets, so it does not introduce a port.
  for (Case c : {Case{"127.0.0.1:8080", true, "127.0.0.1", 8080},
                 Case{"[::1]:443", true, "::1", 443}, Case{"0.0.0.0:0", true, "0.0.0.0", 0},
                 Case{"127.0.0.1", false, "", 0}, Case{"127.0.0.1:", false, "", 0},
                 Case{"127.0.0.1:http", false, "", 0}, Case{"127.0.0.1:-1", false, "", 0},
                 Case{"127.0.0.1:65536", false, "", 0}, Case{"[::1]", false, "", 0}}) {
    auto r = SplitLocalAddress(c.address);
    ASSERT_EQ(r.ok(), c.ok) << c.address;
    if (!c.ok) {
      EXPECT_EQ(r.error().message, "local address listener parse failed") << c.address;
      continue;
    }
    EXPECT_EQ(r->host, c.host) << c.address;
    EXPECT_EQ(r->port, c.port) << c.address;
  }
}

TEST(ListenerOnceTest, TheFirstCallDecides) {
  ListenerOnce once;
  ASSERT_TRUE(once.Init("").ok());  // empty: loopback, any port
  const CustomListener* first = once.get();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GivenLocalAddress(), "");
  auto address = first->LocalAddress();
  ASSERT_TRUE(address.ok());
  EXPECT_EQ(address->host, "127.0.0.1");
  EXPECT_GT(address->port, 0);

  EXPECT_TRUE(once.Init("127.0.0.1:1").ok());  // another address leaves the first in place
  EXPECT_EQ(once.get(), first);
  EXPECT_EQ(first->LocalAddress()->port, address->port);

  // A failed first call is not turned into success by a later one.
  ListenerOnce failed;
  Status s = failed.Init("256.1.1.1:0");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "listen tcp 256.1.1.1:0: invalid IP address");
  // This address would be fine on its own; it fails because the first call's stored status is what
  // comes back.
  Status again = failed.Init("127.0.0.1:0");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, s.error().message);
  EXPECT_EQ(failed.get(), nullptr);

  for (const char* bad : {"127.0.0.1", "127.0.0.1:port", "127.0.0.1:99999"}) {
    // A new object for each address, since a shared one would repeat its first failure and leave
    // the later addresses untested.
    ListenerOnce o;
    EXPECT_FALSE(o.Init(bad).ok()) << bad;
  }
}

TEST(ListenerOnceTest, ConcurrentFirstCallsOpenOneListener) {
  ListenerOnce once;
  std::vector<std::thread> threads;
  std::mutex mu;
  std::set<const CustomListener*> seen;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      Status s = once.Init("127.0.0.1:0");
      EXPECT_TRUE(s.ok());
      std::lock_guard lock(mu);
      seen.insert(once.get());
    });
  }
  // Joining first lets the checks below read the set without the lock.
  for (auto& t : threads) t.join();
  ASSERT_EQ(seen.size(), 1u);
  // Four null pointers would also collapse into a set of size one, so the pointer itself is
  // checked too.
  EXPECT_NE(*seen.begin(), nullptr);
}

}  // namespace
}  // namespace ph::agent
