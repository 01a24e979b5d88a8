// What the control listener's two files share: the listener record, and the web console's side
// (ctl_console.cpp) that the request handler of ctl_listen.cpp hands requests to.
#pragma once
#include <cstdint>

#include "ctl.h"

struct qix_httpd;
struct qix_http_conn;
struct qix_http_request;

// The listening sockets' user values in the one server.
constexpr intptr_t CTL_SOCK_CONTROL = 0; // the configured control address
constexpr intptr_t CTL_SOCK_CONSOLE = 1; // the web console's address of this run

constexpr size_t CTL_RUN_CHARS = 22; // the console's path of this run: 16 random bytes

struct ctl_listener {
    qix_httpd *server;
    char address[QIX_CTL_ADDR_MAX + 1];
    char port[8];
    char token[QIX_CTL_TOKEN_MAX + 1];
    qix_ctl_route route;
    void *route_ctx;
    const qix_web_file *files;
    int nfiles;
    const char *cred_path; // the one path where cred_who's tokens count
    qix_ctl_cred_fn cred_who;
    void *cred_ctx;
    ctl_web_creds *web;    // the web console's codes and sessions
    char console[32];      // the console's IP:PORT of this run, "" until opened
    char run[CTL_RUN_CHARS + 1]; // the console's path prefix of this run
    char console_url[80];  // "http://IP:PORT/RUN/"
};

// Sends the JSON reply of a route, with the web console's proof header on its connections.
void ctl_send_json(ctl_listener *l, qix_http_conn *c, int status, const char *body, size_t len);
// The same from an output buffer: 500 when it failed.
void ctl_send_out(ctl_listener *l, qix_http_conn *c, int status, const qix_out *o);
// Calls the route with the request and replies when it answers at once.
void ctl_route_call(ctl_listener *l, qix_http_conn *c, const qix_http_request *req,
                    const char *query, const char *as_user);
// /v1/web-code: POST makes a one-time code; GET ?code=CODE tells what became of one.
void ctl_web_code_route(ctl_listener *l, qix_http_conn *c, const qix_http_request *req,
                        const char *query);
// A request that came to the console's address (Host already checked, query split off).
void ctl_console_handle(ctl_listener *l, qix_http_conn *c, const qix_http_request *req,
                        const char *query);
// GET / at the control address: a note that the console opens with qix web.
void ctl_console_note(qix_http_conn *c);
