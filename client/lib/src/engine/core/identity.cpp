// Who the engine is: a device credential from the configuration, or the identity seed file with
// the number and password learnt at enrolment; and, for a device that enrols by model, the model
// credential with its serial number and hardware fingerprint. Every buffer that held a seed or a
// decoded credential is wiped before it goes.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/cert.h"
#include "engine/core/engine.h"
#include "platform/bytes.h"
#include "platform/file_io.h"
#include "platform/hostinfo.h"
#include "platform/json.h"
#include "platform/log.h"

// Settles who an engine is, from its configuration and its data directory. qix_engine_identity
// chooses the path: a 'cred' gives seed, number and password at once and ends there; otherwise the
// seed comes from the identity file, number and password from the node JSON file if it parses, and
// a 'model_cred' adds e->model with serial number and hardware hashes. The credential decoders
// write their outputs only after their checks have passed. The engine owns e->model until
// qix_engine_model_free. Host facts come through one process-wide pointer, so a replacement has to
// be set before qix_engine_identity runs.
static void (*g_host_info)(qix_host_info *) = qix_host_info_get; // replaced by tests

namespace {

constexpr size_t CRED_BYTES = 52;
constexpr size_t MODEL_CRED_MAX = 1200, MODEL_CRED_MIN = 37;
constexpr size_t HW_VALUE_MAX = 159;
constexpr uint8_t ROLE_MODEL_ISSUER = 6, ROLE_MODEL = 2;
constexpr const char *BAD_MODEL = "config: bad 'model_cred' (an QIXV2 model credential from qix-vendor model)";
constexpr const char *NO_HOST_ID =
    "config: 'model_cred' needs the device's serial number ('serial' or 'serial_file'): this host "
    "has neither a network card address nor a machine id";

// Wipes a fixed buffer when the scope ends.
struct Wipe {
    // Only the address is kept, so the buffer must be declared before its Wipe: locals go in
    // reverse order, and the wipe then runs while the buffer still exists, on early returns too.
    void *p;
    size_t n;
    ~Wipe() { qix_wipe(p, n); }
};

// Compares the first 4 bytes of the hash over n bytes with the 4 bytes stored right after them, so
// data must hold n + 4 readable bytes.
bool check_ok(const uint8_t *data, size_t n)
{
    uint8_t h[32];
    qix_kdf(h, nullptr, 0, data, n);
    return memcmp(h, data + n, 4) == 0;
}

int take_cred(qix_engine *e, const char *cred, char *err, size_t len)
{
    uint64_t number;
    uint8_t seed[32];
    Wipe w{seed, sizeof seed};
    if (qix_identity_cred(cred, &number, seed) != 0)
        return qix_engine_fail(err, len, "config: bad 'cred' (a QIXD1 device credential)");
    const char *pw = qix_conf_get(&e->conf, "password", "");
    if (!*pw)
        return qix_engine_fail(err, len, "config: 'password' (the device's default password) goes with 'cred'");
    if (strlen(pw) > QIX_DEVICE_PW_MAX)
        return qix_engine_fail(err, len, "config: 'password' is longer than %zu characters", QIX_DEVICE_PW_MAX);
    e->number = number;
    memcpy(e->seed, seed, 32);
    snprintf(e->password, sizeof e->password, "%s", pw);
    e->has_cred = 1;
    return 0;
}

// Nothing here fails the start: a file that cannot be read or parsed leaves e->number and
// e->password unchanged, and loose permissions only bring a warning, while the same finding on the
// identity file stops qix_engine_identity.
void read_node_json(qix_engine *e)
{
    char *text = nullptr;
    long n = qix_file_read(e->node_json_path, &text);
    if (n < 0)
        return;
    if (qix_file_exposed(e->node_json_path) == 1)
        QIX_LOGW("%s is readable by other users, and it holds the device's password: chmod 600 %s",
                 e->node_json_path, e->node_json_path);
    uint64_t number;
    char pw[QIX_DEVICE_PW_MAX + 1];
    if (qix_identity_node_json(text, (size_t)n, &number, pw) == 0) {
        e->number = number;
        memcpy(e->password, pw, sizeof pw);
    }
    qix_wipe(pw, sizeof pw);
    qix_wipe(text, (size_t)n);
    free(text);
}

// The parse stops at the first colon, so only the first octet is tested for the locally
// administered bit: 02:42:... gives 0x02 and is local, a4:5e:... gives 0xa4 with that bit clear
// and is global.
bool local_admin(const char *mac) { return (strtoul(mac, nullptr, 16) & 0x02) != 0; }

// The host's card addresses, the globally administered ones when there are any, sorted.
std::vector<std::string> host_macs(const qix_host_info &h)
{
    std::vector<std::string> all, global;
    for (int i = 0; i < h.mac_count; i++) {
        all.emplace_back(h.macs[i]);
        if (!local_admin(h.macs[i]))
            global.emplace_back(h.macs[i]);
    }
    std::vector<std::string> out = global.empty() ? all : global;
    // Sorting makes the result independent of the order in which the host lists its cards;
    // serial_of takes the first entry and hw_items joins them, so both would change with that
    // order.
    std::sort(out.begin(), out.end());
    return out;
}

// The first source present wins: 'serial', the first line of 'serial_file', the first card
// address, then the machine id. An empty 'serial' or 'serial_file' does not fall through to the
// next source but ends in an error.
int serial_of(qix_engine *e, const qix_host_info &h, char *err, size_t len)
{
    std::string serial;
    const char *given = qix_conf_get(&e->conf, "serial", nullptr);
    const char *file = qix_conf_get(&e->conf, "serial_file", nullptr);
    if (given) {
        serial = given;
    } else if (file) {
        char *text = nullptr;
        long n = qix_file_read(file, &text);
        if (n < 0)
            return qix_engine_fail(err, len, "config: cannot read serial_file %s", file);
        serial.assign(text, strcspn(text, "\r\n"));
        free(text);
    } else {
        std::vector<std::string> macs = host_macs(h);
        if (!macs.empty()) {
            serial = "mac-";
            for (char c : macs[0])
                if (c != ':')
                    serial += c;
        } else if (h.machine_id[0]) {
            uint8_t hash[32];
            qix_kdf(hash, nullptr, 0, h.machine_id, strlen(h.machine_id));
            char hex[25];
            for (int i = 0; i < 12; i++)
                snprintf(hex + 2 * i, 3, "%02x", hash[i]);
            serial = std::string("mid-") + hex;
        } else {
            return qix_engine_fail(err, len, "%s", NO_HOST_ID);
        }
    }
    if (serial.empty())
        return qix_engine_fail(err, len, "config: the serial number is empty");
    if (serial.size() > QIX_SERIAL_MAX)
        return qix_engine_fail(err, len, "config: the serial number is longer than %zu characters", QIX_SERIAL_MAX);
    snprintf(e->model->serial, sizeof e->model->serial, "%s", serial.c_str());
    return 0;
}

struct Item {
    std::string label, value;
};

// A configured 'hw_info' replaces what the host reports; otherwise the cards give one "mac" item,
// and the machine id is used only when there are no cards. An empty list is an error, so
// fingerprint gets at least one item.
int hw_items(qix_engine *e, const qix_host_info &h, std::vector<Item> *items, char *err, size_t len)
{
    const char *info = qix_conf_get(&e->conf, "hw_info", nullptr);
    if (info) {
        std::string all(info);
        size_t at = 0;
        // Empty pieces are skipped and take no number: "a||b" gives v1=a and v2=b. The <= lets at
        // stand one past a final bar, where substr yields an empty piece and the loop ends.
        while (at <= all.size() && items->size() < QIX_HW_ITEMS_MAX) {
            size_t bar = all.find('|', at);
            std::string piece = all.substr(at, bar == std::string::npos ? std::string::npos : bar - at);
            if (!piece.empty())
                items->push_back({"v" + std::to_string(items->size() + 1), piece.substr(0, HW_VALUE_MAX)});
            if (bar == std::string::npos)
                break;
            at = bar + 1;
        }
        if (items->empty())
            return qix_engine_fail(err, len, "config: no hardware to tell this device by: give 'hw_info'");
        return 0;
    }
    std::vector<std::string> macs = host_macs(h);
    if (!macs.empty()) {
        std::string joined;
        // An address is taken whole or left out. At 17 characters each plus a bar between them,
        // eight take 143 and a ninth would make 161, over the 159 allowed.
        for (const std::string &m : macs)
            if (joined.size() + (joined.empty() ? 0 : 1) + m.size() <= HW_VALUE_MAX)
                joined += (joined.empty() ? "" : "|") + m;
        items->push_back({"mac", joined});
    }
    // qix_hw_items reports no further items on this platform.
    if (items->empty() && h.machine_id[0])
        items->push_back({"mid", std::string(h.machine_id).substr(0, HW_VALUE_MAX)});
    if (items->empty())
        return qix_engine_fail(err, len, "%s", NO_HOST_ID);
    return 0;
}

// Hashes each value under the model credential's seed, stores the first 16 bytes with its label,
// then hashes labels and hashes together into m->fp. Sorting by label makes m->fp independent of
// the order of gathering. The values in items are wiped at the end, so the caller cannot use them
// afterwards.
void fingerprint(qix_model_id *m, std::vector<Item> &items, const uint8_t seed[32])
{
    std::sort(items.begin(), items.end(), [](const Item &a, const Item &b) { return a.label < b.label; });
    std::string fp_in = "qix-hw-v2";
    m->count = (int32_t)items.size();
    for (size_t i = 0; i < items.size(); i++) {
        std::string msg = items[i].label + std::string(1, '\0') + items[i].value;
        uint8_t h[32];
        qix_kdf2(h, seed, 32, "qix hwfp v2", 11, msg.data(), msg.size());
        memcpy(m->hashes[i], h, 16);
        snprintf(m->labels[i], sizeof m->labels[i], "%s", items[i].label.c_str());
        // The length byte marks where each label ends, so two different lists cannot run together
        // into the same input. A lone "mac" item adds 1 + 3 + 16 = 20 bytes to the 9-byte prefix.
        fp_in += (char)items[i].label.size();
        fp_in += items[i].label;
        fp_in.append(reinterpret_cast<const char *>(h), 16);
        qix_wipe(h, sizeof h);
        qix_wipe(msg.data(), msg.size());
    }
    qix_kdf(m->fp, nullptr, 0, fp_in.data(), fp_in.size());
    qix_wipe(fp_in.data(), fp_in.size());
    for (Item &it : items)
        qix_wipe(it.value.data(), it.value.size());
}

int take_model(qix_engine *e, const char *text, char *err, size_t len)
{
    uint8_t seed[32];
    Wipe w{seed, sizeof seed};
    e->model = static_cast<qix_model_id *>(calloc(1, sizeof *e->model));
    if (!e->model)
        return qix_engine_fail(err, len, "no memory");
    if (qix_identity_model_cred(text, e->model, seed) != 0) {
        qix_engine_model_free(e);
        return qix_engine_fail(err, len, "%s", BAD_MODEL);
    }
    // Set only once the credential has decoded. A later failure over serial or hardware returns
    // with e->model still allocated, and qix_engine_model_free then releases it.
    e->has_model = 1;
    qix_host_info h;
    g_host_info(&h);
    if (serial_of(e, h, err, len) < 0)
        return -1;
    std::vector<Item> items;
    if (hw_items(e, h, &items, err, len) < 0)
        return -1;
    fingerprint(e->model, items, seed);
    return 0;
}

} // namespace

