// The stand-in platform's records, shared by its files.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>
#include <netinet/in.h>

#include "tb_noise.h"
#include "tb_platform.h"

struct qix_json_doc;
struct qix_jw;

constexpr uint8_t TB_ROLE_MODEL = 2; // the role of a model credential

struct tbp_device {
    uint64_t number = 0;
    std::string serial;
    uint8_t sign_pub[32] = {};
    uint8_t dh_pub[32] = {};
    std::string alias; // the name given at an account's enrolment (not kept in the file)
};

struct tbp_server;
struct qix_json_doc;
struct tb_probe;
struct tb_relay;

// One call between two nodes: side 0 the caller (by client id), side 1 the callee (by number).
struct tbp_call {
    std::string id;           // call_id text
    uint64_t callee = 0;
    uint64_t caller_client = 0;
    uint64_t caller_number = 0;
    std::string incoming_id;  // the request id of "incoming"
    int accepted = 0;
    std::string nat[2], cand[2]; // raw JSON of each side's last report
    int round = 0;
    std::string strategy;
    std::string asked[2]; // request ids of "punch_request" sent to a side, "" when none waits
    int ws = 0;           // the WebSocket relay is assigned: ws_id binds both sides
    uint8_t ws_id[8] = {};
};

// One signalling link.
struct tbp_link {
    tbp_server *srv;
    tb_sig_peer *peer;
    int logged_in;
    uint64_t number;    // devices
    uint64_t client_id;
    uint8_t key[32];    // the node's static key
    uint64_t account;   // the account session on this link, 0 none
    uint8_t sign_pub[32]; // the signing key of a good signed request on this link
    int has_sign_pub;
};

// An account of the account store (tb_accounts.cpp), on when the platform's options ask for it.
struct tbp_account {
    uint64_t id = 0;
    std::string name, email, phone, password; // an empty password: browser logins only
    std::string provider;                     // "google:..." or "wechat:..." of a browser login
    std::map<uint64_t, std::string> aliases;  // the account's name for a device it has
    std::string plan = "free";
    int64_t plan_expires = 0, relay_kbps = 0; // unix seconds (0: none)
    int64_t used = 0, quota = 10737418240, period_end = 0, public_max = 0;
};

// A verification code sent to an address ("register" or "reset").
struct tbp_verification {
    std::string address, purpose, code;
    int verified = 0, attempts = 0;
    int64_t expires = 0; // unix ms
};

// A browser login or confirmation: "waiting", then "ready" (with a code) or "denied".
struct tbp_auth {
    std::string provider, purpose, status = "waiting", code, suggested;
    uint64_t account = 0; // the account it confirms, or the existing account it logs in to
    int used = 0;
};

// Another account's use of a device, and an invitation to it.
struct tbp_share {
    uint64_t device = 0, account = 0;
    int pub = 0; // may open public mappings to it
};
struct tbp_invite {
    uint64_t device = 0;
    int64_t expires = 0; // unix ms
};

// One port mapping of an account (tb_mappings.cpp).
struct tbp_mapping {
    uint64_t id = 0, revision = 1, account = 0, device = 0;
    std::string kind = "local";           // "local" or "public"
    std::string listen_host = "127.0.0.1", target_host, scheme;
    int listen_port = 0, target_port = 0;
    bool enabled = true;
    std::string exec_kind, exec_id;       // the executor
    std::vector<std::string> allow;
    int64_t rate_kbps = 0, expires_at = 0;
    std::string state, error;             // as last reported
};

// An account's traffic quota as "quota" answers it.
struct tbp_quota {
    std::string state = "ok";
    int64_t granted = -1; // per reply; -1: what was asked for
    int64_t level = 1;
};

