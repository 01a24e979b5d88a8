// The TUN device on Linux: /dev/net/tun (IFF_TUN, no packet information), non-blocking and
// close-on-exec, MTU and flags by ioctl, address and routes by rtnetlink (platform/sys.h), IPv6
// switched off on the device so that the system sends it no IPv6 of its own. The device is not
// persistent: closing its descriptor removes it and every route through it.
//
// Offloads: each packet comes and goes behind a virtio-net header (IFF_VNET_HDR), and the device
// takes TCP segmentation and checksums (TUN_F_TSO4, TUN_F_CSUM), so that the system hands over a
// local sender's TCP stream in packets of up to 64 KiB instead of one per MTU: one read and one
// segment for the stack where there were 47 at an MTU of 1420. Such a packet is one whole IPv4
// datagram (its total length covers it all); the stack takes segments of any size within its
// window. A transport checksum the system left to the device is completed here, so a packet
// read is always whole and checksummed. Packets written carry an empty header.
#include "tundev.h"

#include <net/if.h> // before the linux/ headers, which redefine its flags otherwise

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "lwip/opt.h" // the stack's checksum (qix_lwip_chksum)
#include "platform/log.h"
#include "platform/loop.h"
#include "platform/sys.h"

struct qix_tundev {
    qix_loop *loop;
    int fd;
    uint32_t ifindex;
    char name[IFNAMSIZ];
    qix_tundev_readable_fn readable;
    void *arg;
};

static const char *const TUN_PATH = "/dev/net/tun";
constexpr int TUN_QUEUE_BYTES = 4194304; // what the interface's queue holds (in packets of its MTU)
constexpr int TUN_QUEUE_MIN = 500;       // the system's own length, never less

// The virtio-net header before each packet, in the machine's byte order (linux/virtio_net.h has
// it, but also a member named class, which C++ cannot compile).
struct vnet_hdr {
    uint8_t flags, gso_type;
    uint16_t hdr_len, gso_size, csum_start, csum_offset;
};
constexpr uint8_t VNET_NEEDS_CSUM = 1; // the transport checksum is left to the device
constexpr unsigned TUN_OFFLOADS = TUN_F_CSUM | TUN_F_TSO4;

static void on_readable(qix_loop *, int, int, void *arg)
{
    qix_tundev *d = static_cast<qix_tundev *>(arg);
    d->readable(d->arg, d); // may close d: nothing of it is touched after this
}

// An ioctl on the device's interface through a datagram socket. 0, or -errno.
static int if_ioctl(unsigned long req, ifreq *ifr)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -errno;
    int rc = ioctl(s, req, ifr) == 0 ? 0 : -errno;
    close(s);
    return rc;
}

// Writes 1 to the device's disable_ipv6; a system without IPv6 has nothing to switch off.
static int ipv6_off(const char *name)
{
    char path[96];
    snprintf(path, sizeof path, "/proc/sys/net/ipv6/conf/%s/disable_ipv6", name);
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? 0 : -errno;
    int rc = write(fd, "1", 1) == 1 ? 0 : -errno;
    close(fd);
    return rc;
}

static int open_fail(char *err, size_t err_len, int fd, const char *fmt, const char *a, int code)
{
    char what[96];
    snprintf(what, sizeof what, fmt, a);
    if (code == EPERM || code == EACCES)
        snprintf(err, err_len, "%s: needs CAP_NET_ADMIN (run qix as root)", what);
    else if (code == EBUSY)
        snprintf(err, err_len, "%s: %s", what, QIX_TUNDEV_HELD);
    else
        snprintf(err, err_len, "%s: %s", what, strerror(code));
    if (fd >= 0)
        close(fd);
    return -1;
}

