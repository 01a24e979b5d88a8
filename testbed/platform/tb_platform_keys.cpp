// The stand-in platform's keys, signed formats and device store.
#include "tb_platform_internal.h"

#include <dirent.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/cert.h"
#include "mint.h"
#include "node/core/node.h"
#include "platform/bytes.h"
#include "platform/file_io.h"
#include "platform/json.h"
#include "platform/sys.h"

// Builds the platform's key hierarchy from seed files, signs certificates and server lists with
// it, and keeps the devices it knows. tbp_keys_load has to succeed first, because everything
// signed below uses the issuer key and the issuer certificate it leaves in the platform. Model and
// day keys are not stored but derived from one secret, so the same seed files give the same keys
// after a restart. The device store is a map in memory with one JSON file per device behind it,
// filled by tbp_devices_load and extended through tbp_device_save.
constexpr uint32_t CERT_FOREVER = 4102444800u; // 2100-01-01
constexpr uint32_t DEVICE_CERT_S = 365 * 86400;
// Goes into the issuer certificate's role_mask. It has a bit for each role that chain() signs in
// this file (model, device, account), plus the server-list and grant bits.
constexpr uint16_t ISSUER_MASK = (1 << TB_ROLE_MODEL) | (1 << QIX_ROLE_DEVICE) |
                                 (1 << QIX_ROLE_ACCOUNT) | QIX_MASK_SERVERLIST | QIX_MASK_GRANT;

static int load_seed(const std::string &dir, const char *name, uint8_t out[32])
{
    return qix_seed_file((dir + "/" + name).c_str(), out, 1);
}

int tbp_keys_load(tb_platform *p)
{
    uint8_t seed[32];
    // Creating the devices directory also creates p->dir above it, so the seed files have a place
    // to live.
    if (qix_mkdir_p((p->dir + "/devices").c_str()) < 0 || load_seed(p->dir, "root.seed", seed) < 0)
        return -1;
    qix_mint_keypair(p->root_pk, p->root_sk, seed);
    if (load_seed(p->dir, "issuer.seed", seed) < 0)
        return -1;
    qix_mint_keypair(p->issuer_pk, p->issuer_sk, seed);
    // These two are used as they are, without a signing key pair made from them: one is the X25519
    // private key, the other the input of the model and day key derivations. Replacing secret.seed
    // changes all of those derived keys.
    if (load_seed(p->dir, "server.seed", p->server_priv) < 0 ||
        load_seed(p->dir, "secret.seed", p->secret) < 0)
        return -1;
    qix_x25519_pub(p->server_pub, p->server_priv);
    qix_wipe(seed, sizeof seed);
    qix_mint_cert_opts o = {};
    o.role = QIX_ROLE_ISSUER;
    o.not_after = CERT_FOREVER;
    o.role_mask = ISSUER_MASK;
    memcpy(o.pub1, p->issuer_pk, 32);
    uint8_t cert[QIX_CERT_MAX];
    int n = qix_mint_cert(cert, sizeof cert, &o, p->root_sk);
    if (n < 0)
        return -1;
    p->issuer_cert.assign((const char *)cert, (size_t)n);
    return 0;
}

// An issuer certificate followed by a subject certificate the issuer signs.
static std::string chain(const tb_platform *p, const qix_mint_cert_opts *subject)
{
    uint8_t cert[QIX_CERT_MAX];
    int n = qix_mint_cert(cert, sizeof cert, subject, p->issuer_sk);
    if (n < 0)
        return "";
    // The issuer comes first, the order in which the login and enrolment checks take the two
    // certificates out again.
    return p->issuer_cert + std::string((const char *)cert, (size_t)n);
}

// Login compares subject_b with the claimed number and pub2 with the link's key, so both must be
// filled in here for the certificate to be accepted.
std::string tb_platform_device_cert(const tb_platform *p, uint64_t number, const uint8_t sign_pub[32],
                                    const uint8_t dh_pub[32])
{
    qix_mint_cert_opts o = {};
    o.role = QIX_ROLE_DEVICE;
    o.subject_a = tb_platform_client_id(dh_pub);
    o.subject_b = number;
    uint32_t now = (uint32_t)(qix_unix_ms() / 1000);
    // Starting an hour back tolerates a peer whose clock runs behind: at 1700000000 the
    // certificate is valid from 1699996400 to 1731536000.
    o.not_before = now - 3600;
    o.not_after = now + DEVICE_CERT_S;
    o.key_gen = 1;
    memcpy(o.pub1, sign_pub, 32);
    memcpy(o.pub2, dh_pub, 32);
    return chain(p, &o);
}

