// The words of "run" and "listen", read whole as the daemon takes them: the overrides laid over
// the configuration, the nodes of the command line, the log and pid files, the role of the core.
// Reading opens, binds and starts nothing, so the commands that keep words to start a daemon
// with later ("start", "restart", "service install") read them with this same reader first, and
// refuse what the daemon would refuse before anything is stopped, remembered or installed.
//   1. app_run_read: the options in any order, each checked as it is read (ports, one-line
//      values, node texts as "node add" reads them), then what they make together (a one-shot
//      run needs a node; without a platform a node is direct and needs its port);
//   2. app_run_check: the same, and what the core would refuse at its start: every key file
//      (read with the core's own key reader), a direct node with no key that is not saved, a
//      direct listener with no key.
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

#include "app.h"
#include "cli.h"
#include "cli_words.h"
#include "crypto/crypto.h"
#include "engine/core/local.h"
#include "node/core/node.h"
#include "platform/sys.h"
#include "qix/call.h"
#include "qix/qix.h"

namespace {

enum { EXIT_OK = 0, EXIT_FAIL = 1, EXIT_USAGE = 2 };

bool is(const char *a, const char *b) { return strcmp(a, b) == 0; }

std::string abs_path(const char *path)
{
    char out[APP_PATH_SIZE];
    if (qix_abspath(path, out, sizeof out) != 0)
        return path;
    return out;
}

// Adds "key = value" to the overrides; a value over more than one line, or with a comment, is
// refused with a message. 0, or -1.
int add_override(app_run_words *w, const char *key, const char *value)
{
    if (strpbrk(value, "\r\n#")) {
        fprintf(stderr, "%s: one line without '#'\n", key);
        return -1;
    }
    qix_out_printf(&w->overrides, "%s = %s\n", key, value);
    return 0;
}

// An option the command does not take, or one without its value: the usage of the command.
int usage(const char *who, const char *cmd, const char *word, bool unknown)
{
    if (unknown)
        fprintf(stderr, "%s: unknown option %s\n", who, qix_words_shown(word).text);
    else
        fprintf(stderr, "%s: %s needs a value\n", who, word);
    app_usage_of(cmd);
    return EXIT_USAGE;
}

// The nodes of "run": their words as node add reads them, "+" between nodes, a key file made
// absolute; the key files and the direct nodes without a key beside.
void node_words(app_run_words *w, const std::vector<const char *> &texts)
{
    w->all_direct = !texts.empty();
    for (size_t k = 0; k < texts.size(); k++) {
        if (k > 0)
            w->node_args.push_back("+");
        std::vector<char> buf(strlen(texts[k]) + 1);
        std::vector<const char *> words(QIX_RUN_NODE_WORDS_MAX);
        int n = qix_words_split(texts[k], buf.data(), buf.size(), words.data(), nullptr,
                                QIX_RUN_NODE_WORDS_MAX);
        std::vector<qix_word> role(n > 0 ? (size_t)n : 0);
        qix_words_node((int)role.size(), words.data(), role.data());
        const char *node = nullptr;
        int key = 0;
        for (size_t i = 0; i < role.size(); i++) {
            std::string word = words[i];
            if (role[i].role == QIX_W_TARGET)
                node = words[i];
            if (role[i].role == QIX_W_OPTION && role[i].opt->word)
                key |= is(role[i].opt->word, "--psk") || is(role[i].opt->word, "--psk-file");
            if (qix_word_value(role[i], QIX_V_FILE)) {
                word = abs_path(words[i]);
                w->key_files.push_back(word);
            }
            w->node_args.push_back(word);
        }
        bool direct = node && strchr(node, ':');
        if (!direct)
            w->all_direct = 0;
        if (direct && !key)
            w->keyless.push_back(node);
        qix_wipe(buf.data(), buf.size());
    }
}

// Without a platform (no configuration, or one without root) a node is direct: a first word that
// is no device number is a host whose port was left out. Without a configuration no name given
// before can stand there either; with one, an address still needs its port. 0, or the status.
int nodes_reachable(const app_ctx *ctx, const char *who, const std::vector<const char *> &texts,
                    int all_direct)
{
    int platform = ctx->conf_read && qix_conf_get_n(&ctx->conf, "root", 0);
    for (size_t k = 0; k < texts.size() && !platform; k++) {
        std::vector<char> buf(strlen(texts[k]) + 1);
        std::vector<const char *> words(QIX_RUN_NODE_WORDS_MAX);
        int n = qix_words_split(texts[k], buf.data(), buf.size(), words.data(), nullptr,
                                QIX_RUN_NODE_WORDS_MAX);
        const std::string first = n > 0 ? words[0] : "";
        qix_wipe(buf.data(), buf.size());
        unsigned char ip[16];
        int address = inet_pton(AF_INET, first.c_str(), ip) == 1 ||
                      inet_pton(AF_INET6, first.c_str(), ip) == 1;
        if (!first.empty() && first.find(':') == std::string::npos &&
            !qix_number_parse(first.c_str()) && (!ctx->conf_read || address)) {
            char shown[QIX_WORD_BYTES];
            qix_words_text_shown(texts[k], shown, sizeof shown);
            fprintf(stderr, "%s --node \"%s\": a direct node needs its port: %s:PORT\n", who,
                    shown, first.c_str());
            return EXIT_USAGE;
        }
    }
    if (!ctx->conf_read && !all_direct) {
        fprintf(stderr,
                "qix: cannot read the configuration %s\nGive the configuration file with -c FILE "
                "(qix -c FILE %s ...); qix help explains the commands.\n",
                ctx->conf_path, "run");
        return EXIT_FAIL;
    }
    return EXIT_OK;
}

int read_run(const app_ctx *ctx, const char *who, int argc, char **argv, app_run_words *w)
{
    // The words as the node reads them, within the bounds of how many nodes and words.
    char why[900];
    if (qix_words_run_check(argc, argv, why, sizeof why) != 0) {
        fprintf(stderr, "%s%s%s\n", who, why[0] == '-' ? " " : ": ", why);
        return EXIT_USAGE;
    }
    int once = 0;
    std::vector<const char *> texts;
    std::string what = std::string(who);
    std::vector<qix_word> role((size_t)argc);
    qix_words_cmd(argc, argv, role.data());
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (role[(size_t)i].role == QIX_W_UNKNOWN || role[(size_t)i].role == QIX_W_LACKING)
            return usage(who, "run", a, role[(size_t)i].role == QIX_W_UNKNOWN);
        if (role[(size_t)i].role == QIX_W_FLAG) {
            once |= is(a, "--once");
            w->daemon |= is(a, "-d");
            if (is(a, "--keep"))
                w->keep |= APP_KEEP_TEMP;
            continue;
        }
        if (role[(size_t)i].role != QIX_W_OPTION)
            continue;
        const char *v = argv[++i];
        if (is(a, "--direct")) {
            if (app_port_ok((what + " --direct").c_str(), v, 0) != 0 ||
                add_override(w, "direct", v) != 0)
                return EXIT_USAGE;
            w->direct = v;
            w->direct_given = 1;
        } else if (is(a, "--psk-file")) {
            w->psk_file = abs_path(v);
            if (add_override(w, "direct_psk_file", w->psk_file.c_str()) != 0)
                return EXIT_USAGE;
            w->key_files.push_back(w->psk_file);
        } else if (is(a, "--node")) {
            texts.push_back(v); // within the bound: the words were read whole above
        } else if (is(a, "--log")) {
            w->log_path = abs_path(v);
        } else {
            w->pid_path = abs_path(v);
        }
    }
    if (once && texts.empty()) {
        fprintf(stderr, "%s --once: with which node? (--node \"NUMBER ...\")\n", who);
        return EXIT_USAGE;
    }
    node_words(w, texts);
    if (int rc = nodes_reachable(ctx, who, texts, w->all_direct))
        return rc;
    if (ctx->conf_read && !once) {
        w->mode = APP_MODE_RUN;
        // A configuration that names no platform (no root key) cannot run the platform's node:
        // with direct nodes only (or none yet) it runs a daemon of direct peers.
        w->no_platform = !qix_conf_get_n(&ctx->conf, "root", 0) && (texts.empty() || w->all_direct);
        w->role = w->no_platform ? APP_ROLE_DIRECT : APP_ROLE_DAEMON;
        return EXIT_OK;
    }
    w->mode = APP_MODE_ONCE;
    if (once)
        w->keep &= ~(uint32_t)APP_KEEP_TEMP;
    else
        w->keep |= APP_KEEP_TEMP;
    if (w->all_direct) {
        qix_out_printf(&w->overrides, "direct = \n");
        w->direct = "";
        w->direct_given = 1;
    }
    w->role = w->all_direct ? APP_ROLE_DIRECT : APP_ROLE_LOCAL;
    return EXIT_OK;
}

