// Two engines without a platform (role 2) on loopback, each on a thread of its own through the
// public interface: the listener has a direct listener with a pre-shared key on a port of the
// system's choice, the caller a direct peer to it. Each has its own temporary data directory.
// Their typed events are recorded; waits are bounded and say whether the awaited event came.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "qix/qix.h"
#include "testutil.h"

namespace qixtest {

// An engine of role 2 (no platform) whose configuration and data live in dir, with the given
// callbacks and "key = value" overrides; null when it cannot be made (the reason in error).
qix_engine *direct_engine(const std::string &dir, const qix_callbacks *cbs,
                          const std::string &overrides, std::string *error = nullptr);

// A typed event as the application saw it (texts copied).
struct EventSeen {
    uint32_t type, peer_id, forward_id, session_id, state;
    int32_t code, ms;
    std::string text;
};

// One engine and the events it reported.
class PairEngine {
  public:
    qix_engine *e = nullptr;
    std::string dir;
    // Waits until some event recorded from index from on satisfies want; its index, or -1 when
    // none came within ms.
    int wait(const std::function<bool(const EventSeen &)> &want, int from = 0, int ms = 10000);
    std::vector<EventSeen> events(); // a copy
    int count();
    // The engine's callbacks (user: this record).
    static void on_event(void *user, const qix_event *ev);
    static void on_log(void *user, int level, const char *line);

  private:
    std::mutex lock_;
    std::condition_variable cv_;
    std::vector<EventSeen> seen_;
};

class EnginePair {
  public:
    // Extra "key = value" lines for each engine's configuration (resources the listener
    // publishes, for instance). With connect, the caller's peer is made once both run.
    explicit EnginePair(const std::string &listener_conf = "", const std::string &caller_conf = "",
                        bool connect = true);
    ~EnginePair();
    EnginePair(const EnginePair &) = delete;
    EnginePair &operator=(const EnginePair &) = delete;

    // Makes the caller's direct peer to the listener (connect mode and flags as given); 0 with
    // peer_id set, or the code of qix_peer_create.
    int connect(uint32_t mode = QIX_CONNECT_KEEP, uint32_t flags = 0);
    // The caller's peer reached "connected" (state 3) and the listener's session is up: true,
    // or false after ms.
    bool wait_up(int ms = 10000);
    // After having been up, the caller's peer left "connected": true, or false after ms.
    bool wait_closed(int ms = 10000);
    // Stops and frees both engines (the caller first); the destructor does it too.
    void stop();

    PairEngine listener, caller;
    uint16_t port = 0;       // the listener's direct port
    std::string psk;         // base64url
    uint32_t peer_id = 0;    // the caller's peer
    bool ok = false;         // both engines were made and started
    std::string error;

  private:
    TempDir ldir_, cdir_;
    qix_callbacks lcbs_ = {}, ccbs_ = {};
    int up_index_ = -1;
};

} // namespace qixtest
