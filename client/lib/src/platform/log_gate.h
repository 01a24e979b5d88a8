// A gate for repeated log lines: the first line about a key passes, then at most one per interval
// for that key, and the lines held back are counted so that the next one that passes can say how
// many there were. A few keys are remembered (the least recent one makes room for a new key), and
// at most QIX_LOG_GATE_BURST lines pass in one interval whatever their keys, so that a sweep over
// many keys cannot flood the log. A zero-filled record is an empty gate; it lives on one thread.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int QIX_LOG_GATE_KEYS = 8;
constexpr int QIX_LOG_GATE_BURST = 8;
constexpr size_t QIX_LOG_GATE_KEY_MAX = 63; // longer keys are compared on their first 63 bytes

struct qix_log_gate_key {
    char key[QIX_LOG_GATE_KEY_MAX + 1];
    int64_t passed_ms; // when a line about it last passed
    uint32_t held;     // lines about it held back since
};

struct qix_log_gate {
    qix_log_gate_key keys[QIX_LOG_GATE_KEYS];
    int32_t nkeys;
    int64_t burst_ms; // start of the current interval of the burst limit
    int32_t burst;    // lines passed in it
    uint32_t held;    // lines held back by the burst limit, for keys no longer remembered
};

// 1 when a line about key may be logged now (now_ms a monotonic time, interval_ms > 0), with
// *held set to the lines about it (and, once, those of forgotten keys) held back since the last
// that passed; 0 when it is held back and counted.
int qix_log_gate_pass(qix_log_gate *g, const char *key, int64_t now_ms, int64_t interval_ms,
                      uint32_t *held);
