// The stand-in platform: its servers and links, the server list of its servers, and the
// control commands.
#include "tb_platform_internal.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "crypto/cert.h"
#include "mint.h"
#include "node/core/node.h"
#include "platform/file_io.h"
#include "platform/json.h"
#include "platform/sys.h"
#include "tb_probe.h"
#include "tb_tls.h"

constexpr size_t LIST_JSON_BYTES = 8192;

// ---- links --------------------------------------------------------------------------------

static tbp_link *link_of(tb_platform *p, tb_sig_peer *peer)
{
    for (tbp_link *l : p->links)
        if (l->peer == peer)
            return l;
    return nullptr;
}

// Takes the link out of the platform's list and frees it; the peer's connection is not touched, so
// this fits a peer that is already closing.
static void forget(tb_platform *p, tbp_link *l)
{
    for (size_t i = 0; i < p->links.size(); i++)
        if (p->links[i] == l) {
            p->links.erase(p->links.begin() + (long)i);
            break;
        }
    delete l;
}

void tbp_link_close(tbp_link *l)
{
    tb_platform *p = l->srv->p;
    // Dropping the peer gives no on_close, so the link has to be forgotten here. l is gone when
    // this returns.
    tb_sig_drop(l->peer);
    forget(p, l);
}

// A link exists only from a finished handshake on, since the peer's static key, from which the
// client id is derived, is known only then.
static void on_ready(tb_sig_peer *peer, void *arg)
{
    auto *srv = static_cast<tbp_server *>(arg);
    auto *l = new tbp_link{};
    l->srv = srv;
    l->peer = peer;
    memcpy(l->key, tb_sig_remote(peer), 32);
    l->client_id = tb_platform_client_id(l->key);
    srv->p->links.push_back(l);
    srv->p->stats.handshakes++;
}

static void on_json(tb_sig_peer *peer, const std::string &text, void *arg)
{
    auto *srv = static_cast<tbp_server *>(arg);
    // The lookup can come back empty, because the platform may have closed the link itself; such a
    // message is ignored.
    if (tbp_link *l = link_of(srv->p, peer))
        tbp_on_json(l, text);
}

static void on_close(tb_sig_peer *peer, void *arg)
{
    auto *srv = static_cast<tbp_server *>(arg);
    if (tbp_link *l = link_of(srv->p, peer))
        forget(srv->p, l);
}

static const tb_sig_cbs k_sig_cbs = {on_ready, on_json, on_close};

// ---- servers ------------------------------------------------------------------------------

static int parse_at(const std::string &text, sockaddr_storage *ss)
{
    return qix_addr_parse(text.c_str(), ss);
}

// Probe servers that take this platform's probe keys of today and tomorrow: on loopback, or at
// three addresses where the first two share the address.
int tbp_probe_start(tb_platform *p, const std::vector<std::string> &at)
{
    constexpr int64_t DAY_MS = 86400000;
    // Whole days since the Unix epoch: 172800001 ms is day 2.
    int64_t today = qix_unix_ms() / DAY_MS;
    tb_probe_cfg cfg;
    uint8_t key[32];
    tbp_day_key(p, "probe_keys", today, key);
    tb_probe_cfg_loopback(&cfg, key);
    if (!at.empty()) {
        if (at.size() != 3)
            return -1;
        sockaddr_in a[3];
        for (size_t i = 0; i < 3; i++) {
            sockaddr_storage ss;
            if (parse_at(at[i], &ss) < 0 || ss.ss_family != AF_INET)
                return -1;
            memcpy(&a[i], &ss, sizeof a[i]);
            cfg.port[i] = ntohs(a[i].sin_port);
        }
        // The first two addresses must share their IP and the third must differ, because cfg has
        // room for just those two IPs next to the three ports.
        if (a[0].sin_addr.s_addr != a[1].sin_addr.s_addr || a[0].sin_addr.s_addr == a[2].sin_addr.s_addr)
            return -1;
        cfg.addr[0] = a[0].sin_addr.s_addr;
        cfg.addr[1] = a[2].sin_addr.s_addr;
    }
    // With tomorrow's key loaded as well, the servers keep accepting clients after the day
    // changes.
    tbp_day_key(p, "probe_keys", today + 1, cfg.keys[1]);
    cfg.nkeys = 2;
    // The addresses were checked before this point, so a bad list leaves the running servers
    // alone. They stop before the new ones start, because both may want the same ports.
    tb_probe_stop(p->probe_srv);
    p->probe_srv = tb_probe_start(p->loop, &cfg);
    if (!p->probe_srv)
        return -1;
    sockaddr_in a[3];
    // Read back from the running servers, so that ports picked by the system appear with their
    // real numbers in what the "probe" command sends.
    tb_probe_addrs(p->probe_srv, a);
    p->probe.clear();
    for (const sockaddr_in &s : a) {
        char text[QIX_ADDR_TEXT];
        p->probe.push_back(qix_addr_str(reinterpret_cast<const sockaddr *>(&s), text, sizeof text));
    }
    return 0;
}