int read_listen(const char *who, int argc, char **argv, app_run_words *w)
{
    w->mode = APP_MODE_LISTEN;
    w->role = APP_ROLE_DIRECT;
    if (argc < 2) {
        fprintf(stderr, "%s: which port? e.g. qix listen 9850 --psk-file key\n", who);
        return EXIT_USAGE;
    }
    if (app_port_ok(who, argv[1], 0) != 0 || add_override(w, "direct", argv[1]) != 0)
        return EXIT_USAGE;
    w->direct = argv[1];
    std::vector<qix_word> role((size_t)argc);
    qix_words_cmd(argc, argv, role.data());
    for (int i = 2; i < argc; i++) {
        const char *a = argv[i];
        if (role[(size_t)i].role == QIX_W_UNKNOWN || role[(size_t)i].role == QIX_W_LACKING)
            return usage(who, "listen", a, role[(size_t)i].role == QIX_W_UNKNOWN);
        if (role[(size_t)i].role == QIX_W_FLAG) {
            w->daemon |= is(a, "-d"); // --keep: a listen keeps nothing of its own
            continue;
        }
        if (role[(size_t)i].role != QIX_W_OPTION)
            continue;
        const char *v = argv[++i];
        if (is(a, "--psk-file")) {
            w->psk_file = abs_path(v);
            if (add_override(w, "direct_psk_file", w->psk_file.c_str()) != 0)
                return EXIT_USAGE;
            w->key_files.push_back(w->psk_file);
            w->keep |= APP_KEEP_PSK;
        } else if (is(a, "--psk")) {
            if (add_override(w, "direct_psk", v) != 0)
                return EXIT_USAGE;
            w->keep |= APP_KEEP_PSK;
        } else if (is(a, "--allow")) {
            char rule[600];
            if (snprintf(rule, sizeof rule, "net %s %s", v, v) >= (int)sizeof rule) {
                fprintf(stderr, "%s --allow: an address or network, not %zu characters\n", who, strlen(v));
                return EXIT_USAGE;
            }
            if (add_override(w, "resource", rule) != 0)
                return EXIT_USAGE;
            qix_res res;
            char why[200];
            if (qix_res_from_line(&res, rule, why, sizeof why) < 0) {
                fprintf(stderr, "%s --allow %s: %s\n", who, v, why);
                return EXIT_USAGE;
            }
            w->allow = 1;
        } else if (is(a, "--log")) {
            w->log_path = abs_path(v);
        } else {
            w->pid_path = abs_path(v);
        }
    }
    if (!(w->keep & APP_KEEP_PSK)) {
        fprintf(stderr, "listen needs --psk-file F (or --psk - to type the key); make a key with: "
                        "qix genpsk\n");
        return EXIT_USAGE;
    }
    w->keep &= ~(uint32_t)APP_KEEP_TEMP;
    w->direct_given = 1;
    return EXIT_OK;
}

