// The node's settings from the configuration store, the log level, 32-byte key files, device
// numbers with their check digit, and one line of text for a refused platform request.
#include "node/core/node.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/conf.h"
#include "platform/file_io.h"
#include "platform/log.h"

// Turns text from the store, key files, users and platform replies into checked values. The conf_
// helpers read one setting each and replace unusable text with a fallback, so
// qix_node_cfg_from_conf fails only over 'root' and 'server_pub'. Key text, from a file or given
// directly, goes through qix_seed_text, which takes exactly 32 decoded bytes. qix_platform_err
// reads members through node_member_cut and looks both up in one table, so it has a line of text
// even without a reply.
constexpr size_t ROOT_TEXT_MAX = 511;
constexpr int MS_PER_S = 1000;

// ---- settings -----------------------------------------------------------------------------

// Decimal text as an int; what is not a number reads as 0, what is too large as the limit.
static int conf_int(const qix_conf *conf, const char *key, const char *def)
{
    long long v = strtoll(qix_conf_get(conf, key, def), nullptr, 10);
    // strtoll already stops at the limits of long long, so this clamp sees a defined value:
    // "3000000000" becomes INT_MAX instead of wrapping to a negative number.
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : (int)v;
}

// Unsigned decimal text; what does not begin with a digit (a sign included) reads as 0, what is
// too large as the limit.
static uint64_t conf_u64(const qix_conf *conf, const char *key, const char *def)
{
    const char *text = qix_conf_get(conf, key, def);
    // strtoull accepts a minus sign and negates the result as unsigned, so "-1" would read as the
    // largest 64-bit number. Leading blanks also give 0 here, though strtoull itself would skip
    // them.
    if (*text < '0' || *text > '9')
        return 0;
    return strtoull(text, nullptr, 10);
}

// A port beyond 16 bits would be cut to some other port when bound: any port instead.
static int conf_port(const qix_conf *conf, const char *key)
{
    int port = conf_int(conf, key, "0");
    if (port >= 0 && port <= 65535)
        return port;
    QIX_LOGW("config: '%s' %s is not a port number (0 to 65535), any port is used", key,
             qix_conf_get(conf, key, "0"));
    return 0;
}

// An exact, case-sensitive comparison. A switch tested against "0" therefore stays on for any
// other text, and one tested against "1" stays off for any other text.
static int conf_is(const qix_conf *conf, const char *key, const char *def, const char *value)
{
    return strcmp(qix_conf_get(conf, key, def), value) == 0;
}

// Seconds in the store, milliseconds in the node: "600" gives 600000. A negative value gives 0,
// and a value too large for the product gives 2147483000, the last whole second that fits an int.
static int conf_ms(const qix_conf *conf, const char *key, const char *def)
{
    int s = conf_int(conf, key, def);
    if (s < 0)
        return 0;
    return s > INT_MAX / MS_PER_S ? INT_MAX / MS_PER_S * MS_PER_S : s * MS_PER_S;
}

// Up to two keys from pieces separated by commas and blanks; pieces that are not 32-byte keys
// are skipped.
static int parse_roots(qix_node_cfg *cfg, const char *text)
{
    // strtok_r writes into its input, so it works on a copy. Text beyond 511 bytes is cut off, and
    // a key cut in the middle no longer decodes to 32 bytes and is skipped.
    char copy[ROOT_TEXT_MAX + 1];
    snprintf(copy, sizeof copy, "%s", text);
    char *save = nullptr;
    for (char *p = strtok_r(copy, ", \t", &save); p && cfg->root_count < 2;
         p = strtok_r(nullptr, ", \t", &save)) {
        uint8_t key[32];
        if (qix_b64url_decode(p, strlen(p), key, sizeof key) == 32)
            memcpy(cfg->root[cfg->root_count++], key, 32);
    }
    qix_wipe(copy, sizeof copy);
    // One good key is enough: bad pieces beside it cause no error, and pieces after the second
    // good key are not looked at.
    return cfg->root_count > 0 ? 0 : -1;
}

// An empty value and "off" both mean no path, so a setting can be switched off without removing
// its line.
static const char *path_or_none(const char *v) { return v && *v && strcmp(v, "off") != 0 ? v : nullptr; }

