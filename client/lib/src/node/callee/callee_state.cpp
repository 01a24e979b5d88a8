// The callee's state file: one JSON object written whole, privately and atomically.
//   {"password", "paired":[{"pub","added"}], "fails", "locked_until", "lock_secs", ["cert"],
//    ["owner"], "owner_reset_pending", "revokes":[{"account","before"}]}
// Account ids travel as decimal text, times as Unix seconds.
#include "node/callee/callee.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "platform/file_io.h"
#include "platform/log.h"

constexpr int STATE_TOKENS = 2048;
// Upper limit that read_state passes for the stored count of failed tries.
constexpr int64_t FAILS_MAX = 1000000;

// Tells one version of the state file from another. The inode is part of it because a file
// replaced by a rename can have the same size and a time too close to tell apart.
struct file_stamp {
    int64_t time;
    uint64_t ino;
    int64_t size;
};

static file_stamp stamp_of(const char *path)
{
    struct stat st;
    // A missing file gets the all-zero stamp, so deleting the file counts as a change and the next
    // check loads the defaults.
    if (stat(path, &st) != 0)
        return file_stamp{0, 0, 0};
    // Nanoseconds in one number: 5 s and 20 ns give 5000000020, so two writes within one second
    // can still differ.
    return file_stamp{(int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec,
                      (uint64_t)st.st_ino, (int64_t)st.st_size};
}

static void note_stamp(qix_callee *c)
{
    file_stamp s = stamp_of(c->path);
    c->file_time = s.time;
    c->file_ino = s.ino;
    c->file_size = s.size;
}

// Needs default_pw to be set already. callee_load runs this before read_state, which relies on it:
// the password stays as set here when the file has none, and the two lists are appended to from a
// count of 0.
static void set_defaults(qix_callee *c)
{
    snprintf(c->password, sizeof c->password, "%s", c->default_pw);
    qix_wipe(c->paired, sizeof c->paired);
    c->paired_count = 0;
    c->fails = 0;
    c->locked_until = 0;
    c->lock_secs = 0;
    qix_wipe(c->cert, sizeof c->cert);
    c->cert_len = 0;
    c->owner = 0;
    c->owner_reset_pending = 0;
    memset(c->revokes, 0, sizeof c->revokes);
    c->revoke_count = 0;
}

// Decimal text of an unsigned 64-bit number filling the string; 0 when absent or malformed.
static uint64_t get_u64_text(const qix_json_doc *doc, int obj, const char *key)
{
    char text[24];
    // The first character must be a digit because strtoull also takes spaces and signs, and would
    // turn -1 into the largest 64-bit value. 24 bytes hold the 20 digits of that value and the
    // terminator.
    if (qix_json_get_str(doc, obj, key, text, sizeof text) < 0 || text[0] < '0' || text[0] > '9')
        return 0;
    errno = 0;
    char *end;
    unsigned long long v = strtoull(text, &end, 10);
    // Text left over, as in 12x, or an overflow reported through errno gives 0, the same as an
    // absent key.
    return *end || errno ? 0 : (uint64_t)v;
}

static int64_t get_int(const qix_json_doc *doc, int obj, const char *key, int64_t min, int64_t max)
{
    int64_t v = 0;
    // A value that cannot be read within min and max counts as 0, like a missing one.
    return qix_json_get_int(doc, obj, key, min, max, &v) == 0 ? v : 0;
}

static void read_paired(qix_callee *c, const qix_json_doc *doc, int arr)
{
    // i walks the items of the file and paired_count the entries kept, so a skipped item leaves no
    // hole: if the second of three is bad, items 0 and 2 land in slots 0 and 1. Items beyond the
    // maximum are not read and are gone after the next save.
    for (int i = 0; c->paired_count < QIX_CALLEE_PAIRED_MAX; i++) {
        int item = qix_json_item(doc, arr, i);
        if (item < 0)
            break;
        qix_paired *p = &c->paired[c->paired_count];
        if (qix_json_get_b64(doc, item, "pub", p->key, sizeof p->key) != 32) {
            // A failed or short decode may have left some bytes in the slot, which the next item
            // or nobody will use.
            qix_wipe(p->key, sizeof p->key);
            continue;
        }
        p->added = get_int(doc, item, "added", INT64_MIN, INT64_MAX);
        c->paired_count++;
    }
}

static void read_revokes(qix_callee *c, const qix_json_doc *doc, int arr)
{
    for (int i = 0; c->revoke_count < QIX_CALLEE_REVOKES_MAX; i++) {
        int item = qix_json_item(doc, arr, i);
        if (item < 0)
            break;
        qix_revoke *r = &c->revokes[c->revoke_count++];
        r->account = get_u64_text(doc, item, "account");
        r->before = get_int(doc, item, "before", 0, INT64_MAX);
    }
}

static void read_state(qix_callee *c, const qix_json_doc *doc)
{
    char pw[QIX_CALLEE_PASSWORD_MAX + 1];
    // An empty or missing password keeps the default that set_defaults put there. The copy takes
    // the full buffer, so c->password must hold at least QIX_CALLEE_PASSWORD_MAX + 1 bytes.
    if (qix_json_get_str(doc, 0, "password", pw, sizeof pw) > 0)
        memcpy(c->password, pw, sizeof pw);
    qix_wipe(pw, sizeof pw);
    read_paired(c, doc, qix_json_get(doc, 0, "paired"));
    c->fails = (int32_t)get_int(doc, 0, "fails", 0, FAILS_MAX);
    c->locked_until = get_int(doc, 0, "locked_until", 0, INT64_MAX);
    c->lock_secs = get_int(doc, 0, "lock_secs", 0, INT64_MAX);
    int n = qix_json_get_b64(doc, 0, "cert", c->cert, sizeof c->cert);
    // A certificate that is missing or fails to decode gives length 0, and write_state then leaves
    // the key out.
    c->cert_len = n > 0 ? (uint64_t)n : 0;
    c->owner = get_u64_text(doc, 0, "owner");
    c->owner_reset_pending = (int32_t)get_int(doc, 0, "owner_reset_pending", 0, 1);
    read_revokes(c, doc, qix_json_get(doc, 0, "revokes"));
}

// Returns 0 when the file was loaded or does not exist. On -1 the state is either what it was
// before, if the file could not be read, or the defaults, if its content was unusable.
int callee_load(qix_callee *c)
{
    // Taken before the read: a change made while reading shows at the next check.
    file_stamp stamp = stamp_of(c->path);
    char *text = nullptr;
    long len = qix_file_read(c->path, &text);
    // EINVAL: there but not a regular file of a sane size, which is as good as corrupt.
    if (len < 0 && errno != ENOENT && errno != EINVAL) {
        // Unreadable for now (descriptors, a disk error): what is known stays, and the next
        // access tries again, so that no save replaces the file with defaults.
        QIX_LOGW("state: cannot read %s: %s", c->path, strerror(errno));
        return -1;
    }
    set_defaults(c);
    // Stored before the content is judged, so a corrupt file is not parsed and logged again at
    // each access until it changes. The early return above keeps the old stamp instead.
    c->file_time = stamp.time;
    c->file_ino = stamp.ino;
    c->file_size = stamp.size;
    if (len < 0 && errno == EINVAL) {
        QIX_LOGW("state: %s is corrupt, using defaults", c->path);
        return -1;
    }
    if (len < 0)
        return 0; // missing: the defaults stand
    auto *toks = static_cast<qix_json_tok *>(malloc(sizeof(qix_json_tok) * STATE_TOKENS));
    qix_json_doc doc;
    // read_state looks its keys up in token 0, so the root has to be an object.
    int ok = toks && qix_json_parse_file(&doc, text, (size_t)len, toks, STATE_TOKENS) == 0 &&
             doc.toks[0].type == QIX_JSON_OBJ;
    if (ok)
        read_state(c, &doc);
    else
        QIX_LOGW("state: %s is corrupt, using defaults", c->path);
    free(toks);
    // The text holds the password, so it is wiped before the memory goes back to the heap.
    qix_wipe(text, (size_t)len);
    free(text);
    return ok ? 0 : -1;
}

void callee_reload_if_changed(qix_callee *c)
{
    // Costs one stat when nothing changed. The result of the load is not passed on: after a
    // failure the callee works with whatever callee_load left in place.
    file_stamp s = stamp_of(c->path);
    if (s.time != c->file_time || s.ino != c->file_ino || s.size != c->file_size)
        callee_load(c);
}

static void write_state(const qix_callee *c, qix_jw *w)
{
    char num[24];
    qix_jw_obj(w);
    qix_jw_kstr(w, "password", c->password);
    qix_jw_key(w, "paired");
    qix_jw_arr(w);
    for (int i = 0; i < c->paired_count; i++) {
        qix_jw_obj(w);
        qix_jw_kb64(w, "pub", c->paired[i].key, 32);
        qix_jw_kint(w, "added", c->paired[i].added);
        qix_jw_end(w);
    }
    qix_jw_end(w);
    qix_jw_kint(w, "fails", c->fails);
    qix_jw_kint(w, "locked_until", c->locked_until);
    qix_jw_kint(w, "lock_secs", c->lock_secs);
    // The certificate and the owner are written only when present; read_state takes a missing key
    // as length 0 and owner 0, so both survive the round trip.
    if (c->cert_len)
        qix_jw_kb64(w, "cert", c->cert, (size_t)c->cert_len);
    if (c->owner) {
        snprintf(num, sizeof num, "%" PRIu64, c->owner);
        qix_jw_kstr(w, "owner", num);
    }
    qix_jw_kint(w, "owner_reset_pending", c->owner_reset_pending);
    qix_jw_key(w, "revokes");
    qix_jw_arr(w);
    for (int i = 0; i < c->revoke_count; i++) {
        qix_jw_obj(w);
        snprintf(num, sizeof num, "%" PRIu64, c->revokes[i].account);
        qix_jw_kstr(w, "account", num);
        qix_jw_kint(w, "before", c->revokes[i].before);
        qix_jw_end(w);
    }
    qix_jw_end(w);
    qix_jw_end(w);
}

int qix_callee_save(qix_callee *c)
{
    if (!c->path[0]) { // no usable path was given
        // Set by hand because the commands print errno after a failed save, and no system call has
        // set it here.
        errno = ENOENT;
        QIX_LOGE("state: cannot write %s: %s", "(no path)", strerror(errno));
        return -1;
    }
    auto *buf = static_cast<char *>(malloc(QIX_CALLEE_STATE_BYTES));
    if (!buf) {
        QIX_LOGE("state: cannot write %s: %s", c->path, strerror(ENOMEM));
        return -1;
    }
    qix_jw w;
    qix_jw_init(&w, buf, QIX_CALLEE_STATE_BYTES);
    write_state(c, &w);
    int len = qix_jw_finish(&w);
    int r = -1;
    // The whole text is built in memory first, so a state too large for the buffer is logged and
    // the existing file stays untouched.
    if (len < 0)
        QIX_LOGE("state: cannot write %s: %s", c->path, strerror(EOVERFLOW));
    else if (qix_file_write(c->path, buf, (size_t)len, 0600) != 0)
        QIX_LOGE("state: cannot write %s: %s", c->path, strerror(errno));
    else
        r = 0;
    qix_wipe(buf, QIX_CALLEE_STATE_BYTES);
    free(buf);
    if (r == 0)
        note_stamp(c);
    return r;
}
