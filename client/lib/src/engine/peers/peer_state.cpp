// A peer's state, reason code and status text, all pure functions of the record, and the one
// report of every change of the (state, reason code) pair.
//
// State, tested in this order:
//   1. a session that is up: 3 connected
//   2. a session, or a grant request out: 2 connecting
//   3. finished: 5
//   4. not on demand: 4 retry wait while the retry timer runs (not for the start spread),
//      else 1 waiting for the server
//   5. on demand: 0
// The status text of an up session whose peer is being checked after it fell silent reads
// "not answering for N s" instead of "connected": the session may end any moment.
#include <cstdio>
#include <cstring>

#include "engine/peers/peers.h"
#include "platform/sys.h"
#include "qix/call.h"

namespace {

bool why_is(const qix_peer *p, const char *reason) { return !strcmp(p->why, reason); }

uint32_t reason_code(const qix_peer *p)
{
    if (p->password[0])
        return QIX_PEER_WHY_NONE;
    if (why_is(p, "not_paired"))
        return QIX_PEER_WHY_NOT_PAIRED;
    if (why_is(p, "wrong_password"))
        return QIX_PEER_WHY_WRONG_PASSWORD;
    if (why_is(p, "pairing_lost"))
        return QIX_PEER_WHY_PAIRING_LOST;
    if (why_is(p, "no_account"))
        return QIX_PEER_WHY_NO_ACCOUNT;
    return QIX_PEER_WHY_NONE;
}

int64_t retry_left(const qix_peer *p)
{
    int64_t left = p->retry_due - qix_mono_ms();
    return left > 0 ? left : 0;
}

// Predicates on the reason are false while the peer has a password or a session.
bool quiet(const qix_peer *p) { return p->password[0] || p->call; }

// The words of the reasons that a session's end or a refusal leaves: what the status texts
// show in place of the reason (the events keep the reason itself). The two
// of an address with no route are the system's own.
const struct {
    const char *reason, *words;
} k_words[] = {
    {"transport_lost", "the connection was lost"},
    {"timeout", "no answer"},
    {"closed", "the other side closed the session"},
    {"error", "the session could not start"},
    {"auth_failed", "the password or key was not accepted"},
    {"unauthorized", "this computer is not let in"},
    {"wrong_password", "wrong password"},
    {"not_paired", "not paired yet"},
    {"pairing_lost", "the device no longer accepts this computer's pairing"},
    {"no_account", "the account is logged out"},
    {"revoked", "its access was revoked"},
    {"forbidden", "not allowed"},
    {"busy", "the device is busy"},
    {"no_path", "no path between the two computers"},
    {"unreachable", "Network is unreachable"},
    {"no_route", "No route to host"},
    {"offline", "the device is offline"},
    {"quota", "the quota is used up"},
    {"secure_plan", "the account's plan does not allow it"},
    {"plan_limit", "the account's plan allows no more"},
    {"udp_back", "going back to UDP"},
};

} // namespace

const char *qix_peer_why_words(const char *reason)
{
    for (const auto &w : k_words)
        if (reason && !strcmp(w.reason, reason))
            return w.words;
    return reason ? reason : "";
}

int qix_peer_state(const qix_peer *p, uint32_t *code, int64_t *ms)
{
    if (code)
        *code = 0;
    if (ms)
        *ms = 0;
    if (p->call)
        return qix_call_state(p->call) == QIX_CALL_UP ? QIX_PEER_CONNECTED : QIX_PEER_CONNECTING;
    if (p->grant_pending || p->resolving)
        return QIX_PEER_CONNECTING;
    if (code)
        *code = reason_code(p);
    if (p->finished)
        return QIX_PEER_FINISHED;
    if (p->demand_idle <= 0) {
        if (p->retry_t && !why_is(p, "starting")) {
            if (ms)
                *ms = retry_left(p);
            return QIX_PEER_RETRY;
        }
        return QIX_PEER_WAITING;
    }
    return QIX_PEER_ON_DEMAND;
}

char *qix_peer_status(const qix_peer *p, char *buf, size_t size)
{
    int64_t unanswered = p->call ? qix_call_unanswered_ms(p->call) : 0;
    if (p->call && qix_call_state(p->call) == QIX_CALL_UP && unanswered)
        snprintf(buf, size, "not answering for %lld s", (long long)(unanswered / 1000));
    else if (p->call && qix_call_state(p->call) == QIX_CALL_UP)
        snprintf(buf, size, "connected");
    else if (p->call || p->grant_pending || p->resolving)
        snprintf(buf, size, "connecting");
    else if (p->demand_idle > 0 && !p->finished)
        snprintf(buf, size, "on demand");
    else if (!p->retry_t && !p->finished)
        snprintf(buf, size, "waiting for the server");
    else if (p->retry_t)
        snprintf(buf, size, "retry in %lld s (%s)", (long long)((retry_left(p) + 999) / 1000),
                 qix_peer_why_words(p->why));
    else
        snprintf(buf, size, "ended (%s)", qix_peer_why_words(p->why));
    return buf;
}

void qix_peer_changed(qix_peer *p)
{
    uint32_t code;
    int state = qix_peer_state(p, &code, nullptr);
    if (state == p->last_state && code == p->last_code)
        return;
    p->last_state = state;
    p->last_code = code;
    qix_peers *t = p->table;
    if (t->cbs.peer_changed)
        t->cbs.peer_changed(p, t->user);
}

int qix_peer_needs_password(const qix_peer *p)
{
    return !quiet(p) && (why_is(p, "not_paired") || why_is(p, "wrong_password") || why_is(p, "pairing_lost"));
}

int qix_peer_pairing_lost(const qix_peer *p) { return !quiet(p) && why_is(p, "pairing_lost"); }
int qix_peer_needs_account(const qix_peer *p) { return !quiet(p) && why_is(p, "no_account"); }
int qix_peer_password_wrong(const qix_peer *p) { return !quiet(p) && why_is(p, "wrong_password"); }

int qix_peer_hand_now(const qix_peer *p)
{
    if (p->call && qix_call_state(p->call) == QIX_CALL_UP)
        return 1;
    // Nothing would start a session for traffic that waited: refuse it now rather than let it
    // sit until the demand check closes it.
    if (p->finished)
        return 1;
    return p->demand_idle <= 0 && p->connect == QIX_CONNECT_ONCE;
}
