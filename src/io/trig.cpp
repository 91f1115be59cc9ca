// The trigger's life cycle as start-up and stop call it. Until datagrams
// are served, the trigger has no socket and nothing to stop.
#include "trig.h"

int trig_init(io_ctx* ctx) { return ctx ? 0 : -22; }
int trig_run(io_ctx* ctx) { return ctx ? 0 : -22; }
int trig_stop(io_ctx* ctx) { return ctx ? 0 : -22; }
int trig_release(io_ctx* ctx) { return ctx ? 0 : -22; }
