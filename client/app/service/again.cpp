// What "restart" brings back of a daemon: the command it ran ("run", or "listen" with its port)
// and the words after it, as given on its command line.
//   1. The daemon's side: the words, file names made absolute and "-d" left out, as JSON in the
//      context (an array of words), or why they cannot be brought back (a string): a key or a
//      pairing password came on the command line, which qix keeps nowhere, or more words than a
//      restart carries. The status shows it as "restart"; once the daemon runs it is also
//      written to DIR/restart.json, where it outlives the daemon (kill -9, "stop", a reboot).
//   2. The restart's side: the words read back from the status of the running daemon or, when
//      none runs, from that file. A member or a file that is there but cannot be read is said,
//      never passed over for other words.
//   3. What changed at run time: a restart starts the command line again, not the nodes and
//      forwards as they are now. The command line's nodes and their forwards are compared with
//      the peers of the running daemon's status, and the differences named.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "cli_words.h"
#include "platform/file_io.h"
#include "platform/json.h"
#include "platform/log.h"
#include "service/service.h"

namespace {

constexpr const char *AGAIN_FILE = "restart.json";

bool is(const char *a, const char *b) { return strcmp(a, b) == 0; }

void why_json(qix_out *o, const char *why)
{
    qix_out_free(o);
    qix_out_json_str(o, why, strlen(why));
}

// The text of member key ("\"restart\":") in a JSON document, or "" when the document has none.
// Strings are skipped whole, so a text that holds brackets does not end it.
std::string member_text(const char *doc, const char *key)
{
    const char *p = doc ? strstr(doc, key) : nullptr;
    if (!p)
        return "";
    const char *start = p + strlen(key);
    int depth = 0;
    bool in_str = false;
    for (p = start; *p; p++) {
        if (in_str) {
            if (*p == '\\' && p[1])
                p++;
            else if (*p == '"')
                in_str = false;
        } else if (*p == '"') {
            in_str = true;
        } else if (*p == '[' || *p == '{') {
            depth++;
        } else if ((*p == ']' || *p == '}') && --depth < 0) {
            return "";
        }
        if (!in_str && depth == 0)
            return std::string(start, (size_t)(p + 1 - start));
    }
    return "";
}

// One "--node" text of the words: its node, the name it was given and its forwards' count.
struct node_words {
    std::string target, name;
    int forwards = 0;
};

node_words node_of(const char *text)
{
    node_words n;
    std::vector<char> buf(strlen(text) + 1);
    std::vector<const char *> w(QIX_RUN_NODE_WORDS_MAX);
    int count = qix_words_split(text, buf.data(), buf.size(), w.data(), nullptr,
                                QIX_RUN_NODE_WORDS_MAX);
    std::vector<qix_word> role(count > 0 ? (size_t)count : 0);
    qix_words_node((int)role.size(), w.data(), role.data());
    for (size_t i = 0; i < role.size(); i++) {
        if (role[i].role == QIX_W_TARGET && n.target.empty())
            n.target = w[i];
        else if (qix_word_value(role[i], QIX_V_FORWARD))
            n.forwards++;
        else if (role[i].role == QIX_W_VALUE && role[i].opt && role[i].opt->word &&
                 is(role[i].opt->word, "--name"))
            n.name = w[i];
    }
    return n;
}

} // namespace