// A bind operation between "bind_begin" and "bind_commit" (tb_bind.cpp).
struct tbp_bind_op {
    uint64_t account = 0, device = 0;
    uint8_t op[16] = {}, challenge[16] = {};
    int64_t expires = 0;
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
    std::map<std::string, int> request_counts;          // type -> requests received
    std::map<std::string, std::string> request_answers; // type -> data of an "ok" answer
    uint64_t next_account = 1000;
    tb_platform_stats stats;
    std::map<std::string, tbp_call> calls;
    uint32_t next_req;
    std::vector<std::string> ends; // "call_id side reason" of every reported end
    std::vector<tb_platform_punch> results;
    uint64_t grant_account;
    std::vector<std::pair<std::string, uint16_t>> grant_targets; // none: account grants
    int no_punch;
    int punch_timeout_ms;
    tb_probe *probe_srv;
    int relay_fd = -1;
    std::string relay_at;   // "ADDRESS:PORT" as bound
    int relay_assign = 1;   // calls get a UDP relay
    int relay_blocked = 0;  // the relay drops everything
    std::map<std::string, struct tbp_alloc *> allocs; // by call id
    tb_relay *ws_relay = nullptr;
    std::string ws_url;     // "ws://ADDR:PORT/relay"
    uint32_t ws_server_id = 0; // the server its assignments name (0: the first server)
    // The account store (tb_accounts.cpp, tb_devices.cpp), when accounts_on.
    int accounts_on = 0;
    std::map<uint64_t, tbp_account> accounts;
    std::map<std::string, tbp_verification> verifications; // by verification id
    std::string verify_code;                // the code sent from now on ("": random)
    std::string last_code;                  // the newest code sent
    std::string last_txn;                   // the newest browser transaction
    uint32_t next_id = 1;                   // of verifications, transactions and invitations
    std::map<std::string, tbp_auth> auths;  // by transaction id
    std::map<uint64_t, uint64_t> owners;  // device number -> account
    std::vector<tbp_share> shares;
    std::map<std::string, tbp_invite> invites; // by invitation code
    // Accounts' mappings, their reports and quota, device owners and binds.
    std::map<uint64_t, tbp_mapping> mappings;
    uint64_t next_mapping = 1;
    uint64_t hosted_exec = 1;             // the hosted executor public mappings go to
    std::vector<std::string> conns;       // "conn_report" records (JSON objects), oldest first
    std::map<std::string, std::vector<std::string>> reports; // id-less reports by type: data texts
    std::map<uint64_t, tbp_quota> quotas; // by account
    std::map<std::string, tbp_bind_op> binds; // by operation id text
};

int tbp_keys_load(tb_platform *p);
void tbp_devices_load(tb_platform *p);
int tbp_device_save(tb_platform *p, const tbp_device &d);
// The body of an enrolment's answer: the device's number and its certificate chain.
std::string tbp_enrol_body(const tb_platform *p, const tbp_device &d);
uint64_t tbp_new_number(const tb_platform *p);
void tbp_day_key(const tb_platform *p, const char *kind, int64_t day, uint8_t out[32]);
// Messages of one link: every message with an id is answered.
void tbp_on_json(tbp_link *l, const std::string &text);
// Sends an envelope; data is JSON text. 0, or -1.
int tbp_send(tbp_link *l, const char *type, const char *reply_to, const char *status,
             const char *error, const char *message, const std::string &data);
// A request of the platform's own (an envelope with "id").
int tbp_send_req(tbp_link *l, const char *type, const char *id, const std::string &data);

// ---- calls (tb_calls.cpp, tb_punch.cpp, tb_relays.cpp) -------------------------------------
tbp_link *tbp_device_link(tb_platform *p, uint64_t number);
tbp_link *tbp_client_link(tb_platform *p, uint64_t client_id);
tbp_call *tbp_call_find(tb_platform *p, const std::string &id);
tbp_link *tbp_call_side(tb_platform *p, const tbp_call *c, int callee); // null when offline
std::string tbp_member(const qix_json_doc *doc, int obj, const char *key); // raw JSON, or ""
// 1 when the message belonged to the call routing; id is the envelope's "id" or null.
int tbp_call_msg(tbp_link *l, const char *type, const qix_json_doc *doc, int data, const char *id);
int tbp_punch_msg(tbp_link *l, const char *type, const qix_json_doc *doc, int data, const char *id);
int tbp_relay_msg(tbp_link *l, const char *type, const qix_json_doc *doc, int data, const char *id,
                  tbp_call *c, int from_callee);