std::string tb_platform_account_cert(const tb_platform *p, uint64_t account, const uint8_t dh_pub[32])
{
    qix_mint_cert_opts o = {};
    o.role = QIX_ROLE_ACCOUNT;
    o.subject_a = account;
    uint32_t now = (uint32_t)(qix_unix_ms() / 1000);
    o.not_before = now - 3600;
    o.not_after = now + DEVICE_CERT_S;
    memcpy(o.pub2, dh_pub, 32);
    return chain(p, &o);
}

// Signing key, model key and chain identity depend only on the secret, so every serial shares
// them; the serial and the board hash are what tell two units apart.
void tb_platform_model(const tb_platform *p, const char *serial, qix_enroll_material *out)
{
    *out = qix_enroll_material{};
    uint8_t seed[32], pk[32];
    qix_kdf(seed, p->secret, 32, "model", 5);
    qix_mint_keypair(pk, out->sign_sk, seed);
    qix_mint_cert_opts o = {};
    o.role = TB_ROLE_MODEL;
    o.subject_a = 1;
    o.not_after = CERT_FOREVER;
    memcpy(o.pub1, pk, 32);
    // The same value goes into the certificate and into out->key, because the enrolment statement
    // includes the model certificate's pub2.
    qix_kdf(o.pub2, p->secret, 32, "model-key", 9);
    memcpy(out->key, o.pub2, 32);
    std::string c = chain(p, &o);
    memcpy(out->chain, c.data(), c.size());
    out->chain_len = c.size();
    snprintf(out->serial, sizeof out->serial, "%s", serial);
    out->hw_count = 1;
    snprintf(out->hw[0].name, sizeof out->hw[0].name, "board");
    qix_kdf(seed, serial, strlen(serial), "board", 5);
    memcpy(out->hw[0].hash, seed, sizeof out->hw[0].hash);
    qix_wipe(seed, sizeof seed);
}

std::string tb_platform_mint_list(const tb_platform *p, const std::string &json)
{
    // Sized for the largest result, then cut to the length actually written; a failure gives an
    // empty string.
    std::string out(8 + p->issuer_cert.size() + json.size() + 64, '\0');
    int n = qix_mint_serverlist((uint8_t *)out.data(), out.size(), (const uint8_t *)p->issuer_cert.data(),
                                p->issuer_cert.size(), json.data(), json.size(), p->issuer_sk);
    out.resize(n > 0 ? (size_t)n : 0);
    return out;
}

void tbp_day_key(const tb_platform *p, const char *kind, int64_t day, uint8_t out[32])
{
    char label[48];
    // Kind "probe_keys" and day 20000 give the label "probe_keys-20000". n is used as the label's
    // length, so kind must be short enough for the whole label to fit.
    int n = snprintf(label, sizeof label, "%s-%lld", kind, (long long)day);
    qix_kdf(out, p->secret, 32, label, (size_t)n);
}

// ---- device store -------------------------------------------------------------------------

static std::string device_path(const tb_platform *p, uint64_t number)
{
    return p->dir + "/devices/" + std::to_string(number) + ".json";
}

int tbp_device_save(tb_platform *p, const tbp_device &d)
{
    char buf[512];
    qix_jw w;
    qix_jw_init(&w, buf, sizeof buf);
    qix_jw_obj(&w);
    // Written as a string because device_load reads it back as one.
    qix_jw_kstr(&w, "number", std::to_string(d.number).c_str());
    qix_jw_kstr(&w, "serial", d.serial.c_str());
    qix_jw_kb64(&w, "sign_pub", d.sign_pub, 32);
    qix_jw_kb64(&w, "dh_pub", d.dh_pub, 32);
    qix_jw_end(&w);
    int n = qix_jw_finish(&w);
    if (n < 0 || qix_file_write(device_path(p, d.number).c_str(), buf, (size_t)n, 0600) != 0)
        return -1;
    // The map changes only after the file is written, so a failed save leaves the store in memory
    // as it was.
    p->devices[d.number] = d;
    return 0;
}