// Steps 2-5 of opening: interface index, IPv6 off, MTU, routes of an earlier run gone, up.
static int configure(qix_tundev *d, int mtu, char *err, size_t err_len)
{
    ifreq ifr{};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", d->name);
    int rc = if_ioctl(SIOCGIFINDEX, &ifr);
    if (rc < 0)
        return open_fail(err, err_len, -1, "%s: no interface index", d->name, -rc);
    d->ifindex = (uint32_t)ifr.ifr_ifindex;
    if ((rc = ipv6_off(d->name)) < 0)
        return open_fail(err, err_len, -1, "%s: cannot switch IPv6 off", d->name, -rc);
    ifr.ifr_mtu = mtu;
    if ((rc = if_ioctl(SIOCSIFMTU, &ifr)) < 0)
        return open_fail(err, err_len, -1, "%s: cannot set its MTU", d->name, -rc);
    // The queue of packets waiting for the engine holds 4 MiB, not the system's 500 packets:
    // a few connections' windows are more than that at a small MTU, and each packet the queue
    // drops is resent by the sender after a loss, at a fraction of the rate.
    ifr.ifr_qlen = TUN_QUEUE_BYTES / mtu > TUN_QUEUE_MIN ? TUN_QUEUE_BYTES / mtu : TUN_QUEUE_MIN;
    if ((rc = if_ioctl(SIOCSIFTXQLEN, &ifr)) < 0)
        QIX_LOGW("tun: %s: cannot lengthen its queue (%s): it keeps the system's", d->name,
                 strerror(-rc));
    int gone = qix_route4_flush(d->ifindex, QIX_RTPROT);
    if (gone > 0)
        QIX_LOGI("tun: %s: deleted %d route%s left by an earlier run", d->name, gone,
                 gone == 1 ? "" : "s");
    if ((rc = if_ioctl(SIOCGIFFLAGS, &ifr)) == 0) {
        ifr.ifr_flags = (short)(ifr.ifr_flags | IFF_UP);
        rc = if_ioctl(SIOCSIFFLAGS, &ifr);
    }
    if (rc < 0)
        return open_fail(err, err_len, -1, "%s: cannot bring it up", d->name, -rc);
    return 0;
}

int qix_tundev_held(const char *name)
{
    if (!name || !*name)
        name = "qix0";
    if (if_nametoindex(name) == 0)
        return 0; // no such interface: nothing to ask, and nothing made and taken down again
    int fd = open(TUN_PATH, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return 0;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%.*s", IFNAMSIZ - 1, name);
    int held = ioctl(fd, TUNSETIFF, &ifr) < 0 && errno == EBUSY;
    close(fd);
    return held;
}

qix_tundev *qix_tundev_open(qix_loop *loop, const char *name, int mtu, char *name_out,
                            size_t name_out_size, qix_tundev_readable_fn readable, void *arg,
                            char *err, size_t err_len)
{
    if (!name || !*name)
        name = "qix0";
    if (err_len)
        err[0] = 0;
    int fd = open(TUN_PATH, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int code = errno;
        if (code == ENOENT || code == ENODEV || code == ENXIO)
            snprintf(err, err_len, "no %s here (load the tun driver: modprobe tun)", TUN_PATH);
        else
            open_fail(err, err_len, -1, "cannot open %s", TUN_PATH, code);
        return nullptr;
    }
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%.*s", IFNAMSIZ - 1, name);
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        open_fail(err, err_len, fd, "cannot create the TUN %s", ifr.ifr_name, errno);
        return nullptr;
    }
    int hdr_size = (int)sizeof(vnet_hdr);
    if (ioctl(fd, TUNSETVNETHDRSZ, &hdr_size) < 0) {
        open_fail(err, err_len, fd, "%s: cannot set its packet header", ifr.ifr_name, errno);
        return nullptr;
    }
    if (ioctl(fd, TUNSETOFFLOAD, (unsigned long)TUN_OFFLOADS) < 0) // packets of the MTU then
        QIX_LOGI("tun: %s: no segmentation offload (%s)", ifr.ifr_name, strerror(errno));
    qix_tundev *d = new (std::nothrow) qix_tundev{};
    if (!d) {
        close(fd);
        snprintf(err, err_len, "no memory");
        return nullptr;
    }
    d->loop = loop;
    d->fd = fd;
    d->readable = readable;
    d->arg = arg;
    snprintf(d->name, sizeof d->name, "%s", ifr.ifr_name);
    if (configure(d, mtu, err, err_len) < 0 ||
        qix_loop_add(loop, fd, QIX_EV_READ, on_readable, d) < 0) {
        if (!err[0])
            snprintf(err, err_len, "%s: cannot watch the device", d->name);
        close(fd);
        delete d;
        return nullptr;
    }
    if (name_out && name_out_size)
        snprintf(name_out, name_out_size, "%s", d->name);
    QIX_LOGI("tun: device %s (interface %u)", d->name, d->ifindex);
    return d;
}

