// Server-side TLS for the stand-in servers: a key and self-signed certificate made at run time,
// and sessions on accepted sockets. Every mbedtls call holds the library's TLS lock.
#pragma once
#include <cstddef>
#include <string>

struct tb_tls_cert;
struct tb_tls;

// A fresh P-256 key and a self-signed certificate for common_name; null on failure.
tb_tls_cert *tb_tls_cert_new(const char *common_name);
void tb_tls_cert_free(tb_tls_cert *c);
// The server name (SNI) of the last handshake on a server with this certificate; "" for none.
std::string tb_tls_cert_last_sni(const tb_tls_cert *c);

tb_tls *tb_tls_new(int fd, const tb_tls_cert *c);
// Results as the client's glue: >= 0 progress, QIX_TLS_WANT_READ, QIX_TLS_WANT_WRITE, QIX_TLS_FAIL.
int tb_tls_handshake(tb_tls *t);
int tb_tls_read(tb_tls *t, void *buf, size_t len); // 0 at the end of the stream
int tb_tls_write(tb_tls *t, const void *buf, size_t len);
void tb_tls_free(tb_tls *t);