// The direct listener the core would open, and its key, as the core finds them: the words'
// overrides over the settings saved at run time (local.json) over the configuration. 0, or the
// status after the message.
int direct_key_ok(const app_ctx *ctx, const char *who, const app_run_words *w, const qix_local *l)
{
    auto value = [&](const char *key) -> std::string {
        if (l) {
            const char *v = qix_conf_get(&l->settings, key, nullptr);
            if (v)
                return v;
        }
        return qix_conf_get(&ctx->conf, key, "");
    };
    std::string direct = w->direct_given ? w->direct : value("direct");
    if (direct.empty() || w->role == APP_ROLE_LOCAL || w->mode == APP_MODE_LISTEN)
        return EXIT_OK; // listen's key was read from its words
    std::string text = value("direct_psk");
    std::string file = w->psk_file.empty() ? value("direct_psk_file") : w->psk_file;
    if (text.empty() && file.empty()) {
        fprintf(stderr, "%s --direct %s: direct connections need a key: --psk-file FILE "
                        "(direct_psk_file in qix.conf)\n", who, direct.c_str());
        return EXIT_USAGE;
    }
    uint8_t key[32];
    char why[QIX_DIRECT_WHY_MAX];
    int rc = qix_direct_psk_why(text.empty() ? nullptr : text.c_str(), file.c_str(), key, why,
                                sizeof why);
    qix_wipe(key, sizeof key);
    qix_wipe(text.data(), text.size());
    if (rc == 0)
        return EXIT_OK;
    fprintf(stderr, "%s --direct %s: %s\n", who, direct.c_str(), why);
    return EXIT_USAGE;
}

} // namespace

