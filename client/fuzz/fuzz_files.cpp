// The files and texts the program reads from its user or disk, which a careless edit, another
// program or an attacker with the file may have written. The first byte picks the reader, the
// rest is the file or text:
//   0: the configuration file, then the node's settings and the log level taken from it;
//   1: a key file (mode 0600), as the identity seed and as a direct connection's key;
//   2: the callee's state file, then what the callee answers from it;
//   3: access policy rules, one per line (TCP rules, then UDP rules and reverse permissions),
//      then the policy asked about a few addresses;
//   4: URLs and host:port texts, one per line (numeric: nothing goes to the resolver);
//   5: expiry texts, device numbers and the small text parsers, one per line.
// Results must keep the readers' own bounds; files are written fresh for every input.
#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <netinet/in.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "channel/ws.h"
#include "node/callee/callee.h"
#include "node/core/node.h"
#include "platform/conf.h"
#include "platform/log.h"
#include "platform/text.h"
#include "qix/call.h"
#include "tunnel/policy.h"

namespace {

char g_dir[64];
void remove_dir()
{
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
}
void log_off(void *, int, const char *) {}

int no_ifs(qix_if_addr *, int, void *) { return 0; } // the LAN table stays empty and local

std::string path(const char *name) { return std::string(g_dir) + "/" + name; }

void write_file(const std::string &p, const uint8_t *data, size_t len)
{
    FILE *f = fopen(p.c_str(), "wb");
    if (!f)
        abort();
    if (len)
        fwrite(data, 1, len, f);
    fclose(f);
    chmod(p.c_str(), 0600);
}

// Calls fn for each line of the text (without its line feed), terminated.
template <class F> void each_line(const uint8_t *data, size_t len, F fn)
{
    std::string text(reinterpret_cast<const char *>(data), len);
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        fn(text.substr(pos, nl - pos).c_str());
        pos = nl + 1;
    }
}

void conf_file(const uint8_t *data, size_t len)
{
    std::string p = path("qix.conf");
    write_file(p, data, len);
    qix_conf c = {};
    qix_conf_load(&c, p.c_str());
    if (c.n < 0 || c.n > QIX_CONF_MAX_ENTRIES)
        abort();
    for (int i = 0; i < c.n; i++)
        if (!c.keys[i][0] || strlen(c.keys[i]) > QIX_CONF_KEY_MAX || strlen(c.vals[i]) > QIX_CONF_VALUE_MAX)
            abort();
    qix_node_cfg cfg = {};
    qix_node_cfg_from_conf(&cfg, &c);
    qix_conf_apply_log_level(&c);
    qix_log_set_level(QIX_LOG_INFO);
    char out[256];
    qix_conf_get_path(&c, "serverlist_saved", "servers.bin", out, sizeof out);
    qix_conf copy = {};
    if (qix_conf_copy(&copy, &c) == 0 && copy.n != c.n)
        abort();
    qix_conf_free(&copy);
    qix_conf_free(&c);
}

void key_file(const uint8_t *data, size_t len)
{
    std::string p = path("key");
    write_file(p, data, len);
    uint8_t seed[32], key[32];
    qix_seed_file(p.c_str(), seed, 0);
    qix_direct_psk(nullptr, p.c_str(), key);
    std::string text(reinterpret_cast<const char *>(data), len);
    qix_direct_psk(text.c_str(), p.c_str(), key);
}

void state_file(const uint8_t *data, size_t len)
{
    std::string p = path("state.json");
    write_file(p, data, len);
    static qix_callee c; // large: not on the stack
    uint8_t seed[32];
    memset(seed, 0x42, sizeof seed);
    qix_callee_init(&c, p.c_str(), 123456782, seed, "default-password");
    if (c.paired_count < 0 || c.paired_count > QIX_CALLEE_PAIRED_MAX || c.revoke_count < 0 ||
        c.revoke_count > QIX_CALLEE_REVOKES_MAX || c.cert_len > sizeof c.cert ||
        strlen(c.password) > QIX_CALLEE_PASSWORD_MAX)
        abort();
    qix_out o = {};
    qix_callee_show(&c, &o);
    qix_out_free(&o);
    qix_policy_clear(&c.policy);
}

sockaddr_storage v4(uint32_t host, uint16_t port)
{
    sockaddr_storage ss = {};
    auto *a = reinterpret_cast<sockaddr_in *>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(host);
    return ss;
}

