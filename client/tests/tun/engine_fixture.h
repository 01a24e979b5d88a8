// The TUN engine over an in-memory device and a fake session layer: the test feeds the packets
// of local applications and reads what the stack writes back; virtual sub-connections open on a
// real tunnel pair (TunPipe) whose far side connects to loopback targets.
#pragma once
#include <deque>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "packets.h"
#include "platform/loop.h"
#include "platform/text.h"
#include "testutil.h"
#include "tun.h"
#include "tunnel/tunnel.h"

namespace tuntest {

using tunpkt::Bytes;
using tunpkt::Seg;

struct Fake {
    static inline Fake *cur = nullptr;
    // the device
    std::deque<Bytes> in;
    std::vector<Bytes> out;
    qix_tundev_readable_fn readable = nullptr;
    void *readable_arg = nullptr;
    bool open = false, read_fails = false, open_fails = false;
    std::vector<std::string> routes; // "+198.18.0.0/16" and "-198.18.0.0/16" as asked
    // the sessions
    std::map<uint32_t, bool> calls; // forwards that have a session now
    std::vector<uint32_t> asked;    // the forwards asked for, in order
    std::vector<std::string> opened; // "host:port" of each virtual sub-connection
    bool refuse_open = false;
    qix_tunnel *tunnel = nullptr;   // where they open
    uint16_t target_port = 0;       // the loopback port they reach
    struct Dgram {
        void *key;
        qix_udpf_deliver_fn deliver;
        std::string host;
        uint16_t port;
        std::string data;
    };
    std::vector<Dgram> sent;
    std::vector<void *> forgotten;

    static qix_call *call_of(void *arg, uint32_t fwd)
    {
        Fake *f = static_cast<Fake *>(arg);
        f->asked.push_back(fwd);
        return f->calls[fwd] ? reinterpret_cast<qix_call *>(f) : nullptr;
    }

    // ---- the device ----
    static qix_tundev *d_open(qix_loop *, const char *name, int, char *name_out, size_t size,
                              qix_tundev_readable_fn readable, void *arg, char *err, size_t err_len)
    {
        if (cur->open_fails) {
            snprintf(err, err_len, "no device here");
            return nullptr;
        }
        cur->open = true;
        cur->readable = readable;
        cur->readable_arg = arg;
        snprintf(name_out, size, "%s", name);
        return reinterpret_cast<qix_tundev *>(cur);
    }
    static void d_close(qix_tundev *) { cur->open = false; }
    static int d_addr(qix_tundev *, uint32_t, char *, size_t) { return 0; }
    static int d_route(qix_tundev *, int add, uint32_t net, int prefix, char *, size_t)
    {
        char text[40];
        snprintf(text, sizeof text, "%c%u.%u.%u.%u/%d", add ? '+' : '-', net >> 24,
                 (net >> 16) & 255, (net >> 8) & 255, net & 255, prefix);
        cur->routes.push_back(text);
        return 0;
    }
    static int d_read(qix_tundev *, uint8_t *buf, size_t size)
    {
        if (cur->read_fails)
            return -1;
        if (cur->in.empty())
            return 0;
        Bytes p = cur->in.front();
        cur->in.pop_front();
        size_t n = p.size() < size ? p.size() : size;
        memcpy(buf, p.data(), n);
        return (int)n;
    }
    static int d_write(qix_tundev *, const uint8_t *pkt, size_t len)
    {
        cur->out.emplace_back(pkt, pkt + len);
        return 0;
    }

    // ---- the sessions ----
    static int s_open(qix_call *, const qix_tunnel_vops *ops, void *ctx, const char *host,
                      uint16_t port, qix_tunnel **tun)
    {
        cur->opened.push_back(std::string(host) + ":" + std::to_string(port));
        if (cur->refuse_open || !cur->tunnel)
            return -1;
        *tun = cur->tunnel;
        return qix_tunnel_open_v(cur->tunnel, ops, ctx, "127.0.0.1", cur->target_port);
    }
    static int s_udp(qix_call *, void *key, qix_udpf_deliver_fn deliver, const char *host,
                     uint16_t port, const uint8_t *data, size_t len)
    {
        cur->sent.push_back({key, deliver, host, port, std::string((const char *)data, len)});
        return 0;
    }
    static void s_forget(qix_node *, void *key) { cur->forgotten.push_back(key); }

    static inline const qix_tundev_ops dev_ops = {d_open, d_close, d_addr, d_route, d_read, d_write};
    static inline const qix_tun_session_ops session_ops = {s_open, s_udp, s_forget};
};

class Engine : public ::testing::Test {
  public:
    void SetUp() override;
    void TearDown() override;

    // Hands the packet to the engine as the device's readable callback would.
    void feed(const Bytes &p);
    // The packets written since the last take, parsed.
    std::vector<Seg> take();
    // Runs the loop's due work n times (the clock does not move).
    void pump(int n = 20);
    // Moves the clock and runs what became due.
    void advance(int64_t ms);
    // The engine's status document (qix_tun_status_json).
    std::string status();
    qix_tun_settings settings() const;

