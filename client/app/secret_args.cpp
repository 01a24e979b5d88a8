// Secrets given on the command line: every local user reads a program's arguments (ps,
// /proc/PID/cmdline) for as long as it runs, and "node add", "listen" and "run" run for a while.
// Each secret is copied out and its place in the arguments overwritten at once; "-" in place of
// the secret reads it from standard input instead (a prompt without echo on a terminal, or a
// line of a file or a pipe). The secrets:
//   - "-p PASSWORD" (the pairing password) of "node add" and "bind", and inside a "--node" text
//     of "run"; the account's password of "account passwd" and "account delete";
//   - "--psk KEY" of "node add" and "listen", and inside a "--node" text of "run";
//   - the value of "set" for a secret key, and the new password of "passwd".
// "start", "restart" and "service install" remember their words or hand them to a service
// manager's unit, where other users read them too: a key or a password there is refused, with
// what to give instead. A program that runs qix (timeout, sudo, a script) keeps the words on its
// own command line: nothing here reaches that one.
#include <cstdio>
#include <cstring>
#include <sys/prctl.h>

#include "app.h"
#include "account/plat.h"
#include "engine/cmd/cmd.h"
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

// The options of a node text whose values are secrets, with the prompt for "-".
struct secret_opt {
    const char *word, *label;
};
constexpr secret_opt SECRET_OPTS[] = {{"-p", "Pairing password"}, {"--psk", "Pre-shared key"}};

// The secret option that word (len bytes, not terminated) is, or nullptr.
const secret_opt *secret_option(const char *word, size_t len)
{
    for (const secret_opt &o : SECRET_OPTS)
        if (strlen(o.word) == len && strncmp(word, o.word, len) == 0)
            return &o;
    return nullptr;
}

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

// Appends len bytes of src to a node text copy of *n bytes, and its terminator: false when it
// would not fit.
bool append(char *copy, size_t *n, const char *src, size_t len)
{
    if (*n >= NODE_TEXT_BYTES || len >= NODE_TEXT_BYTES - *n)
        return false;
    memcpy(copy + *n, src, len);
    *n += len;
    copy[*n] = 0;
    return true;
}

// The secrets of a "--node" text of "run" (the values of its "-p" and "--psk" options, which
// come after the node in pairs): the text is copied with each secret (or the one read for "-")
// and the secrets overwritten in the original, blanks and tabs as they were. 0, or -1 after a
// message.
int node_text(char **slot)
{
    static char copies[APP_MAX_NODES][NODE_TEXT_BYTES];
    static int used;
    char *text = *slot;
    if (!app_node_secret(text))
        return 0;
    if (used >= APP_MAX_NODES) {
        fprintf(stderr, "--node: more than %d texts with -p or --psk\n", APP_MAX_NODES);
        return -1;
    }
    char *copy = copies[used++];
    size_t n = 0;
    copy[0] = 0;
    const secret_opt *opt = nullptr; // the word before is an option with a secret value
    int at = 0;                  // the word's place: the node, then option and value in turn
    for (char *p = text; *p;) {
        size_t gap = strspn(p, " \t");
        char *w = p + gap;
        size_t len = strcspn(w, " \t");
        const char *piece = p;
        size_t piece_len = gap + len;
        char word[SECRET_BYTES];
        char *secret = nullptr;
        if (opt && len > 0) {
            if (len >= sizeof word) {
                fprintf(stderr, "--node: a secret is too long (at most %zu characters)\n",
                        sizeof word - 1);
                return -1;
            }
            memcpy(word, w, len);
            word[len] = 0;
            memset(w, '*', len);
            secret = keep(opt->word, opt->label, word);
            qix_wipe(word, sizeof word);
            if (!secret)
                return -1;
            piece_len = gap;
        }
        if (!append(copy, &n, piece, piece_len) ||
            (secret && !append(copy, &n, secret, strlen(secret)))) {
            fprintf(stderr, "--node: too long a text with -p or --psk\n");
            qix_wipe(copy, NODE_TEXT_BYTES);
            return -1;
        }
        opt = len > 0 && at % 2 == 1 ? secret_option(w, len) : nullptr;
        at += len > 0;
        p = w + len;
    }
    *slot = copy;
    return 0;
}

// Refuses a secret in the words of a command that keeps them ("start", "restart", "service
// install"): a "--node" text with "-p" or "--psk", or listen's "--psk". 0, or -1 after the
// message, which says what to give instead.
int kept_words_ok(const char *cmd, int argc, char **argv)
{
    for (int k = 1; k + 1 < argc; k++) {
        const char *found = is(argv[k], "--psk") ? "--psk"
                            : is(argv[k], "--node") ? app_node_secret(argv[k + 1])
                                                    : nullptr;
        const char *where = is(argv[k], "--node") ? " --node" : "";
        if (found && is(found, "--psk")) {
            fprintf(stderr, "qix %s%s: a key given with --psk would be kept where other users "
                            "read it; give it with --psk-file FILE\n", cmd, where);
            return -1;
        }
        if (found) {
            fprintf(stderr, "qix %s%s: a pairing password given with -p would be kept where "
                            "other users read it; pair the device while qix runs with qix node "
                            "add NUMBER -p - (the node is kept and connects at every start), "
                            "then leave -p out\n", cmd, where);
            return -1;
        }
    }
    return 0;
}

} // namespace

int app_secret_typed(const char *option)
{
    return is(option, "--psk") ? g_typed_psk : is(option, "-p") ? g_typed_password : 0;
}

const char *app_node_secret(const char *text)
{
    int at = 0;
    for (const char *p = text; *p;) {
        p += strspn(p, " \t");
        size_t len = strcspn(p, " \t");
        if (len == 0)
            break;
        const secret_opt *opt = at % 2 == 1 ? secret_option(p, len) : nullptr;
        if (opt)
            return opt->word;
        at++;
        p += len;
    }
    return nullptr;
}

int app_take_secrets(const char *cmd, int argc, char **argv)
{
    bool node = is(cmd, "node"), bind = is(cmd, "bind"), account = is(cmd, "account"),
         listen = is(cmd, "listen");
    bool run = is(cmd, "run"), kept_on = is(cmd, "start") || is(cmd, "restart") ||
                                         (is(cmd, "service") && argc > 1 && is(argv[1], "install"));
    if (kept_on)
        return kept_words_ok(is(cmd, "service") ? "service install" : cmd, argc, argv);
    for (int k = 1; k + 1 < argc; k++) {
        const char *a = argv[k];
        char **value = &argv[k + 1];
        if ((node || bind || account) && is(a, "-p")) {
            if (!(*value = keep("-p", account ? "account password" : "Pairing password", *value)))
                return -1;
        } else if ((node || listen) && is(a, "--psk")) {
            if (!(*value = keep("--psk", "Pre-shared key", *value)))
                return -1;
        } else if (run && is(a, "--node")) {
            if (node_text(value) != 0)
                return -1;
        } else {
            continue;
        }
        k++;
    }
    if (is(cmd, "set") && argc >= 3 && qix_cmd_is_secret(argv[1]))
        return (argv[2] = keep(argv[1], argv[1], argv[2])) ? 0 : -1;
    if (is(cmd, "passwd") && argc >= 2 && strncmp(argv[1], "--", 2) != 0)
        return (argv[1] = keep("passwd", "New pairing password", argv[1])) ? 0 : -1;
    return 0;
}
