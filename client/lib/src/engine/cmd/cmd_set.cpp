// Run-time settings: which keys "get" shows and "set" may change, their checks and ranges, how a
// change takes effect (at once for the live keys, at the next start for the others) and whether
// it is remembered for the next start.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/crypto.h"
#include "engine/cmd/cmd.h"
#include "engine/core/engine.h"
#include "engine/peers/peers.h"
#include "engine/pub/pubport.h"
#include "platform/sys.h"
#include "platform/text.h"
#include "qix/call.h"

namespace {

// Keys that take effect at once, in the order of "get" and of the configuration document.
const char *const settable[] = {
    "log_level", "max_calls", "punch_lead_ms", "punch_sockets",
    "hosted_trust", "connect_mode", "peer_idle", "keep_awake",
};
const char *const settable_hosted[] = {"hosted_max_conns", "hosted_ip_conns", "hosted_ip_rate"};
const char *const startup_keys[] = {"control", "control_token", "log", "pidfile", "web_dir"};

constexpr int MAX_CALLS_SHOWN_UNSET = 32;

template <size_t N> bool in(const char *const (&table)[N], const char *key)
{
    for (const char *k : table)
        if (strcmp(k, key) == 0)
            return true;
    return false;
}

// Remembers a setting in local.json for the next start. 0, or -1 when it could not be written
// (the store keeps the value and its write-failed mark; the next save writes it).
int settings_save(qix_engine *e, const char *key, const char *value)
{
    if (qix_conf_set(&e->local.settings, key, value) != 0)
        return -1;
    return qix_local_save(&e->local);
}

// The live effect of a setting whose value check_value took.
void apply_live(qix_engine *e, const char *key, const char *value, long n)
{
    if (strcmp(key, "log_level") == 0) {
        qix_log_set_level(qix_log_level_parse(value));
    } else if (strcmp(key, "max_calls") == 0) {
        e->node_cfg.max_calls = (int)n;
        e->node.cfg.max_calls = (int)n;
    } else if (strcmp(key, "punch_lead_ms") == 0) {
        e->node_cfg.punch_lead_ms = (int)n;
        e->node.cfg.punch_lead_ms = (int)n;
        e->node.punch_lead_ms = n >= 0 ? (int32_t)n : (int32_t)qix_firewall_lead_ms();
    } else if (strcmp(key, "punch_sockets") == 0) {
        e->node_cfg.punch_sockets = (int)n;
        e->node.cfg.punch_sockets = (int)n;
    } else if (strcmp(key, "hosted_trust") == 0) {
        if (e->callee)
            e->callee->hosted_trust = (int32_t)n;
    } else if (strcmp(key, "connect_mode") == 0) {
        if (e->node_up)
            qix_node_set_secure(&e->node, strcmp(value, "secure") == 0);
        e->node_cfg.secure = strcmp(value, "secure") == 0;
    } else if (strcmp(key, "peer_idle") == 0) {
        qix_peers_set_idle(e->peers, (int32_t)n * 1000);
    } else if (in(settable_hosted, key)) {
        if (e->peers)
            qix_peers_limits_conf(e->peers, &e->conf, key, (int)n);
    }
    // keep_awake is read by the application's watcher.
}

// Steps 2 to 10 of a change: the keys that cannot be set and the checks of the value, all but a
// module's own check of its key (module_key: a module knows the key). 0 when the value may be
// stored (or goes to the module), else the exit status with the message written.
int check_value(bool module_key, const char *key, const char *value, long *n, qix_out *out)
{
    if (strcmp(key, "node") == 0 || strcmp(key, "resource") == 0) {
        qix_out_printf(out, "%s: cannot be set this way%s\n", key,
                       key[0] == 'n' ? " (peers: qix_peer_create)" : " (resources: resource add)");
        return 2;
    }
    if (strcmp(key, "cred") == 0) {
        qix_out_printf(out, "%s: cannot be set this way%s\n", key, "");
        return 2;
    }
    if (strcmp(key, "dir") == 0 || strcmp(key, "state") == 0) {
        qix_out_printf(out, "%s: only in qix.conf (it says where local.json is)\n", key);
        return 2;
    }
    // Keys the program reads from qix.conf when it starts, never from local.json: a value set
    // here would be reported as taking effect after a restart and then never would.
    if (in(startup_keys, key)) {
        qix_out_printf(out, "%s: only in qix.conf (read when qix starts, then restart it)\n", key);
        return 2;
    }
    module_key = module_key && !qix_conf_known(key);
    if (!qix_conf_known(key) && !module_key) {
        qix_out_printf(out, "%s: not a configuration key\n", key);
        return 2;
    }
    if (!qix_conf_value_ok(value)) {
        qix_out_printf(out, "%s: the value must be one line without '#' (and under 1000 bytes)\n",
                       key);
        return 2;
    }
    if (module_key)
        return 0;
    // The value's one rule, as the file's check at start and the command line's check read it.
    char why[200];
    if (qix_conf_value_why(key, value, why, sizeof why) != 0) {
        qix_out_printf(out, "%s: %s\n", key, why);
        return 2;
    }
    qix_conf_number(value, LONG_MIN, LONG_MAX, n);
    return 0;
}

bool given(const char *s) { return s && *s; }

// A key's value at the next start once key = value is saved: that value, else a saved setting,
// else the one in use (the file's, or the overrides' that hold over both; a setting not saved
// is only ever one of the live keys, which this is not asked about).
const char *next_value(qix_engine *e, const char *key, const char *set_key, const char *set_value)
{
    if (strcmp(key, set_key) == 0)
        return set_value;
    const char *v = qix_conf_get(&e->local.settings, key, nullptr);
    return v ? v : qix_conf_get(&e->conf, key, nullptr);
}

// Whether the next start would refuse its configuration once key = value is saved: a direct
// listener without a key that reads, a model credential that does not read. 0, or 1 with why.
int start_refuses(qix_engine *e, const char *key, const char *value, char *why, size_t size)
{
    if (strcmp(key, "direct") == 0 || strcmp(key, "direct_psk") == 0 ||
        strcmp(key, "direct_psk_file") == 0) {
        const char *addr = next_value(e, "direct", key, value);
        const char *text = next_value(e, "direct_psk", key, value);
        const char *file = next_value(e, "direct_psk_file", key, value);
        if (!given(addr))
            return 0;
        if (!given(text) && !given(file)) {
            snprintf(why, size, "direct connections need a key: --psk-file FILE (direct_psk_file "
                                "in qix.conf)");
            return 1;
        }
        uint8_t k[32];
        char w[QIX_DIRECT_WHY_MAX];
        int r = qix_direct_psk_why(given(text) ? text : nullptr, file, k, w, sizeof w);
        qix_wipe(k, sizeof k);
        if (r < 0)
            snprintf(why, size, "direct: %s", w);
        return r < 0;
    }
    if (strcmp(key, "server") == 0 || strcmp(key, "server_pub") == 0) {
        if (given(next_value(e, "server", key, value)) &&
            !given(next_value(e, "server_pub", key, value))) {
            snprintf(why, size, "'server' needs 'server_pub' (the server's key)");
            return 1;
        }
        return 0;
    }
    if (strcmp(key, "model_cred") == 0 && given(value)) {
        auto *m = static_cast<qix_model_id *>(calloc(1, sizeof(qix_model_id)));
        uint8_t seed[32];
        int r = m ? qix_identity_model_cred(value, m, seed) : 0;
        qix_wipe(seed, sizeof seed);
        if (m)
            qix_wipe(m, sizeof *m);
        free(m);
        if (r != 0)
            snprintf(why, size, "bad 'model_cred' (a QIXV2 model credential from qix-vendor model)");
        return r != 0;
    }
    return 0;
}

// A setting that would never take effect on this qix is refused, saying why: a key that the
// application's overrides give (for the console program, the command line that started it: they
// hold over every setting, also at the next start of that command line), a key that only a
// node with a platform reads on one of direct links only, and a key read only at a start that
// is not to be saved (gone by then). Module keys follow their module. 0, or 1 with the message.
int not_here(qix_engine *e, const char *key, bool live, int save, bool module_key, qix_out *out)
{
    if (qix_conf_get(&e->over_keys, key, nullptr)) {
        qix_out_printf(out,
                       "%s: given by the command line that started this qix, which holds over "
                       "any setting: not changed\n",
                       key);
        return 1;
    }
    if (e->node_cfg.no_platform && qix_conf_platform_key(key)) {
        qix_out_printf(out,
                       "%s: not used here: this qix runs without the platform (direct links "
                       "only)\n",
                       key);
        return 1;
    }
    if (!live && !save && !module_key) {
        qix_out_printf(out,
                       "%s: read only when qix starts, and a setting not saved is gone by then: "
                       "not changed (set it without --no-save)\n",
                       key);
        return 1;
    }
    return 0;
}

} // namespace

