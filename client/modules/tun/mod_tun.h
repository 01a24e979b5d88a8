// The module "tun": the forward kind 'T' ("-T NETWORK"), the three keys of the interface
// (tun_name, tun_mtu, tun_addr), the TUN engine made when the first -T forward comes up, its
// part of the status, and the node's peer-candidate filter that keeps hole punching away from
// addresses routed into the interface.
#pragma once
#include <sys/socket.h>

#include "qix/module.h"
#include "tun.h"

extern const qix_module qix_mod_tun;

// The interface settings from the keys' values (null or empty for unset): the name ("qix0" when
// empty, at most 15 characters), the MTU (576..9000 as given, anything else 9000) and the address
// (198.19.255.1 when it is not an IPv4 address).
void qix_tun_keys_read(const char *name, const char *mtu, const char *addr, qix_tun_settings *out);
// The check of a key's new value: 0 accepts; otherwise the message is in out and the answer 2.
int qix_tun_key_check(const char *key, const char *value, qix_out *out);
// 1 when this computer's best route to the address goes through the device named dev_name (the
// candidate is then not punched, with a log line naming the call and the candidate), else 0; a
// failed look-up answers 0.
int qix_tun_routed_into(const char *dev_name, const sockaddr *addr, const char *text,
                        const char *call_id);
