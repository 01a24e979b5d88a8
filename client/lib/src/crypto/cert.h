// The platform's signed formats: certificates and two-certificate chains rooted in the platform
// root keys, the signed server list, account grants, and the statement a device signs to bind
// itself to an account. All little-endian; every signature is Ed25519 over a domain label
// followed by the signed bytes. Nothing here allocates: parsed records point into the caller's
// buffer, which must outlive them. Every function is whole-or-nothing: on failure no output is
// written. Times are the platform's time in seconds, i.e. (Unix ms + the node's clock offset)
// / 1000, passed in by the caller; nothing here reads a clock.
#pragma once
#include <cstddef>
#include <cstdint>

// ---- certificates ----------------------------------------------------------------------------
// Layout: version u8 (1), role u8, issuer key id u32, subject a u64, subject b u64, not before
// u32, not after u32, E u16, E bytes of extensions {tag u8, length u8, value}, public key 1
// (Ed25519, 32), public key 2 (X25519, 32), signature by the issuer over "qix-cert-v1" || all
// bytes before it.
constexpr size_t QIX_CERT_FIXED = 160;   // everything but the extension area
constexpr size_t QIX_CERT_MAX = 512;
constexpr size_t QIX_CERT_HEAD = 32;     // bytes before the extension area
constexpr size_t QIX_SIG_LEN = 64;
constexpr uint8_t QIX_CERT_VERSION = 1;
// Offsets of the fixed head.
enum {
    QIX_CERT_OFF_VERSION = 0,
    QIX_CERT_OFF_ROLE = 1,
    QIX_CERT_OFF_ISSUER = 2,
    QIX_CERT_OFF_SUBJECT_A = 6,
    QIX_CERT_OFF_SUBJECT_B = 14,
    QIX_CERT_OFF_NOT_BEFORE = 22,
    QIX_CERT_OFF_NOT_AFTER = 26,
    QIX_CERT_OFF_EXT_LEN = 30,
};
inline constexpr char QIX_CERT_LABEL[] = "qix-cert-v1";

// Extension tags with a meaning; 7 and above are skipped, 0 is invalid.
enum {
    QIX_EXT_U32_1 = 1, // key generation in device certificates
    QIX_EXT_U32_2 = 2,
    QIX_EXT_U32_3 = 3,
    QIX_EXT_U64_4 = 4,
    QIX_EXT_ROLE_MASK = 5, // u16: bit r set = this issuer may certify role r
    QIX_EXT_FLAG = 6,      // u8: non-zero = set
};

// Roles as the system uses them. Only roles 0..15 fit an issuer's role mask.
enum {
    QIX_ROLE_ISSUER = 1,  // the only role a chain's first certificate may have
    QIX_ROLE_DEVICE = 3,  // subject b is the device number, key 2 the device's X25519 key
    QIX_ROLE_ACCOUNT = 5, // key 2 is the node's X25519 key
};
constexpr uint32_t QIX_MASK_SERVERLIST = 0x100; // issuer may sign server lists
constexpr uint32_t QIX_MASK_GRANT = 0x200;      // issuer may sign grants

struct qix_cert {
    uint8_t role;
    uint32_t issuer_id; // qix_key_id of the signer's public key
    uint64_t subject_a;
    uint64_t subject_b;  // the device number in device certificates
    uint32_t not_before; // Unix seconds
    uint32_t not_after;
    uint32_t ext1, ext2, ext3; // absent extensions read as 0
    uint64_t ext4;
    uint16_t role_mask;
    uint8_t flag;
    uint8_t pub1[32]; // Ed25519: verifies what the subject signs
    uint8_t pub2[32]; // X25519
    uint8_t sig[64];
    const uint8_t *raw; // the certificate's bytes in the caller's buffer
    size_t raw_len;
};

// First 4 bytes of the unkeyed BLAKE2b-256 of the key, little-endian.
uint32_t qix_key_id(const uint8_t pub[32]);

// Parses one certificate from the front of buf. Returns the bytes it spans (160 + E), or -1:
// shorter than 160 bytes, version not 1, 160 + E beyond len or 512, or a bad extension area
// (tag 0, tags 1..6 with a wrong length, a value or a header running past the area).
int qix_cert_parse(const uint8_t *buf, size_t len, qix_cert *out);

// 0 when the certificate names issuer_pub's key id and its signature verifies with it, else -1.
int qix_cert_check_sig(const qix_cert *cert, const uint8_t issuer_pub[32]);