int qix_cmd_is_settable(const char *key)
{
    return key && (in(settable, key) || in(settable_hosted, key));
}

const char *qix_cmd_settable_key(int i)
{
    return i >= 0 && i < (int)(sizeof settable / sizeof *settable) ? settable[i] : nullptr;
}

char *qix_cmd_get(qix_engine *e, const char *key, char *buf, size_t size)
{
    if (strcmp(key, "log_level") == 0)
        snprintf(buf, size, "%s", qix_log_level_name(qix_log_get_level()));
    else if (strcmp(key, "max_calls") == 0)
        snprintf(buf, size, "%d", e->node_cfg.max_calls < 1 ? MAX_CALLS_SHOWN_UNSET : e->node_cfg.max_calls);
    else if (strcmp(key, "punch_lead_ms") == 0)
        snprintf(buf, size, "%d", (int)e->node.punch_lead_ms);
    else if (strcmp(key, "punch_sockets") == 0)
        snprintf(buf, size, "%d", e->node_cfg.punch_sockets > 0 ? e->node_cfg.punch_sockets
                                                                : (int)e->node.sock_budget);
    else if (strcmp(key, "hosted_trust") == 0)
        snprintf(buf, size, "%d", e->callee ? (int)e->callee->hosted_trust
                                            : atoi(qix_conf_get(&e->conf, "hosted_trust", "1")));
    else if (strcmp(key, "connect_mode") == 0)
        snprintf(buf, size, "%s", e->node_cfg.secure ? "secure" : "p2p");
    else if (strcmp(key, "peer_idle") == 0)
        snprintf(buf, size, "%d", e->peers ? (int)(qix_peers_idle(e->peers) / 1000) : 0);
    else
        snprintf(buf, size, "%s",
                 qix_conf_get(&e->conf, key, strcmp(key, "keep_awake") == 0 ? "busy" : ""));
    return buf;
}

