// The description of this machine that the login sends and the engine's status shows.
#pragma once
#include <cstdint>

constexpr int QIX_HOST_MACS = 8;

struct qix_host_info {
    char os[128];         // "Linux <release>", or "Linux" when the release cannot be read
    char arch[32];        // "x86_64", "arm64", "x86" or "other"
    char hostname[128];
    char machine_id[128]; // empty when not available
    char macs[QIX_HOST_MACS][18]; // "%02x:%02x:%02x:%02x:%02x:%02x"
    int32_t mac_count;
};

// Fills the record (zeroed first); never fails: fields it cannot fill stay empty.
void qix_host_info_get(qix_host_info *info);
// As qix_host_info_get with the machine id read from another file (tests).
void qix_host_info_get_from(qix_host_info *info, const char *machine_id_path);
int qix_hw_items(void); // extra hardware identity items of this platform: none, 0
