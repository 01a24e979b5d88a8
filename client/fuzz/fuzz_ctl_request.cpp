// Fuzzes the daemon's control listener as any local process or web page reaches it: the input
// is the bytes of one connection to a listener on a loopback port, made once for the run with
// the web console's files and the daemon's routes over a core that answers every command at
// once. The Host check, the token and web session checks, the console files (with and without
// gzip, which inflates them), /v1/web-session, /v1/web-code and the routes' bodies (/v1/cmd,
// /v1/request, /v1/nodes, /v1/config) all see what arrives.
//
// The control address, the token and a fresh one-time console code cannot be known to the
// fuzzer: "$A" in the input stands for the address (127.0.0.1:PORT), "$T" for the token and
// "$C" for a code made for this input ("$N" for the body's length, see fuzz_http_conn.h). Beyond memory errors it checks that every reply is one
// HTTP response with a status the listener gives, and that nothing but the token itself or a
// session credential gets past the token check (the core sees no command otherwise).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app.h"
#include "ctl.h"
#include "fuzz_http_conn.h"
#include "platform/log.h"
#include "platform/loop.h"

namespace {

const char TOKEN[] = "fuzztokenfuzztokenfuzztokenfuzztokenfuzztoken0";

int g_commands; // the core's commands run for this input

int fake_command(void *, int argc, const char *const *argv, app_cmd_done done, void *user)
{
    if (argc < 1 || !argv[0])
        abort();
    g_commands++;
    done(user, 0, "ran\n");
    return 0;
}

int fake_request(void *, const char *, const char *, int, app_req_done done, void *arg)
{
    g_commands++;
    done(arg, 200, "{\"status\":\"ok\"}");
    return 0;
}

char *fake_json(void *) { return strdup("{\"online\":true}"); }

int fake_config_set(void *, const char *, const char *, int, char *, size_t)
{
    g_commands++;
    return 0;
}

void fake_free(char *text) { free(text); }

const app_core_api FAKE_API = {fake_command, fake_request, fake_json, fake_json, fake_config_set,
                               fake_free};

app_ctx g_ctx;
std::string g_address;
uint16_t g_port;

void setup()
{
    if (g_ctx.ctl)
        return;
    qix_log_set_level(QIX_LOG_ERROR);
    g_ctx.loop = qix_loop_new();
    g_ctx.api = &FAKE_API;
    g_ctx.core = &g_ctx;
    char err[300];
    for (int tries = 0; !g_ctx.ctl && tries < 20; tries++) {
        g_port = fuzz_http::free_port();
        g_address = "127.0.0.1:" + std::to_string(g_port);
        g_ctx.ctl = qix_ctl_listen(g_ctx.loop, g_address.c_str(), TOKEN, app_route, &g_ctx, err,
                                   sizeof err);
    }
    if (!g_ctx.ctl)
        abort();
    qix_ctl_set_files(g_ctx.ctl, qix_web_files, qix_web_nfiles);
}

// A one-time console code, asked as qix web asks it ("none" when the listener makes none now).
std::string fresh_code()
{
    std::string r = fuzz_http::exchange(g_ctx.loop, g_port,
                                        "POST /v1/web-code HTTP/1.1\r\nHost: " + g_address +
                                            "\r\nAuthorization: Bearer " + TOKEN +
                                            "\r\nContent-Length: 0\r\n\r\n");
    size_t at = r.find("\"code\":\"");
    if (at == std::string::npos)
        return "none";
    at += 8;
    return r.substr(at, r.find('"', at) - at);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup();
    std::string request(reinterpret_cast<const char *>(data), size);
    bool has_token = request.find("$T") != std::string::npos;
    if (request.find("$C") != std::string::npos)
        fuzz_http::replace_all(request, "$C", fresh_code());
    fuzz_http::replace_all(request, "$A", g_address);
    fuzz_http::replace_all(request, "$T", TOKEN);
    fuzz_http::put_length(request);
    g_commands = 0;
    fuzz_http::status_of(fuzz_http::exchange(g_ctx.loop, g_port, request));
    // Without the token the core runs nothing (a session credential is traded for a code on one
    // connection and cannot be used on the same one).
    if (g_commands && !has_token && request.find(TOKEN) == std::string::npos)
        abort();
    return 0;
}
