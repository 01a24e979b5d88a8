// The source-built and packaged dependencies link and answer: mbedtls 3.6, lwIP 2.2.1, libsodium.
#include <gtest/gtest.h>

#include <mbedtls/sha256.h>
#include <mbedtls/version.h>
#include <sodium.h>

extern "C" {
#include "lwip/init.h"
#include "lwip/inet_chksum.h"
#include "lwip/ip4_addr.h"
}

namespace deps_test {

TEST(Deps, MbedtlsVersionAndHash)
{
    EXPECT_EQ(MBEDTLS_VERSION_MAJOR, 3);
    EXPECT_EQ(MBEDTLS_VERSION_MINOR, 6);
    unsigned char out[32];
    ASSERT_EQ(mbedtls_sha256(reinterpret_cast<const unsigned char *>("abc"), 3, out, 0), 0);
    EXPECT_EQ(out[0], 0xba); // SHA-256("abc") = ba7816bf...
    EXPECT_EQ(out[31], 0xad);
}

TEST(Deps, LwipInitAndChecksum)
{
    EXPECT_EQ(LWIP_VERSION_MAJOR, 2);
    EXPECT_EQ(LWIP_VERSION_MINOR, 2);
    EXPECT_EQ(LWIP_VERSION_REVISION, 1);
    lwip_init();
    ip4_addr_t a;
    ASSERT_EQ(ip4addr_aton("10.1.2.3", &a), 1);
    EXPECT_EQ(ip4_addr1(&a), 10);
    // Internet checksum of 0x0001 0xf203 0xf4f5 0xf6f7 is 0x220d (RFC 1071 example, inverted).
    const uint8_t data[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    EXPECT_EQ(lwip_ntohs(inet_chksum(data, sizeof data)), 0x220d);
}

TEST(Deps, SodiumBlake2b)
{
    ASSERT_GE(sodium_init(), 0);
    unsigned char h[64];
    crypto_generichash(h, sizeof h, nullptr, 0, nullptr, 0);
    EXPECT_EQ(h[0], 0x78); // BLAKE2b-512("") = 786a02f7...
    EXPECT_EQ(h[1], 0x6a);
}

} // namespace deps_test
