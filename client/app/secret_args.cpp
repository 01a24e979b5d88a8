// Secrets given on the command line: every local user reads a program's arguments (ps,
// /proc/PID/cmdline) for as long as it runs, and "node add", "listen" and "run" run for a while.
// Each secret is copied out and its place in the arguments overwritten at once; "-" in place of
// the secret reads it from standard input instead (a prompt without echo on a terminal, or a
// line of a file or a pipe). The secrets:
//   - "-p PASSWORD" (the pairing password) of "node add" and "bind", and inside a "--node" text
//     of "run"; the account's password of "account" (register, login, reset, passwd, delete);
//   - "--psk KEY" of "node add" and "listen", and inside a "--node" text of "run";
//   - the value of "set" for a secret key, and the new password of "passwd".
// "start", "restart" and "service install" remember their words or hand them to a service
// manager's unit, where other users read them too: a key or a password there is refused, with
// what to give instead. A program that runs qix (timeout, sudo, a script) keeps the words on its
// own command line: nothing here reaches that one.
#include <cstdio>
#include <cstring>
#include <sys/prctl.h>
#include <vector>

#include "app.h"
#include "account/plat.h"
#include "cli_words.h"
#include "platform/conf.h"
#include "platform/text.h"

namespace {

// Every secret of one command line: a pairing password and a key for each node of "run" at most.
constexpr int MAX_KEPT = 2 * APP_MAX_NODES + 8;
constexpr size_t SECRET_BYTES = 256;
constexpr size_t NODE_TEXT_BYTES = 2048;

char g_kept[MAX_KEPT][SECRET_BYTES];
int g_kept_n;
bool g_typed_psk, g_typed_password; // read from standard input ("-")

bool is(const char *a, const char *b) { return strcmp(a, b) == 0; }

// The secret in value (or read from standard input for "-"), copied to a buffer of its own;
// value is overwritten. The copy, or nullptr after a message.
char *keep(const char *option, const char *label, char *value)
{
    if (g_kept_n >= MAX_KEPT) {
        fprintf(stderr, "%s: too many secrets on one command line\n", option);
        return nullptr;
    }
    // A process that holds a secret writes no core file and lets no other process of its user
    // read its memory.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    char *kept = g_kept[g_kept_n++];
    if (is(value, "-")) {
        g_typed_psk |= is(option, "--psk");
        g_typed_password |= is(option, "-p");
        return plat_prompt(label, kept, SECRET_BYTES, 1) == 0 ? kept : nullptr;
    }
    size_t len = strlen(value);
    if (len >= SECRET_BYTES) {
        fprintf(stderr, "%s: too long (at most %zu characters)\n", option, SECRET_BYTES - 1);
        return nullptr;
    }
    memcpy(kept, value, len + 1);
    memset(value, '*', len); // what ps shows from now on
    return kept;
}

// The secrets of a "--node" text of "run", read as node add reads them: the text is copied with
// each secret (or the one read for "-") and the secrets overwritten in the original, blanks and
// tabs as they were. 0, or -1 after a message.
int node_text(char **slot)
{
    static char copies[APP_MAX_NODES][NODE_TEXT_BYTES];
    static int used;
    char *text = *slot;
    if (!qix_words_text_secret(text))
        return 0;
    if (used >= APP_MAX_NODES) {
        fprintf(stderr, "--node: more than %d texts with -p or --psk\n", APP_MAX_NODES);
        return -1;
    }
    size_t len = strlen(text);
    if (len >= NODE_TEXT_BYTES) {
        fprintf(stderr, "--node: too long a text with -p or --psk (at most %zu characters)\n",
                NODE_TEXT_BYTES - 1);
        return -1;
    }
    // The words and where each stands in the text.
    std::vector<char> buf(len + 1);
    std::vector<const char *> words(len / 2 + 1);
    std::vector<size_t> at(words.size());
    int n = qix_words_split(text, buf.data(), buf.size(), words.data(), at.data(), (int)words.size());
    std::vector<qix_word> role(n > 0 ? (size_t)n : 0);
    qix_words_node((int)role.size(), words.data(), role.data());
    char *copy = copies[used++];
    size_t done = 0, c = 0; // of the text, of the copy
    int rc = 0;
    for (int i = 0; i < n && rc == 0; i++) {
        if (!qix_word_value(role[i], QIX_V_SECRET))
            continue;
        size_t wlen = strlen(words[i]);
        // Fits: after each secret the copy was checked to hold it and the rest of the text.
        memcpy(copy + c, text + done, at[i] - done);
        c += at[i] - done;
        memset(text + at[i], '*', wlen);
        done = at[i] + wlen;
        char *secret = keep(role[i].opt->word, role[i].opt->label, const_cast<char *>(words[i]));
        if (!secret || strlen(secret) >= NODE_TEXT_BYTES - c - (len - done)) {
            if (secret)
                fprintf(stderr, "--node: too long a text with -p or --psk\n");
            rc = -1;
            break;
        }
        memcpy(copy + c, secret, strlen(secret));
        c += strlen(secret);
    }
    qix_wipe(buf.data(), buf.size());
    if (rc != 0) {
        qix_wipe(copy, NODE_TEXT_BYTES);
        return -1;
    }
    memcpy(copy + c, text + done, len - done + 1);
    *slot = copy;
    return 0;
}

// The words after "service install [--name NAME]": the command the service runs and its words.
int service_words(int argc, char **argv)
{
    int k = 2;
    if (k + 1 < argc && is(argv[k], "--name"))
        k += 2;
    return k;
}

// Refuses a secret in the words of a command that keeps them ("start", "restart", "service
// install"): a key or a password wherever run or listen would read one, in their own options or
// in a "--node" text. 0, or -1 after the message, which says what to give instead.
int kept_words_ok(const char *cmd, int argc, char **argv)
{
    int first = is(cmd, "service install") ? service_words(argc, argv) : 0;
    if (first >= argc)
        return 0;
    int at = -1;
    const char *found = qix_words_secret(argc - first, argv + first, &at);
    if (!found)
        return 0;
    const char *where = at > 0 && is(argv[first + at - 1], "--node") ? " --node" : "";
    if (is(found, "--psk")) {
        fprintf(stderr, "qix %s%s: a key given with --psk would be kept where other users "
                        "read it; give it with --psk-file FILE\n", cmd, where);
        return -1;
    }
    fprintf(stderr, "qix %s%s: a pairing password given with -p would be kept where "
                    "other users read it; pair the device while qix runs with qix node "
                    "add NUMBER -p - (the node is kept and connects at every start), "
                    "then leave -p out\n", cmd, where);
    return -1;
}

// The secrets of the words of "node add" (after "add"), as the node reads them.
int node_add_secrets(int argc, char **argv)
{
    std::vector<qix_word> role((size_t)argc);
    qix_words_node(argc, argv, role.data());
    for (int i = 0; i < argc; i++)
        if (qix_word_value(role[i], QIX_V_SECRET) &&
            !(argv[i] = keep(role[i].opt->word, role[i].opt->label, argv[i])))
            return -1;
    return 0;
}

} // namespace

