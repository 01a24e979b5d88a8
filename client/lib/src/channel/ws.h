// A small non-blocking WebSocket client (client side of RFC 6455) on the event loop, plain or
// over TLS, with the URL parser it shares with the HTTP client, and the frame codec that the
// stand-in servers use too.
#pragma once
#include <cstddef>
#include <cstdint>

struct qix_loop;
struct qix_ws;

constexpr size_t QIX_WS_MSG_MAX = 131072;     // a frame's payload or a reassembled message
constexpr size_t QIX_WS_CONTROL_MAX = 125;    // payload of ping, pong and close frames
constexpr size_t QIX_WS_HEADER_MAX = 14;      // 2 + 8-byte length + 4-byte mask
constexpr size_t QIX_WS_REASON_MAX = 127;     // close reason bytes kept
constexpr size_t QIX_WS_UPGRADE_MAX = 8192;   // reply header block
constexpr size_t QIX_WS_HOST_MAX = 256;       // host field, terminator included
constexpr size_t QIX_WS_PATH_MAX = 512;       // path field, terminator included
constexpr int QIX_WS_MAX_ADDRS = 8;
constexpr size_t QIX_WS_KEY_LEN = 24;         // base64 of 16 bytes with "==" padding
constexpr size_t QIX_WS_ACCEPT_LEN = 28;      // base64 of a SHA-1
constexpr const char *QIX_WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

enum {
    QIX_WS_OP_CONT = 0, QIX_WS_OP_TEXT = 1, QIX_WS_OP_BINARY = 2,
    QIX_WS_OP_CLOSE = 8, QIX_WS_OP_PING = 9, QIX_WS_OP_PONG = 10,
};
enum { QIX_WS_CLOSE_PROTOCOL = 1002, QIX_WS_CLOSE_NO_CODE = 1005 };
enum { QIX_WS_CONNECTING = 1, QIX_WS_TLS = 2, QIX_WS_UPGRADING = 3, QIX_WS_OPEN = 4, QIX_WS_CLOSED = 5 };

// Copied into the connection at connect time. on_open and on_msg are required. on_close is
// called at most once, for failures and the peer's close; the connection is freed right after
// it returns (at the end of the event dispatch when inside one), so the owner drops its pointer
// there. Any callback may call qix_ws_free; nothing of the connection runs after that.
struct qix_ws_callbacks {
    void (*on_open)(qix_ws *ws, void *arg);
    void (*on_msg)(qix_ws *ws, const uint8_t *data, size_t len, int binary, void *arg);
    void (*on_close)(qix_ws *ws, int code, const char *reason, void *arg); // code 0: local failure
    void (*on_drain)(qix_ws *ws, void *arg); // output emptied after a dispatch that wrote
};

// Splits a "wss://", "https://", "ws://" or "http://" URL: host (brackets of an IPv6 literal
// removed), port (default 443 or 80) and path ("/" when empty). 0, or -1 for another scheme, a
// missing "]", anything but ":port" after the host, a port outside 1..65535 or with trailing
// characters, an empty host, or a host or path that does not fit its buffer with a terminator.
int qix_url_parse(const char *url, int *is_tls, char *host, size_t host_cap, uint16_t *port,
                  char *path, size_t path_cap);

// Starts a connection; the result arrives through the callbacks. With bypass non-zero every
// socket is bound away from a VPN through qix_net_bypass before it connects. Null, without a
// callback, when the URL does not parse, memory runs out, or the look-up (or, for an address
// literal, the first socket) cannot be started.
qix_ws *qix_ws_connect_ext(qix_loop *loop, const char *url, const qix_ws_callbacks *cbs,
                           void *arg, int bypass);
qix_ws *qix_ws_connect(qix_loop *loop, const char *url, const qix_ws_callbacks *cbs, void *arg);
// One unfragmented frame, binary (opcode 2) when binary is non-zero, else text. 0, or -1 when
// the connection is not open, memory runs out or writing fails.
int qix_ws_send(qix_ws *ws, const void *data, size_t len, int binary);
int qix_ws_ping(qix_ws *ws);            // an empty ping; 0 or -1
size_t qix_ws_pending(const qix_ws *ws); // bytes queued and not yet written
int64_t qix_ws_last_rx(const qix_ws *ws); // monotonic ms of the last whole frame; 0 before any
int qix_ws_state(const qix_ws *ws);
size_t qix_ws_rx_capacity(const qix_ws *ws); // bytes the input buffer holds now (at most one frame)
// Ends the connection in order: what is queued goes out, then a close frame, then the end of
// the stream; nothing more is sent and received messages are no longer delivered. The server's
// close frame or end of stream ends it without any callback (the owner still frees it). 1 while
// the server has not ended it, 0 once it has or when it was not open; call again to ask.
int qix_ws_finish(qix_ws *ws);
// Closes without calling on_close. Null or an already closed connection is ignored; inside a
// callback the memory is released when the dispatch ends.
void qix_ws_free(qix_ws *ws);