int app_port_ok(const char *what, const char *addr, long lo)
{
    const char *colon = strrchr(addr, ':');
    const char *port = colon ? colon + 1 : addr;
    if (qix_port_parse(port, lo) >= 0)
        return 0;
    fprintf(stderr, "%s: \"%s\" is not a port number (%ld to 65535)\n", what, port, lo);
    return -1;
}

void app_run_words_free(app_run_words *w)
{
    qix_out_free(&w->overrides);
    *w = app_run_words{};
}

int app_run_read(const app_ctx *ctx, const char *who, int argc, char **argv, app_run_words *w)
{
    app_run_words_free(w);
    if (argc < 1 || (!is(argv[0], "run") && !is(argv[0], "listen"))) {
        fprintf(stderr, "%s: which command? (run ... | listen PORT ...)\n", who);
        return EXIT_USAGE;
    }
    return is(argv[0], "run") ? read_run(ctx, who, argc, argv, w)
                              : read_listen(who, argc, argv, w);
}

int app_run_check(const app_ctx *ctx, const char *who, int argc, char **argv)
{
    app_run_words w;
    int rc = app_run_read(ctx, who, argc, argv, &w);
    qix_local l;
    char err[1200];
    int loaded = rc == EXIT_OK && qix_local_load(&l, ctx->data_dir, err, sizeof err) == 0;
    for (size_t i = 0; rc == EXIT_OK && i < w.key_files.size(); i++) {
        uint8_t key[32];
        char why[QIX_DIRECT_WHY_MAX];
        if (qix_direct_psk_why(nullptr, w.key_files[i].c_str(), key, why, sizeof why) != 0) {
            fprintf(stderr, "%s --psk-file %s: %s\n", who, w.key_files[i].c_str(), why);
            rc = EXIT_USAGE;
        }
        qix_wipe(key, sizeof key);
    }
    // A direct node without a key is one saved before, whose key local.json keeps.
    for (size_t i = 0; rc == EXIT_OK && i < w.keyless.size(); i++)
        if (!loaded || !qix_local_dev(&l, w.keyless[i].c_str(), 0)) {
            fprintf(stderr, "%s --node: peer %s: needs --psk-file F\n", who, w.keyless[i].c_str());
            rc = EXIT_USAGE;
        }
    if (rc == EXIT_OK)
        rc = direct_key_ok(ctx, who, &w, loaded ? &l : nullptr);
    if (loaded)
        qix_local_free(&l);
    app_run_words_free(&w);
    return rc;
}
