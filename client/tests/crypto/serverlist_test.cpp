// Signed server lists: the signer certificate's standing under the roots, the list signature,
// and the exact framing of the blob.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "cert_fixture.h"
#include "platform/bytes.h"

using namespace certtest;

namespace serverlist_test {

namespace {

// Only the root is handed to the verifier by verify() below. The signer is the key inside the
// certificate, and the stranger stands in for either signature when a case needs a valid key that
// nothing vouches for.
const Key root = make_key(0x11), signer = make_key(0x51), stranger = make_key(0x41);

// As built, a List describes a blob that verifies. A case changes single fields and then calls
// bytes(), so each refusal comes from that one change and the rest of the blob is still minted
// consistently.
struct List {
    qix_mint_cert_opts cert = cert_opts(QIX_ROLE_ISSUER, signer, QIX_MASK_SERVERLIST);
    const Key *cert_signer = &root;
    const Key *list_signer = &signer;
    std::string text = R"({"serial":7,"servers":[]})";
    size_t cert_pad = 0; // bytes after the certificate that its length field still counts

    // Mints the certificate first and then the list around it. A negative result from the minting
    // call becomes an empty vector, which the caller has to check for.
    std::vector<uint8_t> bytes() const
    {
        std::vector<uint8_t> c = mint(cert, *cert_signer);
        // The padding goes in before the list is minted, so the whole frame is built for the
        // longer length. This differs from the Framing test, which alters only the length field of
        // a finished blob.
        c.resize(c.size() + cert_pad, 0);
        std::vector<uint8_t> out(QIX_SERVERLIST_MIN + c.size() + text.size());
        int n = qix_mint_serverlist(out.data(), out.size(), c.data(), c.size(), text.data(),
                                    text.size(), list_signer->sk);
        // The buffer was sized before minting; the returned count is the real length. Cutting to
        // it matters because the framing admits no trailing byte.
        out.resize(n < 0 ? 0 : (size_t)n);
        return out;
    }
};

// On success the list pointer refers to memory inside the blob, so the blob must outlive any use
// of it. The roots are needed only during the call.
int verify(const std::vector<uint8_t> &blob, const uint8_t **list, size_t *len)
{
    Roots r({&root});
    return qix_serverlist_verify(r.ptr(), r.count(), blob.data(), blob.size(), list, len);
}

} // namespace

TEST(ServerList, SignersAndContent)
{
    struct Case {
        const char *name;
        std::function<void(List &)> change;
        int want;
    };
    const Case cases[] = {
        {"valid", [](List &) {}, 0},
        {"empty list", [](List &l) { l.text.clear(); }, 0},
        {"list longer than 4 KiB", [](List &l) { l.text.assign(6000, 'x'); }, 0},
        {"signer may also sign grants", [](List &l) { l.cert.role_mask = QIX_MASK_SERVERLIST | QIX_MASK_GRANT; }, 0},
        // The list carries its own expiry; a stale signer must not make a built-in list unreadable.
        {"signer certificate expired",
         [](List &l) {
             // The window closed ten seconds before NOW. The verifier is given no time at all, so
             // this case fails if it starts checking the signer's dates.
             l.cert.not_before = (uint32_t)(NOW - 20);
             l.cert.not_after = (uint32_t)(NOW - 10);
         },
         0},
        {"list signed by another key", [](List &l) { l.list_signer = &stranger; }, -1},
        {"list signed by the root", [](List &l) { l.list_signer = &root; }, -1},
        {"signer certificate not from a root", [](List &l) { l.cert_signer = &stranger; }, -1},
        {"signer may not sign lists", [](List &l) { l.cert.role_mask = QIX_MASK_GRANT; }, -1},
        {"signer is not an issuer", [](List &l) { l.cert.role = QIX_ROLE_DEVICE; }, -1},
        {"certificate length counts a byte past it", [](List &l) { l.cert_pad = 1; }, -1},
    };
    for (const Case &t : cases) {
        List l;
        t.change(l);
        std::vector<uint8_t> blob = l.bytes();
        // Without this stop, a failed mint would give an empty blob, verification would return -1,
        // and the refusal cases would pass for the wrong reason.
        ASSERT_FALSE(blob.empty()) << t.name;
        const uint8_t *list = nullptr;
        size_t len = 0;
        ASSERT_EQ(verify(blob, &list, &len), t.want) << t.name;
        if (t.want == 0) {
            EXPECT_EQ(len, l.text.size()) << t.name;
            // The list is returned in place, just before the 64-byte signature that ends the blob.
            // The default text has 25 bytes, so it starts 89 bytes from the end.
            EXPECT_EQ(list, blob.data() + blob.size() - 64 - len) << t.name;
            EXPECT_EQ(std::string((const char *)list, len), l.text) << t.name;
        }
    }
}

TEST(ServerList, Framing)
{
    const std::vector<uint8_t> valid = List().bytes();
    const size_t cert_len = load16_le(valid.data() + 2);
    // The header takes 4 bytes: version, reserved byte and a 16-bit certificate length. With a
    // certificate of 100 bytes, the 32-bit list length would sit at offset 104 and the list at
    // 108.
    const size_t len_at = 4 + cert_len;
    const uint32_t list_len = load32_le(valid.data() + len_at);
    struct Case {
        const char *name;
        std::function<void(std::vector<uint8_t> &)> change;
        int want;
    };
    const Case cases[] = {
        {"reserved byte is not read", [](std::vector<uint8_t> &b) { b[1] = 0xff; }, 0},
        {"version 2", [](std::vector<uint8_t> &b) { b[0] = 2; }, -1},
        {"version 0", [](std::vector<uint8_t> &b) { b[0] = 0; }, -1},
        {"list byte changed", [&](std::vector<uint8_t> &b) { b[len_at + 4] ^= 1; }, -1},
        {"signature byte changed", [](std::vector<uint8_t> &b) { b.back() ^= 1; }, -1},
        {"certificate byte changed", [](std::vector<uint8_t> &b) { b[4 + 10] ^= 1; }, -1},
        {"certificate length one more", [&](std::vector<uint8_t> &b) { store16_le(&b[2], (uint16_t)(cert_len + 1)); }, -1},
        {"certificate length one less", [&](std::vector<uint8_t> &b) { store16_le(&b[2], (uint16_t)(cert_len - 1)); }, -1},
        {"certificate length maximal", [](std::vector<uint8_t> &b) { store16_le(&b[2], 0xffff); }, -1},
        {"list length one more", [&](std::vector<uint8_t> &b) { store32_le(&b[len_at], list_len + 1); }, -1},
        {"list length one less", [&](std::vector<uint8_t> &b) { store32_le(&b[len_at], list_len - 1); }, -1},
        {"list length maximal", [&](std::vector<uint8_t> &b) { store32_le(&b[len_at], 0xffffffff); }, -1},
        {"one trailing byte", [](std::vector<uint8_t> &b) { b.push_back(0); }, -1},
    };
    for (const Case &t : cases) {
        std::vector<uint8_t> b = valid;
        t.change(b);
        const uint8_t *list = nullptr;
        // An arbitrary marker that differs from the real list length, so a write on the failure
        // path shows up.
        size_t len = 7;
        EXPECT_EQ(verify(b, &list, &len), t.want) << t.name;
        if (t.want < 0) {
            EXPECT_EQ(list, nullptr) << t.name; // untouched on failure
            EXPECT_EQ(len, 7u) << t.name;
        }
    }
}

TEST(ServerList, TruncatedAtEveryLengthFails)
{
    const std::vector<uint8_t> valid = List().bytes();
    for (size_t n = 0; n < valid.size(); n++) {
        // Each cut is its own vector of n bytes rather than a shorter length over the full blob.
        // At n = 0 its data pointer may be null, so the verifier must also cope with that.
        std::vector<uint8_t> cut(valid.begin(), valid.begin() + (long)n);
        const uint8_t *list;
        size_t len;
        EXPECT_EQ(verify(cut, &list, &len), -1) << n;
    }
}

TEST(ServerList, NoRootsNoList)
{
    const std::vector<uint8_t> valid = List().bytes();
    const uint8_t *list;
    size_t len;
    // Calls the verifier directly because verify() always supplies one root. The blob is valid, so
    // the empty root set is the only ground for refusal.
    EXPECT_EQ(qix_serverlist_verify(nullptr, 0, valid.data(), valid.size(), &list, &len), -1);
}

} // namespace serverlist_test
