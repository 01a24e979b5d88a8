// Shared by the fuzz targets whose tunnels reach targets: the far side's look-ups and connects
// in memory, so that no input opens a socket or waits for a resolver thread. A look-up answers
// on the loop's next pass: "loop.test" is 127.0.0.1, every other name is unknown. Every connect
// is refused at once, as one to a loopback port where nothing listens is.
#pragma once
#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>

#include "platform/loop.h"
#include "platform/resolve.h"
#include "tunnel/tunnel.h"

struct fuzz_lookup {
    qix_loop *loop;
    qix_timer *timer;
    qix_resolve_cb cb;
    void *arg;
    uint16_t port;
    bool known;
};

inline void fuzz_lookup_answer(qix_loop *, void *arg)
{
    auto *j = static_cast<fuzz_lookup *>(arg);
    sockaddr_storage ss = {};
    auto *in = reinterpret_cast<sockaddr_in *>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(j->port);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int32_t len = sizeof *in;
    auto *job = reinterpret_cast<qix_resolve_job *>(j);
    if (j->known)
        j->cb(job, 0, &ss, &len, 1, j->arg);
    else
        j->cb(job, QIX_RESOLVE_NOT_FOUND, nullptr, nullptr, 0, j->arg);
    delete j;
}

inline qix_resolve_job *fuzz_lookup_start(qix_loop *loop, const char *host, uint16_t port, int,
                                          qix_resolve_cb cb, void *arg)
{
    if (strlen(host) > QIX_RESOLVE_HOST_MAX)
        return nullptr;
    auto *j = new fuzz_lookup{loop, nullptr, cb, arg, port, strcmp(host, "loop.test") == 0};
    j->timer = qix_timer_add(loop, 0, fuzz_lookup_answer, j);
    if (!j->timer) {
        delete j;
        return nullptr;
    }
    return reinterpret_cast<qix_resolve_job *>(j);
}

inline void fuzz_lookup_cancel(qix_resolve_job *job)
{
    if (!job)
        return;
    auto *j = reinterpret_cast<fuzz_lookup *>(job);
    qix_timer_cancel(j->loop, j->timer);
    delete j;
}

inline int fuzz_connect_refused(const sockaddr *, socklen_t, int *rep)
{
    *rep = QIX_SOCKS_REFUSED;
    return -1;
}

inline void fuzz_far_side_install()
{
    static const qix_tunnel_far_fns fns = {fuzz_connect_refused, fuzz_lookup_start, fuzz_lookup_cancel};
    qix_tunnel_set_far_fns(&fns);
}
