// Two role-2 engines joined by a direct link on loopback (see engine_pair.h).
#include "engine_pair.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "crypto/crypto.h"
#include "engine/core/engine.h"
#include "node/call/call.h"
#include "node/core/node.h"

namespace qixtest {

// Runs as the engine's callback, with user pointing to the PairEngine. The text is copied into a
// std::string and a null text becomes an empty one, so a recorded event holds no pointer into the
// engine's own.
void PairEngine::on_event(void *user, const qix_event *ev)
{
    auto *pe = static_cast<PairEngine *>(user);
    EventSeen s = {ev->type, ev->peer_id, ev->forward_id, ev->session_id, ev->state, ev->code,
                   ev->ms, ev->text ? ev->text : ""};
    std::lock_guard<std::mutex> g(pe->lock_);
    pe->seen_.push_back(s);
    pe->cv_.notify_all();
}

void PairEngine::on_log(void *, int, const char *) {}

int PairEngine::wait(const std::function<bool(const EventSeen &)> &want, int from, int ms)
{
    std::unique_lock<std::mutex> g(lock_);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The index i is kept across wake-ups, so each event is tested once, in order. want runs with
    // lock_ held and must not call wait, events or count on the same PairEngine, which would lock
    // the mutex twice.
    for (size_t i = (size_t)(from < 0 ? 0 : from);;) {
        for (; i < seen_.size(); i++)
            if (want(seen_[i]))
                return (int)i;
        // A timeout ends the wait only when no untested event is left; one that was recorded just
        // at the deadline still gets its turn.
        if (cv_.wait_until(g, until) == std::cv_status::timeout && i == seen_.size())
            return -1;
    }
}

std::vector<EventSeen> PairEngine::events()
{
    std::lock_guard<std::mutex> g(lock_);
    return seen_;
}

int PairEngine::count()
{
    std::lock_guard<std::mutex> g(lock_);
    return (int)seen_.size();
}

namespace {

// Fills cbs before the engine is created, because direct_engine passes on only a pointer to it.
// The constructor gives members of EnginePair here, so the record lives as long as the pair.
bool make(PairEngine &pe, const TempDir &dir, qix_callbacks &cbs, const std::string &conf,
          std::string &error)
{
    pe.dir = dir.path();
    qix_callbacks_init(&cbs);
    cbs.user = &pe;
    cbs.event_typed = PairEngine::on_event;
    cbs.log = PairEngine::on_log;
    pe.e = direct_engine(pe.dir, &cbs, "udp_port = 0\n" + conf, &error);
    return pe.e != nullptr;
}

} // namespace

qix_engine *direct_engine(const std::string &dir, const qix_callbacks *cbs,
                          const std::string &overrides, std::string *error)
{
    qix_options o;
    qix_options_init(&o);
    o.conf_dir = dir.c_str();
    o.data_dir = dir.c_str();
    o.role = QIX_ROLE_DIRECT;
    o.callbacks = cbs;
    o.overrides = overrides.c_str();
    qix_engine *e = nullptr;
    char err[256] = "";
    if (qix_create(&o, &e, err, sizeof err) != 0) {
        if (error)
            *error = err;
        return nullptr;
    }
    return e;
}

EnginePair::EnginePair(const std::string &listener_conf, const std::string &caller_conf, bool connect_now)
{
    uint8_t key[32];
    // Each pair gets a fresh random key. Its text form goes into the listener's configuration and
    // stays in psk, from which connect decodes it again for the caller.
    qix_random(key, sizeof key);
    char text[QIX_DIRECT_KEY_TEXT];
    qix_b64url_encode(key, sizeof key, text);
    psk = text;
    qix_wipe(key, sizeof key);
    std::string lconf = "direct = 127.0.0.1:0\ndirect_psk = " + psk + "\n" + listener_conf;
    // If the listener cannot be made, the caller is not tried; ok stays false and error holds the
    // reason.
    if (!make(listener, ldir_, lcbs_, lconf, error) || !make(caller, cdir_, ccbs_, caller_conf, error))
        return;
    // The listener's port, read before its thread runs.
    const char *addr = listener.e->direct ? listener.e->direct->addr_text : "";
    const char *colon = strrchr(addr, ':');
    port = colon ? (uint16_t)atoi(colon + 1) : 0;
    if (!port) {
        error = "the listener has no direct port";
        return;
    }
    if (qix_start(listener.e) != 0 || qix_start(caller.e) != 0) {
        error = "qix_start failed";
        return;
    }
    ok = true;
    if (connect_now && connect() != 0)
        ok = false;
}

EnginePair::~EnginePair() { stop(); }

int EnginePair::connect(uint32_t mode, uint32_t flags)
{
    uint8_t key[32];
    qix_b64url_decode(psk.data(), psk.size(), key, sizeof key);
    qix_peer_opt o;
    qix_peer_opt_init(&o);
    o.target = 2;
    o.host = "127.0.0.1";
    o.port = port;
    o.key = key;
    o.connect = mode;
    o.flags = flags;
    char err[256] = "";
    int r = qix_peer_create(caller.e, &o, &peer_id, err, sizeof err);
    // o.key points at this local buffer, so it is wiped only after qix_peer_create has returned,
    // whether or not that succeeded.
    qix_wipe(key, sizeof key);
    if (r != 0)
        error = err;
    return r;
}

// Both searches start at index 0, so events recorded before the call count too. Each wait has its
// own bound, so the whole may take up to twice ms.
bool EnginePair::wait_up(int ms)
{
    uint32_t id = peer_id;
    up_index_ = caller.wait([id](const EventSeen &s) {
        return s.type == QIX_EV_PEER_CHANGED && s.peer_id == id && s.state == 3;
    }, 0, ms);
    // The listener's side is up too: a session it ends before that leaves without a word.
    return up_index_ >= 0 &&
           listener.wait([](const EventSeen &s) { return s.type == QIX_EV_SESSION_UP; }, 0, ms) >= 0;
}

bool EnginePair::wait_closed(int ms)
{
    if (up_index_ < 0 && !wait_up(ms))
        return false;
    uint32_t id = peer_id;
    return caller.wait([id](const EventSeen &s) {
        // Searching after the "connected" event keeps the states passed on the way up from being
        // taken for a close.
        return s.type == QIX_EV_PEER_CHANGED && s.peer_id == id && s.state != 3;
    }, up_index_ + 1, ms) >= 0;
}

void EnginePair::stop()
{
    qix_destroy(caller.e);
    // Clearing the pointers keeps the destructor's later call from handing over an engine that is
    // already freed.
    caller.e = nullptr;
    qix_destroy(listener.e);
    listener.e = nullptr;
}

// Finds the last digit by trial: for 12345678 it tries 123456780 to 123456789 and returns the
// first that qix_number_parse gives back unchanged, or 0 if none is.
uint64_t device_number(uint64_t first8)
{
    for (int d = 0; d < 10; d++) {
        uint64_t n = first8 * 10 + (uint64_t)d;
        if (qix_number_parse(std::to_string(n).c_str()) == n)
            return n;
    }
    return 0;
}

} // namespace qixtest
