// Engine creation: options checked, configuration merged, data directory made, identity loaded,
// then the callee state, the node, the peer table, the modules, the saved peers and the direct
// listener set up. Nothing runs until the engine is started. Every failure undoes what was
// built and leaves one message.
//
// Configuration order: the file (or the setup record), then the settings saved at run time in
// local.json, then the application's overrides; later ones win, so the options an application
// passes always hold.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/crypto.h"
#include "engine/cmd/cmd.h"
#include "engine/core/engine.h"
#include "engine/pub/pub.h"
#include "platform/file_io.h"
#include "platform/log.h"
#include "platform/sys.h"
#include "qix/call.h"

namespace {

// A longer line is refused, not cut, so a value is not silently shortened.
constexpr size_t OVERRIDE_LINE_MAX = 1023;

// The failure of a step: its result code; the message is already in err.
struct Failed {
    // Thrown by fail and TRY and caught in qix_create, so it does not cross the API.
    int code;
};

// For calls that write their own message to err: a negative result only has to be turned into the
// given code. The do-while makes it a single statement, usable after an if without braces.
#define TRY(expr, code)                                                                           \
    do {                                                                                          \
        if ((expr) < 0)                                                                           \
            throw Failed{code};                                                                   \
    } while (0)

// The attribute lets the compiler check the arguments against fmt, the fourth parameter.
[[noreturn]] void fail(int code, char *err, size_t len, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
// Leaves by throwing, so code after a call runs only when the check passed. The message is cut to
// len.
void fail(int code, char *err, size_t len, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, len, fmt, ap);
    va_end(ap);
    throw Failed{code};
}

bool given(const char *s) { return s && *s; }

// The caller owns the result and frees it; nullptr means no memory. The 2 extra bytes are the
// slash and the terminator.
char *path_in(const char *dir, const char *name)
{
    size_t n = strlen(dir) + strlen(name) + 2;
    char *p = static_cast<char *>(malloc(n));
    if (p)
        snprintf(p, n, "%s/%s", dir, name);
    return p;
}

// Blanks inside the text stay: "  a b " has its first other character at 2 and its last at 4, so 3
// characters, "a b", are kept.
std::string trim(const std::string &s, const char *blanks)
{
    size_t a = s.find_first_not_of(blanks);
    if (a == std::string::npos)
        return "";
    return s.substr(a, s.find_last_not_of(blanks) - a + 1);
}

// "key = value" lines into the overrides store.
void read_overrides(qix_engine *e, const char *text, char *err, size_t len)
{
    std::string all = text ? text : "";
    size_t at = 0;
    while (at < all.size()) {
        size_t nl = all.find('\n', at);
        // The last line needs no newline; at then moves to the end and stops the loop.
        std::string line = all.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? all.size() : nl + 1;
        if (line.size() > OVERRIDE_LINE_MAX)
            fail(QIX_EARG, err, len, "overrides: a line is longer than %zu characters", OVERRIDE_LINE_MAX);
        // A # starts a comment wherever it stands, even inside a value: "k = x#y" sets k to "x".
        // Without one, find returns npos and the line stays whole.
        line = line.substr(0, line.find('#'));
        // The first = splits the line, so a value may contain more of them: "k = a=b" gives "a=b".
        // Lines without one, blank lines included, are skipped without an error.
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = trim(line.substr(0, eq), " \t");
        // The carriage return is stripped so that text with CRLF line ends gives the same values.
        std::string value = trim(line.substr(eq + 1), " \t\r");
        if (key.empty())
            continue;
        // Asked before the set, so that a full store gets a message of its own.
        if (!qix_conf_has_room(&e->conf_over, key.c_str()))
            fail(QIX_EARG, err, len, "overrides: more than %d entries", qix_conf_max(&e->conf_over));
        if (qix_conf_set(&e->conf_over, key.c_str(), value.c_str()) < 0)
            fail(QIX_EARG, err, len, "overrides: cannot set '%s'", key.c_str());
    }
}

// Runs before the engine exists, so a failure here has nothing to undo.
void check_options(const qix_options &o, char *err, size_t len)
{
    if (!o.setup && !given(o.conf_dir) && !given(o.conf_file))
        fail(QIX_EARG, err, len, "conf_dir (or qix_options.setup) is needed");
    // A setup record replaces the file, so naming both is refused. The data directory must then be
    // given, as there is no configuration directory to fall back on.
    if (o.setup && (given(o.conf_dir) || given(o.conf_file) || !given(o.data_dir)))
        fail(QIX_EARG, err, len, "qix_options.setup: no conf_dir or conf_file, and a data_dir");
    if (o.flags > (QIX_OPT_NO_SAVED_SETTINGS | QIX_OPT_NO_SAVED_OBJECTS))
        fail(QIX_EARG, err, len, "qix_options.flags: unknown flags");
    if (o.role < QIX_ROLE_DAEMON || o.role > QIX_ROLE_DIRECT)
        fail(QIX_EARG, err, len, "qix_options.role: 0, 1 or 2");
    // -1 leaves the level to the configuration, see apply_log_level.
    if (o.log_level < -1 || o.log_level > QIX_LOG_ERROR)
        fail(QIX_EARG, err, len, "qix_options.log_level: -1 or 0..4");
}

// The data directory, private when it is made here; the temporary files of writers that died
// there are removed.
void make_dir(const char *dir, char *err, size_t len)
{
    if (qix_mkdir_p(dir) < 0)
        fail(QIX_ENOTMADE, err, len, "cannot make the directory %s", dir);
    // Cleaning up is optional: a negative result does not stop the creation.
    int removed = qix_file_tmp_sweep(dir);
    if (removed > 0)
        QIX_LOGI("%s: %d temporary file(s) of an earlier run removed", dir, removed);
}

// The keys the configuration file may hold: the system's and the modules'.
int key_known(void *arg, const char *key)
{
    // arg is the engine that load_conf hands to qix_conf_check_file.
    return qix_conf_known(key) || qix_mod_key_known(static_cast<qix_engine *>(arg), key);
}

// Steps 6 to 10: the file store, the configuration directory, the overrides, the data directory.
void load_conf(qix_engine *e, const qix_options &o, char *err, size_t len)
{
    std::string path;
    if (o.setup) {
        snprintf(e->data_dir, sizeof e->data_dir, "%s", o.data_dir);
        // The directory must exist before qix_setup_conf, which is given its path.
        make_dir(e->data_dir, err, len);
        TRY(qix_setup_conf(o.setup, o.role, e->data_dir, &e->conf_file, err, len), QIX_EARG);
        // Not a real file: the name is there so that cutting the last part below gives the data
        // directory as conf_dir. "/var/q/(qix_setup)" becomes "/var/q".
        path = std::string(e->data_dir) + "/(qix_setup)";
    } else {
        const char *file = given(o.conf_file) ? o.conf_file : "qix.conf";
        // An absolute conf_file stands alone; a relative one is looked up in conf_dir, or in the
        // current directory when none is given.
        path = qix_path_is_abs(file) ? file
                                     : std::string(given(o.conf_dir) ? o.conf_dir : ".") + "/" + file;
        if (path.size() > QIX_ENGINE_PATH_MAX)
            fail(QIX_EARG, err, len, "path too long");
        if (qix_conf_load(&e->conf_file, path.c_str()) < 0) {
            // The direct role can do without a file and goes on with an empty configuration; the
            // other roles stop here.
            if (o.role != QIX_ROLE_DIRECT)
                fail(QIX_ENOTMADE, err, len, "cannot read %s", path.c_str());
        } else {
            qix_conf_check_file(path.c_str(), key_known, e, &e->conf_warnings);
        }
        // A load can succeed and still have met an oversized value or a full store, so both marks
        // are checked apart from its result.
        if (e->conf_file.bad_key[0])
            fail(QIX_EARG, err, len, "%s: the value of '%s' is too long (at most %d characters)",
                 path.c_str(), e->conf_file.bad_key, (int)QIX_CONF_VALUE_MAX);
        if (e->conf_file.full_line) {
            char why[QIX_CONF_PATH_SIZE + 120];
            qix_conf_full_why(&e->conf_file, why, sizeof why);
            fail(QIX_EARG, err, len, "%s", why);
        }
    }
    size_t cut = path.find_last_of("/\\");
    snprintf(e->conf_dir, sizeof e->conf_dir, "%s",
             cut == std::string::npos ? "." : path.substr(0, cut).c_str());
    // Must come before the checks below and the choice of the data directory, which all read the
    // overrides.
    read_overrides(e, o.overrides, err, len);
    if (qix_conf_get(&e->conf_file, "node", nullptr) || qix_conf_get(&e->conf_over, "node", nullptr))
        fail(QIX_EARG, err, len,
             "config: \"node =\" lines are gone: the application makes its peers (qix_peer_create)");
    if (o.setup)
        if (const char *taken = qix_setup_key_taken(&e->conf_over))
            fail(QIX_EARG, err, len, "overrides: '%s' is a field of qix_setup", taken);
    if (!o.setup) {
        // The first one present wins: the option, "dir" in the overrides, "dir" in the file, then
        // the configuration directory. local.json is read from the chosen directory, so its
        // settings cannot take part in the choice.
        const char *dir = given(o.data_dir) ? o.data_dir
                                            : qix_conf_get(&e->conf_over, "dir",
                                                           qix_conf_get(&e->conf_file, "dir", e->conf_dir));
        if (strlen(dir) > QIX_ENGINE_PATH_MAX)
            fail(QIX_EARG, err, len, "path too long");
        snprintf(e->data_dir, sizeof e->data_dir, "%s", dir);
        make_dir(e->data_dir, err, len);
    }
}

// The working configuration has room for every source whole (QIX_CONF_MERGED_MAX): a set fails
// only for memory.
void set_all(qix_conf *dst, const qix_conf *src, char *err, size_t len, const char *what)
{
    for (int i = 0; i < src->n; i++)
        if (qix_conf_set(dst, src->keys[i], src->vals[i]) < 0)
            fail(QIX_ENOMEM, err, len, "%s: cannot set '%s': no memory", what, src->keys[i]);
}

// Settings of local.json that their readers would not take as written (saved by hand, or by
// an older qix): warned about as the file's lines are, under the same rule.
void warn_settings(qix_engine *e)
{
    const qix_conf *c = &e->local.settings;
    for (int i = 0; i < c->n; i++) {
        char why[200];
        // 0 means the value is fine. A value with a complaint is only warned about; merge_conf
        // still merges it.
        if (qix_conf_value_why(c->keys[i], c->vals[i], why, sizeof why) == 0)
            continue;
        // Secret values must not reach the log or the kept warnings, and control characters could
        // garble both.
        const char *v = qix_conf_secret(c->keys[i])          ? "(hidden)"
                        : qix_conf_has_control(c->vals[i]) ? "(a value with control characters)"
                                                           : c->vals[i];
        QIX_LOGW("%s: setting %s = %s: %s", e->local.path, c->keys[i], v, why);
        qix_out_printf(&e->conf_warnings, "%s: setting %s = %s: %s\n", e->local.path, c->keys[i],
                       v, why);
    }
}

// Steps 11 and 12: local.json, and the working configuration: the file, then the settings saved
// at run time, then the application's overrides, which hold over both.
void merge_conf(qix_engine *e, char *err, size_t len)
{
    TRY(qix_local_load(&e->local, e->data_dir, err, len), QIX_ENOTMADE);
    // Raised before the copy, because this store has to hold the entries of all three sources.
    e->conf.max = QIX_CONF_MERGED_MAX;
    if (qix_conf_copy(&e->conf, &e->conf_file) < 0)
        fail(QIX_ENOMEM, err, len, "no memory");
    // With the flag set, local.json is still loaded; only its settings stay out of the working
    // configuration.
    if (!(e->flags & QIX_OPT_NO_SAVED_SETTINGS)) {
        warn_settings(e);
        set_all(&e->conf, &e->local.settings, err, len, "local.json");
    }
    set_all(&e->conf, &e->conf_over, err, len, "overrides");
}

// A level from the options wins over the configuration. The other branch reads e->conf, so this
// has to run after merge_conf.
void apply_log_level(qix_engine *e, int level)
{
    if (level >= 0)
        qix_log_set_level(level);
    else
        qix_conf_apply_log_level(&e->conf);
}

// Step 14.
void make_paths(qix_engine *e, char *err, size_t len)
{
    e->acct_cert_path = path_in(e->data_dir, "account.cert");
    e->node_json_path = path_in(e->data_dir, "node.json");
    const char *state = qix_conf_get(&e->conf, "state", nullptr);
    // Copied, so that state_path is heap memory of its own in both cases.
    e->state_path = state ? strdup(state) : path_in(e->data_dir, "state.json");
    if (!e->acct_cert_path || !e->node_json_path || !e->state_path)
        fail(QIX_ENOTMADE, err, len, "no memory");
    // Puts the default into the working configuration, where qix_node_cfg_from_conf gets it later;
    // make_paths must therefore run before identity_and_cfg.
    if (!qix_conf_get(&e->conf, "serverlist_saved", nullptr)) {
        char *saved = path_in(e->data_dir, "serverlist-saved.bin");
        int r = saved ? qix_conf_set(&e->conf, "serverlist_saved", saved) : -1;
        free(saved);
        if (r < 0)
            fail(QIX_ENOTMADE, err, len, "no memory");
    }
}

// Steps 16 to 18.
void identity_and_cfg(qix_engine *e, char *err, size_t len)
{
    qix_identity_from_seed(&e->id, e->seed);
    // Without a number there is no callee, and later steps test e->callee for that.
    if (e->number) {
        e->callee = static_cast<qix_callee *>(calloc(1, sizeof *e->callee));
        if (!e->callee)
            fail(QIX_ENOTMADE, err, len, "no memory");
        qix_callee_init(e->callee, e->state_path, e->number, e->seed, e->password);
    }
    // The identity and the callee have both been given the seed by now; it must not be wiped any
    // earlier.
    qix_wipe(e->seed, sizeof e->seed);
    qix_node_cfg *cfg = &e->node_cfg;
    // The direct role runs without the platform, so it needs neither root keys nor a server list:
    // it starts from a zeroed record and takes only the UDP port from the configuration.
    if (e->role != QIX_ROLE_DIRECT) {
        if (qix_node_cfg_from_conf(cfg, &e->conf) < 0)
            fail(QIX_ENOTMADE, err, len, "config: root keys and a server list are needed");
    } else {
        memset(cfg, 0, sizeof *cfg);
        cfg->no_platform = 1;
        cfg->udp_port = atoi(qix_conf_get(&e->conf, "udp_port", "0"));
    }
    // Only a daemon takes a number into the node. The other roles have it cleared, along with port
    // mapping, whatever the configuration said.
    if (e->role != QIX_ROLE_DAEMON) {
        cfg->node_role = 0;
        cfg->number = 0;
        cfg->no_portmap = 1;
    } else if (e->number) {
        cfg->node_role = 1;
        cfg->number = e->number;
    }
    // Without a number, the model credential goes to the node as its enrolment material.
    if (e->role == QIX_ROLE_DAEMON && qix_engine_enroll_material(e) < 0)
        fail(QIX_ENOTMADE, err, len, "no memory");
    if (cfg->hosted || cfg->hosted_exec)
        cfg->no_portmap = 1;
    // Read from the working configuration, which build keeps; the stores of the file and the
    // overrides are freed at its end.
    cfg->model = qix_conf_get(&e->conf, "model", e->has_cred ? "NAS" : "console");
    cfg->firmware = QIX_LIB_VERSION;
    cfg->app_name = e->app_name;
    cfg->app_version = e->app_ver;
}

// Step 19 and 20.
void start_node(qix_engine *e, char *err, size_t len)
{
    // With a runtime the loop is a child of it and slot is filled in; otherwise the engine gets a
    // loop of its own.
    e->loop = e->runtime ? qix_runtime_child(e->runtime, &e->slot) : qix_loop_new();
    if (!e->loop)
        fail(QIX_ENOTMADE, err, len, "cannot start the node (UDP socket or server list)");
    // Set before the node is initialised, so that what the loop logs from then on goes to this
    // engine's log.
    qix_loop_set_logctx(e->loop, &e->log);
    if (qix_node_init(&e->node, e->loop, &e->node_cfg, &e->id, &k_node_cbs, e) < 0)
        fail(QIX_ENOTMADE, err, len, "cannot start the node (UDP socket or server list)");
    // Set only once qix_node_init has succeeded. read_account_cert and qix_account_info rely on it
    // before they use the node.
    e->node_up = 1;
    qix_engine_hooks(e);
    qix_calls_attach(&e->node);
}

// Step 21: the first line of account.cert, for the engine and the node's login.
void read_account_cert(qix_engine *e)
{
    // An account certificate plays no part without the platform, or when the engine has a model
    // credential.
    if (e->node_cfg.no_platform || e->has_cred)
        return;
    char *text = nullptr;
    long n = qix_file_read(e->acct_cert_path, &text);
    // No readable file is a normal case: the engine then starts without an account.
    if (n < 0)
        return;
    size_t line = strcspn(text, "\r\n");
    int got = qix_b64url_decode(text, line, e->acct_cert, sizeof e->acct_cert);
    // Text that does not decode leaves the length at 0, which counts as no certificate and does
    // not fail the creation.
    e->acct_cert_len = got > 0 ? (uint32_t)got : 0;
    free(text);
    // The node presents it at login, so the account session outlives a restart.
    if (e->node_up && e->acct_cert_len <= sizeof e->node.acct_cert) {
        memcpy(e->node.acct_cert, e->acct_cert, e->acct_cert_len);
        e->node.acct_cert_len = e->acct_cert_len;
    }
}

// The keys of the overrides outlive their store (its values may be keys): "set" tells that a
// setting of one of them would not hold.
void keep_override_keys(qix_engine *e, char *err, size_t len)
{
    e->over_keys.max = QIX_CONF_MAX_ENTRIES;
    // Stores each key once with an empty value. The lookup falls back to nullptr, which tells a
    // missing key from one stored as "".
    for (int i = 0; i < e->conf_over.n; i++)
        if (!qix_conf_get(&e->over_keys, e->conf_over.keys[i], nullptr) &&
            qix_conf_set(&e->over_keys, e->conf_over.keys[i], "") < 0)
            fail(QIX_ENOMEM, err, len, "no memory");
}

// Step 28.
void open_direct(qix_engine *e, char *err, size_t len)
{
    // No address means no listener, and the local role does not listen even when one is set.
    const char *addr = qix_conf_get(&e->conf, "direct", "");
    if (!*addr || e->role == QIX_ROLE_LOCAL)
        return;
    const char *text = qix_conf_get(&e->conf, "direct_psk", nullptr);
    const char *file = qix_conf_get(&e->conf, "direct_psk_file", nullptr);
    if (!given(text) && !given(file))
        fail(QIX_ENOTMADE, err, len,
             "direct connections need a key: --psk-file FILE (direct_psk_file in qix.conf)");
    uint8_t key[32];
    char why[QIX_DIRECT_WHY_MAX];
    // A key given as text goes before a key file. The key is wiped on each way out: here before
    // fail throws, and below as soon as the listener has been given it.
    if (qix_direct_psk_why(given(text) ? text : nullptr, file, key, why, sizeof why) < 0) {
        qix_wipe(key, sizeof key);
        fail(QIX_ENOTMADE, err, len, "direct: %s", why);
    }
    // Direct connections share the callee's policy when there is one, so both ways in follow the
    // same rules.
    qix_policy *policy = e->callee ? &e->callee->policy : &e->policy;
    e->direct = qix_direct_listen(&e->node, addr, key, policy);
    qix_wipe(key, sizeof key);
    if (!e->direct)
        fail(QIX_ENOTMADE, err, len, "cannot listen for direct connections on %s", addr);
}

// The steps depend on this order, each using what earlier ones left in the engine. It stops at the
// first failure by throwing and undoes nothing itself; qix_create frees the half-built engine.
void build(qix_engine *e, const qix_options &o, char *err, size_t len)
{
    if (!qix_app_name_valid(e->app_name) || !qix_app_ver_valid(e->app_ver))
        fail(QIX_EARG, err, len, "app_name: 1..32 of a-z 0-9 . _ -; app_ver: up to 32 printable characters");
    if (qix_api_init(e) < 0)
        fail(QIX_ENOMEM, err, len, "no memory for API synchronization");
    if (!o.no_log_ring && !(e->log.ring = static_cast<char *>(malloc(QIX_LOG_RING_BYTES))))
        fail(QIX_ENOMEM, err, len, "no memory");
    e->log.level = qix_log_get_level();
    e->log.fn = e->cbs.log;
    e->log.arg = e->cbs.user;
    // From here on log lines go to the engine's log. The previous context is kept so that
    // qix_create can put it back.
    e->log_prev = qix_log_ctx_swap(&e->log);
    load_conf(e, o, err, len);
    merge_conf(e, err, len);
    apply_log_level(e, o.log_level);
    make_paths(e, err, len);
    TRY(qix_engine_identity(e, err, len), QIX_ENOTMADE);
    identity_and_cfg(e, err, len);
    start_node(e, err, len);
    // Comes after start_node, since the certificate is also copied into the running node.
    read_account_cert(e);
    TRY(qix_pub_load(e, err, len), QIX_ENOTMADE);
    if (e->callee) {
        e->callee->hosted_trust = atoi(qix_conf_get(&e->conf, "hosted_trust", "1")) != 0;
        qix_callee_attach(e->callee, &e->node);
    }
    TRY(qix_engine_peers_make(e, err, len), QIX_ENOTMADE);
    TRY(qix_mods_create(e, err, len), QIX_ENOTMADE);
    qix_engine_peers_load(e);
    // Must come before conf_over is freed, as it copies the keys from there.
    keep_override_keys(e, err, len);
    qix_conf_free(&e->conf_file);
    qix_conf_free(&e->conf_over);
    // Reads the merged configuration only, so the two stores freed above are not missed.
    open_direct(e, err, len);
}

} // namespace

