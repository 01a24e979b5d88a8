// Secrets given on the command line: every local user reads a program's arguments (ps,
// /proc/PID/cmdline) for as long as it runs, and "node add", "listen" and "run" run for a while.
// Each secret is copied out and its place in the arguments overwritten at once; "-" in place of
// the secret reads it from standard input instead (a prompt without echo on a terminal, or a
// line of a file or a pipe). The secrets:
//   - "-p PASSWORD" (the pairing password) of "node add" and "bind";
//   - "--psk KEY" of "node add" and "listen", and inside a "--node" text of "run";
//   - the value of "set" for a secret key, and the new password of "passwd".
// "start", "restart" and "service install" remember their words or hand them to a service manager's
// unit, where other users read them too: a "--psk" key in a "--node" text is refused there.
#include <cstdio>
#include <cstring>

#include "app.h"
#include "account/plat.h"
#include "engine/cmd/cmd.h"
#include "platform/text.h"

namespace {

constexpr int MAX_KEPT = 8;
constexpr size_t SECRET_BYTES = 256;
constexpr size_t NODE_TEXT_BYTES = 2048;

char g_kept[MAX_KEPT][SECRET_BYTES];
int g_kept_n;

bool is(const char *a, const char *b) { return strcmp(a, b) == 0; }

// The secret in value (or read from standard input for "-"), copied to a buffer of its own;
// value is overwritten. The copy, or nullptr after a message.
char *keep(const char *option, const char *label, char *value)
{
    if (g_kept_n >= MAX_KEPT) {
        fprintf(stderr, "%s: too many secrets on one command line\n", option);
        return nullptr;
    }
    char *kept = g_kept[g_kept_n++];
    if (is(value, "-"))
        return plat_prompt(label, kept, SECRET_BYTES, 1) == 0 ? kept : nullptr;
    size_t len = strlen(value);
    if (len >= SECRET_BYTES) {
        fprintf(stderr, "%s: too long (at most %zu characters)\n", option, SECRET_BYTES - 1);
        return nullptr;
    }
    memcpy(kept, value, len + 1);
    memset(value, '*', len); // what ps shows from now on
    return kept;
}

// The "--psk KEY" in a "--node" text of "run": the text is copied with the key (or the one read
// for "-") and the key overwritten in the original. 0, or -1 after a message.
int node_text(char **slot)
{
    static char copies[APP_MAX_NODES][NODE_TEXT_BYTES];
    static int used;
    char *text = *slot;
    const char *p = text;
    char *key = nullptr;
    size_t key_len = 0;
    bool after = false;
    while (*p) {
        p += strspn(p, " \t");
        size_t len = strcspn(p, " \t");
        if (len == 0)
            break;
        if (after) {
            key = const_cast<char *>(p);
            key_len = len;
            break;
        }
        after = len == 5 && strncmp(p, "--psk", 5) == 0;
        p += len;
    }
    if (!key)
        return 0;
    if (used >= APP_MAX_NODES || strlen(text) + SECRET_BYTES >= NODE_TEXT_BYTES) {
        fprintf(stderr, "--node: too long a text with --psk\n");
        return -1;
    }
    char word[SECRET_BYTES];
    if (key_len >= sizeof word) {
        fprintf(stderr, "--node: the key of --psk is too long\n");
        return -1;
    }
    memcpy(word, key, key_len);
    word[key_len] = 0;
    memset(key, '*', key_len);
    char *secret = keep("--psk", "Pre-shared key", word);
    qix_wipe(word, sizeof word);
    if (!secret)
        return -1;
    char *copy = copies[used++];
    snprintf(copy, NODE_TEXT_BYTES, "%.*s%s%s", (int)(key - text), text, secret, key + key_len);
    *slot = copy;
    return 0;
}

// A "--psk" key in a "--node" text of words that are remembered or handed on.
bool node_key(const char *text)
{
    for (const char *p = text; *p;) {
        p += strspn(p, " \t");
        size_t len = strcspn(p, " \t");
        if (len == 5 && strncmp(p, "--psk", 5) == 0)
            return true;
        p += len;
    }
    return false;
}

} // namespace

int app_take_secrets(const char *cmd, int argc, char **argv)
{
    bool node = is(cmd, "node"), bind = is(cmd, "bind"), listen = is(cmd, "listen");
    bool run = is(cmd, "run"), kept_on = is(cmd, "start") || is(cmd, "restart") ||
                                         (is(cmd, "service") && argc > 1 && is(argv[1], "install"));
    for (int k = 1; k + 1 < argc; k++) {
        const char *a = argv[k];
        char **value = &argv[k + 1];
        if ((node || bind) && is(a, "-p")) {
            if (!(*value = keep("-p", "Pairing password", *value)))
                return -1;
        } else if ((node || listen) && is(a, "--psk")) {
            if (!(*value = keep("--psk", "Pre-shared key", *value)))
                return -1;
        } else if (run && is(a, "--node")) {
            if (node_text(value) != 0)
                return -1;
        } else if (kept_on && is(a, "--node") && node_key(*value)) {
            fprintf(stderr, "qix %s --node: a key given with --psk would be kept where other "
                            "users read it; give it with --psk-file FILE\n", cmd);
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
