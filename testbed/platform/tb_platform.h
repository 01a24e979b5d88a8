// The stand-in signalling platform: one or more signalling servers (plain ws:// and wss://, the
// Noise XK responder) sharing one set of platform keys and one device store.
//
// It answers every message that carries an id, enrols devices (a device number with its check
// digit and a device certificate), logs nodes in (time, ids, ticket, day keys, probe servers,
// certificates, a newer server list), replaces an older link of an identity that logs in again,
// and sends "server_list", "probe", "replaced", "keys" and "redirect" on demand through its
// control commands. Its keys and devices live in a directory, so a restart keeps them.
//
// Directory: root.seed, issuer.seed, server.seed, secret.seed (base64url seeds, made when
// missing), devices/<number>.json (one enrolled device each), serverlist.bin (the signed list
// of this platform's servers, written at start).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct qix_loop;
struct qix_enroll_material;
struct tb_platform;
struct tb_tls_cert;

struct tb_platform_server {
    uint32_t id;
    std::string ws_at;   // "address:port" to listen on for ws://; empty: none
    std::string wss_at;  // the same for wss://
    std::string host;    // the host name in the URLs of the server list; empty: the address
};

struct tb_platform_opts {
    std::string dir;
    std::vector<tb_platform_server> servers; // empty: one server, id 1, ws:// on 127.0.0.1
    int ping_s = 25;
    int64_t list_serial = 1;                 // serial of the list of these servers
    std::vector<std::string> doh_names;      // the list's sources
    std::vector<std::string> https_urls;
    bool probe_loopback = false;             // probe servers on 127.0.0.1 and 127.0.0.2
    bool relay_loopback = false;             // a UDP relay for calls on 127.0.0.1
    bool ws_relay_loopback = false;          // a WebSocket relay for calls on 127.0.0.1
};

// Null when the directory cannot hold the keys or a listener cannot bind.
tb_platform *tb_platform_new(qix_loop *loop, const tb_platform_opts *opts);
void tb_platform_free(tb_platform *p);
// The keys of a platform directory only (made when missing), for minting; no server runs.
tb_platform *tb_platform_open_keys(const std::string &dir);

// The keys and the places a node needs: root public key, the servers' static public key, the
// ports actually bound (0 when that listener is not there), the URLs of a server.
const uint8_t *tb_platform_root_pub(const tb_platform *p);
const uint8_t *tb_platform_server_pub(const tb_platform *p);
uint16_t tb_platform_port(const tb_platform *p, uint32_t server_id, int tls);
std::string tb_platform_url(const tb_platform *p, uint32_t server_id, int tls);
// The configuration lines that point a qix at this platform (root, serverlist).
std::string tb_platform_conf(const tb_platform *p);

// Signed formats under this platform's keys.
// A server list blob of the given JSON text.
std::string tb_platform_mint_list(const tb_platform *p, const std::string &json);
// The JSON text of the list of this platform's servers with the serial.
std::string tb_platform_list_json(const tb_platform *p, int64_t serial);
// The list sent at login to nodes with an older serial (and by "server_list").
void tb_platform_set_list(tb_platform *p, const std::string &blob);
const std::string &tb_platform_list(const tb_platform *p);
// An account certificate chain for the node's X25519 key (what an account login gives).
std::string tb_platform_account_cert(const tb_platform *p, uint64_t account, const uint8_t dh_pub[32]);
// Enrolment material for a model credential of this platform with the serial number.
void tb_platform_model(const tb_platform *p, const char *serial, qix_enroll_material *out);
// A new device of this platform with a device credential ("QIXD1." text, for a qix.conf "cred"
// with its "password"): its number in *number; the device enters the store. "" when the store
// cannot be written. A platform that runs reads the store at start only.
std::string tb_platform_device_cred(tb_platform *p, uint64_t *number);
// A device certificate chain for the keys (what enrolment gives).
std::string tb_platform_device_cert(const tb_platform *p, uint64_t number, const uint8_t sign_pub[32],
                                    const uint8_t dh_pub[32]);

