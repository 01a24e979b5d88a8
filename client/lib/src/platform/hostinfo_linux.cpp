// Host information on Linux: uname, gethostname, /etc/machine-id and the interfaces' hardware
// addresses.
#include "platform/hostinfo.h"

#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <sys/utsname.h>
#include <unistd.h>

// Maps the machine name from uname to the fixed words of the record; a name that matches no test,
// such as "armv7l", gives "other".
static const char *arch_name(const char *machine)
{
    if (strcmp(machine, "x86_64") == 0)
        return "x86_64";
    if (strcmp(machine, "aarch64") == 0 || strcmp(machine, "arm64") == 0)
        return "arm64";
    // The second character is not looked at, so "i386" and "i686" both match: skipping two
    // characters leaves "86".
    if (machine[0] == 'i' && strcmp(machine + 2, "86") == 0)
        return "x86";
    return "other";
}

// The id file holds one line of text; anything else (binary, several lines) leaves it empty.
static void read_machine_id(const char *path, char *out, size_t cap)
{
    FILE *f = fopen(path, "re");
    if (!f)
        return;
    char buf[128];
    // Reading at most 127 bytes leaves room for the terminator that is written at buf[len] below.
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    const char *nl = (const char *)memchr(buf, '\n', n);
    size_t len = nl ? (size_t)(nl - buf) : n;
    // A newline may only be the last byte read: "abc\n" has n 4 and len 3 and passes, "abc\n\n"
    // has n 5 and is refused.
    if (nl && len + 1 != n)
        return;
    for (size_t i = 0; i < len; i++)
        if (buf[i] < 0x21 || buf[i] > 0x7e)
            return;
    buf[len] = 0;
    snprintf(out, cap, "%s", buf);
}

static void read_macs(qix_host_info *info)
{
    ifaddrs *ifa = nullptr;
    if (getifaddrs(&ifa) != 0)
        return;
    for (ifaddrs *p = ifa; p && info->mac_count < QIX_HOST_MACS; p = p->ifa_next) {
        // ifa_addr can be null, so it is tested before its family. Only AF_PACKET entries carry a
        // sockaddr_ll, which the cast below relies on.
        if (!p->ifa_addr || p->ifa_addr->sa_family != AF_PACKET || (p->ifa_flags & IFF_LOOPBACK))
            continue;
        const sockaddr_ll *ll = (const sockaddr_ll *)p->ifa_addr;
        static const uint8_t zero[6] = {0};
        if (ll->sll_halen != 6 || ll->sll_hatype == ARPHRD_LOOPBACK || memcmp(ll->sll_addr, zero, 6) == 0)
            continue;
        char text[18];
        const uint8_t *m = ll->sll_addr;
        snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
        // Several interfaces can share one hardware address, for example a VLAN and its parent;
        // each address takes a single slot.
        int seen = 0;
        for (int i = 0; i < info->mac_count; i++)
            seen |= strcmp(info->macs[i], text) == 0;
        if (!seen)
            memcpy(info->macs[info->mac_count++], text, sizeof text);
    }
    freeifaddrs(ifa);
}

void qix_host_info_get_from(qix_host_info *info, const char *machine_id_path)
{
    // read_macs counts up from this zero, and a field whose source fails stays an empty string.
    memset(info, 0, sizeof *info);
    utsname u;
    if (uname(&u) == 0) {
        snprintf(info->os, sizeof info->os, "Linux %s", u.release);
        snprintf(info->arch, sizeof info->arch, "%s", arch_name(u.machine));
    } else {
        snprintf(info->os, sizeof info->os, "Linux");
        snprintf(info->arch, sizeof info->arch, "other");
    }
    // The last byte is kept out of the call and stays zero from the memset, so the name is
    // terminated in any case.
    if (gethostname(info->hostname, sizeof info->hostname - 1) != 0)
        info->hostname[0] = 0;
    read_machine_id(machine_id_path, info->machine_id, sizeof info->machine_id);
    read_macs(info);
}

void qix_host_info_get(qix_host_info *info) { qix_host_info_get_from(info, "/etc/machine-id"); }

int qix_hw_items(void) { return 0; }