// "QIXD1." and 52 bytes: 8 unread, the number, the seed, the check.
int qix_identity_cred(const char *cred, uint64_t *number, uint8_t seed[32])
{
    uint8_t raw[CRED_BYTES + 3];
    Wipe w{raw, sizeof raw};
    const char *b64 = strncmp(cred, "QIXD1.", 6) == 0 ? cred + 6 : nullptr;
    int n = b64 ? qix_b64url_decode(b64, strlen(b64), raw, sizeof raw) : -1;
    // The check covers the 8 unread bytes too. A decoded length other than 52 is refused before
    // check_ok reads the buffer.
    if (n != (int)CRED_BYTES || !check_ok(raw, 48))
        return -1;
    *number = load64_le(raw + 8);
    memcpy(seed, raw + 16, 32);
    return 0;
}

int qix_identity_node_json(const char *text, size_t len, uint64_t *number,
                           char password[QIX_DEVICE_PW_MAX + 1])
{
    qix_json_tok toks[16];
    qix_json_doc doc;
    char num[24], pw[QIX_DEVICE_PW_MAX + 1];
    Wipe w{pw, sizeof pw};
    if (qix_json_parse_file(&doc, text, len, toks, 16) != 0 ||
        qix_json_get_str(&doc, 0, "number", num, sizeof num) < 1 ||
        qix_json_get_str(&doc, 0, "password", pw, sizeof pw) < 0)
        return -1;
    char *end = nullptr;
    // The number is a decimal string that must be used up whole and must not be zero: "12a" stops
    // at the a and "0" gives 0, and both are refused.
    unsigned long long v = strtoull(num, &end, 10);
    if (!end || *end || !v)
        return -1;
    *number = v;
    memcpy(password, pw, sizeof pw);
    return 0;
}

