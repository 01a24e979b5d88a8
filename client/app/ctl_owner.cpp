// Who owns a TCP connection's socket on this host: the kernel's TCP tables (/proc/net/tcp and
// tcp6, as this thread's network namespace sees them) list every socket with its two ends and
// the uid that made it; a socket a listener accepted carries the listener's uid, also while the
// listener has not accepted it yet.
#include "ctl.h"

#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

namespace {

// An end as the tables print it: the address as 32-bit words in host order, in hex, then ':'
// and the port in hex. In tcp6 an IPv4 end appears in its v4-mapped form.
void row_end(const sockaddr_storage *a, int v6_table, char *out, size_t size)
{
    if (a->ss_family == AF_INET && !v6_table) {
        const sockaddr_in *s = reinterpret_cast<const sockaddr_in *>(a);
        snprintf(out, size, "%08X:%04X", (unsigned)s->sin_addr.s_addr, ntohs(s->sin_port));
        return;
    }
    uint32_t w[4];
    unsigned port;
    if (a->ss_family == AF_INET) {
        const sockaddr_in *s = reinterpret_cast<const sockaddr_in *>(a);
        uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        memcpy(mapped + 12, &s->sin_addr, 4);
        memcpy(w, mapped, sizeof w);
        port = ntohs(s->sin_port);
    } else {
        const sockaddr_in6 *s = reinterpret_cast<const sockaddr_in6 *>(a);
        memcpy(w, &s->sin6_addr, sizeof w);
        port = ntohs(s->sin6_port);
    }
    snprintf(out, size, "%08X%08X%08X%08X:%04X", (unsigned)w[0], (unsigned)w[1], (unsigned)w[2],
             (unsigned)w[3], port);
}

long table_uid(const char *file, int v6_table, const sockaddr_storage *local,
               const sockaddr_storage *remote)
{
    if (local->ss_family == AF_INET6 && !v6_table)
        return -1;
    FILE *f = fopen(file, "re");
    if (!f)
        return -1;
    char want_l[48], want_r[48];
    row_end(local, v6_table, want_l, sizeof want_l);
    row_end(remote, v6_table, want_r, sizeof want_r);
    char line[512];
    long uid = -1;
    while (uid < 0 && fgets(line, sizeof line, f)) {
        char sl[16], loc[48], rem[48], st[8], q[40], tr[40], rt[16];
        long u;
        if (sscanf(line, "%15s %47s %47s %7s %39s %39s %15s %ld", sl, loc, rem, st, q, tr, rt,
                   &u) != 8)
            continue;
        if (strcasecmp(loc, want_l) == 0 && strcasecmp(rem, want_r) == 0)
            uid = u;
    }
    fclose(f);
    return uid;
}

} // namespace

long qix_tcp_owner(const sockaddr_storage *local, const sockaddr_storage *remote)
{
    // This thread's view of the tables (a thread may have entered another network namespace);
    // the process's where the kernel has no per-thread view.
    const char *dir = "/proc/thread-self/net";
    FILE *probe = fopen("/proc/thread-self/net/tcp", "re");
    if (probe)
        fclose(probe);
    else
        dir = "/proc/net";
    char v4[64], v6[64];
    snprintf(v4, sizeof v4, "%s/tcp", dir);
    snprintf(v6, sizeof v6, "%s/tcp6", dir);
    long uid = table_uid(v4, 0, local, remote);
    return uid >= 0 ? uid : table_uid(v6, 1, local, remote);
}