void policy_rules(const uint8_t *data, size_t len)
{
    static qix_policy pol;
    memset(&pol, 0, sizeof pol);
    int line = 0;
    each_line(data, len, [&](const char *text) {
        switch (line++ % 4) {
        case 0:
            qix_policy_add(&pol, text);
            break;
        case 1:
            qix_policy_add_udp(&pol, text);
            break;
        case 2:
            qix_policy_add_reverse(&pol, text);
            break;
        default: {
            qix_rule r;
            if (qix_policy_parse_rule(text, &r) == 0 &&
                (r.port_lo > r.port_hi || (r.family == AF_INET ? r.prefix > 32 : r.prefix > 128)))
                abort();
        }
        }
    });
    if (pol.ntcp > QIX_POLICY_MAX_TCP || pol.nudp > QIX_POLICY_MAX_UDP || pol.nrev > QIX_POLICY_MAX_REVERSE)
        abort();
    const uint32_t hosts[] = {INADDR_LOOPBACK, 0x0a000001, 0xc0a80101, 0, 0xffffffff};
    for (uint32_t h : hosts)
        for (uint16_t port : {(uint16_t)0, (uint16_t)22, (uint16_t)65535}) {
            sockaddr_storage sa = v4(h, port);
            qix_policy_allowed(&pol, reinterpret_cast<sockaddr *>(&sa));
            qix_policy_udp_allowed(&pol, reinterpret_cast<sockaddr *>(&sa));
        }
    sockaddr_storage s6 = {};
    auto *a6 = reinterpret_cast<sockaddr_in6 *>(&s6);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(443);
    a6->sin6_addr = in6addr_loopback;
    qix_policy_allowed(&pol, reinterpret_cast<sockaddr *>(&s6));
    for (uint32_t port : {0u, 1024u, 50000u, 65535u, 70000u})
        qix_policy_reverse_ok(&pol, port, (int)(port & 1));
}

void addresses(const uint8_t *data, size_t len)
{
    each_line(data, len, [](const char *text) {
        int tls;
        char host[256], pathbuf[512];
        uint16_t port;
        if (qix_url_parse(text, &tls, host, sizeof host, &port, pathbuf, sizeof pathbuf) == 0 &&
            (!host[0] || port == 0 || strlen(host) >= sizeof host || pathbuf[0] != '/'))
            abort();
        sockaddr_storage ss;
        if (qix_addr_parse(text, &ss) == 0 && ss.ss_family != AF_INET && ss.ss_family != AF_INET6)
            abort();
        char back[QIX_ADDR_TEXT];
        qix_addr_str(reinterpret_cast<sockaddr *>(&ss), back, sizeof back);
    });
}

void texts(const uint8_t *data, size_t len)
{
    each_line(data, len, [](const char *text) {
        int64_t e = qix_text_expiry(text, 1767225600);
        if (e < -1)
            abort();
        uint64_t n = qix_number_parse(text);
        if (n && (n < QIX_NUMBER_MIN || n > 999999999))
            abort();
        const char *cur = text;
        int32_t i;
        uint32_t h;
        char word[16];
        qix_text_int(&cur, &i);
        cur = text;
        qix_text_hex(&cur, &h);
        cur = text;
        while (qix_text_word(&cur, word, sizeof word) == 0)
            if (strlen(word) >= sizeof word)
                abort();
        uint8_t mac[6];
        qix_text_mac(text, mac);
        qix_http_status(text);
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = [] {
        static qix_log_ctx quiet = {};
        quiet.fn = log_off;
        quiet.level = QIX_LOG_TRACE;
        qix_log_ctx_swap(&quiet);
        qix_policy_set_if_list(no_ifs, nullptr);
        // In memory where the system has a memory file system: the files are written for
        // every input, and a disk's journal would cost more than the readers.
        bool made = false;
        for (const char *base : {"/dev/shm", "/tmp"}) {
            snprintf(g_dir, sizeof g_dir, "%s/qix-fuzz-XXXXXX", base);
            if ((made = mkdtemp(g_dir) != nullptr))
                break;
        }
        if (!made)
            abort();
        atexit(remove_dir);
        return true;
    }();
    (void)ready;
    if (size < 1 || size > 200000)
        return 0;
    const uint8_t *p = data + 1;
    size_t len = size - 1;
    switch (data[0] % 6) {
    case 0:
        conf_file(p, len);
        break;
    case 1:
        key_file(p, len);
        break;
    case 2:
        state_file(p, len);
        break;
    case 3:
        policy_rules(p, len);
        break;
    case 4:
        addresses(p, len);
        break;
    default:
        texts(p, len);
        break;
    }
    return 0;
}
