// The words of "node add", "node del|set|state|wake" and "forward NODE add|del" read before
// anything runs: the command line refuses what the engine's commands would refuse as usage (an
// unknown option, an option without its value, a port out of range, a forward text that does
// not read, a word too many) before it starts a daemon or a core for them. The engine's commands check the same words again when they run.
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cli.h"
#include "cli_int.h"
#include "cli_words.h"
#include "engine/core/local.h"
#include "fwd_text.h"
#include "platform/text.h"
#include "qix/qix.h"

namespace {

// One group of "node add" (its target first), its words' roles in w.
int group_bad(const char *const *argv, const qix_word *w, int n, char *why, size_t size)
{
    char who[QIX_CLI_TEXT_MAX];
    snprintf(who, sizeof who, "peer %s", argv[0]);
    const char *colon = strrchr(argv[0], ':');
    if (colon && qix_port_parse(colon + 1, 1) < 0) {
        snprintf(why, size, "%s: \"%s\" is not a port number (1 to 65535)", who, colon + 1);
        return 2;
    }
    // An address with a key and no port: a direct node whose port was left out (a name given
    // before takes no key).
    unsigned char ip[16];
    bool address = !colon && (inet_pton(AF_INET, argv[0], ip) == 1 || inet_pton(AF_INET6, argv[0], ip) == 1);
    for (int i = 1; i < n && address; i++)
        if (w[i].role == QIX_W_OPTION && w[i].opt->word &&
            (strcmp(w[i].opt->word, "--psk-file") == 0 || strcmp(w[i].opt->word, "--psk") == 0)) {
            snprintf(why, size, "%s: a direct node needs its port: %s:PORT", who, argv[0]);
            return 2;
        }
    for (int i = 1; i < n; i++) {
        const char *a = argv[i];
        if (w[i].role == QIX_W_UNKNOWN || (w[i].role == QIX_W_LACKING && !w[i].opt)) {
            snprintf(why, size, "%s: unknown option %s", who, qix_words_shown(a).text);
            return 2;
        }
        if (w[i].role == QIX_W_LACKING) {
            snprintf(why, size, "%s: %s needs a value", who, a);
            return 2;
        }
        if (w[i].role != QIX_W_VALUE)
            continue;
        const char *opt = argv[i - 1];
        char bad[400];
        if (qix_word_value(w[i], QIX_V_FORWARD) && qix_words_forward_bad(opt[1], a, bad, sizeof bad)) {
            snprintf(why, size, "%s: %s", who, bad);
            return 2;
        }
        if (strcmp(opt, "--name") == 0 && !qix_name_valid(a)) {
            snprintf(why, size, "%s: a name is 1 to 32 letters, digits, '.', '_', '-', not only digits", a);
            return 2;
        }
        if (strcmp(opt, "--nick") == 0 && !qix_nick_valid(a)) {
            snprintf(why, size, "%s: a nick is up to %d bytes of text without control characters "
                                "or direction overrides", who, (int)QIX_NICK_MAX);
            return 2;
        }
    }
    return 0;
}

int node_add_bad(int argc, const char *const *argv, char *why, size_t size)
{
    std::vector<qix_word> w((size_t)argc);
    qix_words_node(argc, argv, w.data());
    // The groups without the flags, in order.
    std::vector<const char *> gw;
    std::vector<qix_word> gr;
    for (int i = 0; i <= argc; i++) {
        if (i < argc && w[i].role == QIX_W_FLAG)
            continue;
        if (i < argc && w[i].role != QIX_W_PLUS) {
            gw.push_back(argv[i]);
            gr.push_back(w[i]);
            continue;
        }
        if (!gw.empty() && group_bad(gw.data(), gr.data(), (int)gw.size(), why, size))
            return 2;
        gw.clear();
        gr.clear();
    }
    return 0;
}

// The items of "forward NODE add|del": their forward texts and options.
int forward_bad(int argc, const char *const *argv, char *why, size_t size)
{
    char items_why[500];
    if (qix_words_forward_items(strcmp(argv[1], "add") == 0, argc - 2, argv + 2, items_why,
                                sizeof items_why, nullptr, nullptr) == 0)
        return 0;
    snprintf(why, size, "%s: %s", argv[0], items_why);
    return 2;
}

// The words of "node del|set|state|wake NODE...": an option they do not take, a value missing or
// refused, a word too many (a node's name never starts with "--").
int node_other_bad(int argc, const char *const *argv, char *why, size_t size)
{
    const char *sub = argv[1];
    if (!strcmp(sub, "state") && argc > 3) {
        snprintf(why, size, "node state %s: %s: one node at a time", argv[2], argv[3]);
        return 2;
    }
    if (!strcmp(sub, "del") || !strcmp(sub, "wake")) {
        for (int i = 2; i < argc; i++)
            if (!strncmp(argv[i], "--", 2) && !(!strcmp(sub, "del") && !strcmp(argv[i], "--forget"))) {
                snprintf(why, size, "node %s: unknown option %s", sub, qix_words_shown(argv[i]).text);
                return 2;
            }
        return 0;
    }
    if (strcmp(sub, "set") != 0)
        return 0;
    for (int i = 3; i < argc; i += 2) {
        bool name = !strcmp(argv[i], "--name"), nick = !strcmp(argv[i], "--nick");
        if (!name && !nick) {
            snprintf(why, size, "node set %s: unknown option %s (--name NAME or --nick TEXT)", argv[2],
                         qix_words_shown(argv[i]).text);
            return 2;
        }
        if (i + 1 >= argc) {
            snprintf(why, size, "node set %s: %s needs a value", argv[2], argv[i]);
            return 2;
        }
        const char *v = argv[i + 1];
        if (name && *v && !qix_name_valid(v)) {
            snprintf(why, size, "%s: a name is 1 to 32 letters, digits, '.', '_', '-', not only digits", v);
            return 2;
        }
        if (nick && !qix_nick_valid(v)) {
            snprintf(why, size, "a nick is up to %d bytes of text without control characters or "
                                "direction overrides", (int)QIX_NICK_MAX);
            return 2;
        }
    }
    return 0;
}

} // namespace

int qix_cli_words_check(int argc, const char *const *argv, char *why, size_t size)
{
    if (argc >= 3 && strcmp(argv[0], "node") == 0 && strcmp(argv[1], "add") == 0)
        return node_add_bad(argc - 2, argv + 2, why, size);
    if (argc >= 3 && strcmp(argv[0], "node") == 0)
        return node_other_bad(argc, argv, why, size);
    if (argc >= 3 && strcmp(argv[0], "forward") == 0 && strcmp(argv[1], "del") == 0)
        return qix_words_forward_del_bad(argc - 2, argv + 2, why, size);
    if (argc >= 3 && strcmp(argv[0], "forward") == 0 &&
        (strcmp(argv[2], "add") == 0 || strcmp(argv[2], "del") == 0))
        return forward_bad(argc - 1, argv + 1, why, size);
    return 0;
}
