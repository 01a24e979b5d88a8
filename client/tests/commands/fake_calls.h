// Fake calls behind an engine's call view: each is a record of what qix_call_info would report,
// so the session table, the reactions and the status documents can be driven with any figures
// and any names a peer might send.
#pragma once
#include <cstring>
#include <deque>
#include <string>

#include "engine/core/engine.h"
#include "qix/call.h"

namespace fakecalls {

struct FakeCall {
    qix_call_info ci = {};
    std::string id, path, label, app;
};

struct FakeCalls {
    std::deque<FakeCall> calls; // stable addresses

    static FakeCall *of(qix_call *c) { return reinterpret_cast<FakeCall *>(c); }
    static qix_call *as_call(FakeCall *f) { return reinterpret_cast<qix_call *>(f); }

    // A call in state 3 unless told otherwise; the texts are copied into the record.
    qix_call *add(const std::string &id, uint64_t peer, bool caller, const std::string &path,
                  const std::string &label, const std::string &app = "")
    {
        calls.emplace_back();
        FakeCall &f = calls.back();
        f.id = id;
        f.path = path;
        f.label = label;
        f.app = app;
        f.ci.caller = caller ? 1 : 0;
        f.ci.state = QIX_CALL_UP;
        f.ci.peer = peer;
        f.ci.up_secs = -1;
        f.ci.srtt_ms = -1;
        return as_call(&f);
    }

    static qix_call *first(qix_engine *e);
    static qix_call *next(qix_engine *, qix_call *c)
    {
        FakeCalls *self = current;
        for (size_t i = 0; i + 1 < self->calls.size(); i++)
            if (&self->calls[i] == of(c))
                return as_call(&self->calls[i + 1]);
        return nullptr;
    }
    static void info(qix_call *c, qix_call_info *out)
    {
        FakeCall *f = of(c);
        *out = f->ci;
        snprintf(out->call_id, sizeof out->call_id, "%s", f->id.c_str());
        out->path = f->path.c_str();
        out->app = f->app.c_str();
    }
    static const char *label(qix_call *c) { return of(c)->label.c_str(); }

    void install(qix_engine *e)
    {
        current = this;
        e->calls = &view;
    }

    static inline FakeCalls *current = nullptr;
    static inline const qix_calls_view view = {first, next, info, label};
};

inline qix_call *FakeCalls::first(qix_engine *)
{
    return current->calls.empty() ? nullptr : as_call(&current->calls.front());
}

} // namespace fakecalls
