// Shared by the policy and the guard: a target reduced to family, address and port, and the
// interface list behind its test seam.
#pragma once
#include <cstdint>
#include <sys/socket.h>

struct qix_if_addr;

struct policy_addr {
    uint32_t family; // AF_INET (IPv4-mapped IPv6 included) or AF_INET6
    uint8_t addr[16];
    uint16_t port;
};

// 0, or -1 for a null address or another family. zero_is_loopback turns 0.x.x.x into 127.0.0.1.
int policy_target(const sockaddr *sa, int zero_is_loopback, policy_addr *t);
int policy_if_list(qix_if_addr *out, int max);