tb_probe *tb_platform_probe(tb_platform *p) { return p->probe_srv; }

int tb_platform_serve_probe(tb_platform *p, const std::vector<std::string> &at)
{
    return tbp_probe_start(p, at);
}

int tb_platform_serve_relay(tb_platform *p, const std::string &at)
{
    // The old relay is stopped first, which frees its address for reuse; if the new one fails to
    // start, none is left running.
    tbp_relay_stop(p);
    return tbp_relay_start(p, at);
}

int tb_platform_serve_ws_relay(tb_platform *p, const std::string &at)
{
    tbp_ws_relay_stop(p);
    return tbp_ws_relay_start(p, at);
}

// Null when the address is empty, does not parse or cannot be bound. srv goes along as the
// callback argument, which is how on_ready knows the server a peer came in on. All servers use the
// same static key.
static tb_sig_server *listen_on(tbp_server *srv, const std::string &at, const tb_tls_cert *cert)
{
    sockaddr_storage ss;
    if (at.empty() || parse_at(at, &ss) < 0)
        return nullptr;
    return tb_sig_server_new_at(srv->p->loop, (const sockaddr *)&ss, cert, srv->p->server_priv,
                                &k_sig_cbs, srv);
}

static std::string host_of(const std::string &at)
{
    // Cuts at the last colon so that IPv6 works: "[::1]:443" gives "[::1]", brackets included, and
    // tb_platform_url relies on seeing them.
    size_t colon = at.rfind(':');
    return colon == std::string::npos ? at : at.substr(0, colon);
}

static int add_server(tb_platform *p, const tb_platform_server &cfg)
{
    auto *srv = new tbp_server{p, cfg.id, cfg.host, nullptr, nullptr};
    // Listed before anything can fail, so that tb_platform_free also cleans up a server that is
    // only half started.
    p->servers.push_back(srv);
    if (srv->host.empty())
        srv->host = host_of(!cfg.ws_at.empty() ? cfg.ws_at : cfg.wss_at);
    if (!cfg.ws_at.empty() && !(srv->ws = listen_on(srv, cfg.ws_at, nullptr)))
        return -1;
    // A wss address without a TLS certificate is an error and not skipped, so the list never
    // silently lacks an endpoint that was asked for.
    if (!cfg.wss_at.empty() && (!p->tls || !(srv->wss = listen_on(srv, cfg.wss_at, p->tls))))
        return -1;
    return 0;
}

static tbp_server *server_by_id(const tb_platform *p, uint32_t id)
{
    for (tbp_server *s : p->servers)
        if (s->id == id)
            return s;
    return nullptr;
}

tb_platform *tb_platform_new(qix_loop *loop, const tb_platform_opts *o)
{
    auto *p = new tb_platform{};
    p->loop = loop;
    p->dir = o->dir;
    p->ping_s = o->ping_s;
    p->doh_names = o->doh_names;
    p->https_urls = o->https_urls;
    p->tls = tb_tls_cert_new("platform.test");
    std::vector<tb_platform_server> servers = o->servers;
    // Without configured servers there is one, id 1, on loopback with a port the system picks.
    if (servers.empty())
        servers.push_back({1, "127.0.0.1:0", "", ""});
    // Keys come before the servers, because listen_on passes the static private key to each
    // listener.
    int ok = !p->dir.empty() && tbp_keys_load(p) == 0;
    for (size_t i = 0; ok && i < servers.size(); i++)
        ok = add_server(p, servers[i]) == 0;
    if (!ok) {
        tb_platform_free(p);
        return nullptr;
    }
    tbp_devices_load(p);
    if ((o->probe_loopback && tbp_probe_start(p, {}) < 0) || (o->relay_loopback && tbp_relay_start(p, "") < 0) ||
        (o->ws_relay_loopback && tbp_ws_relay_start(p, "") < 0)) {
        tb_platform_free(p);
        return nullptr;
    }
    // Comes after the listeners are up: the URLs in the list contain their actual ports, which are
    // unknown before that when port 0 was asked for.
    tb_platform_set_list(p, tb_platform_mint_list(p, tb_platform_list_json(p, o->list_serial)));
    std::string path = p->dir + "/serverlist.bin";
    qix_file_write(path.c_str(), p->list_blob.data(), p->list_blob.size(), 0644);
    return p;
}

