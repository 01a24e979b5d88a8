// The stand-in HTTP(S) server.
#include "tb_http.h"

#include <cstdio>
#include <sys/socket.h>

#include "platform/loop.h"
#include "tb_net.h"

// Plays a scripted reply to each request head that arrives on the listener's connections. on_data
// spots a complete head and creates an answer; schedule and step then alternate, one timer per
// piece, until the script runs out and the connection is closed, reset or left open. An answer is
// linked from its connection's user pointer and from the server's list, and answer_free undoes
// both links, however the answer ends.
struct tb_http_server;

// One request being answered; lives until its script ends or the connection goes.
struct answer {
    tb_http_server *server;
    tb_conn *conn;
    size_t next;
    qix_timer *timer;
};

struct tb_http_server {
    qix_loop *loop;
    tb_listener *listener;
    tb_http_script script;
    std::string last_request;
    int requests;
    std::vector<answer *> answers;
};

static void answer_free(answer *a)
{
    tb_http_server *s = a->server;
    qix_timer_cancel(s->loop, a->timer);
    // With user cleared, on_closed won't free this answer again, and on_data can take the next
    // request on a connection kept open.
    if (a->conn)
        a->conn->user = nullptr;
    for (size_t i = 0; i < s->answers.size(); i++)
        if (s->answers[i] == a) {
            s->answers.erase(s->answers.begin() + (long)i);
            break;
        }
    delete a;
}

static void step(qix_loop *, void *arg);

static void schedule(answer *a)
{
    tb_http_server *s = a->server;
    if (a->next < s->script.pieces.size()) {
        a->timer = qix_timer_add(s->loop, s->script.pieces[a->next].delay_ms, step, a);
        return;
    }
    // Copied out first, because answer_free deletes a.
    tb_conn *c = a->conn;
    int end = s->script.end;
    answer_free(a);
    if (end == TB_HTTP_RESET) {
        // Linger on with zero seconds makes closing the socket send a reset instead of an orderly
        // end.
        struct linger lg = {1, 0};
        setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        tb_conn_close(c, 0);
    } else if (end == TB_HTTP_CLOSE) {
        tb_conn_close(c, 1);
    }
}

static void step(qix_loop *, void *arg)
{
    answer *a = (answer *)arg;
    a->timer = nullptr;
    const std::string &b = a->server->script.pieces[a->next++].bytes;
    if (tb_conn_write(a->conn, b.data(), b.size()) != 0) { // dead; freed after its on_closed
        answer_free(a);
        return;
    }
    schedule(a);
}

static void on_data(tb_conn *c, void *arg)
{
    tb_http_server *s = (tb_http_server *)arg;
    std::string text(c->in.begin(), c->in.end());
    size_t end = text.find("\r\n\r\n");
    // While an answer is running, further bytes stay in c->in.
    if (end == std::string::npos || c->user)
        return;
    tb_conn_consume(c, end + 4);
    s->last_request = text.substr(0, end + 4);
    s->requests++;
    answer *a = new answer{s, c, 0, nullptr};
    // Linked before schedule, which with an empty script frees the answer at once.
    c->user = a;
    s->answers.push_back(a);
    schedule(a);
}

static void on_closed(tb_conn *c, void *)
{
    if (c->user) {
        answer *a = (answer *)c->user;
        // Keeps answer_free from writing to the closing connection.
        a->conn = nullptr;
        answer_free(a);
    }
}

tb_http_server *tb_http_server_new(qix_loop *loop, const tb_tls_cert *cert)
{
    tb_http_server *s = new tb_http_server{};
    s->loop = loop;
    static const tb_conn_ops ops = {nullptr, on_data, on_closed};
    s->listener = tb_listen(loop, cert, &ops, s);
    if (!s->listener) {
        delete s;
        return nullptr;
    }
    return s;
}

void tb_http_server_free(tb_http_server *s)
{
    if (!s)
        return;
    // answer_free shortens the list, so this ends. It runs before the listener goes, while the
    // connections can still be written to.
    while (!s->answers.empty())
        answer_free(s->answers.back());
    tb_listener_free(s->listener);
    delete s;
}

uint16_t tb_http_server_port(const tb_http_server *s) { return tb_listener_port(s->listener); }
void tb_http_server_set(tb_http_server *s, const tb_http_script &script) { s->script = script; }
const std::string &tb_http_server_last_request(const tb_http_server *s) { return s->last_request; }
int tb_http_server_requests(const tb_http_server *s) { return s->requests; }

// Each line in headers must bring its own \r\n; no length header is added.
std::string tb_http_reply(const char *status, const std::string &headers, const std::string &body)
{
    return std::string("HTTP/1.1 ") + status + "\r\n" + headers + "\r\n" + body;
}

// size must not be 0, or the loop would not advance. "hello" with size 4 gives
// "4\r\nhell\r\n1\r\no\r\n0\r\n\r\n"; lengths are in hex, and an empty body gives just the last
// chunk.
std::string tb_http_chunked(const std::string &body, size_t size)
{
    std::string out;
    for (size_t at = 0; at < body.size(); at += size) {
        std::string part = body.substr(at, size);
        char line[32];
        snprintf(line, sizeof line, "%zx\r\n", part.size());
        out += line + part + "\r\n";
    }
    return out + "0\r\n\r\n";
}
