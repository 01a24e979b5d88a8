// Minting of the platform's signed formats: the certificates, chains, server lists and grants
// that the stand-in platform issues, and its check of a device's bind proof. Tests use the same
// code to build fixtures. Output goes to caller buffers; functions return the length written, or
// -1 when it does not fit.
#pragma once
#include <cstddef>
#include <cstdint>

// Ed25519 key pair from a 32-byte seed (sk: seed followed by the public key).
void qix_mint_keypair(uint8_t pk[32], uint8_t sk[64], const uint8_t seed[32]);

// Ed25519 signature over label || msg, of any length.
void qix_mint_sign(uint8_t sig[64], const uint8_t sk[64], const char *label, const void *msg,
                   size_t len);

struct qix_mint_cert_opts {
    uint8_t role;
    uint32_t issuer_id; // 0: the key id of the signing key
    uint64_t subject_a;
    uint64_t subject_b;
    uint32_t not_before;
    uint32_t not_after;
    uint32_t key_gen;   // extension 1, written when non-zero
    uint16_t role_mask; // extension 5, written when non-zero
    const uint8_t *ext; // further extension bytes, appended as they are
    size_t ext_len;
    uint8_t pub1[32];
    uint8_t pub2[32];
};

// One certificate signed with issuer_sk.
int qix_mint_cert(uint8_t *out, size_t cap, const qix_mint_cert_opts *c, const uint8_t issuer_sk[64]);
// Signs a certificate again after its bytes were changed.
void qix_mint_cert_resign(uint8_t *cert, size_t len, const uint8_t issuer_sk[64]);
// An issuer certificate signed by the root followed by the subject certificate it signs.
int qix_mint_chain(uint8_t *out, size_t cap, const qix_mint_cert_opts *issuer, const uint8_t root_sk[64],
                   const qix_mint_cert_opts *subject, const uint8_t issuer_sk[64]);

// A server list blob: the signer's certificate, the list, and the signature by signer_sk.
int qix_mint_serverlist(uint8_t *out, size_t cap, const uint8_t *cert, size_t cert_len,
                        const void *list, size_t list_len, const uint8_t signer_sk[64]);

struct qix_mint_target {
    const char *host;
    uint16_t port;
};

struct qix_mint_grant_opts {
    uint8_t kind;
    uint64_t device;
    uint8_t grantee[32];
    uint64_t subject;
    uint32_t not_before;
    uint32_t not_after;
    const qix_mint_target *targets;
    size_t target_count;
    const uint8_t *raw_targets; // used as the target list instead, when set
    size_t raw_targets_len;
    uint32_t issuer_id; // 0: the key id of the signing key
    const char *label;  // null: the label the kind calls for
};

int qix_mint_grant(uint8_t *out, size_t cap, const qix_mint_grant_opts *g, const uint8_t issuer_sk[64]);

// The platform's check of a bind proof: 0 when sig is the device's signature over the
// statement built from these fields, else -1.
int qix_mint_bind_check(const uint8_t sig[64], const uint8_t device_pub[32], uint64_t device,
                        uint32_t key_gen, uint64_t account, const uint8_t operation_id[16],
                        const uint8_t challenge[16], uint64_t expiry);