// Loads only keys and devices: there is no loop and no server, which is enough for signing.
// tb_platform_free copes with such an object.
tb_platform *tb_platform_open_keys(const std::string &dir)
{
    auto *p = new tb_platform{};
    p->dir = dir;
    if (dir.empty() || tbp_keys_load(p) < 0) {
        tb_platform_free(p);
        return nullptr;
    }
    tbp_devices_load(p);
    return p;
}

// Also used for a platform that failed half-way through start-up, so members may still be null.
void tb_platform_free(tb_platform *p)
{
    if (!p)
        return;
    for (tbp_server *s : p->servers) {
        tb_sig_server_free(s->ws);
        tb_sig_server_free(s->wss);
        delete s;
    }
    // Freed after the servers, whose callbacks work on these links.
    for (tbp_link *l : p->links)
        delete l;
    tb_probe_stop(p->probe_srv);
    // A platform from tb_platform_open_keys has no loop and never started a relay.
    if (p->loop)
        tbp_relay_stop(p);
    tbp_ws_relay_stop(p);
    tb_tls_cert_free(p->tls);
    // Private keys and the secret are wiped before their memory goes back to the heap.
    qix_wipe(p->root_sk, sizeof p->root_sk);
    qix_wipe(p->issuer_sk, sizeof p->issuer_sk);
    qix_wipe(p->server_priv, sizeof p->server_priv);
    qix_wipe(p->secret, sizeof p->secret);
    delete p;
}

const uint8_t *tb_platform_root_pub(const tb_platform *p) { return p->root_pk; }
const uint8_t *tb_platform_server_pub(const tb_platform *p) { return p->server_pub; }

uint16_t tb_platform_port(const tb_platform *p, uint32_t id, int tls)
{
    const tbp_server *s = server_by_id(p, id);
    // Gives 0 both for an unknown id and for a server without a listener of the asked kind; the
    // list and URL code treat that as "no endpoint".
    const tb_sig_server *l = s ? (tls ? s->wss : s->ws) : nullptr;
    return l ? tb_sig_server_port(l) : 0;
}

std::string tb_platform_url(const tb_platform *p, uint32_t id, int tls)
{
    const tbp_server *s = server_by_id(p, id);
    uint16_t port = tb_platform_port(p, id, tls);
    if (!s || !port)
        return "";
    std::string host = s->host.find(':') != std::string::npos && s->host[0] != '['
                           ? "[" + s->host + "]"
                           : s->host;
    return std::string(tls ? "wss://" : "ws://") + host + ":" + std::to_string(port) + "/sig";
}

std::string tb_platform_list_json(const tb_platform *p, int64_t serial)
{
    std::string text(LIST_JSON_BYTES, '\0');
    qix_jw w;
    qix_jw_init(&w, text.data(), text.size());
    qix_jw_obj(&w);
    qix_jw_kint(&w, "serial", serial);
    qix_jw_key(&w, "servers");
    qix_jw_arr(&w);
    for (const tbp_server *s : p->servers) {
        qix_jw_obj(&w);
        qix_jw_kint(&w, "id", s->id);
        qix_jw_kb64(&w, "dh_pub", p->server_pub, 32);
        qix_jw_key(&w, "ws");
        qix_jw_arr(&w);
        // ws comes before wss, and an endpoint that is not listening is left out, so the array has
        // zero to two entries.
        for (int tls = 0; tls < 2; tls++)
            if (tb_platform_port(p, s->id, tls))
                qix_jw_str(&w, tb_platform_url(p, s->id, tls).c_str());
        qix_jw_end(&w);
        qix_jw_kbool(&w, "relay", 1);
        qix_jw_end(&w);
    }
    qix_jw_end(&w);
    // "sources" is left out when both lists are empty; when only one is, the other still appears
    // as an empty array.
    if (!p->doh_names.empty() || !p->https_urls.empty()) {
        qix_jw_key(&w, "sources");
        qix_jw_obj(&w);
        qix_jw_key(&w, "doh");
        qix_jw_arr(&w);
        for (const auto &n : p->doh_names)
            qix_jw_str(&w, n.c_str());
        qix_jw_end(&w);
        qix_jw_key(&w, "https");
        qix_jw_arr(&w);
        for (const auto &u : p->https_urls)
            qix_jw_str(&w, u.c_str());
        qix_jw_end(&w);
        qix_jw_end(&w);
    }
    qix_jw_end(&w);
    // A result that is not positive turns into an empty string, so no partial JSON is returned.
    int n = qix_jw_finish(&w);
    text.resize(n > 0 ? (size_t)n : 0);
    return text;
}

