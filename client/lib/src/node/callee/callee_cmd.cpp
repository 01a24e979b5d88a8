// The callee's commands: show, passwd, unpair, owner-reset, and the operations behind them.
#include "node/callee/callee.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/log.h"
#include "platform/text.h"

// Changes memory only; both callers save afterwards. The count, the end of the lock and its length
// go together, so a new password starts with no lock left from tries at the old one.
static void clear_lock(qix_callee *c)
{
    c->fails = 0;
    c->locked_until = 0;
    c->lock_secs = 0;
}

static int pw_ok(const char *pw)
{
    // The length is in bytes, not letters: four two-byte letters measure 8.
    size_t n = strlen(pw);
    return n >= QIX_CALLEE_PASSWORD_MIN && n <= QIX_CALLEE_PASSWORD_MAX;
}

// The state file holds text: other bytes would be saved as U+FFFD and stop matching after a
// reload, so such a password is refused.
static int pw_text(const char *pw)
{
    size_t n = strlen(pw);
    for (size_t i = 0; i < n;) {
        uint32_t cp;
        // Steps by the bytes the decoder consumed and passes n - i as the limit, so a sequence cut
        // short at the end is not read past the string.
        i += qix_utf8_next(pw + i, n - i, &cp);
        if (cp == QIX_UTF8_BAD)
            return 0;
    }
    return 1;
}

static void unpair_all(qix_callee *c)
{
    // Wipes the whole array, not just the first paired_count entries, so no key stays behind in an
    // unused slot.
    qix_wipe(c->paired, sizeof c->paired);
    c->paired_count = 0;
}

// Needs 0 <= i < paired_count. With 5 entries and i = 1, 5 - 1 - 1 = 3 entries move from slots
// 2..4 to 1..3, the count drops to 4, and slot 4, which still holds a copy of the last entry, is
// wiped.
static void unpair_at(qix_callee *c, int i)
{
    memmove(&c->paired[i], &c->paired[i + 1], sizeof c->paired[0] * (size_t)(c->paired_count - i - 1));
    c->paired_count--;
    qix_wipe(&c->paired[c->paired_count], sizeof c->paired[0]);
}

// Returns -1 when the password is refused and nothing has changed, -2 when the new password is set
// in memory but the file could not be written.
int qix_callee_password_set(qix_callee *c, const char *pw)
{
    if (!pw || !pw_ok(pw) || !pw_text(pw))
        return -1;
    // A save writes the whole state, so a change that another process made to the file has to be
    // loaded first or this save would undo it.
    callee_reload_if_changed(c);
    snprintf(c->password, sizeof c->password, "%s", pw);
    clear_lock(c);
    return qix_callee_save(c) == 0 ? 0 : -2;
}

// A null key removes all pairings. An unknown key returns -1 before the save, so the file is not
// rewritten for nothing.
int qix_callee_unpair_key(qix_callee *c, const uint8_t *key)
{
    callee_reload_if_changed(c);
    if (!key) {
        unpair_all(c);
    } else {
        int found = -1;
        // qix_ct_eq gives 0 for equal keys. The loop runs to the end, so if a key were listed
        // twice the later entry is the one removed.
        for (int i = 0; i < c->paired_count; i++)
            if (qix_ct_eq(c->paired[i].key, key, 32) == 0)
                found = i;
        if (found < 0)
            return -1;
        unpair_at(c, found);
    }
    return qix_callee_save(c) == 0 ? 0 : -2;
}

int qix_callee_owner_reset(qix_callee *c)
{
    callee_reload_if_changed(c);
    // Owner 0 stands for none. The pending flag is saved along with it and so outlives a restart.
    c->owner = 0;
    c->owner_reset_pending = 1;
    return qix_callee_save(c) == 0 ? 0 : -2;
}

