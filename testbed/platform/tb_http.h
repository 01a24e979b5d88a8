// The stand-in HTTP(S) server: answers each request with a script of byte pieces, each after a
// delay on the loop's clock, then closes the connection, keeps it open, or resets it. Scripts
// make it misbehave on purpose: bad framing, chunk errors, huge headers, slow bodies, early
// close.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct qix_loop;
struct tb_tls_cert;
struct tb_http_server;

enum { TB_HTTP_CLOSE, TB_HTTP_KEEP_OPEN, TB_HTTP_RESET };

struct tb_http_piece {
    int64_t delay_ms; // after the previous piece (the first: after the request)
    std::string bytes;
};

struct tb_http_script {
    std::vector<tb_http_piece> pieces;
    int end = TB_HTTP_CLOSE;
};

tb_http_server *tb_http_server_new(qix_loop *loop, const tb_tls_cert *cert);
void tb_http_server_free(tb_http_server *s);
uint16_t tb_http_server_port(const tb_http_server *s);
void tb_http_server_set(tb_http_server *s, const tb_http_script &script);
const std::string &tb_http_server_last_request(const tb_http_server *s);
int tb_http_server_requests(const tb_http_server *s);

// A whole reply with the given status line tail, extra header lines and body.
std::string tb_http_reply(const char *status, const std::string &headers, const std::string &body);
// The body in chunked framing, cut into chunks of at most size bytes.
std::string tb_http_chunked(const std::string &body, size_t size);