// The blob is kept as it is given, even when it does not verify or parse; the serial then stays 0.
// serverlist.bin is not rewritten here.
void tb_platform_set_list(tb_platform *p, const std::string &blob)
{
    p->list_blob = blob;
    p->list_serial = 0;
    const uint8_t *list;
    size_t len;
    server_entry e[QIX_SERVERS_MAX];
    int64_t serial;
    if (qix_serverlist_verify(&p->root_pk, 1, (const uint8_t *)blob.data(), blob.size(), &list, &len) == 0 &&
        qix_serverlist_parse((const char *)list, len, e, QIX_SERVERS_MAX, &serial) >= 0)
        p->list_serial = serial;
}

const std::string &tb_platform_list(const tb_platform *p) { return p->list_blob; }

std::string tb_platform_conf(const tb_platform *p)
{
    char root[qix_b64url_len(32) + 1];
    qix_b64url_encode(p->root_pk, 32, root);
    return "root = " + std::string(root) + "\nserverlist = " + p->dir + "/serverlist.bin\n";
}

void tb_platform_refuse_enrol(tb_platform *p, const std::string &error, const std::string &message)
{
    p->refuse_error = error;
    p->refuse_message = message;
}

void tb_platform_refuse_login(tb_platform *p, const std::string &error) { p->refuse_login = error; }
void tb_platform_accounts(tb_platform *p, int on) { p->accounts_on = on; }
void tb_platform_set_probe(tb_platform *p, const std::vector<std::string> &a) { p->probe = a; }

tb_platform_stats tb_platform_stats_get(const tb_platform *p)
{
    tb_platform_stats s = p->stats;
    // Counted from the links at the time of the call, not kept up to date as a running number.
    s.online = 0;
    for (const tbp_link *l : p->links)
        s.online += l->logged_in;
    return s;
}

// The first logged-in match wins. 0 means not online, so a server with id 0 could not be told
// apart from that.
uint32_t tb_platform_where(const tb_platform *p, uint64_t who)
{
    for (const tbp_link *l : p->links)
        if (l->logged_in && (l->number == who || l->client_id == who))
            return l->srv->id;
    return 0;
}

// ---- control ------------------------------------------------------------------------------

static std::vector<tbp_link *> targets(tb_platform *p, const std::string &who)
{
    std::vector<tbp_link *> out;
    uint64_t id = strtoull(who.c_str(), nullptr, 10);
    for (tbp_link *l : p->links)
        if (l->logged_in && (who == "all" || l->number == id || l->client_id == id))
            out.push_back(l);
    return out;
}

static std::string probe_json(const std::vector<std::string> &addrs)
{
    std::string s = "{\"probe\":[";
    for (size_t i = 0; i < addrs.size(); i++)
        s += (i ? ",\"" : "\"") + addrs[i] + "\"";
    return s + "]}";
}

static std::string b64(const std::string &bytes)
{
    std::string t(qix_b64url_len(bytes.size()) + 1, '\0');
    t.resize(qix_b64url_encode(bytes.data(), bytes.size(), t.data()));
    return t;
}

