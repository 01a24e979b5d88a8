// The node's port mapping: one short-lived thread per request runs the blocking PCP / NAT-PMP
// exchange and posts its result to the node's loop, which holds the mapping, renews it before
// it expires and deletes it when the node stops.
//
// Lifetime of a request (a job): the thread owns it until it posts it; then the loop's queue
// owns it until the delivery runs (or the loop drops it). The node forgets a job by marking it
// cancelled under the job lock: a cancelled job is freed by whoever holds it next without
// touching the node or, before the post, the loop. Stopping the node therefore leaves no
// thread that can reach a freed node or loop.
//
// A PCP router keeps a mapping under its nonce: renewals and the deletion carry the nonce of
// the mapping, drawn once per internal port.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "node/nat/nat.h"
#include "node/core/node.h"
#include "platform/log.h"
#include "platform/thread_signals.h"

constexpr uint32_t LIFETIME_S = 3600;
constexpr uint32_t SHORT_LIFETIME_S = 1200; // renewed at half; longer ones 600 s early
constexpr uint32_t RENEW_EARLY_S = 600;
constexpr int64_t RETRY_MS = 1800000;
constexpr int64_t MIN_TIMER_MS = 1000;

struct qix_node_pm_job {
    qix_loop *loop;
    qix_node *node;
    int cancelled; // under job_lock
    uint16_t port;
    uint32_t lifetime;
    uint8_t nonce[QIX_PCP_NONCE];
    int ok;
    qix_portmap_result res;
};

static std::mutex job_lock;
static std::atomic<int> workers_running{0};

static void job_free(void *arg) { free(arg); }

static void deliver(qix_loop *loop, void *arg);

static void worker(qix_node_pm_job *job)
{
    job->ok = qix_portmap_request(job->port, job->lifetime, job->nonce, &job->res) == 0;
    {
        std::lock_guard<std::mutex> g(job_lock);
        if (job->cancelled || qix_loop_post_drop(job->loop, deliver, job_free, job) != 0)
            free(job);
    }
    workers_running.fetch_sub(1, std::memory_order_release); // the thread touches nothing after
}

int node_portmap_workers(void) { return workers_running.load(std::memory_order_acquire); }

static void cancel_job(qix_node *node)
{
    std::lock_guard<std::mutex> g(job_lock);
    if (node->pm.job)
        node->pm.job->cancelled = 1;
    node->pm.job = nullptr;
}

static int portmap_allowed(const qix_node *node)
{
    return !node->cfg.no_platform && !node->cfg.no_portmap;
}

void node_portmap_start(qix_node *node)
{
    if (!portmap_allowed(node) || node->pm.job || node->fd4 < 0)
        return;
    node->pm.active = 1;
    if (!node->pm.nonce_set) {
        qix_random(node->pm.nonce, sizeof node->pm.nonce);
        node->pm.nonce_set = 1;
    }
    auto *job = static_cast<qix_node_pm_job *>(calloc(1, sizeof(qix_node_pm_job)));
    if (!job)
        return;
    job->loop = node->loop;
    job->node = node;
    job->port = node->port4;
    job->lifetime = LIFETIME_S;
    memcpy(job->nonce, node->pm.nonce, sizeof job->nonce);
    node->pm.job = job;
    workers_running.fetch_add(1, std::memory_order_relaxed);
    try {
        qix_signals_held held;
        std::thread(worker, job).detach();
    } catch (...) {
        workers_running.fetch_sub(1, std::memory_order_relaxed);
        node->pm.job = nullptr;
        free(job);
    }
}

static void timer_cb(qix_loop *loop, void *arg)
{
    (void)loop;
    auto *node = static_cast<qix_node *>(arg);
    node->pm.timer = nullptr;
    if (!node->pm.job && node->fd4 >= 0)
        node_portmap_start(node);
}

static int64_t renew_ms(uint32_t lifetime)
{
    uint32_t s = lifetime <= SHORT_LIFETIME_S ? lifetime / 2 : lifetime - RENEW_EARLY_S;
    return (int64_t)s * 1000;
}

// 1 when the result can be offered to peers.
static int usable(const qix_node_pm_job *job)
{
    if (!job->ok)
        return 0;
    const uint8_t *a = job->res.external_addr;
    const char *gw = getenv("QIX_TEST_PORTMAP_GW");
    int rfc1918 = a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168);
    if (job->res.family == 4 && (qix_portmap_addr_public(a) || (gw && *gw && rfc1918)))
        return 1;
    QIX_LOGI("portmap: the router's external address is not public (another NAT behind it): not used");
    return 0;
}

static void hold(qix_node *node, const qix_portmap_result *r)
{
    qix_node_portmap *pm = &node->pm;
    int fresh = !pm->have || pm->held.external_port != r->external_port ||
                memcmp(pm->held.external_addr, r->external_addr, 4) != 0;
    pm->held = *r;
    pm->have = 1;
    if (!fresh)
        return;
    const uint8_t *a = r->external_addr;
    QIX_LOGI("portmap: %s mapping %u.%u.%u.%u:%u -> UDP port %u for %u s",
             qix_portmap_method_str(r->method), a[0], a[1], a[2], a[3], (unsigned)r->external_port,
             (unsigned)node->port4, (unsigned)r->lifetime);
    node_nat_regather(node);
}

static void deliver(qix_loop *loop, void *arg)
{
    auto *job = static_cast<qix_node_pm_job *>(arg);
    {
        std::lock_guard<std::mutex> g(job_lock);
        if (job->cancelled) {
            free(job);
            return;
        }
    }
    qix_node *node = job->node;
    qix_node_portmap *pm = &node->pm;
    pm->job = nullptr;
    int64_t next = RETRY_MS;
    if (usable(job)) {
        hold(node, &job->res);
        next = renew_ms(job->res.lifetime);
    } else {
        if (!job->ok && !pm->ended)
            QIX_LOGI("portmap: no PCP / NAT-PMP answer from the gateway");
        if (pm->have) {
            pm->have = 0;
            node_nat_regather(node);
        }
    }
    free(job);
    pm->ended = 1;
    if (!pm->timer)
        pm->timer = qix_timer_add(loop, next > MIN_TIMER_MS ? next : MIN_TIMER_MS, timer_cb, node);
}

void node_portmap_restart(qix_node *node)
{
    if (!node->pm.active)
        return; // a node that never mapped, or has stopped, asks the gateway for nothing
    qix_timer_cancel(node->loop, node->pm.timer);
    node->pm.timer = nullptr;
    node->pm.have = 0;
    node->pm.nonce_set = 0; // another internal port: another mapping
    cancel_job(node);
    node_portmap_start(node);
}

void node_portmap_stop(qix_node *node)
{
    qix_node_portmap *pm = &node->pm;
    pm->active = 0;
    qix_timer_cancel(node->loop, pm->timer);
    pm->timer = nullptr;
    cancel_job(node);
    if (pm->have) {
        qix_portmap_result gone;
        qix_portmap_request(pm->held.internal_port, 0, pm->nonce, &gone);
        pm->have = 0;
    }
    pm->nonce_set = 0;
}

int node_portmap_cand(const qix_node *node, sockaddr_in *out)
{
    if (!node->pm.have)
        return 0;
    memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = htons(node->pm.held.external_port);
    memcpy(&out->sin_addr, node->pm.held.external_addr, 4);
    return 1;
}
