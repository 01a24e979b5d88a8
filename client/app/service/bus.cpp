// The system bus driven by the daemon's application loop: calls are sent with sd-bus's
// asynchronous calls and their replies handled when the bus's descriptor is ready, so that a
// logind or systemd that is slow, or never answers, never holds the loop (the control interface
// runs on it). sd-bus says which events it waits for and until when; after every pass the
// descriptor's watch and a timer are set to that.
#include <cstdlib>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>

#include "platform/loop.h"
#include "service/service.h"

struct svc_bus {
    qix_loop *loop;
    sd_bus *bus;
    int fd;
    qix_timer *timer;
    int broken;
    int pumping; // a call made from a reply's handler is sent by the pass that runs it
};

static void on_io(qix_loop *, int, int, void *arg) { svc_bus_pump(static_cast<svc_bus *>(arg)); }

static void on_timer(qix_loop *, void *arg)
{
    svc_bus *b = static_cast<svc_bus *>(arg);
    b->timer = nullptr;
    svc_bus_pump(b);
}

svc_bus *svc_bus_new(qix_loop *loop)
{
    svc_bus *b = static_cast<svc_bus *>(calloc(1, sizeof *b));
    if (!b)
        return nullptr;
    b->loop = loop;
    b->fd = -1;
    // The connection's own handshake is asynchronous too: it goes on in the passes.
    if (sd_bus_new(&b->bus) < 0 || sd_bus_set_bus_client(b->bus, 1) < 0 ||
        sd_bus_set_trusted(b->bus, 0) < 0 || sd_bus_negotiate_fds(b->bus, 1) < 0) {
        svc_bus_free(b);
        return nullptr;
    }
    const char *address = getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (sd_bus_set_address(b->bus, address && *address ? address
                                                       : "unix:path=/run/dbus/system_bus_socket") < 0 ||
        sd_bus_start(b->bus) < 0 || (b->fd = sd_bus_get_fd(b->bus)) < 0 ||
        qix_loop_add(loop, b->fd, QIX_EV_READ, on_io, b) != 0) {
        b->fd = -1;
        svc_bus_free(b);
        return nullptr;
    }
    svc_bus_pump(b);
    return b;
}

void svc_bus_free(svc_bus *b)
{
    if (!b)
        return;
    if (b->timer)
        qix_timer_cancel(b->loop, b->timer);
    if (b->fd >= 0)
        qix_loop_del(b->loop, b->fd);
    sd_bus_close_unref(b->bus); // pending calls' callbacks are not called after this
    free(b);
}

sd_bus *svc_bus_get(svc_bus *b) { return b ? b->bus : nullptr; }

int svc_bus_ok(svc_bus *b) { return b && !b->broken; }

void svc_bus_pump(svc_bus *b)
{
    if (b->broken || b->pumping)
        return;
    int r;
    b->pumping = 1;
    while ((r = sd_bus_process(b->bus, nullptr)) > 0) {
    }
    b->pumping = 0;
    if (r < 0) {
        // A lost connection: its owner makes a new one when it next needs the bus.
        b->broken = 1;
        return;
    }
    int ev = sd_bus_get_events(b->bus);
    qix_loop_mod(b->loop, b->fd, ((ev & POLLIN) ? QIX_EV_READ : 0) | ((ev & POLLOUT) ? QIX_EV_WRITE : 0));
    if (b->timer) {
        qix_timer_cancel(b->loop, b->timer);
        b->timer = nullptr;
    }
    uint64_t until;
    if (sd_bus_get_timeout(b->bus, &until) >= 0 && until != UINT64_MAX) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        uint64_t now_us = (uint64_t)now.tv_sec * 1000000 + (uint64_t)now.tv_nsec / 1000;
        int64_t ms = until > now_us ? (int64_t)((until - now_us + 999) / 1000) : 0;
        b->timer = qix_timer_add(b->loop, ms, on_timer, b);
    }
}