int qix_cmd_set(qix_engine *e, const char *key, const char *value, int save, qix_out *out)
{
    bool live = qix_cmd_is_settable(key);
    const char *shown = qix_conf_secret(key) ? "(hidden)" : value;
    long n = 0;
    bool module_key = !qix_conf_known(key) && qix_mod_key_known(e, key);
    int r = check_value(module_key, key, value, &n, out);
    if (r)
        return r;
    // A module's own check: any answer but 0 refuses, and a refusal is a bad value.
    if (module_key && qix_mods_check(e, key, value, out))
        return 2;
    // A new key that a store has no room for changes nothing: the next start reads every saved
    // setting, so none may be kept that it could not take.
    if (save && !qix_conf_has_room(&e->local.settings, key)) {
        qix_out_printf(out, "%s: not set: %s holds %d settings, the most it may\n", key,
                       e->local.path, qix_conf_max(&e->local.settings));
        return 1;
    }
    if (not_here(e, key, live, save, module_key, out))
        return 1;
    char why[QIX_DIRECT_WHY_MAX + 16];
    if (save && start_refuses(e, key, value, why, sizeof why)) {
        qix_out_printf(out, "%s: not set: the next start would refuse it: %s\n", key, why);
        return 1;
    }
    if (!qix_conf_has_room(&e->conf, key)) {
        qix_out_printf(out, "%s: not set: the configuration in use holds %d entries, the most it may\n",
                       key, qix_conf_max(&e->conf));
        return 1;
    }
    if (live)
        apply_live(e, key, value, n);
    const char *when = live ? "" : " (takes effect after a restart)";
    if (save && settings_save(e, key, value) < 0) {
        qix_conf_set(&e->conf, key, value);
        qix_out_printf(out, "%s = %s%s, but cannot write %s yet\n", key, shown,
                       live ? ": in effect now" : when, e->local.path);
        QIX_LOGW("%s = %s%s, but cannot write %s: not saved yet", key, shown, when, e->local.path);
        if (live)
            qix_mods_conf_set(e, key, value);
        return 3;
    }
    qix_conf_set(&e->conf, key, value);
    qix_out_printf(out, "%s = %s%s%s\n", key, shown, when, save ? "" : " (not saved)");
    QIX_LOGI("%s = %s%s", key, shown, save ? " (saved)" : "");
    if (live)
        qix_mods_conf_set(e, key, value);
    return 0;
}

