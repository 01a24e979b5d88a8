// The words of "node add", "node del|set|state|wake" and "forward NODE add|del" read before
// anything runs: the command line refuses what the engine's commands would refuse as usage (an
// unknown option, an option without its value, a port out of range, a forward text that does
// not read, a word too many) before it starts a daemon or a core for them. The engine's commands check the same words again when they run.
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

#include "cli.h"
#include "cli_int.h"
#include "engine/core/local.h"
#include "fwd_text.h"
#include "platform/text.h"
#include "qix/qix.h"

namespace {

bool is_flag(const char *w)
{
    return strcmp(w, "--once") == 0 || strcmp(w, "--temp") == 0 || strcmp(w, "--on-demand") == 0 ||
           strcmp(w, "--no-wait") == 0;
}

bool node_option(const char *w)
{
    return strcmp(w, "-p") == 0 || strcmp(w, "--psk") == 0 || strcmp(w, "--psk-file") == 0 ||
           strcmp(w, "--name") == 0 || strcmp(w, "--nick") == 0;
}

// A forward KIND SPEC of the built-in kinds that does not read: 2 with why filled, else 0 (the
// module kinds read their own texts in the engine).
int spec_bad(const char *who, const char *kind, const char *spec, char *why, size_t size)
{
    char letter = kind[1];
    if (letter != 'L' && letter != 'D' && letter != 'R')
        return 0;
    qix_forward_opt o;
    char scratch[QIX_FWD_WHY_TEXT];
    if (qix_fwd_parse(letter, spec, &o, scratch, sizeof scratch) == 0)
        return 0;
    char field[QIX_FWD_WHY_TEXT];
    qix_fwd_why(letter, spec, field, sizeof field);
    snprintf(why, size, "%s: bad forward %s %s: %s", who, kind, spec, field);
    return 2;
}

// One group of "node add" (its target first).
int group_bad(const char *const *w, int n, char *why, size_t size)
{
    char who[QIX_CLI_TEXT_MAX];
    snprintf(who, sizeof who, "peer %s", w[0]);
    const char *colon = strrchr(w[0], ':');
    if (colon && qix_port_parse(colon + 1, 1) < 0) {
        snprintf(why, size, "%s: \"%s\" is not a port number (1 to 65535)", who, colon + 1);
        return 2;
    }
    // An address with a key and no port: a direct node whose port was left out (a name given
    // before takes no key).
    unsigned char ip[16];
    bool address = !colon && (inet_pton(AF_INET, w[0], ip) == 1 || inet_pton(AF_INET6, w[0], ip) == 1);
    for (int i = 1; i < n && address; i++)
        if (strcmp(w[i], "--psk-file") == 0 || strcmp(w[i], "--psk") == 0) {
            snprintf(why, size, "%s: a direct node needs its port: %s:PORT", who, w[0]);
            return 2;
        }
    for (int i = 1; i < n; i += 2) {
        if (!node_option(w[i]) && !qix_cli_kind_word(w[i])) {
            snprintf(why, size, "%s: unknown option %s", who, w[i]);
            return 2;
        }
        if (i + 1 >= n) {
            snprintf(why, size, "%s: %s needs a value", who, w[i]);
            return 2;
        }
        if (qix_cli_kind_word(w[i]) && spec_bad(who, w[i], w[i + 1], why, size))
            return 2;
        if (strcmp(w[i], "--name") == 0 && !qix_name_valid(w[i + 1])) {
            snprintf(why, size, "%s: a name is 1 to 32 letters, digits, '.', '_', '-', not only digits",
                     w[i + 1]);
            return 2;
        }
    }
    return 0;
}

int node_add_bad(int argc, const char *const *argv, char *why, size_t size)
{
    const char *w[QIX_CLI_WORDS_MAX];
    int n = 0;
    for (int i = 0; i < argc && n < QIX_CLI_WORDS_MAX; i++)
        if (!is_flag(argv[i]))
            w[n++] = argv[i];
    for (int start = 0; start < n;) {
        int end = start;
        while (end < n && strcmp(w[end], "+") != 0)
            end++;
        if (end > start && group_bad(w + start, end - start, why, size))
            return 2;
        start = end + 1;
    }
    return 0;
}

// The items of "forward NODE add|del": their forward texts and options.
int forward_bad(int argc, const char *const *argv, char *why, size_t size)
{
    const char *node = argv[0];
    bool add = strcmp(argv[1], "add") == 0;
    for (int i = 2; i < argc; i++) {
        const char *w = argv[i];
        if (qix_cli_kind_word(w)) {
            if (i + 1 >= argc) {
                snprintf(why, size, "%s: %s needs a value", node, w);
                return 2;
            }
            if (add && spec_bad(node, w, argv[i + 1], why, size))
                return 2;
            i++;
        } else if (w[0] == '-' && !(add && strcmp(w, "--save") == 0)) {
            snprintf(why, size, "%s: unknown option %s", node, w);
            return 2;
        }
    }
    return 0;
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
                snprintf(why, size, "node %s: unknown option %s", sub, argv[i]);
                return 2;
            }
        return 0;
    }
    if (strcmp(sub, "set") != 0)
        return 0;
    for (int i = 3; i < argc; i += 2) {
        bool name = !strcmp(argv[i], "--name"), nick = !strcmp(argv[i], "--nick");
        if (!name && !nick) {
            snprintf(why, size, "node set %s: unknown option %s (--name NAME or --nick TEXT)", argv[2], argv[i]);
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
    if (argc >= 3 && strcmp(argv[0], "forward") == 0 &&
        (strcmp(argv[2], "add") == 0 || strcmp(argv[2], "del") == 0))
        return forward_bad(argc - 1, argv + 1, why, size);
    return 0;
}