// Behaviour the tests switch: an enrolment refusal (error and message; empty error: none), a
// login refusal (empty: none), the probe servers given at login.
void tb_platform_refuse_enrol(tb_platform *p, const std::string &error, const std::string &message);
void tb_platform_refuse_login(tb_platform *p, const std::string &error);
void tb_platform_set_probe(tb_platform *p, const std::vector<std::string> &addrs);

// Platform requests an application relays through its node. Account logins ("account_login",
// "account_register", "password_reset_finish", "hosted_login", "auth_finish") get an account id
// and an account certificate; a request that carries "sign_pub" and "key_sig" is refused with
// "bad_signature" unless the signature covers "qix-client-key-v1" and the handshake hash of the
// link it came on. refuse_request makes every request of a type fail with the error (empty
// error: answered again); last_request is the data of the newest request of a type ("" none).
void tb_platform_refuse_request(tb_platform *p, const std::string &type, const std::string &error);
// Every request of a type is answered "ok" with this data, signature checks aside (empty data:
// answered again as usual).
void tb_platform_answer_request(tb_platform *p, const std::string &type, const std::string &data);
std::string tb_platform_last_request(const tb_platform *p, const std::string &type);
// The account store: with it on, the account and device requests are answered from accounts
// kept in memory (registration with a verification code, password and browser logins, the
// account's devices, shares and invitations) as strictly as the platform does, instead of the
// answers above. A client login whose account certificate verifies gets its account id back
// ("0" when the store no longer has that account).
void tb_platform_accounts(tb_platform *p, int on);

// What it saw.
struct tb_platform_stats {
    int handshakes; // channels that became ready
    int logins;     // logins answered "ok"
    int enrols;     // enrolments answered "ok"
    int online;     // links logged in now
    int accepted;   // calls the callee accepted
    int rejected;   // calls the callee refused
    int rounds;     // punching rounds started
    int relay_binds;    // binds the UDP relay acknowledged
    int relayed;        // datagrams it passed on
    int relay_switches; // "relay_switch" requests
    int relay_releases; // "relay_release" messages
};

// Calls. The account whose grants "grant_get" hands out (0: "unavailable"); an account grant of
// this platform; punching rounds on or off and their time-out (0: the nodes' default).
void tb_platform_set_grant_account(tb_platform *p, uint64_t account);
std::string tb_platform_grant(const tb_platform *p, uint64_t device, const uint8_t grantee[32],
                              uint64_t account, uint8_t kind,
                              const std::vector<std::pair<std::string, uint16_t>> &targets);
void tb_platform_set_punch(tb_platform *p, int on, int timeout_ms);
// Targets make "grant_get" hand out hosted grants (kind 2) for them; none: account grants.
void tb_platform_set_grant_targets(tb_platform *p, const std::vector<std::pair<std::string, uint16_t>> &targets);
// The probe servers and the UDP relay for calls at given addresses, for nodes that are not on
// loopback (a namespace topology): three "address:port" texts, the first two on one address and
// the third on another; one for the relay. A port 0 is picked. Replaces what ran before; 0, or
// -1 when an address is malformed or cannot be bound.
int tb_platform_serve_probe(tb_platform *p, const std::vector<std::string> &at);
int tb_platform_serve_relay(tb_platform *p, const std::string &at);
// The WebSocket relay for calls (plain ws://, authenticated with the servers' key) at
// "address:port", or on loopback for "". Replaces one that ran before; 0, or -1.
int tb_platform_serve_ws_relay(tb_platform *p, const std::string &at);
struct tb_relay;
tb_relay *tb_platform_ws_relay(tb_platform *p); // the WebSocket relay for calls, or null
// The server id that assignments of the WebSocket relay name (0: the first server); an answer
// to "unreachable" names the asking node's own server whatever this says.
void tb_platform_set_ws_server(tb_platform *p, uint32_t server_id);
struct tb_probe;
tb_probe *tb_platform_probe(tb_platform *p); // the probe servers, or null
// Whether new calls get the UDP relay, and whether the relay drops everything it receives.
void tb_platform_set_relay(tb_platform *p, int assign, int blocked);
// The strategy for two NAT reports ("nat" members as JSON text): "S1", "S2B", "S3", or "" when
// both are hard; hard_side is 0 (caller) or 1 (callee) for the two-sided ones, else -1.
std::string tb_punch_strategy(const std::string &nat0, const std::string &nat1, int *hard_side);
struct tb_platform_punch {
    std::string call_id;
    int round;
    int callee; // reported by the callee
    int ok;
    std::string strategy;
};
std::vector<tb_platform_punch> tb_platform_punches(const tb_platform *p);
// "CALL_ID caller|callee REASON" for every end a node reported.
std::vector<std::string> tb_platform_call_ends(const tb_platform *p);
tb_platform_stats tb_platform_stats_get(const tb_platform *p);
// The server a logged-in node is on: its id, 0 when the node (by number or client id) is not.
uint32_t tb_platform_where(const tb_platform *p, uint64_t who);
uint64_t tb_platform_client_id(const uint8_t dh_pub[32]); // the id a key logs in with

