// Network preview: a quarter-size copy of every frame and its audio sent
// through the NDI runtime, loaded at run time when it is installed. Four
// preallocated picture buffers and a sender thread keep the main output
// from ever waiting on the network.
#pragma once
#include <framework/mlt.h>

struct filter_prv_ctx;

constexpr int PRV_BUFFERS = 4;
constexpr int PRV_MAX_BYTES = 1920 * 1080 * 2;

// Loads the runtime and creates the sender "VantrelIO_<port>": 0, -22
// (no out pointer), -2, -14 or -errno.
int filter_prv_create(int port, filter_prv_ctx** out);
// Stops the sender thread and unloads the runtime: 0, or -22 for null.
int filter_prv_destroy(filter_prv_ctx* ctx);
// Attaches the preview filter to service: 0, or -22 without a context.
int filter_prv_attach(mlt_service service, filter_prv_ctx* ctx);
// Frames sent and frames skipped for want of a free buffer.
unsigned long long filter_prv_sent(const filter_prv_ctx* ctx);
unsigned long long filter_prv_skipped(const filter_prv_ctx* ctx);