// "QIXV2." and the model's two certificates, its seed and a check.
int qix_identity_model_cred(const char *text, qix_model_id *m, uint8_t seed[32])
{
    uint8_t raw[MODEL_CRED_MAX + 3];
    Wipe w{raw, sizeof raw};
    const char *b64 = strncmp(text, "QIXV2.", 6) == 0 ? text + 6 : nullptr;
    int n = b64 ? qix_b64url_decode(b64, strlen(b64), raw, sizeof raw) : -1;
    if (n < (int)MODEL_CRED_MIN || n > (int)MODEL_CRED_MAX || !check_ok(raw, (size_t)n - 4))
        return -1;
    qix_cert c1, c2;
    int l1 = qix_cert_parse(raw, (size_t)n - 36, &c1);
    int l2 = l1 > 0 ? qix_cert_parse(raw + l1, (size_t)n - 36 - l1, &c2) : -1;
    // The certificates have to fill the space before the 32-byte seed and 4-byte check exactly,
    // issuer first and model second. With n = 436 their lengths must add up to 400, or the
    // credential is refused.
    if (l1 <= 0 || l2 <= 0 || l1 + l2 != n - 36 || l1 + l2 > QIX_CERT_BYTES ||
        c1.role != ROLE_MODEL_ISSUER || c2.role != ROLE_MODEL)
        return -1;
    memcpy(m->chain, raw, (size_t)(l1 + l2));
    m->chain_len = (uint32_t)(l1 + l2);
    memcpy(m->model_key, c2.pub2, 32);
    memcpy(seed, raw + l1 + l2, 32);
    qix_identity mid;
    qix_identity_from_seed(&mid, seed);
    memcpy(m->sign_sk, mid.sign_sk, 64);
    qix_identity_wipe(&mid);
    return 0;
}

