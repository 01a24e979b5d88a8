// tb_platform: the stand-in platform as a program, for a person or a namespace script.
//
//   tb_platform --dir DIR [--ws ADDR:PORT] [--wss ADDR:PORT] [--host NAME] [--control ADDR:PORT]
//               [--ping-s N] [--list-doh NAME] [--list-https URL] [--sources ADDR:PORT]
//               [--probe ADDR:PORT,ADDR:PORT,ADDR2:PORT] [--relay ADDR:PORT]
//               [--ws-relay ADDR:PORT] [--accounts on] [--no-SERVICE]...
//
// Every service in k_services starts from here, in order, and stops in reverse order; a new
// stand-in server adds one line there and reads its options from the same table. The program
// prints the configuration a qix needs and, with --control, takes one command per line on that
// TCP port (see tb_platform_command) and answers each.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "node/core/node.h"
#include "platform/loop.h"
#include "platform/sys.h"
#include "tb_net.h"
#include "tb_platform.h"
#include "tb_sources.h"

namespace {

struct tb_env {
    qix_loop *loop;
    std::map<std::string, std::string> opt; // "--name value" without the dashes
    tb_platform *platform;                  // the signalling service's, for the others
    std::string conf;                       // configuration lines for a qix
};

const char *opt(const tb_env *env, const char *name, const char *def)
{
    auto it = env->opt.find(name);
    return it == env->opt.end() ? def : it->second.c_str();
}

// ---- signalling ---------------------------------------------------------------------------

int signalling_start(tb_env *env)
{
    tb_platform_opts o;
    o.dir = opt(env, "dir", "");
    o.ping_s = atoi(opt(env, "ping-s", "25"));
    o.list_serial = strtoll(opt(env, "serial", "1"), nullptr, 10);
    if (const char *name = opt(env, "list-doh", nullptr))
        o.doh_names.push_back(name);
    if (const char *url = opt(env, "list-https", nullptr))
        o.https_urls.push_back(url);
    o.servers.push_back({(uint32_t)atoi(opt(env, "server-id", "1")), opt(env, "ws", "127.0.0.1:8080"),
                         opt(env, "wss", ""), opt(env, "host", "")});
    env->platform = tb_platform_new(env->loop, &o);
    if (!env->platform)
        return -1;
    tb_platform_accounts(env->platform, strcmp(opt(env, "accounts", "off"), "on") == 0);
    env->conf += tb_platform_conf(env->platform);
    return 0;
}

void signalling_stop(tb_env *env)
{
    tb_platform_free(env->platform);
    env->platform = nullptr;
}

// ---- server-list sources ----------------------------------------------------------------

tb_sources *g_sources;

int sources_start(tb_env *env)
{
    const char *at = opt(env, "sources", nullptr);
    if (!at)
        return 0;
    sockaddr_storage ss;
    if (qix_addr_parse(at, &ss) < 0 || !env->platform ||
        !(g_sources = tb_sources_new(env->loop, (const sockaddr *)&ss)))
        return -1;
    tb_sources_set(g_sources, tb_platform_list(env->platform));
    if (const char *name = opt(env, "list-doh", nullptr))
        tb_sources_names(g_sources, {name});
    std::string host(at);
    host = host.substr(0, host.rfind(':'));
    env->conf += "doh_servers = " + host + ":" + std::to_string(tb_sources_port(g_sources)) +
                 "=doh.qix.test\n";
    return 0;
}

void sources_stop(tb_env *) { tb_sources_free(g_sources); }

// ---- probe servers and the relays of calls -----------------------------------------------

// "--probe A0:P0,A0:P1,A2:P2" (servers 0 and 1 on one address, server 2 on another) or
// "--probe loopback".
int probe_start(tb_env *env)
{
    const char *at = opt(env, "probe", nullptr);
    if (!at)
        return 0;
    std::vector<std::string> addrs;
    if (strcmp(at, "loopback") != 0) {
        std::string list(at);
        for (size_t from = 0;;) {
            size_t comma = list.find(',', from);
            addrs.push_back(list.substr(from, comma - from)); // to the end when no comma follows
            if (comma == std::string::npos)
                break;
            from = comma + 1;
        }
    }
    if (!env->platform || tb_platform_serve_probe(env->platform, addrs) < 0)
        return -1;
    return 0;
}

// A relay of calls at the address its option names ("loopback": on 127.0.0.1), started by serve.
int relay_at(tb_env *env, const char *name, int (*serve)(tb_platform *, const std::string &))
{
    const char *at = opt(env, name, nullptr);
    if (!at)
        return 0;
    if (!env->platform || serve(env->platform, strcmp(at, "loopback") == 0 ? "" : at) < 0)
        return -1;
    return 0;
}

// "--relay ADDR:PORT": the UDP relay; "--ws-relay ADDR:PORT": the relay over WebSocket.
int relay_start(tb_env *env) { return relay_at(env, "relay", tb_platform_serve_relay); }
int ws_relay_start(tb_env *env) { return relay_at(env, "ws-relay", tb_platform_serve_ws_relay); }

void nothing_to_stop(tb_env *) {} // the platform stops its probe servers and relays with itself

// ---- control ------------------------------------------------------------------------------

tb_listener *g_control;

void control_data(tb_conn *c, void *arg)
{
    auto *env = static_cast<tb_env *>(arg);
    for (;;) {
        auto nl = std::find(c->in.begin(), c->in.end(), (uint8_t)'\n');
        if (nl == c->in.end())
            return;
        std::string line(c->in.begin(), nl);
        tb_conn_consume(c, (size_t)(nl - c->in.begin()) + 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::string out;
        if (tb_platform_command(env->platform, line, &out) < 0 && out.empty())
            out = "error\n";
        tb_conn_write(c, out.data(), out.size());
        if (c->dead)
            return;
    }
}

int control_start(tb_env *env)
{
    const char *at = opt(env, "control", nullptr);
    if (!at)
        return 0;
    sockaddr_storage ss;
    if (qix_addr_parse(at, &ss) < 0 || !env->platform)
        return -1;
    static const tb_conn_ops ops = {nullptr, control_data, nullptr};
    g_control = tb_listen_at(env->loop, (const sockaddr *)&ss, nullptr, &ops, env);
    return g_control ? 0 : -1;
}

void control_stop(tb_env *) { tb_listener_free(g_control); }

struct tb_service {
    const char *name;
    int (*start)(tb_env *env); // 0, or -1 (the program stops)
    void (*stop)(tb_env *env);
};

const tb_service k_services[] = {
    {"signalling", signalling_start, signalling_stop},
    {"sources", sources_start, sources_stop},
    {"probe", probe_start, nothing_to_stop},
    {"relay", relay_start, nothing_to_stop},
    {"ws-relay", ws_relay_start, nothing_to_stop},
    {"control", control_start, control_stop},
};

qix_loop *g_loop;

void on_signal(int) { qix_loop_stop(g_loop); }

int usage()
{
    fprintf(stderr, "usage: tb_platform --dir DIR [--ws ADDR:PORT] [--wss ADDR:PORT] [--host NAME]\n"
                    "                   [--server-id N] [--serial N] [--ping-s N]\n"
                    "                   [--list-doh NAME] [--list-https URL] [--sources ADDR:PORT]\n"
                    "                   [--probe A:P,A:P,A2:P|loopback] [--relay ADDR:PORT|loopback]\n"
                    "                   [--ws-relay ADDR:PORT|loopback] [--accounts on|off]\n"
                    "                   [--control ADDR:PORT] [--no-SERVICE]...\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    tb_env env{};
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], "--no-", 5) == 0) {
            env.opt[argv[i] + 2] = "1";
        } else if (strncmp(argv[i], "--", 2) == 0 && i + 1 < argc) {
            env.opt[argv[i] + 2] = argv[i + 1];
            i++;
        } else {
            return usage();
        }
    }
    if (!env.opt.count("dir"))
        return usage();
    qix_sys_init();
    env.loop = g_loop = qix_loop_new();
    size_t started = 0;
    int rc = 0;
    for (; started < sizeof k_services / sizeof k_services[0]; started++) {
        const tb_service &s = k_services[started];
        if (env.opt.count(std::string("no-") + s.name))
            continue;
        if (s.start(&env) < 0) {
            fprintf(stderr, "tb_platform: %s cannot start\n", s.name);
            rc = 1;
            break;
        }
    }
    if (rc == 0) {
        printf("# tb_platform is running; point a qix at it with:\n%s", env.conf.c_str());
        fflush(stdout);
        signal(SIGINT, on_signal);
        signal(SIGTERM, on_signal);
        qix_loop_run(env.loop);
    }
    while (started-- > 0)
        if (!env.opt.count(std::string("no-") + k_services[started].name))
            k_services[started].stop(&env);
    qix_loop_free(env.loop);
    return rc;
}