void app_again_note(app_ctx *ctx, int argc, char **argv)
{
    qix_out *o = &ctx->again;
    qix_out_free(o);
    qix_out_printf(o, "[");
    int opts = 0;
    std::vector<qix_word> role((size_t)argc);
    qix_words_cmd(argc, argv, role.data());
    for (int i = 0; i < argc; i++) {
        const qix_word &r = role[(size_t)i];
        if (r.role == QIX_W_FLAG && is(argv[i], "-d"))
            continue;
        const char *secret = qix_word_value(r, QIX_V_SECRET) ? r.opt->word
                             : qix_word_value(r, QIX_V_NODE) ? app_node_secret(argv[i])
                                                             : nullptr;
        if (secret && is(secret, "--psk"))
            return why_json(o, app_secret_typed("--psk")
                                   ? "its key was typed on standard input (--psk -), which qix "
                                     "keeps nowhere; start it again with the key in a file "
                                     "(--psk-file FILE)"
                                   : "its key was given on the command line (--psk), which qix "
                                     "keeps nowhere; start it again with the key in a file "
                                     "(--psk-file FILE)");
        if (secret)
            return why_json(o, app_secret_typed("-p")
                                   ? "a pairing password was typed on standard input (-p - in a "
                                     "--node text), which qix keeps nowhere; pair that device "
                                     "with qix node add NUMBER -p - instead (the node is kept and "
                                     "connects at every start)"
                                   : "a pairing password was given on its command line (-p in a "
                                     "--node text), which qix keeps nowhere; pair that device "
                                     "with qix node add NUMBER -p - instead (the node is kept and "
                                     "connects at every start)");
        char abs[SVC_AGAIN_WORD_BYTES];
        const char *opt = r.role == QIX_W_VALUE && r.opt ? r.opt->word : "";
        const char *w = svc_abs_value(opt, argv[i], abs, sizeof abs) == 1 ? abs : argv[i];
        int head = i == 0 || (i == 1 && is(argv[0], "listen"));
        if (!head && ++opts > SVC_AGAIN_WORDS) {
            char why[200];
            snprintf(why, sizeof why, "it was started with more than %d words of options, more "
                                      "than a restart carries; start it again by hand",
                     SVC_AGAIN_WORDS);
            return why_json(o, why);
        }
        if (strlen(w) >= SVC_AGAIN_WORD_BYTES) {
            char why[200];
            snprintf(why, sizeof why, "a word of its command line is longer than a restart "
                                      "carries (%zu bytes); start it again by hand",
                     SVC_AGAIN_WORD_BYTES - 1);
            return why_json(o, why);
        }
        qix_out_printf(o, "%s", o->len > 1 ? "," : "");
        qix_out_json_str(o, w, strlen(w));
    }
    qix_out_printf(o, "]");
    if (o->len > QIX_JSON_MAX_FILE / 2)
        why_json(o, "its command line is longer than a restart carries; start it again by hand");
}

int app_again_keep(const app_ctx *ctx)
{
    if (ctx->again.len == 0 || ctx->again.failed)
        return 0;
    char path[sizeof ctx->data_dir + 32];
    snprintf(path, sizeof path, "%s/%s", ctx->data_dir, AGAIN_FILE);
    qix_out text{};
    qix_out_printf(&text, "{\"restart\":");
    qix_out_write(&text, ctx->again.data, ctx->again.len);
    qix_out_printf(&text, ",\"restart_conf\":");
    qix_out_json_str(&text, ctx->conf_path, strlen(ctx->conf_path));
    qix_out_printf(&text, "}\n");
    int rc = 0;
    if (text.failed || qix_file_write(path, text.data, text.len, 0600) != 0) {
        int e = errno;
        // What an older qix left would be brought back in this one's place.
        rc = unlink(path) == 0 || errno == ENOENT ? -1 : -2;
        if (rc == -1)
            QIX_LOGW("cannot write %s (%s): qix restart will not know how this qix ran once it "
                     "has stopped", path, strerror(e));
        else
            fprintf(stderr, "qix: cannot write %s (%s), nor remove the one of an earlier qix (%s), "
                            "which qix restart would bring back in this one's place\n",
                    path, strerror(e), strerror(errno));
    }
    qix_out_free(&text);
    return rc;
}

int svc_again_read(const char *doc, svc_again *again, char *why, size_t why_size)
{
    again->conf[0] = 0;
    std::string conf = member_text(doc, "\"restart_conf\":");
    if (!conf.empty()) {
        qix_json_tok ctoks[2];
        qix_json_doc cd;
        if (qix_json_parse_reply(&cd, conf.data(), conf.size(), ctoks, 2) != 0 ||
            qix_json_str(&cd, 0, again->conf, sizeof again->conf) < 0)
            again->conf[0] = 0;
    }
    std::string member = member_text(doc, "\"restart\":");
    if (member.empty()) {
        snprintf(why, why_size, "it does not say how it was started");
        return 0;
    }
    std::string text = "{\"restart\":" + member + "}";
    std::vector<qix_json_tok> toks(SVC_AGAIN_WORDS + 8);
    qix_json_doc d;
    int v = -1;
    if (qix_json_parse_file(&d, text.data(), text.size(), toks.data(), (int)toks.size()) == 0)
        v = qix_json_get(&d, 0, "restart");
    if (v >= 0 && qix_json_str(&d, v, why, why_size) >= 0)
        return -1;
    snprintf(why, why_size, "its words cannot be read back");
    int count = v >= 0 && toks[v].type == QIX_JSON_ARR ? toks[v].count : 0;
    if (count < 1 || qix_json_str(&d, qix_json_item(&d, v, 0), again->head[0],
                                  sizeof again->head[0]) < 0)
        return -2;
    // "listen" keeps its port beside it; "run" has only options.
    if (!is(again->head[0], "run") && !is(again->head[0], "listen")) {
        snprintf(why, why_size, "it ran an unknown command");
        return -2;
    }
    again->nhead = is(again->head[0], "listen") ? 2 : 1;
    again->nopts = 0;
    if (count < again->nhead || count > again->nhead + SVC_AGAIN_WORDS)
        return -2;
    for (int i = 1; i < count; i++) {
        char *to = i < again->nhead ? again->head[i] : again->opts[again->nopts++];
        if (qix_json_str(&d, qix_json_item(&d, v, i), to, SVC_AGAIN_WORD_BYTES) < 0)
            return -2;
    }
    return 1;
}

