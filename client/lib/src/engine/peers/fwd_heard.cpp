// Forwards judged by what their peer publishes.
//
// A device tells each session the list it publishes when the session comes up and again at
// every change (its "resources" event). Its access policy is made from that list by the same
// rules (qix_res_rules), so the list answers at once what the device would answer to traffic:
// 1. A UDP -L forward whose target the list does not publish shows the refusal while it is up,
//    before any datagram is sent; a later list that publishes the target clears it.
// 2. A reverse forward that the device refused by policy is asked again as soon as a list allows
//    its port, with no delete and add.
// Only the list of the current session counts (a saved list, or an earlier session's, may be
// stale), and only for a target the list can judge: an address, not a name that the device
// resolves. The device's own answer stays the authority, since it may refuse what the list
// shows (an account grant narrows it): a refusal it gave stands until a list publishes what the
// list before it did not.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

#include "engine/core/local.h"
#include "engine/peers/fwd_internal.h"
#include "platform/log.h"
#include "tunnel/policy.h"

namespace {

uint32_t udp_verdict(const qix_policy *rules, const qix_forward *f)
{
    // The device reads "localhost" as 127.0.0.1, as its UDP forwarder does.
    const char *host = strcmp(f->target_host, "localhost") ? f->target_host : "127.0.0.1";
    sockaddr_storage sa;
    if (!rules || qix_addr_literal(host, (uint16_t)f->target_port, &sa) < 0)
        return QIX_FWD_HEARD_UNKNOWN;
    return qix_policy_udp_allowed(rules, reinterpret_cast<const sockaddr *>(&sa))
               ? QIX_FWD_HEARD_PUBLISHED
               : QIX_FWD_HEARD_NOT;
}

uint32_t reverse_verdict(const qix_policy *rules, const qix_forward *f)
{
    sockaddr_storage sa;
    if (!rules || qix_addr_literal(f->bind_host, 0, &sa) < 0)
        return QIX_FWD_HEARD_UNKNOWN; // the device listens on no name
    // As the device decides: only these two addresses keep a listener off the network.
    int loopback = !strcmp(f->bind_host, "127.0.0.1") || !strcmp(f->bind_host, "::1");
    return qix_policy_reverse_ok(rules, (uint32_t)f->bind_port, !loopback) ? QIX_FWD_HEARD_PUBLISHED
                                                                            : QIX_FWD_HEARD_NOT;
}

void judge_udp(qix_forward *f, const qix_policy *rules)
{
    uint32_t before = f->heard_says;
    f->heard_says = udp_verdict(rules, f);
    if (f->heard_says == QIX_FWD_HEARD_NOT) {
        if (f->refusing != QIX_FWD_REFUSING_NO)
            return; // the device said so already, in its words
        f->refusing = QIX_FWD_REFUSING_LIST;
        fwd_udp_refused_text(f, f->refused_text, sizeof f->refused_text);
        QIX_LOGW("%s: %s: refused: %s", qix_peer_name(f->peer), f->text, f->refused_text);
        return;
    }
    bool published = f->heard_says == QIX_FWD_HEARD_PUBLISHED;
    if (f->refusing == QIX_FWD_REFUSING_LIST ||
        (published && f->refusing == QIX_FWD_REFUSING_DEVICE && before == QIX_FWD_HEARD_NOT)) {
        f->refusing = QIX_FWD_REFUSING_NO;
        if (published)
            QIX_LOGI("%s: %s: published by the peer now", qix_peer_name(f->peer), f->text);
    }
}

void judge_reverse(qix_forward *f, const qix_policy *rules)
{
    f->heard_says = reverse_verdict(rules, f);
    if (!f->refused || f->up || f->asked || f->heard_says != QIX_FWD_HEARD_PUBLISHED)
        return;
    QIX_LOGI("%s: %s: published by the peer now, asking again", qix_peer_name(f->peer), f->text);
    fwd_start(f); // asks once the session is up; a session that comes up asks anyway
}

bool judged_udp(const qix_forward *f) { return f->udp && !f->reverse && !f->mod; }

} // namespace

void fwd_udp_refused_text(const qix_forward *f, char *buf, size_t size)
{
    bool v6 = strchr(f->target_host, ':') != nullptr;
    snprintf(buf, size, "%s%.24s%s:%d/udp not published by the peer", v6 ? "[" : "", f->target_host,
             v6 ? "]" : "", f->target_port);
}

void qix_fwds_heard(qix_peer *p, const qix_res *list, int count)
{
    qix_peer_fwds &fw = pfw(p);
    if (!fw.heard)
        fw.heard = static_cast<qix_policy *>(calloc(1, sizeof(qix_policy)));
    if (fw.heard && qix_res_rules(fw.heard, list, count) < 0) {
        free(fw.heard); // not the device's list as it stands: judge nothing by it
        fw.heard = nullptr;
    }
    for (int i = 0; i < fw.used; i++) {
        qix_forward *f = qix_peer_forward_at(p, i);
        if (f && judged_udp(f))
            judge_udp(f, fw.heard);
        else if (f && f->reverse)
            judge_reverse(f, fw.heard);
    }
}

void qix_fwds_heard_end(qix_peer *p)
{
    qix_peer_fwds &fw = pfw(p);
    free(fw.heard);
    fw.heard = nullptr;
    for (int i = 0; i < fw.used; i++)
        if (qix_forward *f = qix_peer_forward_at(p, i))
            f->heard_says = QIX_FWD_HEARD_UNKNOWN;
}

void fwd_judge(qix_forward *f)
{
    if (judged_udp(f) && pfw(f->peer).heard)
        judge_udp(f, pfw(f->peer).heard);
    else if (f->reverse && pfw(f->peer).heard)
        judge_reverse(f, pfw(f->peer).heard);
}