int qix_node_cfg_from_conf(qix_node_cfg *cfg, const qix_conf *conf)
{
    // The zeros also serve as the values of settings that are skipped further down, such as the
    // sleep settings of a node without hosted_exec.
    memset(cfg, 0, sizeof *cfg);
    const char *root = qix_conf_get(conf, "root", nullptr);
    if (!root) {
        QIX_LOGE("config: 'root' (platform root public key) is required");
        return -1;
    }
    if (parse_roots(cfg, root) < 0) {
        QIX_LOGE("config: bad 'root'");
        return -1;
    }
    cfg->serverlist = qix_conf_get(conf, "serverlist", nullptr);
    cfg->serverlist_saved = path_or_none(qix_conf_get(conf, "serverlist_saved", nullptr));
    const char *server = qix_conf_get(conf, "server", nullptr);
    if (server && *server) {
        const char *pub = qix_conf_get(conf, "server_pub", "");
        // An explicit server must come with its own 32-byte key. The key is cleared on failure
        // because the decoder may have written part of it, and cfg->server is set only after the
        // key is accepted.
        if (qix_b64url_decode(pub, strlen(pub), cfg->server_pub, sizeof cfg->server_pub) != 32) {
            memset(cfg->server_pub, 0, sizeof cfg->server_pub);
            QIX_LOGE("config: 'server' needs 'server_pub'");
            return -1;
        }
        cfg->server = server;
    }
    cfg->udp_port = conf_port(conf, "udp_port");
    cfg->max_calls = conf_int(conf, "max_calls", "0");
    cfg->punch_lead_ms = conf_int(conf, "punch_lead_ms", "-1");
    cfg->punch_sockets = conf_int(conf, "punch_sockets", "0");
    cfg->secure = conf_is(conf, "connect_mode", "p2p", "secure");
    // This reaches beyond cfg: reading the settings also switches the UDP hook, off in secure mode
    // and on otherwise.
    qix_udp_hook_on(!cfg->secure);
    cfg->no_portmap = conf_is(conf, "portmap", "1", "0");
    cfg->no_host_report = conf_is(conf, "report_host", "1", "0");
    cfg->hosted = conf_is(conf, "hosted_service", "0", "1");
    cfg->hosted_exec = conf_u64(conf, "hosted_exec", "0");
    // Without hosted_exec, idle_ms stays 0 and node_idle_start arms no idle check, so sig_idle_s
    // alone does not make a node sleep.
    if (cfg->hosted_exec) {
        cfg->idle_ms = conf_ms(conf, "sig_idle_s", "0");
        cfg->wake_ms = conf_ms(conf, "sig_wake_s", "600");
        // UDP is closed on demand only as part of going to sleep, so the setting has no effect
        // without an idle time.
        cfg->udp_on_demand = cfg->idle_ms > 0 && conf_is(conf, "udp_on_demand", "0", "1");
        cfg->udp_public = conf_is(conf, "udp_public", "0", "1");
    }
    cfg->doh_servers = qix_conf_get(conf, "doh_servers", nullptr);
    return 0;
}

int qix_conf_apply_log_level(const qix_conf *conf)
{
    // A missing setting counts as "info"; an unknown name leaves the current level as it was and
    // returns -1.
    const char *name = qix_conf_get(conf, "log_level", "info");
    int level = qix_log_level_parse(name);
    if (level < 0) {
        QIX_LOGW("config: unknown log_level '%s' (error, warn, info, debug, trace)", name);
        return -1;
    }
    qix_log_set_level(level);
    return 0;
}

// ---- key files ----------------------------------------------------------------------------

int qix_seed_text(const char *text, size_t len, uint8_t out[32])
{
    // Editors and qix_seed_file itself end the text with a newline, which is not part of the key.
    // The loop stops at length 0, so an all-blank text is handed to the decoder as empty.
    while (len > 0 && strchr(" \t\r\n", text[len - 1]))
        len--;
    // The buffer is larger than a key so that a somewhat longer text shows up as a length other
    // than 32 and is refused. The caller's buffer is written only on success.
    uint8_t key[48];
    int n = qix_b64url_decode(text, len, key, sizeof key);
    if (n == 32)
        memcpy(out, key, 32);
    qix_wipe(key, sizeof key);
    return n == 32 ? 0 : -1;
}