void qix_engine_host_info_set(void (*fn)(qix_host_info *))
{
    g_host_info = fn ? fn : qix_host_info_get;
}

int qix_engine_identity(qix_engine *e, char *err, size_t len)
{
    const char *cred = qix_conf_get(&e->conf, "cred", nullptr);
    // A 'cred' that is set decides alone: a bad one is an error and does not fall back to the
    // identity file, and 'model_cred' is not looked at.
    if (cred && *cred)
        return take_cred(e, cred, err, len);
    char path[QIX_ENGINE_PATH_MAX + 16];
    snprintf(path, sizeof path, "%s/identity", e->data_dir);
    // A key that others could read is no secret: whoever copied it can act as this node.
    if (qix_file_exposed(path) == 1)
        return qix_engine_fail(err, len,
                               "%s is readable by other users, so it is no secret: chmod 600 %s "
                               "(or move it away to start with a new identity)",
                               path, path);
    if (qix_seed_file(path, e->seed, 1) < 0)
        return qix_engine_fail(err, len, "cannot read or make %s", path);
    read_node_json(e);
    const char *model = qix_conf_get(&e->conf, "model_cred", nullptr);
    if (model && *model)
        return take_model(e, model, err, len);
    return 0;
}

void qix_engine_model_free(qix_engine *e)
{
    if (!e->model)
        return;
    // The struct holds the model's signing key, so it is wiped before the memory goes back;
    // clearing the pointer makes a second call do nothing.
    qix_wipe(e->model, sizeof *e->model);
    free(e->model);
    e->model = nullptr;
}
