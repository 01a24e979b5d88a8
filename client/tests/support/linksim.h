// A deterministic link simulator for the transport: two ends (side 0 and side 1) joined by a
// link with one configuration per direction, run on a discrete-event clock in nanoseconds.
//
// Each direction may police datagrams (a token bucket that drops what exceeds its rate, without
// queueing), serialises them at its rate through a drop-tail queue, then adds the
// propagation delay, jitter and occasional reordering delay; it loses datagrams (Bernoulli or
// Gilbert-Elliott bursts), duplicates them, flips bits, and drops everything during blackouts.
// Configurations can change at set times. Every random decision kind has its own seeded stream,
// and the transport's own random bytes come from the seed too, so one seed gives one trace; the
// trace hash covers every delivered and dropped datagram.
//
// Each end is driven the way a call drives it: on a delivery anl_update, then anl_input, then
// the application callback (the drain), then re-arm at anl_check; on a timer anl_update, the
// application callback, re-arm. The output callback only enqueues into the link.
//
// Up to LINKSIM_FLOWS conversations may share the link (a shared bottleneck): flow f has its
// own two ends, and every flow's side 0 sends through the same direction-0 queue.
#pragma once
#include <cstdint>

#include "anliu/anliu.h"

struct linksim;

constexpr int LINKSIM_FLOWS = 4;
// The IPv4 and UDP headers that every datagram carries on a real wire: they take link time and
// queue room like the datagram's own bytes.
constexpr uint32_t LINKSIM_HEADER_BYTES = 28;

// One direction of the link. Probabilities are in parts per million.
struct linksim_dir {
    uint64_t rate_bps;       // serialisation rate in bits per second (headers included); 0: no limit
    uint32_t queue_bytes;    // drop-tail limit on bytes (headers included) waiting or being serialised; 0: none
    uint32_t delay_us;       // propagation delay
    uint32_t jitter_us;      // extra delay drawn uniformly from 0..jitter_us
    uint32_t reorder_ppm;    // a datagram is held back by reorder_us
    uint32_t reorder_us;
    uint32_t loss_ppm;       // independent loss
    uint32_t ge_enter_ppm;   // Gilbert-Elliott: chance per datagram to enter the bad state
    uint32_t ge_leave_ppm;   // ... and to leave it; 0 / 0 turns the model off
    uint32_t ge_loss_ppm;    // loss in the bad state (the good state loses by loss_ppm)
    uint32_t dup_ppm;        // the datagram is delivered twice
    uint32_t dup_us;         // the copy arrives up to this much later
    uint32_t flip_ppm;       // one random bit of the datagram is flipped
    uint64_t police_bps;     // a policer in front of the queue: a token bucket filling at this
    uint32_t police_burst;   // rate (headers included) up to police_burst bytes; a datagram
                             // finding too few tokens is dropped, never queued. 0: none
};

struct linksim_cfg {
    uint64_t seed;
    uint32_t start_ms;       // the transport clock at simulated time 0 (tests wrap-around)
    linksim_dir dir[2];      // dir[0]: side 0 to side 1; dir[1]: side 1 to side 0
};

// Called after every delivery and timer of an end: read and write its streams here.
typedef void (*linksim_app_fn)(linksim *sim, int side, anl_conn *conn, void *arg);
// A scheduled callback.
typedef void (*linksim_event_fn)(linksim *sim, void *arg);

struct linksim_dir_stats {
    uint64_t sent, delivered, queue_drops, losses, blackout_drops, duplicates, flips;
    uint64_t bytes_sent, bytes_delivered;
    uint64_t refused; // deliveries the receiving end refused (anl_input < 0)
    uint64_t police_drops;
};

struct linksim_stats {
    linksim_dir_stats dir[2];
    uint64_t events, wakes, spin_guards;
};

linksim *linksim_new(const linksim_cfg *cfg);
void linksim_free(linksim *sim); // releases the ends' connections too

// Creates the connection of one end from cfg (its random hook is taken over), with the given
// application callback. The connection's user pointer belongs to the simulator: accept and
// report callbacks reach arg through linksim_user_arg(user).
anl_conn *linksim_attach(linksim *sim, int side, anl_config *cfg, uint32_t conv, linksim_app_fn app, void *arg);
void *linksim_user_arg(void *user);
// The same for flow 0..LINKSIM_FLOWS-1 (linksim_attach is flow 0); may be called from a
// scheduled callback to start a flow later. Null when flow or side is out of range.
anl_conn *linksim_attach_flow(linksim *sim, int flow, int side, anl_config *cfg, uint32_t conv, linksim_app_fn app,
                              void *arg);

// Runs events until the simulated time passes until_ms (from the start), linksim_stop is
// called, or nothing is left to do. Returns 0 when stopped, 1 when the time ran out.
int linksim_run(linksim *sim, uint64_t until_ms);
void linksim_stop(linksim *sim);

// Ends re-arm at anl_next_wake instead of anl_check (a quiet connection sleeps until its next
// deadline, as a call's does); a scheduled callback that writes to a stream then wakes its end
// with linksim_kick, as a call's writes pull its timer to now.
void linksim_set_next_wake(linksim *sim, bool on);
void linksim_kick(linksim *sim, int flow, int side);

uint64_t linksim_now_ns(const linksim *sim);
uint32_t linksim_clock(const linksim *sim); // the transport clock now

// Scheduled changes and callbacks, at a simulated time in ms from the start.
void linksim_set_dir(linksim *sim, uint64_t at_ms, int dir, const linksim_dir *d);
void linksim_blackout(linksim *sim, int dir, uint64_t from_ms, uint64_t to_ms); // dir -1: both
void linksim_at(linksim *sim, uint64_t at_ms, linksim_event_fn fn, void *arg);
void linksim_at_us(linksim *sim, uint64_t at_us, linksim_event_fn fn, void *arg);
// Hands a datagram to the link as if side had sent it (for injecting replays and forgeries).
void linksim_inject(linksim *sim, int side, const uint8_t *data, int len);
// Sees every datagram the link delivers (dir: 0 towards side 1), before the end gets it.
typedef void (*linksim_tap_fn)(linksim *sim, int dir, const uint8_t *data, int len, void *arg);
void linksim_set_tap(linksim *sim, linksim_tap_fn fn, void *arg);
// Sees every datagram a rate-limited direction accepts into its queue, with the time it will
// wait before its serialisation starts (the queueing delay), and the flow that sent it.
typedef void (*linksim_queue_fn)(linksim *sim, int dir, int flow, uint64_t wait_ns, int len, void *arg);
void linksim_set_queue_probe(linksim *sim, linksim_queue_fn fn, void *arg);

uint64_t linksim_hash(const linksim *sim);
const linksim_stats *linksim_get_stats(const linksim *sim);
// A bulk stream for an end's app, from side 0 to side 1: side 0 opens it (tag 1, stream mode) and
// keeps up to queue_segs segments queued; side 1 reads what arrives and adds it to *got (when
// got is not null).
void linksim_bulk(int side, anl_conn *c, anl_stream **out, int queue_segs, uint64_t *got);