int app_secret_typed(const char *option)
{
    return is(option, "--psk") ? g_typed_psk : is(option, "-p") ? g_typed_password : 0;
}

const char *app_node_secret(const char *text)
{
    return qix_words_text_secret(text);
}

int app_take_secrets(const char *cmd, int argc, char **argv)
{
    bool kept_on = is(cmd, "start") || is(cmd, "restart") ||
                   (is(cmd, "service") && argc > 1 && is(argv[1], "install"));
    if (kept_on)
        return kept_words_ok(is(cmd, "service") ? "service install" : cmd, argc, argv);
    if (is(cmd, "node") && argc > 2 && is(argv[1], "add"))
        return node_add_secrets(argc - 2, argv + 2);
    if (is(cmd, "run") || is(cmd, "listen") || is(cmd, "bind") || is(cmd, "account")) {
        std::vector<qix_word> role((size_t)argc);
        qix_words_cmd(argc, argv, role.data());
        for (int k = 1; k < argc; k++) {
            if (role[k].role != QIX_W_VALUE)
                continue;
            if (qix_word_value(role[k], QIX_V_NODE) && node_text(&argv[k]) != 0)
                return -1;
            if (qix_word_value(role[k], QIX_V_SECRET) &&
                !(argv[k] = keep(role[k].opt->word, role[k].opt->label, argv[k])))
                return -1;
        }
        // A key or a password where the command takes none (listen's port left out, an unknown
        // option): refused as usage soon, but not shown meanwhile.
        for (int k = 1; k + 1 < argc; k++)
            if ((role[k].role == QIX_W_UNKNOWN || role[k].role == QIX_W_WORD) &&
                (is(argv[k], "--psk") || is(argv[k], "-p")) &&
                !(argv[k + 1] = keep(argv[k], "Secret", argv[k + 1])))
                return -1;
        return 0;
    }
    if (is(cmd, "set") && argc >= 3 && qix_conf_secret(argv[1]))
        return (argv[2] = keep(argv[1], argv[1], argv[2])) ? 0 : -1;
    if (is(cmd, "passwd") && argc >= 2 && strncmp(argv[1], "--", 2) != 0)
        return (argv[1] = keep("passwd", "New pairing password", argv[1])) ? 0 : -1;
    return 0;
}
