// The mappings module's state, shared by its files (mappings.cpp: the slots and the platform's
// events; hosted.cpp: quota, visits and reports of a hosted executor).
#pragma once
#include <cstdint>

#include "platform/text.h"
#include "tunnel/tunnel.h"

struct qix_engine;
struct qix_pmap;
struct qix_timer;
struct qix_call;
struct qix_sublink_stats;
struct qix_json_doc;

constexpr int MAP_VISITS_MAX = 2048;
constexpr int MAP_VISITS_FIRST_CAP = 16;
constexpr int MAP_PENDING_MAX = 2000;
constexpr int MAP_PENDING_BATCH = 100;
constexpr int64_t MAP_VISIT_GAP_MS = 30000;
constexpr int64_t MAP_VISIT_TIMER_MS = 5000;
constexpr int64_t MAP_REPORT_TIMER_MS = 5000;
constexpr int64_t MAP_USAGE_MS = 30000;
constexpr int64_t MAP_QUOTA_TICK_MS = 200;
constexpr int64_t MAP_QUOTA_RETRY_MS = 5000;
constexpr int64_t MAP_QUOTA_AGAIN_MS = 60000;
constexpr int MAP_IDLE_TICKS = 24;
constexpr int64_t MAP_MIB = 1048576;
constexpr uint32_t MAP_SLOW_RATE = 16000;

struct map_visit {
    uint64_t mapping;
    int32_t port;
    char from[80];
    int64_t first_start, last_end;
    int32_t open, done, refused;
    uint64_t in, out;
    int32_t conn_min, conn_n, fb_min, fb_n;
    int64_t conn_sum, fb_sum;
    char path[16];
    char result[48];
};

struct map_state {
    qix_engine *e;
    qix_pmap *pmap;
    qix_timer *usage_t, *report_t, *visit_t, *quota_t;
    qix_out pending;     // the records not yet reported, one JSON object a line
    int32_t pending_count;
    map_visit *visits;
    int32_t visit_count, visit_cap;
    int32_t quota_in_flight;
    int32_t blocked;     // public mappings switched off for the quota
    int32_t not_ok;      // the last quota state was not "ok"
    int64_t level;       // plan level of the last reply, -1 unknown
    int64_t due;         // next quota request: 0 none, 1 now, else monotonic ms
    int64_t seen;        // balance at the last tick
    int64_t smoothed;
    int32_t idle_ticks;
    int32_t draining;
    int64_t last_reply;  // monotonic ms of the last quota reply
    qix_tunnel_budget budget;
    int32_t budget_on;
};

map_state *map_of(qix_engine *e);
bool map_hosted(const map_state *s);
bool map_stopping(const map_state *s);

// hosted.cpp
void hosted_begin(map_state *s);
int hosted_end(map_state *s, int phase);
void hosted_free(map_state *s); // timers, visits, pending records
void hosted_login(map_state *s);
void hosted_call_state(map_state *s, qix_call *call, int state);
void hosted_quota_now(map_state *s); // a blocked quota: the next request is due now
void hosted_quota_event(map_state *s); // the platform's "quota" event: a request due now
void hosted_opened(map_state *s, uint64_t mapping, int port, const char *from);
void hosted_refused(map_state *s, uint64_t mapping, int port, const char *from,
                    const char *reason, int was_open);
void hosted_conn(map_state *s, uint64_t mapping, int port, const char *from, int64_t start,
                 int64_t end, uint64_t in, uint64_t out, int connect_ms, int fb_ms,
                 const char *path, const char *result);
int hosted_busy(const map_state *s);