static void device_load(tb_platform *p, const std::string &path)
{
    char *text = nullptr;
    long len = qix_file_read(path.c_str(), &text);
    if (len < 0)
        return;
    qix_json_tok toks[32];
    qix_json_doc doc;
    tbp_device d;
    char num[24], serial[QIX_ENROLL_SERIAL_MAX + 1];
    // A file that fails one of these checks is skipped silently. An empty serial is accepted,
    // since devices made by tb_platform_device_cred have none.
    if (qix_json_parse(&doc, text, (size_t)len, toks, 32) == 0 &&
        qix_json_get_str(&doc, 0, "number", num, sizeof num) > 0 &&
        qix_json_get_str(&doc, 0, "serial", serial, sizeof serial) >= 0 &&
        qix_json_get_b64(&doc, 0, "sign_pub", d.sign_pub, 32) == 32 &&
        qix_json_get_b64(&doc, 0, "dh_pub", d.dh_pub, 32) == 32) {
        d.number = strtoull(num, nullptr, 10);
        d.serial = serial;
        // strtoull gives 0 for text without digits, and 0 stands for "no number" elsewhere.
        if (d.number)
            p->devices[d.number] = d;
    }
    free(text);
}

void tbp_devices_load(tb_platform *p)
{
    std::string dir = p->dir + "/devices";
    DIR *dh = opendir(dir.c_str());
    if (!dh)
        return;
    while (dirent *e = readdir(dh)) {
        size_t n = strlen(e->d_name);
        // The length test keeps the pointer inside the name and skips a file called just ".json".
        if (n > 5 && strcmp(e->d_name + n - 5, ".json") == 0)
            device_load(p, dir + "/" + e->d_name);
    }
    closedir(dh);
}

// Eight random digits without a leading zero, then the check digit that makes it valid.
uint64_t tbp_new_number(const tb_platform *p)
{
    for (;;) {
        uint32_t r;
        qix_random(&r, sizeof r);
        // Keeps the body between 10000000 and 99999999: r = 4294967295 leaves 64967295, so the
        // body is 74967295 and the candidates run from 749672950 to 749672959.
        uint64_t body = 10000000 + r % 90000000;
        for (int d = 0; d < 10; d++) {
            uint64_t n = body * 10 + (uint64_t)d;
            // A number is not reserved here; it counts as taken only once tbp_device_save has
            // stored it.
            if (qix_number_parse(std::to_string(n).c_str()) == n && !p->devices.count(n))
                return n;
        }
    }
}

uint64_t tb_platform_client_id(const uint8_t dh_pub[32]) { return qix_fp(dh_pub); }

std::string tb_platform_device_cred(tb_platform *p, uint64_t *number)
{
    // Layout: 8 random bytes, the number in 8 bytes little-endian, the 32-byte identity seed, then
    // the first 4 bytes of a hash over those 48.
    uint8_t raw[52];
    qix_random(raw, 8);
    uint64_t n = tbp_new_number(p);
    store64_le(raw + 8, n);
    qix_random(raw + 16, 32);
    uint8_t h[32];
    qix_kdf(h, nullptr, 0, raw, 48);
    memcpy(raw + 48, h, 4);
    qix_identity id;
    qix_identity_from_seed(&id, raw + 16);
    tbp_device d;
    d.number = n;
    // The store gets only the public keys; the seed leaves in the returned text alone.
    memcpy(d.sign_pub, id.sign_pk, 32);
    memcpy(d.dh_pub, id.dh_pk, 32);
    qix_identity_wipe(&id);
    std::string text(qix_b64url_len(sizeof raw) + 1, '\0');
    text.resize(qix_b64url_encode(raw, sizeof raw, text.data()));
    qix_wipe(raw, sizeof raw);
    if (tbp_device_save(p, d) < 0)
        return "";
    *number = n;
    return "QIXD1." + text;
}