namespace {

// set KEY VALUE [--no-save]: anything else after the value is refused, not dropped. 0, or 2
// with the message.
int set_form(int argc, const char *const *argv, qix_out *out)
{
    if (argc < 3 || argc > 4 || (argc == 4 && strcmp(argv[3], "--no-save") != 0)) {
        qix_out_printf(out, "set KEY VALUE [--no-save]\n");
        return 2;
    }
    return 0;
}

// get [KEY], the key one that exists (a key nobody knows is a mistake to report, not an empty
// value). 0, or 2 with the message.
int get_form(int argc, const char *const *argv, bool module_key, qix_out *out)
{
    if (argc > 2) {
        qix_out_printf(out, "get [KEY]\n");
        return 2;
    }
    if (argc == 2 && !qix_conf_known(argv[1]) && !module_key) {
        qix_out_printf(out, "%s: not a configuration key\n", argv[1]);
        return 2;
    }
    return 0;
}

} // namespace

int qix_cmd_settings_check(int argc, const char *const *argv, qix_out *out)
{
    if (argc < 1)
        return 0;
    bool module_key = argc >= 2 && qix_mods_registered_key(argv[1]);
    if (strcmp(argv[0], "get") == 0)
        return get_form(argc, argv, module_key, out);
    if (strcmp(argv[0], "set") != 0)
        return 0;
    long n = 0;
    int r = set_form(argc, argv, out);
    return r ? r : check_value(module_key, argv[1], argv[2], &n, out);
}

int qix_cmd_set_words(qix_engine *e, int argc, const char *const *argv, qix_out *out)
{
    if (set_form(argc, argv, out) != 0)
        return 2;
    int save = argc == 3;
    if (save && (e->flags & QIX_OPT_NO_SAVED_SETTINGS)) {
        qix_out_printf(out,
                       "%s: settings are not saved here (the application keeps them): set ... "
                       "--no-save\n",
                       argv[1]);
        return 1;
    }
    return qix_cmd_set(e, argv[1], argv[2], save, out);
}

int qix_cmd_get_words(qix_engine *e, int argc, const char *const *argv, qix_out *out)
{
    char buf[600];
    if (argc < 2) {
        for (const char *k : settable)
            qix_out_printf(out, "%-14s = %s\n", k, qix_cmd_get(e, k, buf, sizeof buf));
        return 0;
    }
    if (get_form(argc, argv, qix_mod_key_known(e, argv[1]), out) != 0)
        return 2;
    qix_out_printf(out, "%s\n",
                   qix_conf_secret(argv[1]) ? "(hidden)" : qix_cmd_get(e, argv[1], buf, sizeof buf));
    return 0;
}

int qix_cmd_log_lines(int argc, const char *const *argv, long *lines, qix_out *out)
{
    *lines = 50;
    if (argc < 2)
        return 0;
    // log [-n LINES]: a count that is no number is refused, not read as 0.
    if (strcmp(argv[1], "-n") != 0) {
        qix_out_printf(out, "log [-n LINES]: %s: not an option of log\n", argv[1]);
        return 2;
    }
    if (argc < 3) {
        qix_out_printf(out, "log [-n LINES]: -n needs a number\n");
        return 2;
    }
    char *end = nullptr;
    errno = 0;
    long n = strtol(argv[2], &end, 10);
    if (end == argv[2] || *end || errno == ERANGE) {
        qix_out_printf(out, "log [-n LINES]: LINES is a number\n");
        return 2;
    }
    if (n < 0) {
        qix_out_printf(out, "log [-n LINES]: LINES is 0 or more\n");
        return 2;
    }
    if (argc > 3) {
        qix_out_printf(out, "log [-n LINES]: %s: one word too many\n", argv[3]);
        return 2;
    }
    *lines = n;
    return 0;
}

int qix_cmd_log(int argc, const char *const *argv, qix_out *out)
{
    constexpr size_t RING_BYTES = 16384;
    long n = 50;
    if (qix_cmd_log_lines(argc, argv, &n, out) != 0)
        return 2;
    char *buf = static_cast<char *>(malloc(RING_BYTES));
    if (!buf)
        return 1;
    size_t len = qix_log_recent(buf, RING_BYTES);
    if (n > 0) {
        // The last n lines: start after the n-th newline from the end, not counting a final one.
        size_t start = 0;
        for (size_t i = len; i-- > 0;) {
            if (buf[i] != '\n' || i + 1 == len)
                continue;
            if (--n == 0) {
                start = i + 1;
                break;
            }
        }
        qix_out_printf(out, "%s", buf + start);
    }
    free(buf);
    return 0;
}