int svc_again_load(const app_ctx *ctx, svc_again *again, char *why, size_t why_size)
{
    char path[sizeof ctx->data_dir + 32];
    snprintf(path, sizeof path, "%s/%s", ctx->data_dir, AGAIN_FILE);
    char *text = nullptr;
    if (qix_file_read(path, &text) < 0) {
        int missing = errno == ENOENT;
        snprintf(why, why_size, "%s: %s", path, missing ? "no such file" : strerror(errno));
        return missing ? 0 : -2;
    }
    int rc = svc_again_read(text, again, why, why_size);
    free(text);
    if (rc == 0) {
        snprintf(why, why_size, "%s: not readable as qix's JSON", path);
        rc = -2;
    } else if (rc == -2) {
        std::string what = why;
        snprintf(why, why_size, "%s: %s", path, what.c_str());
    }
    return rc;
}

void svc_again_changes(const char *status, const svc_again *again, qix_out *out)
{
    std::vector<node_words> nodes;
    for (int i = 1; i < again->nopts; i++)
        if (is(again->opts[i - 1], "--node"))
            nodes.push_back(node_of(again->opts[i]));
    size_t len = status ? strlen(status) : 0;
    std::vector<qix_json_tok> toks(len / 2 + 16);
    qix_json_doc d;
    if (len == 0 || qix_json_parse_reply(&d, status, len, toks.data(), (int)toks.size()) != 0)
        return;
    int peers = qix_json_get(&d, 0, "peers");
    if (peers < 0 || toks[peers].type != QIX_JSON_ARR)
        return;
    std::vector<bool> seen(nodes.size());
    for (int k = 0; k < toks[peers].count; k++) {
        int p = qix_json_item(&d, peers, k);
        char name[300] = "", label[300] = "", source[32] = "";
        qix_json_get_str(&d, p, "name", name, sizeof name);
        qix_json_get_str(&d, p, "label", label, sizeof label);
        qix_json_get_str(&d, p, "source", source, sizeof source);
        // The forwards of this run: those kept in local.json come back at any start.
        int maps = qix_json_get(&d, p, "mappings"), temp_fwds = 0;
        for (int m = 0; maps >= 0 && m < toks[maps].count; m++) {
            int saved = 0;
            qix_json_bool(&d, qix_json_get(&d, qix_json_item(&d, maps, m), "saved"), &saved);
            temp_fwds += !saved;
        }
        const char *shown = *label ? label : name;
        size_t i = 0;
        while (i < nodes.size() &&
               !(nodes[i].target == name || (*label && (nodes[i].target == label ||
                                                        nodes[i].name == label))))
            i++;
        const char *what = nullptr;
        if (i < nodes.size()) {
            seen[i] = true;
            if (temp_fwds != nodes[i].forwards)
                what = "its forwards changed";
        } else if (is(source, "temporary")) {
            what = "added for this run";
        }
        if (what)
            qix_out_printf(out, "%s%s (%s)", out->len ? ", " : "", shown, what);
    }
    for (size_t i = 0; i < nodes.size(); i++)
        if (!seen[i])
            qix_out_printf(out, "%s%s (removed)", out->len ? ", " : "",
                           nodes[i].name.empty() ? nodes[i].target.c_str() : nodes[i].name.c_str());
}
