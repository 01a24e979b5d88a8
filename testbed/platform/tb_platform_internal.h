// The stand-in platform's records, shared by its files.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tb_noise.h"
#include "tb_platform.h"

struct qix_json_doc;

constexpr uint8_t TB_ROLE_MODEL = 2; // the role of a model credential

struct tbp_device {
    uint64_t number = 0;
    std::string serial;
    uint8_t sign_pub[32] = {};
    uint8_t dh_pub[32] = {};
};

struct tbp_server;

// One signalling link.
struct tbp_link {
    tbp_server *srv;
    tb_sig_peer *peer;
    int logged_in;
    uint64_t number;    // devices
    uint64_t client_id;
    uint8_t key[32];    // the node's static key
};

struct tbp_server {
    tb_platform *p;
    uint32_t id;
    std::string host;
    tb_sig_server *ws, *wss;
};

struct tb_platform {
    qix_loop *loop;
    std::string dir;
    int ping_s;
    uint8_t root_pk[32], root_sk[64];
    uint8_t issuer_pk[32], issuer_sk[64];
    std::string issuer_cert;
    uint8_t server_priv[32], server_pub[32];
    uint8_t secret[32];
    tb_tls_cert *tls;
    std::vector<tbp_server *> servers;
    std::vector<tbp_link *> links;
    std::map<uint64_t, tbp_device> devices;
    std::string list_blob;
    int64_t list_serial;
    std::vector<std::string> doh_names, https_urls;
    std::vector<std::string> probe;
    std::string refuse_error, refuse_message, refuse_login;
    std::map<std::string, std::string> refuse_requests; // type -> error
    std::map<std::string, std::string> last_requests;   // type -> data text
    uint64_t next_account = 1000;
    tb_platform_stats stats;
};

int tbp_keys_load(tb_platform *p);
void tbp_devices_load(tb_platform *p);
int tbp_device_save(tb_platform *p, const tbp_device &d);
uint64_t tbp_new_number(const tb_platform *p);
void tbp_day_key(const tb_platform *p, const char *kind, int64_t day, uint8_t out[32]);
// Messages of one link: every message with an id is answered.
void tbp_on_json(tbp_link *l, const std::string &text);
// Sends an envelope; data is JSON text. 0, or -1.
int tbp_send(tbp_link *l, const char *type, const char *reply_to, const char *status,
             const char *error, const char *message, const std::string &data);
std::string tbp_keys_json(const tb_platform *p); // ticket, day keys and probe servers
// A relayed platform request (tb_requests.cpp): 1 when it was one and has been answered.
int tbp_on_request(tbp_link *l, const qix_json_doc *doc, int data, const char *type, const char *id);
void tbp_link_close(tbp_link *l);                // drops the link and forgets it
