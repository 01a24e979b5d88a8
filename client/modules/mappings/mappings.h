// The module "mappings": the account's port mappings kept on the platform, carried out by the
// platform-mapping executor (pmap.h), and, when this node runs as a hosted executor of public
// mappings (hosted_exec set), the account's traffic quota, the records of public connections
// ("conn_report") and the traffic of the calls it placed ("usage_report").
#pragma once
#include "qix/module.h"

struct qix_engine;
struct qix_pmap;

extern const qix_module qix_mod_mappings;

qix_pmap *qix_mappings_pmap(qix_engine *e); // null without an executor
// "mapping sync": a blocked quota asks again at once, then the executor resyncs.
void qix_mappings_sync(qix_engine *e);