// Applies one command to one link; the link may be gone afterwards.
static int apply(tbp_link *l, const std::string &cmd, const std::vector<std::string> &args,
                 const std::string &rest)
{
    tb_platform *p = l->srv->p;
    if (cmd == "replaced") {
        tbp_send(l, "replaced", nullptr, nullptr, nullptr, nullptr, "{}");
        tbp_link_close(l);
    } else if (cmd == "redirect" && args.size() >= 3) {
        // The third word is pasted in without quotes: "redirect all 2" sends {"server_id":2}.
        tbp_send(l, "redirect", nullptr, nullptr, nullptr, nullptr, "{\"server_id\":" + args[2] + "}");
    } else if (cmd == "keys") {
        tbp_send(l, "keys", nullptr, nullptr, nullptr, nullptr, tbp_keys_json(p));
    } else if (cmd == "probe") {
        tbp_send(l, "probe", nullptr, nullptr, nullptr, nullptr, probe_json(p->probe));
    } else if (cmd == "server_list") {
        tbp_send(l, "server_list", nullptr, nullptr, nullptr, nullptr,
                 "{\"blob\":\"" + b64(p->list_blob) + "\"}");
    } else if (cmd == "drop") {
        tbp_link_close(l);
    } else if (cmd == "send" && args.size() >= 3) {
        // The third word is the message type and the rest of the line is its body, sent as it
        // stands.
        tbp_send(l, args[2].c_str(), nullptr, nullptr, nullptr, nullptr, rest.empty() ? "{}" : rest);
    } else {
        return -1;
    }
    return 0;
}

// Tries the groups of commands in turn: account commands, those for the whole platform, "list",
// store commands, and last those that act on links. Output is appended to *out; the result is 0,
// or -1 for a command that fails or is not known.
int tb_platform_command(tb_platform *p, const std::string &line, std::string *out)
{
    std::istringstream words(line);
    std::vector<std::string> all;
    for (std::string w; words >> w;)
        all.push_back(w);
    if (!all.empty() && tbp_account_command(p, all, out))
        return 0;
    if (!all.empty() && all[0] == "refuse_request" && all.size() >= 2) {
        tb_platform_refuse_request(p, all[1], all.size() >= 3 ? all[2] : "");
        *out += "ok\n";
        return 0;
    }
    if (!all.empty() && all[0] == "answer_request" && all.size() >= 2) {
        size_t at = line.find(all[1]) + all[1].size();
        std::string data = line.substr(at);
        data.erase(0, data.find_first_not_of(' ') == std::string::npos ? data.size() : data.find_first_not_of(' '));
        tb_platform_answer_request(p, all[1], data);
        *out += "ok\n";
        return 0;
    }
    if (!all.empty() && all[0] == "last_request" && all.size() == 2) {
        *out += tb_platform_last_request(p, all[1]) + "\n";
        return 0;
    }
    if (!all.empty() && all[0] == "requests" && all.size() == 2) {
        *out += std::to_string(p->request_counts[all[1]]) + "\n";
        return 0;
    }
    if (!all.empty() && all[0] == "refuse_login") {
        tb_platform_refuse_login(p, all.size() >= 2 ? all[1] : "");
        *out += "ok\n";
        return 0;
    }
    std::istringstream in(line);
    std::vector<std::string> args;
    // Only the first three words are split off; what follows stays one string, so JSON keeps its
    // spaces. In send 100 note {"a": 1} the args are send, 100 and note, and rest is {"a": 1}.
    for (std::string w; args.size() < 3 && in >> w;)
        args.push_back(w);
    std::string rest;
    std::getline(in, rest);
    rest.erase(0, rest.find_first_not_of(' ') == std::string::npos ? rest.size() : rest.find_first_not_of(' '));
    if (args.empty())
        return -1;
    if (args[0] == "list") {
        for (const tbp_link *l : p->links)
            if (l->logged_in)
                *out += (l->number ? std::to_string(l->number) : "client " + std::to_string(l->client_id)) +
                        " at server " + std::to_string(l->srv->id) + "\n";
        return 0;
    }
    if (args.size() < 2)
        return -1;
    // A result of 1 means that this is not a store command and the search goes on; other results
    // are final.
    if (int r = tbp_store_command(p, args, rest, out); r != 1)
        return r;
    // The addresses start at the third word: with "probe all A B C", A is in args and B and C come
    // from rest. The new list is stored even when no target is online, and a line without
    // addresses empties it.
    if (args[0] == "probe")
        p->probe.assign(args.begin() + 2, args.end());
    if (args[0] == "probe" && !rest.empty()) {
        std::istringstream more(rest);
        for (std::string a; more >> a;)
            p->probe.push_back(a);
    }
    std::vector<tbp_link *> to = targets(p, args[1]);
    if (to.empty()) {
        *out += "not online: " + args[1] + "\n";
        return -1;
    }
    // What apply rejects depends on the command line and not on the link, so an unknown command
    // fails at the first target, before anything was sent.
    for (tbp_link *l : to)
        if (apply(l, args[0], args, rest) < 0) {
            *out += "unknown command: " + line + "\n";
            return -1;
        }
    *out += "ok\n";
    return 0;
}
