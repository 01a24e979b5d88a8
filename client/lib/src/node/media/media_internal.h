// The media layer's records and what its files share.
#pragma once
#include "node/media/media.h"

struct qix_timer;

// A frame queued for the relay.
struct media_frame {
    media_frame *next;
    int64_t at_ms; // capture time, or when it was queued
    uint32_t no;
    uint8_t key;
    size_t len;
    uint8_t *bytes() { return reinterpret_cast<uint8_t *>(this + 1); }
    const uint8_t *bytes() const { return reinterpret_cast<const uint8_t *>(this + 1); }
};

struct media_stream {
    uint32_t id;
    uint32_t kind;
    uint8_t sending;   // this side opened it
    uint8_t announced; // the application was asked about the peer's stream
    anl_stream *s;     // null over the relay, and once the peer closed an own stream
    uint8_t anl_closed;
    // sending
    uint32_t next_no;
    uint32_t priority;
    int32_t max_age_ms; // 0 or less: none
    uint8_t send_key;   // after a dropped frame, skip until a key frame
    media_frame *q_head, *q_tail;
    uint64_t q_bytes;
    uint32_t q_frames;
    uint8_t skip_key;
    uint32_t dropped;
    // receiving over the relay
    uint32_t rx_next;
    uint32_t rx_skipped;
    uint8_t rx_wait_key;
    uint8_t recv_key;
    uint32_t rx_wait_drops;
    uint8_t *re_buf;
    size_t re_len, re_cap;
    uint32_t re_no;
    uint8_t re_active;  // chunks of frame re_no are arriving
    uint8_t re_discard; // ... and are skipped (broken or too long)
};

struct qix_media {
    qix_loop *loop;
    anl_conn *anl;
    int caller;
    media_io io;
    qix_call *call;
    media_stream *streams[QIX_MEDIA_STREAMS];
    int n;
    uint32_t counter;
    uint32_t peer_high; // the highest stream id the peer opened over the relay
    int own_anl, peer_anl;
    uint8_t refuse_logged;
    qix_timer *pump_t;
    int64_t rate_ms;      // last rate measurement
    int64_t last_drop_ms; // last frame dropped on the relay path
    uint64_t rate_total;  // relay's sent total at the last measurement
    uint64_t rate;        // estimated relay rate, bytes per second; 0 none yet
    uint32_t reasm_id;    // the stream whose frame is being reassembled; 0 none
};

// ---- media.cpp ---------------------------------------------------------------------------------
media_stream *media_find(const qix_media *m, uint32_t id);
media_stream *media_add(qix_media *m, uint32_t id, uint32_t kind);
void media_drop(qix_media *m, media_stream *ms);
int media_ended(const qix_media *m);
// A frame of this capture time is too old for the stream to send (now monotonic ms).
int media_stale(const media_stream *ms, int64_t capture_ms, int64_t now);
void media_count_drop(qix_media *m, media_stream *ms);

// ---- media_relay.cpp ----------------------------------------------------------------------------
int media_relay_send(qix_media *m, media_stream *ms, uint32_t flags, const uint8_t *data,
                     size_t len, int64_t capture_ms);
void media_relay_free_queue(media_stream *ms);
