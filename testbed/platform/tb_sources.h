// The stand-in server-list sources: one HTTPS listener that serves the signed server list at
// /serverlist and answers DNS-over-HTTPS TXT queries (/dns-query?dns=...) for its names with
// the list's base64url text.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct qix_loop;
struct tb_sources;

// On a chosen address (null: 127.0.0.1 with any port); null when it cannot listen.
tb_sources *tb_sources_new(qix_loop *loop, const struct sockaddr *at);
void tb_sources_free(tb_sources *s);
uint16_t tb_sources_port(const tb_sources *s);
void tb_sources_set(tb_sources *s, const std::string &blob);               // what is served
void tb_sources_names(tb_sources *s, const std::vector<std::string> &names); // TXT names
void tb_sources_as_text(tb_sources *s, int text); // /serverlist as base64url text
int tb_sources_requests(const tb_sources *s);
