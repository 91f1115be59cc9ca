// The mixer's side of Oxtel: the receive callback and its handlers, which
// write the same pending commands as the XML-RPC methods, and the tally
// reporter that tells controllers what is on air.
#pragma once
#include "abmix_instance.h"

// The transport's receive callback (user data: the instance).
int oxtel_recv_cb(oxtel_ctx* ctx, int slot, void* user, char* msg, int len);
// The handler table: slots 4-13, 26 and 27.
const oxtel_ops* abmix_oxtel_ops();
// Reports the tallies that changed (all of them with force) while tallies
// are enabled or forced; the last values always follow the state.
void oxtel_cb_video_tallies(mixer_instance* in, int force);