// ---- in-memory transport (tests and fuzzing) -------------------------------------------------
// While a pipe is set (process-wide), qix_ws_connect makes connections without a look-up or a
// socket: the upgrade request goes to write at once, and the server's bytes come in through
// qix_ws_input, which runs the same reading, parsing and writing as a socket event. A wss://
// URL is refused (null). The table is copied into each connection made while it is set and
// must stay valid until it is replaced; null restores sockets for connections made later.
struct qix_ws_pipe {
    // Takes up to len bytes of output: the count taken, 0 when full for now, -1 for a write
    // error. Must not call into the connection.
    int64_t (*write)(qix_ws *ws, const uint8_t *data, size_t len, void *arg);
    // The output is ended (after the close frame of qix_ws_finish). May be null.
    void (*shut)(qix_ws *ws, void *arg);
    // The connection dropped its end: nothing more comes for ws. May be null.
    void (*closed)(qix_ws *ws, void *arg);
    void *arg;
};
void qix_ws_set_pipe(const qix_ws_pipe *pipe);
// One event of a pipe's connection: pending output is written, then the len bytes are read
// (at most the input buffer's free space at a time, parsed between reads), then, with end set,
// the server's end of the stream. Callbacks run from here, and the connection may be gone once
// it returns (the pipe's closed tells). Ignored for a connection without a pipe or closed.
void qix_ws_input(qix_ws *ws, const uint8_t *data, size_t len, int end);

// ---- frame codec (no I/O) ------------------------------------------------------------------
struct qix_ws_frame {
    int fin;
    int opcode;
    int masked;
    uint8_t mask[4];
    size_t header_len;
    size_t payload_len;
};
// Parses the frame at buf. Frames from a server must be unmasked, frames from a client masked.
// Returns the frame's whole size when all of it is buffered, 0 when more bytes are needed, -1
// for a protocol error: wrong masking, a reserved bit, an unknown opcode, a length over 131072,
// or a control frame that is fragmented or longer than 125 bytes.
int64_t qix_ws_frame_parse(const uint8_t *buf, size_t len, int from_client, qix_ws_frame *f);
// Writes a final frame's header for a payload of len bytes; masked when mask is not null.
// Returns the header length (2 to 14); out must hold 14 bytes.
size_t qix_ws_frame_header(uint8_t *out, int opcode, uint64_t len, const uint8_t *mask);
void qix_ws_mask(uint8_t *data, size_t len, const uint8_t mask[4]);

// Reassembly of messages from a stream of frames (the receiving half of a connection).
struct qix_ws_asm {
    uint8_t *data;
    size_t len, cap;
    int active;   // a fragmented message is in progress
    int binary;
};
enum { QIX_WS_EV_NONE, QIX_WS_EV_MSG, QIX_WS_EV_PING, QIX_WS_EV_CLOSE };
struct qix_ws_event {
    int kind;             // QIX_WS_EV_*: NONE for a pong or a fragment held back
    const uint8_t *data;  // message or ping payload, valid until the next call
    size_t len;
    int binary;
    int code;             // close code (1005 when the frame has none)
    char reason[QIX_WS_REASON_MAX + 1];
};
// Takes one frame from buf (unmasked when from_client is 0, else unmasked in place). Returns
// the bytes consumed with ev filled, 0 when more bytes are needed, -1 for a protocol error,
// -2 when memory runs out.
int64_t qix_ws_read_frame(qix_ws_asm *as, uint8_t *buf, size_t len, int from_client,
                          qix_ws_event *ev);
void qix_ws_asm_free(qix_ws_asm *as);

// The Sec-WebSocket-Accept text for a key: base64 of SHA-1(key || GUID), 28 characters.
void qix_ws_accept_for(const char *key, char out[QIX_WS_ACCEPT_LEN + 1]);