  protected:
    qixtest::FakeClock clock;
    qix_loop *loop = nullptr;
    Fake fake;
    qix_tun *t = nullptr;
};

// The engine with 198.18.0.0/16 routed to forward 1, whose session is up.
class Routed : public Engine {
  protected:
    void SetUp() override
    {
        Engine::SetUp();
        char err[200];
        ASSERT_EQ(qix_tun_route_add(t, 1, "198.18.0.0/16", err, sizeof err), 0) << err;
        fake.calls[1] = true;
    }
};

// A local application's TCP connection, played packet by packet.
struct Client {
    Engine *e;
    uint32_t src, dst;
    uint16_t sport, dport;
    uint32_t snd = 1000, rcv = 0;
    std::string got;          // bytes received in order
    bool fin = false, rst = false, established = false;
    // Sends the SYN, reads the SYN-ACK and sends the ACK; false when no SYN-ACK came.
    bool connect(std::vector<Seg> *other = nullptr);
    void send(const std::string &data, uint8_t extra = 0);
    void close_send(); // FIN
    // Reads the engine's segments for this connection, acknowledging data; others are kept.
    void absorb(std::vector<Seg> &segs);
};

// ---- the fixture ------------------------------------------------------------------------------

inline qix_tun_settings Engine::settings() const
{
    qix_tun_settings s{};
    snprintf(s.name, sizeof s.name, "qixm0");
    s.mtu = 1500;
    s.dev = &Fake::dev_ops;
    s.session = &Fake::session_ops;
    return s;
}

inline void Engine::SetUp()
{
    Fake::cur = &fake;
    loop = qix_loop_new();
    qix_tun_settings s = settings();
    qix_tun_cbs cbs{Fake::call_of, nullptr};
    t = qix_tun_new(loop, nullptr, &s, &cbs, &fake);
    ASSERT_NE(t, nullptr);
}

inline void Engine::TearDown()
{
    qix_tun_free(t);
    qix_loop_free(loop);
    Fake::cur = nullptr;
}

inline void Engine::feed(const Bytes &p)
{
    ASSERT_TRUE(fake.open) << "the device is not open";
    fake.in.push_back(p);
    fake.readable(fake.readable_arg, reinterpret_cast<qix_tundev *>(&fake));
}

inline std::vector<Seg> Engine::take()
{
    std::vector<Seg> r;
    for (const Bytes &p : fake.out)
        r.push_back(tunpkt::parse(p));
    fake.out.clear();
    return r;
}

inline void Engine::pump(int n)
{
    for (int i = 0; i < n; i++)
        qix_loop_once(loop, 0);
}

inline void Engine::advance(int64_t ms)
{
    clock.advance(ms);
    pump(3);
}

inline std::string Engine::status()
{
    qix_out out{};
    qix_tun_status_json(t, &out);
    std::string json(out.data, out.len);
    qix_out_free(&out);
    return json;
}

inline bool Client::connect(std::vector<Seg> *other)
{
    e->feed(tunpkt::tcp(src, sport, dst, dport, snd, 0, tunpkt::SYN));
    snd++;
    std::vector<Seg> segs = e->take();
    for (const Seg &s : segs) {
        if (s.ok && s.proto == 6 && s.sport == dport && s.dport == sport &&
            (s.flags & (tunpkt::SYN | tunpkt::ACK)) == (tunpkt::SYN | tunpkt::ACK)) {
            rcv = s.seq + 1;
            e->feed(tunpkt::tcp(src, sport, dst, dport, snd, rcv, tunpkt::ACK));
            established = true;
        } else if (other) {
            other->push_back(s);
        }
    }
    return established;
}

inline void Client::send(const std::string &data, uint8_t extra)
{
    e->feed(tunpkt::tcp(src, sport, dst, dport, snd, rcv, tunpkt::ACK | tunpkt::PSH | extra, data));
    snd += (uint32_t)data.size() + ((extra & tunpkt::FIN) ? 1 : 0);
}

inline void Client::close_send()
{
    e->feed(tunpkt::tcp(src, sport, dst, dport, snd, rcv, tunpkt::ACK | tunpkt::FIN));
    snd++;
}

inline void Client::absorb(std::vector<Seg> &segs)
{
    std::vector<Seg> rest;
    bool ack = false;
    for (const Seg &s : segs) {
        if (!(s.ok && s.proto == 6 && s.sport == dport && s.dport == sport && s.src == dst)) {
            rest.push_back(s);
            continue;
        }
        if (s.flags & tunpkt::RST) {
            rst = true;
            continue;
        }
        if (s.seq == rcv && !s.data.empty()) {
            got += s.data;
            rcv += (uint32_t)s.data.size();
            ack = true;
        }
        if ((s.flags & tunpkt::FIN) && s.seq + s.data.size() == rcv && !fin) {
            fin = true;
            rcv++;
            ack = true;
        }
    }
    if (ack)
        e->feed(tunpkt::tcp(src, sport, dst, dport, snd, rcv, tunpkt::ACK));
    segs = rest;
}

} // namespace tuntest