// A key file: 0, -1 when it holds anything else, or -2 when it cannot be read (errno tells why).
static int read_seed(const char *path, uint8_t out[32])
{
    char *text = nullptr;
    long len = qix_file_read(path, &text);
    // Returns before any other call, so errno still belongs to the failed read when qix_seed_file
    // looks at it.
    if (len < 0)
        return -2;
    int r = qix_seed_text(text, (size_t)len, out);
    // The text is the key in another form, so it is wiped before its memory goes back to the heap.
    qix_wipe(text, (size_t)len);
    free(text);
    return r;
}

int qix_seed_file(const char *path, uint8_t out[32], int create)
{
    int r = read_seed(path, out);
    // Only a missing file is made anew: one that exists but cannot be read now (a descriptor
    // limit, a disk error) still holds the only copy of its key.
    if (r != -2 || !create || errno != ENOENT)
        return r == 0 ? 0 : -1;
    uint8_t seed[32];
    // 32 bytes make 43 base64url characters without padding; the two extra bytes leave room for
    // the newline and a NUL.
    char text[qix_b64url_len(32) + 2];
    qix_random(seed, sizeof seed);
    size_t n = qix_b64url_encode(seed, sizeof seed, text);
    text[n++] = '\n';
    // Mode 0600 keeps the key readable by its owner alone.
    int w = qix_file_write(path, text, n, 0600);
    // The caller gets the new key only once it is in the file. Otherwise it could go on with an
    // identity that is lost at the next start.
    if (w == 0)
        memcpy(out, seed, 32);
    else
        QIX_LOGE("cannot write %s: %s", path, strerror(errno));
    qix_wipe(seed, sizeof seed);
    qix_wipe(text, sizeof text);
    return w == 0 ? 0 : -1;
}

// ---- device numbers -----------------------------------------------------------------------

// The order-10 quasigroup of the Damm check digit.
static const uint8_t k_damm[10][10] = {
    {0, 3, 1, 7, 5, 9, 8, 6, 4, 2}, {7, 0, 9, 2, 1, 5, 4, 8, 6, 3},
    {4, 2, 0, 6, 8, 7, 1, 3, 5, 9}, {1, 7, 5, 0, 9, 8, 3, 4, 2, 6},
    {6, 1, 2, 3, 0, 4, 5, 9, 7, 8}, {3, 6, 7, 4, 2, 0, 9, 5, 8, 1},
    {5, 8, 6, 9, 7, 2, 0, 1, 3, 4}, {8, 9, 4, 5, 3, 6, 2, 0, 1, 7},
    {9, 4, 3, 8, 6, 1, 7, 2, 0, 5}, {2, 5, 8, 1, 4, 3, 6, 7, 9, 0},
};

// Returns the number, or 0 for anything invalid. Blanks, tabs and hyphens may stand anywhere, so
// "123-456-789" and "123456789" are read alike.
uint64_t qix_number_parse(const char *text)
{
    if (!text)
        return 0;
    int interim = 0, digits = 0;
    uint64_t v = 0;
    for (const char *p = text; *p; p++) {
        if (*p == ' ' || *p == '\t' || *p == '-')
            continue;
        // The tenth digit ends the parse, which also keeps v below 1000000000.
        if (*p < '0' || *p > '9' || ++digits > 9)
            return 0;
        // Each digit selects the next row, and a right check digit leads back to 0. For the digits
        // 5, 7, 2 and check digit 4 the rows run 0, 9, 7, 4, 0; with another last digit the end
        // would not be 0.
        interim = k_damm[interim][*p - '0'];
        v = v * 10 + (uint64_t)(*p - '0');
    }
    // Leading zeros keep interim at 0 and so pass the check digit unnoticed; the lower bound
    // refuses numbers that are too small because of them.
    return digits == 9 && interim == 0 && v >= QIX_NUMBER_MIN ? v : 0;
}

// ---- platform errors ----------------------------------------------------------------------