// Accounts' port mappings and what the nodes report. The owner account of a device (binding
// and enrolment by an account set it; only the owner may map a device; account 0 leaves it
// without one); the quota an account's "quota" requests are answered with (state "ok", "warning", "exhausted", "no_public"; granted
// -1: what is asked for); a mapping of an account from a "mapping_create" body (the new id, or
// 0 with the error in *err); the data of every id-less report of a type received so far
// ("mapping_report", "conn_report", "usage_report"); one mapping as the platform lists it.
void tb_platform_set_owner(tb_platform *p, uint64_t device, uint64_t account);
uint64_t tb_platform_owner(const tb_platform *p, uint64_t device);
void tb_platform_set_quota(tb_platform *p, uint64_t account, const std::string &state, int64_t granted,
                           int64_t level = 1);
uint64_t tb_platform_add_mapping(tb_platform *p, uint64_t account, const std::string &json, std::string *err);
std::vector<std::string> tb_platform_reports(const tb_platform *p, const std::string &type);
std::string tb_platform_mapping(const tb_platform *p, uint64_t id);
// Tells every link the account's mappings concern ("mappings_changed").
void tb_platform_mappings_changed(tb_platform *p, uint64_t account);

// One control command; the answer (one or more lines) goes to out. Returns 0, or -1 for an
// unknown command or a target that is not online. WHO is a device number, a client id or
// "all":
//   list                          the logged-in links
//   replaced WHO                  "replaced", then the link is closed
//   redirect WHO SERVER_ID        "redirect" to another server
//   keys WHO                      fresh ticket, day keys and probe servers
//   probe WHO [ADDR:PORT...]      new probe servers (also for later logins)
//   server_list WHO               the current list
//   drop WHO                      closes the link without a word
//   send WHO TYPE JSON            any message
// and, for any link:
//   refuse_request TYPE [ERROR]   every request of the type fails with ERROR (none: answered)
//   answer_request TYPE [JSON]    every request of the type gets "ok" with the data (none: as usual)
//   last_request TYPE             the data of the newest request of the type
//   requests TYPE                 how many requests of the type came
//   refuse_login [ERROR]          logins fail with ERROR (none: accepted)
//   accounts [on|off]             the account store, and one line per account
//   verify_code [CODE|-]          the verification codes sent from now on (-: random); the last
//   auth [TXN ready [ACCOUNT]|denied|expired]  a browser login's outcome and its code; alone:
//                                 the newest transaction
//   account_devices ACCOUNT N     N new devices owned by the account, their numbers listed
//   owner DEVICE ACCOUNT          the account owns the device
//   alias ACCOUNT DEVICE [TEXT]   the account's name for the device, changed elsewhere
//   devices ACCOUNT               "NUMBER ROLE ALIAS" of the account's devices
//   quota ACCOUNT STATE [GRANTED] the answer to the account's "quota" requests
//   mapping ACCOUNT JSON          a mapping from a "mapping_create" body; prints its id
//   mapping_set ID JSON           a change from a "mapping_update" body made elsewhere (no
//                                 client's checks): a new revision, and the executor is told
//   mapping_del ID                deletes a mapping
//   show_mapping ID               the mapping as the platform lists it
//   reports TYPE                  the id-less reports of a type, one data text per line
int tb_platform_command(tb_platform *p, const std::string &line, std::string *out);