void qix_tundev_close(qix_tundev *d)
{
    if (!d)
        return;
    qix_loop_del(d->loop, d->fd);
    qix_route4_flush(d->ifindex, QIX_RTPROT);
    close(d->fd);
    delete d;
}

int qix_tundev_addr(qix_tundev *d, uint32_t addr, char *err, size_t err_len)
{
    int rc = qix_addr4_add(d->ifindex, addr, 32);
    if (rc == 0)
        return 0;
    snprintf(err, err_len, "%s: cannot set its address: %s", d->name, strerror(-rc));
    return -1;
}

int qix_tundev_route(qix_tundev *d, int add, uint32_t network, int prefix, char *err,
                     size_t err_len)
{
    int rc = qix_route4_set(add, d->ifindex, htonl(network), prefix, QIX_RTPROT);
    if (rc == 0)
        return 0;
    snprintf(err, err_len, "cannot %s the system route: %s", add ? "add" : "delete", strerror(-rc));
    return -1;
}

// Completes a transport checksum that the system left to the device: the field holds the sum of
// the pseudo-header, and the checksum covers the bytes from csum_start to the packet's end.
static void csum_complete(const vnet_hdr &h, uint8_t *pkt, size_t n)
{
    size_t at = (size_t)h.csum_start + h.csum_offset;
    if (h.csum_start >= n || at + 2 > n)
        return; // left as it is: the engine's own check drops the packet
    uint16_t c = (uint16_t)~qix_lwip_chksum(pkt + h.csum_start, (int)(n - h.csum_start));
    if (c == 0)
        c = 0xffff; // the same in ones' complement, and a UDP checksum of 0 means none
    memcpy(pkt + at, &c, 2);
}

int qix_tundev_read(qix_tundev *d, uint8_t *buf, size_t size)
{
    vnet_hdr h;
    iovec iov[2] = {{&h, sizeof h}, {buf, size}};
    for (;;) {
        ssize_t n = readv(d->fd, iov, 2);
        if (n >= (ssize_t)sizeof h) {
            size_t len = (size_t)n - sizeof h;
            if (h.flags & VNET_NEEDS_CSUM)
                csum_complete(h, buf, len);
            return (int)len;
        }
        if (n >= 0)
            return 0;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

int qix_tundev_write(qix_tundev *d, const uint8_t *pkt, size_t len)
{
    if (len > QIX_TUNDEV_PKT_MAX)
        return -1;
    vnet_hdr h{}; // whole and checksummed
    iovec iov[2] = {{&h, sizeof h}, {const_cast<uint8_t *>(pkt), len}};
    ssize_t n;
    do
        n = writev(d->fd, iov, 2);
    while (n < 0 && errno == EINTR);
    return n == (ssize_t)(sizeof h + len) ? 0 : -1;
}

uint32_t qix_tundev_index(const qix_tundev *d) { return d ? d->ifindex : 0; }

const qix_tundev_ops qix_tundev_system = {qix_tundev_open, qix_tundev_close, qix_tundev_addr,
                                          qix_tundev_route, qix_tundev_read, qix_tundev_write};