static const struct {
    // Searched from the top by exact text, for the "message" member as well as for "error". "no
    // reply" is filled in by qix_platform_err itself when there is no error text.
    const char *code, *text;
} k_errors[] = {
    {"no_hosted", "no public-mapping server has room right now (all are full or offline); try "
                  "again later, or tell the platform's operator"},
    {"plan_limit", "the account's plan allows no more public mappings (the free plan: none); "
                   "upgrade it or delete one"},
    {"not_publisher", "only the device's owner, or a visitor the owner allows, may open it to "
                      "the internet"},
    {"choose_port", "choosing the public port needs a higher plan; leave the port to the "
                    "platform"},
    {"port_range", "that public port is outside the platform's port ranges"},
    {"port_taken", "that port is already in use"},
    {"mapping_limit", "the account has as many mappings as it may have; delete one first"},
    {"device", "the account has no such device"},
    {"no reply", "the platform did not answer (no connection to it, or it timed out); try again"},
    {"unauthenticated", "not logged in to an account, or the login expired: log in again"},
    {"forbidden", "not allowed"},
    {"not_found", "not found"},
    {"conflict", "conflicts with what is there (or was changed elsewhere: look again)"},
    {"rate_limited", "too many attempts; wait a minute and try again"},
    {"unavailable", "the platform cannot do it right now; try again later"},
    {"timeout", "timed out; try again"},
    {"quota", "this month's traffic of the account is used up"},
    {"internal_error", "the platform had an internal error; try again later"},
    {"bad_request", "the platform did not accept the request (check the values)"},
    {"expired", "expired"},
    {"offline", "the other side is offline"},
    {"unsupported_type", "the platform does not support this (an older server?)"},
};

static const char *err_text(const char *code)
{
    for (const auto &e : k_errors)
        if (strcmp(e.code, code) == 0)
            return e.text;
    return nullptr;
}

// Tells a code such as "port_taken" from free text. Capitals, digits and blanks make it free text,
// which qix_platform_err does not show.
static int is_word(const char *s)
{
    if (!*s)
        return 0;
    for (; *s; s++)
        if (!((*s >= 'a' && *s <= 'z') || *s == '_'))
            return 0;
    return 1;
}

// Copies a string member cut to size - 1 bytes, or leaves out empty when the document, the member
// or the string type is missing. The size must be at least 1, since the terminator is written
// first.
void node_member_cut(const qix_json_doc *doc, int obj, const char *key, char *out, size_t size)
{
    out[0] = '\0';
    int t = doc ? qix_json_get(doc, obj, key) : -1;
    if (t < 0 || doc->toks[t].type != QIX_JSON_STR)
        return;
    char buf[256];
    const char *src = buf;
    size_t n;
    int len = qix_json_str(doc, t, buf, sizeof buf);
    if (len >= 0) {
        n = (size_t)len;
    } else if (!doc->toks[t].escaped) {
        // The string did not fit buf but has no escapes, so its raw bytes in the document are its
        // value and can be cut directly. A long string with escapes is left empty, as its raw
        // bytes would show the escape sequences.
        src = doc->text + doc->toks[t].start;
        n = doc->toks[t].end - doc->toks[t].start;
    } else {
        return;
    }
    if (n > size - 1)
        n = size - 1;
    memcpy(out, src, n);
    out[n] = '\0';
}

void qix_platform_err(const qix_json_doc *doc, char *out, size_t size)
{
    if (!out || size == 0)
        return;
    char error[32], message[32];
    node_member_cut(doc, 0, "error", error, sizeof error);
    // A null document and a reply without "error" both end up here and get the "no reply" text.
    if (!error[0])
        snprintf(error, sizeof error, "no reply");
    node_member_cut(doc, 0, "message", message, sizeof message);
    int word = is_word(message);
    const char *text = err_text(message);
    // The message is the more exact code, so its text goes first: error "conflict" with message
    // "port_taken" gives "conflict (port_taken): that port is already in use".
    if (text) {
        if (word)
            snprintf(out, size, "%s (%s): %s", error, message, text);
        else
            snprintf(out, size, "%s: %s", error, text);
        return;
    }
    // No text for the message, so the error's own text is used. An unknown message code is still
    // shown in brackets, and an unknown error stands alone without a colon.
    text = err_text(error);
    if (word)
        snprintf(out, size, "%s (%s)%s%s", error, message, text ? ": " : "", text ? text : "");
    else
        snprintf(out, size, "%s%s%s", error, text ? ": " : "", text ? text : "");
}