// Verifies an issuer certificate (role 1, signed by one of the roots, allowed-role mask sharing
// a bit with role_mask) and, when subject is not null, the subject certificate it signed. The
// first root whose key id matches and whose signature verifies is taken. now_s non-zero: each
// certificate's window must hold it (both ends inclusive); 0 skips the window checks. A subject
// role of 0..15 must be in the issuer's mask; higher roles are vouched for by role_mask alone.
// Returns 0, or -1.
int qix_cert_chain_verify(const uint8_t (*roots)[32], size_t root_count, const qix_cert *issuer,
                          uint32_t role_mask, const qix_cert *subject, int64_t now_s);

// Parses and verifies an issuer certificate followed by its subject certificate, filling exactly
// len bytes. The role mask asked of the issuer is 1 << subject role; a subject role of 32 or more
// has no bit and is refused. Returns 0 with both records written, or -1 with neither.
int qix_cert_chain_parse(const uint8_t (*roots)[32], size_t root_count, const uint8_t *buf,
                         size_t len, qix_cert *issuer_out, qix_cert *subject_out, int64_t now_s);

// ---- signed server list -----------------------------------------------------------------------
// Layout: version u8 (1), reserved u8, C u16, C bytes of signer certificate, L u32, L bytes of
// list (JSON), signature by the certificate's key 1 over "qix-serverlist-v1" || list.
constexpr size_t QIX_SERVERLIST_MIN = 72; // 8 header bytes + signature
constexpr uint8_t QIX_SERVERLIST_VERSION = 1;
inline constexpr char QIX_SERVERLIST_LABEL[] = "qix-serverlist-v1";

// Checks a signed server list: the signer certificate must be an issuer certificate of the roots
// allowed to sign server lists (its validity window is not checked: the list carries its own
// expiry, judged by the node), and the blob must end right after the signature. Returns 0 with
// *list pointing into blob and *list_len set, or -1.
int qix_serverlist_verify(const uint8_t (*roots)[32], size_t root_count, const uint8_t *blob,
                          size_t len, const uint8_t **list, size_t *list_len);

// ---- grants -----------------------------------------------------------------------------------
// Layout: version u8 (1), kind u8, device number u64, grantee key (32), subject id u64, not
// before u32, not after u32, T u16, T bytes of targets {host length n u8, host (n bytes, no
// terminator), port u16}, issuer key id u32, signature by the issuer over the kind's label ||
// all bytes before it.
constexpr size_t QIX_GRANT_FIXED = 128; // everything but the target list
constexpr uint8_t QIX_GRANT_VERSION = 1;
constexpr uint8_t QIX_GRANT_ACCOUNT = 1, QIX_GRANT_HOSTED = 2;
// Offsets of the fixed head; the issuer key id and the signature follow the target list.
enum {
    QIX_GRANT_OFF_VERSION = 0,
    QIX_GRANT_OFF_KIND = 1,
    QIX_GRANT_OFF_DEVICE = 2,
    QIX_GRANT_OFF_GRANTEE = 10,
    QIX_GRANT_OFF_SUBJECT = 42,
    QIX_GRANT_OFF_NOT_BEFORE = 50,
    QIX_GRANT_OFF_NOT_AFTER = 54,
    QIX_GRANT_OFF_TARGETS_LEN = 58,
    QIX_GRANT_OFF_TARGETS = 60,
};
inline constexpr char QIX_GRANT_LABEL[] = "qix-grant-v1";
inline constexpr char QIX_GRANT_HOSTED_LABEL[] = "qix-grant-hosted-v1"; // kind 2 only

struct qix_grant {
    uint8_t kind;
    uint64_t device; // the device the grant opens
    uint8_t grantee[32]; // the caller's static key
    uint64_t subject;    // the account, matched against revocations
    uint32_t not_before; // Unix seconds
    uint32_t not_after;
    const uint8_t *targets; // the target list (in the caller's buffer, or a copy of it)
    size_t targets_len;
};

// Checks the framing and the issuer's signature. Which kinds, devices, keys and times are
// acceptable is the caller's decision. Returns 0 with out written, or -1.
int qix_grant_verify(const uint8_t *blob, size_t len, const uint8_t issuer_pub[32], qix_grant *out);

// 1 when the grant's target list holds host (same bytes, same length) with port, else 0 (also
// for an empty or malformed list).
int qix_grant_target_allowed(const qix_grant *grant, const char *host, uint16_t port);

// ---- bind proof -------------------------------------------------------------------------------
// The statement a device signs to prove it agrees to be bound to an account: device number u64,
// key generation u32, account id u64, operation id (16), challenge (16), expiry u64 (seconds).
constexpr size_t QIX_BIND_PROOF_LEN = 60;
inline constexpr char QIX_BIND_LABEL[] = "qix-bind-v1";

// Writes the 60-byte statement to out; returns 60.
int qix_bind_proof_msg(uint8_t out[60], uint64_t device, uint32_t key_gen, uint64_t account,
                       const uint8_t operation_id[16], const uint8_t challenge[16], uint64_t expiry);
