// Media streams: numbered frames (audio, video, any deadline-bound data) of up to 256 streams
// over one call, both ways.
//
// Over a direct or UDP-relayed call each stream is an AnLiu frame stream with tag kind + 16
// (+ 32768 when the receiver waits for a key frame after a gap); AnLiu paces, ages and
// recovers. Over the WebSocket relay this layer frames, queues, ages and paces frames itself:
//   open unit  (tunnel application unit type 5): u8 1, u32 stream id, u16 kind, u8 flags (bit 0:
//              the receiver waits for a key frame after a gap)
//   close unit: u8 2, u32 stream id
//   chunk (relay unit): u32 stream id, u32 frame number, u8 flags (bit 0 key frame, bit 7 more
//              chunks of this frame follow), 0..65526 bytes; chunks of frames never interleave
// All integers little-endian. Own stream ids are odd on the caller, even on the callee.
//
// Everything runs on the call's loop thread. The `media_io` callbacks may end the call (never
// free it); after each one that reaches the application this layer asks m_ended and stops.
#pragma once
#include <cstddef>
#include <cstdint>

#include "qix/call.h"

struct qix_loop;
struct qix_call;
struct qix_media;
struct anl_conn;
struct anl_stream;
struct anl_stream_opt;

// ---- protocol constants ------------------------------------------------------------------
constexpr int QIX_MEDIA_STREAMS = 256;
constexpr int QIX_MEDIA_ANL_STREAMS = 30;      // AnLiu streams each side may open
constexpr uint32_t QIX_MEDIA_KIND_MAX = 999;
constexpr int32_t QIX_MEDIA_TAG_BASE = 16;
constexpr int32_t QIX_MEDIA_TAG_KEYWAIT = 32768;
constexpr size_t QIX_MEDIA_FRAME_MAX = 4194304;
// Frame-stream windows in segments: a frame must fit the window whole to be sent and to be
// reassembled, and the largest frame takes about 3600 segments of a call.
constexpr int32_t QIX_MEDIA_WINDOW = 4096;
constexpr size_t QIX_MEDIA_RELAY_FRAME_MAX = 2097152;
constexpr size_t QIX_MEDIA_CHUNK_HDR = 9;
constexpr size_t QIX_MEDIA_CHUNK_DATA = 65526;
constexpr int32_t QIX_MEDIA_DEFAULT_AGE_MS = 500;
constexpr size_t QIX_MEDIA_QUEUE_BYTES = 2097152; // relay queue of one stream
constexpr uint32_t QIX_MEDIA_QUEUE_FRAMES = 4096;
enum { QIX_MEDIA_UNIT_OPEN = 1, QIX_MEDIA_UNIT_CLOSE = 2 };
enum { QIX_MEDIA_KEY = 1, QIX_MEDIA_MORE = 0x80 }; // chunk flags

// ---- tables -------------------------------------------------------------------------------------
// The call's table; each slot gets the call first. Null slots: m_open refuses, m_ended "no".
struct media_io {
    int (*m_unit)(qix_call *call, const uint8_t *unit, size_t len);     // media control unit
    int (*m_ws_write)(qix_call *call, const uint8_t *chunk, size_t len); // relay chunk
    void (*m_ws_backlog)(qix_call *call, uint64_t *backlog, uint64_t *sent_total);
    void (*m_kick)(qix_call *call);
    int (*m_open)(qix_call *call, uint32_t stream, uint32_t kind); // nonzero accepts
    void (*m_frame)(qix_call *call, uint32_t stream, const uint8_t *data, size_t len,
                    uint32_t frame, int key, uint32_t skipped);
    void (*m_closed)(qix_call *call, uint32_t stream);
    int (*m_ended)(qix_call *call);
};

// ---- the media layer ------------------------------------------------------------------------------
// conn is null over the WebSocket relay. The table is copied. Null when memory runs out.
qix_media *qix_media_new(qix_loop *loop, anl_conn *conn, int caller, const media_io *io,
                         qix_call *call);
void qix_media_free(qix_media *m); // queued frames are freed unsent; null ignored
int qix_media_count(const qix_media *m);

// The stream id, or 0 with *err: -8 (256 streams, 30 own AnLiu streams, AnLiu's limit), -6 (no
// memory), -3 (AnLiu refused the options or the stream, or the open unit was not sent).
uint32_t qix_media_open_stream(qix_media *m, const qix_media_stream_desc *desc, int *err);
// flags bit 0: key frame. capture_ms: monotonic ms the frame was taken, 0 for now. 0 (also when
// the frame was dropped as stale or while waiting for a key frame), -2 no such stream or one
// the peer opened, -5 too long (4 MiB, 2 MiB on the relay) or AnLiu refused it, -6 no memory,
// -3 the stream is closed.
int qix_media_send_frame(qix_media *m, uint32_t stream, uint32_t flags, const uint8_t *data,
                         size_t len, int64_t capture_ms);
int qix_media_close_stream(qix_media *m, uint32_t stream);               // 0, or -2 unknown
int qix_media_stream_stats(qix_media *m, uint32_t stream, qix_media_stats *out); // 0, or -2

// AnLiu side. accept takes a frame stream the peer opened (0, or -1 to refuse it); poll asks
// the application about accepted streams; drain delivers a stream's frames. poll and drain
// return -1 when the call ended meanwhile.
int qix_media_accept(qix_media *m, anl_stream *s, anl_stream_opt *opt);
int qix_media_is_stream(const qix_media *m, const anl_stream *s);
int qix_media_poll(qix_media *m);
int qix_media_drain(qix_media *m, anl_stream *s);

// Relay side.
void qix_media_ws_input(qix_media *m, const uint8_t *chunk, size_t len);
void qix_media_unit_input(qix_media *m, const uint8_t *unit, size_t len);
uint64_t qix_media_ws_queued(const qix_media *m); // bytes queued on every stream