void tbp_punch_round(tb_platform *p, tbp_call *c, int fresh_caller);
// ",\"relay\":{...}" or "": the WebSocket relay once the call has it, or when a side cannot
// use UDP, else the UDP relay.
std::string tbp_relay_members(tb_platform *p, tbp_call *c);
void tbp_relay_forget(tb_platform *p, tbp_call *c);
std::string tbp_keys_json(const tb_platform *p); // ticket, day keys and probe servers
// A relayed platform request (tb_requests.cpp): 1 when it was one and has been answered.
int tbp_on_request(tbp_link *l, const qix_json_doc *doc, int data, const char *type, const char *id);
void tbp_link_close(tbp_link *l);                // drops the link and forgets it
// The account store's requests (tb_accounts.cpp, tb_devices.cpp): 1 when the type was theirs
// and has been answered.
int tbp_account_request(tbp_link *l, const char *type, const qix_json_doc *doc, int data, const char *id);
int tbp_device_request(tbp_link *l, const char *type, const qix_json_doc *doc, int data, const char *id);
// An answer of the account store: "ok" with its data, or "error" with the code.
struct tbp_answer {
    const char *status = "ok";
    const char *error = nullptr;
    std::string data = "{}";
};
tbp_answer tbp_refuse(const char *error);
tbp_answer tbp_answer_of(qix_jw *w, const std::string &buf); // "ok" with the writer's object
tbp_account *tbp_session(tbp_link *l); // the link's account, or null
// The account of a client login's account certificate: its id when it verifies for the link's
// key (and, with the store on, the account exists), 0 when it names one that is gone, -1 none.
// The account of the account certificate in the login's member key ("cert" of a client,
// "account_cert" of a device) when it is this platform's for this link's key: its id, 0 for an
// account the store lacks, -1 for none.
int64_t tbp_login_account(tb_platform *p, tbp_link *l, const qix_json_doc *doc, int data, const char *key);
// The account's devices (owned, then shared) in number order, with its role in each.
std::vector<std::pair<uint64_t, const char *>> tbp_account_devices(const tb_platform *p, uint64_t account);
// A string member of at most max bytes into out: 0, or -1 when absent, not a string or longer.
int tbp_str(const qix_json_doc *doc, int obj, const char *key, size_t max, std::string *out);
// Control commands of the store ("accounts", "verify_code", "auth", "account_devices", "alias");
// 1 when the command was one of them, with the answer in out.
int tbp_account_command(tb_platform *p, const std::vector<std::string> &args, std::string *out);
int tbp_device_command(tb_platform *p, const std::vector<std::string> &args, std::string *out);
// "devices_changed" to every link of the account but one (null: all).
void tbp_devices_changed(tb_platform *p, uint64_t account, const tbp_link *but);
// Records a request of a type the stand-in checks itself and applies the test's refusal or
// answer for the type: 1 when that answered it.
int tbp_request_seen(tbp_link *l, const qix_json_doc *doc, int data, const char *type, const char *id);
// Mappings, reports, quota (tb_mappings.cpp), bind and enrolment by an account (tb_bind.cpp):
// 1 when the message was one of theirs (answered when it carries an id).
int tbp_mapping_msg(tbp_link *l, const char *type, const qix_json_doc *doc, int data, const char *id);
int tbp_bind_msg(tbp_link *l, const char *type, const qix_json_doc *doc, int data, const char *id);
// Creates a mapping of the account from a "mapping_create" body; the new id, or 0 with the
// error code in err. A local mapping without executor goes to the node of client id client
// (the one asking), when not 0.
uint64_t tbp_mapping_create(tb_platform *p, uint64_t account, const qix_json_doc *doc, int data,
                            std::string *err, uint64_t client);
std::string tbp_mapping_json(const tb_platform *p, const tbp_mapping &m);
std::string tbp_device_json(const tb_platform *p, uint64_t number);
// The control commands of the store (owner, quota, mapping, mapping_set, mapping_del, show_mapping,
// reports):
// 0 done, -1 refused, 1 not one of them.
int tbp_store_command(tb_platform *p, const std::vector<std::string> &args, const std::string &rest,
                      std::string *out);
// "mappings_changed" to every link the change concerns: the account's and the executors'.
void tbp_mappings_changed(tb_platform *p, uint64_t account);
// Probe servers at three "address:port" texts (servers 0 and 1 on one address, server 2 on
// another; ports 0 are picked), or on loopback when none is given; 0, or -1.
int tbp_probe_start(tb_platform *p, const std::vector<std::string> &at);
int tbp_relay_start(tb_platform *p, const std::string &at); // UDP relay at "address:port" or loopback
int tbp_ws_relay_start(tb_platform *p, const std::string &at); // WebSocket relay, the same
void tbp_ws_relay_stop(tb_platform *p);
void tbp_relay_stop(tb_platform *p);