// Returns -1 in each case, so a caller can report and return in one statement. A missing or empty
// err buffer is accepted and the message dropped.
int qix_engine_fail(char *err, size_t err_len, const char *fmt, ...)
{
    if (err && err_len) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(err, err_len, fmt, ap);
        va_end(ap);
    }
    return -1;
}

// Checks and copies the caller's structures, allocates the engine and lets build fill it. *out is
// nullptr until everything has succeeded, so after a failure the caller has nothing to free.
int qix_create(const qix_options *opt, qix_engine **out, char *err, size_t len)
{
    if (!err || !len || !out)
        return QIX_EARG;
    *out = nullptr;
    err[0] = 0;
    if (!opt || opt->size < QIX_OPTIONS_MIN)
        return qix_engine_fail(err, len, "options not initialised (qix_options_init)");
    qix_options o;
    // Defaults first, then as many bytes as both sides know. With a caller's record of 64 bytes
    // and 80 here, the last 16 keep their defaults; a longer record is cut.
    qix_options_init_size(&o, sizeof o);
    memcpy(&o, opt, opt->size < sizeof o ? opt->size : sizeof o);
    qix_callbacks cbs;
    qix_callbacks_init_size(&cbs, sizeof cbs);
    if (o.callbacks) {
        if (o.callbacks->size < QIX_CALLBACKS_MIN)
            return qix_engine_fail(err, len, "callbacks not initialised (qix_callbacks_init)");
        memcpy(&cbs, o.callbacks, o.callbacks->size < sizeof cbs ? o.callbacks->size : sizeof cbs);
    }
    try {
        check_options(o, err, len);
    } catch (const Failed &f) {
        return f.code;
    }
    qix_engine *e = new (std::nothrow) qix_engine();
    // The comma keeps the message but returns QIX_ENOMEM instead of the -1 of qix_engine_fail.
    if (!e)
        return qix_engine_fail(err, len, "no memory"), QIX_ENOMEM;
    e->role = o.role;
    e->flags = o.flags;
    e->cbs = cbs;
    // The copy above brought in the caller's size; the engine's own record is complete, so it
    // states the full size.
    e->cbs.size = sizeof cbs;
    e->runtime = o.runtime;
    // Marks that no runtime slot is held until start_node gets one.
    e->slot = -1;
    snprintf(e->app_name, sizeof e->app_name, "%s", o.app_name ? o.app_name : "libqix");
    snprintf(e->app_ver, sizeof e->app_ver, "%s", o.app_ver ? o.app_ver : QIX_LIB_VERSION);
    // Measures the caller's strings because the copies may already be cut to fit and would then
    // pass as valid. The emptied name fails the check at the start of build.
    if ((o.app_name && strlen(o.app_name) > QIX_APP_TEXT_MAX) ||
        (o.app_ver && strlen(o.app_ver) > QIX_APP_TEXT_MAX))
        e->app_name[0] = 0; // refused below with the names' message
    // Must precede build, because load_conf asks the modules which configuration keys they know.
    qix_mods_take(e);
    try {
        build(e, o, err, len);
    } catch (const Failed &f) {
        qix_engine_free(e);
        return f.code;
    }
    // Hands the log context back to what it was before build, so later messages of the caller do
    // not land in this engine's log.
    qix_log_ctx_swap(e->log_prev);
    e->log_prev = nullptr;
    *out = e;
    return 0;
}

qix_loop *qix_engine_loop(qix_engine *e) { return e ? e->loop : nullptr; }
