// The TUN device layer: a virtual network interface that the system routes IPv4 networks into,
// from which the TUN engine reads IP packets and into which it writes them. On Linux it is a
// /dev/net/tun device (tundev_linux.cpp): its addresses and routes go through rtnetlink, its
// routes marked with QIX_RTPROT so that those of an earlier run are found and deleted.
//
// Everything runs on the loop thread. The readable callback may close the device; the layer
// touches nothing of it after the callback returns.
#pragma once
#include <cstddef>
#include <cstdint>

struct qix_loop;
struct qix_tundev;

constexpr uint8_t QIX_RTPROT = 113;       // routing protocol number of our routes
constexpr size_t QIX_TUNDEV_NAME_MAX = 31; // characters of a device name we hand out
constexpr size_t QIX_TUNDEV_PKT_MAX = 65535;

typedef void (*qix_tundev_readable_fn)(void *arg, qix_tundev *dev);

// Opens (creates) the device name ("qix0" when null or empty) with the MTU, brought up with IPv6
// off and without routes of an earlier run; its actual name goes to name_out. The device or null
// with the message in err.
qix_tundev *qix_tundev_open(qix_loop *loop, const char *name, int mtu, char *name_out,
                            size_t name_out_size, qix_tundev_readable_fn readable, void *arg,
                            char *err, size_t err_len);
// 1 when the device name ("qix0" when null or empty) exists and another process holds it (the
// system refuses it to a second one), else 0. Makes no device.
int qix_tundev_held(const char *name);
// Said of such a device.
constexpr char QIX_TUNDEV_HELD[] = "another program holds it (another qix?): give this one another tun_name";
// Deletes our routes through it and closes it (the device goes away). Null ignored.
void qix_tundev_close(qix_tundev *dev);
// The IPv4 address (network order) as a /32 of the device. 0, or -1 with the message.
int qix_tundev_addr(qix_tundev *dev, uint32_t addr, char *err, size_t err_len);
// Adds (add 1) or deletes the system route of network/prefix (host order) through the device.
// 0 (also when it was already there, or already gone), or -1 with the message.
int qix_tundev_route(qix_tundev *dev, int add, uint32_t network, int prefix, char *err,
                     size_t err_len);
// One packet, whole and checksummed (a TCP one up to 64 KiB, beyond the MTU, where the system
// left the segmentation to the device): its length, 0 when none waits, -1 when the device failed.
int qix_tundev_read(qix_tundev *dev, uint8_t *buf, size_t size);
// 0, or -1 (longer than 65535 bytes, or the device takes no more now: the packet is dropped).
int qix_tundev_write(qix_tundev *dev, const uint8_t *pkt, size_t len);
// The system's interface index of the device.
uint32_t qix_tundev_index(const qix_tundev *dev);

// The same operations as a table, so that tests can put an in-memory device in the place of the
// system's (the TUN engine takes one in its settings).
struct qix_tundev_ops {
    qix_tundev *(*open)(qix_loop *loop, const char *name, int mtu, char *name_out,
                        size_t name_out_size, qix_tundev_readable_fn readable, void *arg,
                        char *err, size_t err_len);
    void (*close)(qix_tundev *dev);
    int (*addr)(qix_tundev *dev, uint32_t addr, char *err, size_t err_len);
    int (*route)(qix_tundev *dev, int add, uint32_t network, int prefix, char *err, size_t err_len);
    int (*read)(qix_tundev *dev, uint8_t *buf, size_t size);
    int (*write)(qix_tundev *dev, const uint8_t *pkt, size_t len);
};
extern const qix_tundev_ops qix_tundev_system;