void qix_callee_show(qix_callee *c, qix_out *out)
{
    callee_reload_if_changed(c);
    char num[24];
    // Padding and the remainder give exactly nine digits, which the next line cuts in threes:
    // 1234567 becomes 001234567 and prints as 001 234 567.
    snprintf(num, sizeof num, "%09" PRIu64, c->number % 1000000000);
    qix_out_printf(out, "number:           %.3s %.3s %.3s\n", num, num + 3, num + 6);
    qix_out_printf(out, "current password: %s%s\n", c->password,
                   strcmp(c->password, c->default_pw) ? " (changed)" : "");
    qix_out_printf(out, "default password: %s\n", c->default_pw);
    // locked_until is a point in time, not a duration; zero or a past time gives left <= 0 and
    // prints no line.
    int64_t left = c->locked_until - callee_now(c);
    if (left > 0)
        qix_out_printf(out, "pairing locked:   %" PRId64 " s left\n", left);
    if (c->owner)
        qix_out_printf(out, "owner account:    %" PRIu64 "\n", c->owner);
    else
        qix_out_printf(out, "owner account:    none\n");
    qix_out_printf(out, "paired callers:   %d\n", c->paired_count);
    for (int i = 0; i < c->paired_count; i++) {
        time_t t = (time_t)c->paired[i].added;
        struct tm tm;
        // The question mark stays when localtime_r cannot convert the stored time.
        char when[32] = "?";
        if (localtime_r(&t, &tm))
            strftime(when, sizeof when, "%Y-%m-%d %H:%M", &tm);
        char key[qix_b64url_len(32) + 1];
        qix_b64url_encode(c->paired[i].key, 32, key);
        // The printed number starts at 1 and is the N that cmd_unpair takes.
        qix_out_printf(out, "  %2d  %016" PRIx64 "  %s  %s\n", i + 1, qix_fp(c->paired[i].key),
                       when, key);
    }
}

static int save_or_say(qix_callee *c, qix_out *out)
{
    if (qix_callee_save(c) == 0)
        return 0;
    qix_out_printf(out, "cannot write %s: %s\n", c->path, strerror(errno));
    return 1;
}

// passwd NEW | --reset [--clear]: the last of a new password and --reset wins.
static int cmd_passwd(qix_callee *c, int argc, const char *const *argv, qix_out *out)
{
    const char *pw = nullptr;
    int reset = 0, clear = 0;
    for (int i = 0; i < argc; i++) {
        if (strcmp(argv[i], "--clear") == 0) {
            clear = 1;
        } else if (strcmp(argv[i], "--reset") == 0) {
            pw = c->default_pw;
            reset = 1;
        } else {
            pw = argv[i];
            reset = 0;
        }
    }
    if (!pw) {
        qix_out_printf(out, "passwd NEW | --reset [--clear]\n");
        return 2;
    }
    // All checks come before the first change, so a refused password leaves the old one, the lock
    // and the pairings as they were.
    if (!pw_ok(pw)) {
        qix_out_printf(out, "the password needs at least 8 characters\n");
        return 1;
    }
    if (!pw_text(pw)) {
        qix_out_printf(out, "the password must be UTF-8 text\n");
        return 1;
    }
    snprintf(c->password, sizeof c->password, "%s", pw);
    clear_lock(c);
    // Removed before the save, so the new password and the empty list reach the file in one write.
    if (clear)
        unpair_all(c);
    if (save_or_say(c, out))
        return 1;
    qix_out_printf(out, "password %s%s\n", reset ? "reset to the default" : "changed",
                   clear ? ", all paired callers removed" : "");
    return 0;
}

static int cmd_unpair(qix_callee *c, int argc, const char *const *argv, qix_out *out)
{
    if (argc < 1) {
        qix_out_printf(out, "unpair N | all\n");
        return 2;
    }
    if (strcmp(argv[0], "all") == 0) {
        unpair_all(c);
    } else {
        const char *p = argv[0];
        int32_t n = 0;
        // The whole argument must be a number, so 2x is refused by the *p test. The range check
        // makes n - 1 a valid index: 3 with five callers paired removes slot 2.
        if (qix_text_int(&p, &n) != 0 || *p || n < 1 || n > c->paired_count) {
            qix_out_printf(out, "no such entry\n");
            return 1;
        }
        unpair_at(c, n - 1);
    }
    if (save_or_say(c, out))
        return 1;
    qix_out_printf(out, "removed\n");
    return 0;
}

// Returns 0 when done, 1 on failure, 2 on wrong usage, and -2 for an unknown word, with nothing
// printed. The passwd and unpair handlers do not reload by themselves, so it is done here; the
// other two commands reload inside the functions they call.
int qix_callee_cmd(qix_callee *c, const char *word, int argc, const char *const *argv,
                   qix_out *out)
{
    if (strcmp(word, "show") == 0) {
        qix_callee_show(c, out);
        return 0;
    }
    if (strcmp(word, "passwd") == 0) {
        callee_reload_if_changed(c);
        return cmd_passwd(c, argc, argv, out);
    }
    if (strcmp(word, "unpair") == 0) {
        callee_reload_if_changed(c);
        return cmd_unpair(c, argc, argv, out);
    }
    if (strcmp(word, "owner-reset") == 0) {
        if (qix_callee_owner_reset(c) != 0) {
            qix_out_printf(out, "cannot write %s: %s\n", c->path, strerror(errno));
            return 1;
        }
        qix_out_printf(out, "owner forgotten; the platform is told at the next login\n");
        return 0;
    }
    return -2;
}
