// The web console's credentials, held by the control listener in memory only (they die with
// the daemon). A page never sees the control token:
//   1. a client that holds the token (or a web session) asks for a one-time code, good once and
//      for a minute;
//   2. the page finds the code in its address and trades it for a web session credential, which
//      is good as a bearer token at the console's address until the daemon ends, and learns the
//      run's proof, which marks the daemon's replies.
// A traded code is kept, marked, until its minute is over, so that whoever opened the page can
// tell a page that took it from one that never did. Codes, sessions and the proof are random
// (128, 256 and 128 bits), compared over every byte; the oldest is dropped when a table is full.
#include "ctl.h"

#include <cstdlib>
#include <cstdint>
#include <cstring>

#include "crypto/crypto.h"
#include "platform/sys.h"

constexpr int WEB_CODES = 16;
constexpr int WEB_SESSIONS = 64;
constexpr size_t CODE_BYTES = 16;
constexpr size_t SESSION_BYTES = 32;

namespace {

struct code_slot {
    char code[24];   // 22 characters of base64url
    int64_t made_ms; // 0: free
    int traded;
};

struct session_slot {
    char cred[48];   // 43 characters of base64url
    uint64_t order;  // 0: free
};

bool same(const char *a, const char *b, size_t max)
{
    size_t la = strnlen(a, max + 1), lb = strnlen(b, max + 1);
    if (la == 0 || la != lb || la > max)
        return false;
    uint8_t diff = 0;
    for (size_t i = 0; i < la; i++)
        diff |= (uint8_t)(a[i] ^ b[i]);
    return diff == 0;
}

void fresh(char *out, size_t bytes)
{
    uint8_t raw[SESSION_BYTES];
    qix_random(raw, bytes);
    qix_b64url_encode(raw, bytes, out);
    qix_wipe(raw, sizeof raw);
}

} // namespace

struct ctl_web_creds {
    code_slot codes[WEB_CODES];
    session_slot sessions[WEB_SESSIONS];
    uint64_t next_order;
    int64_t code_ms;
    char proof[24];
};

// A code's life: QIX_TEST_WEB_CODE_MS shortens it for tests.
static int64_t code_life(void)
{
    const char *v = getenv("QIX_TEST_WEB_CODE_MS");
    long long ms = v ? atoll(v) : 0;
    return ms > 0 && ms < QIX_WEB_CODE_MS ? (int64_t)ms : QIX_WEB_CODE_MS;
}

ctl_web_creds *ctl_web_new(void)
{
    ctl_web_creds *w = static_cast<ctl_web_creds *>(calloc(1, sizeof(ctl_web_creds)));
    if (w) {
        w->code_ms = code_life();
        fresh(w->proof, CODE_BYTES);
    }
    return w;
}

int64_t ctl_web_code_ms(const ctl_web_creds *w) { return w->code_ms; }

const char *ctl_web_proof(const ctl_web_creds *w) { return w->proof; }

void ctl_web_free(ctl_web_creds *w)
{
    if (!w)
        return;
    qix_wipe(w, sizeof *w);
    free(w);
}

static bool alive(const ctl_web_creds *w, const code_slot &c, int64_t now)
{
    return c.made_ms != 0 && now - c.made_ms < w->code_ms;
}

int ctl_web_code(ctl_web_creds *w, char *out, size_t size)
{
    if (!w || size < sizeof w->codes[0].code)
        return -1;
    int64_t now = qix_mono_ms();
    code_slot *slot = &w->codes[0];
    for (code_slot &c : w->codes) {
        if (!alive(w, c, now)) {
            slot = &c;
            break;
        }
        if (c.made_ms < slot->made_ms)
            slot = &c;
    }
    qix_wipe(slot, sizeof *slot);
    fresh(slot->code, CODE_BYTES);
    slot->made_ms = now > 0 ? now : 1;
    memcpy(out, slot->code, sizeof slot->code);
    return 0;
}

static code_slot *find_code(ctl_web_creds *w, const char *code)
{
    int64_t now = qix_mono_ms();
    code_slot *hit = nullptr;
    for (code_slot &c : w->codes) {
        if (c.made_ms && !alive(w, c, now))
            qix_wipe(&c, sizeof c);
        else if (c.made_ms && same(c.code, code, sizeof c.code - 1))
            hit = &c;
    }
    return hit;
}

int ctl_web_code_state(ctl_web_creds *w, const char *code)
{
    const code_slot *c = w ? find_code(w, code) : nullptr;
    return !c ? CTL_CODE_GONE : c->traded ? CTL_CODE_TAKEN : CTL_CODE_WAITING;
}

int ctl_web_trade(ctl_web_creds *w, const char *code, char *session, size_t size)
{
    if (!w || size < sizeof w->sessions[0].cred)
        return -1;
    code_slot *c = find_code(w, code);
    if (!c || c->traded)
        return -1;
    c->traded = 1; // used once
    session_slot *slot = &w->sessions[0];
    for (session_slot &s : w->sessions) {
        if (s.order == 0) {
            slot = &s;
            break;
        }
        if (s.order < slot->order)
            slot = &s;
    }
    qix_wipe(slot, sizeof *slot);
    fresh(slot->cred, SESSION_BYTES);
    slot->order = ++w->next_order;
    memcpy(session, slot->cred, sizeof slot->cred);
    return 0;
}

int ctl_web_session_ok(const ctl_web_creds *w, const char *given)
{
    if (!w)
        return 0;
    int ok = 0;
    for (const session_slot &s : w->sessions)
        ok |= s.order != 0 && same(s.cred, given, sizeof s.cred - 1);
    return ok;
}
