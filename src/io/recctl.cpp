// Placeholder until the capture thread lands: no record-control producer
// can be made yet.
#include "recctl.h"

mlt_producer producer_recctl_create(mlt_producer source, mlt_profile, const char*, int, int) {
  if (source) mlt_producer_close(source);
  return nullptr;
}
int producer_recctl_start(mlt_producer) { return -22; }
int producer_recctl_stop(mlt_producer) { return -22; }
void producer_recctl_set_paused(mlt_producer, int) {}
int producer_recctl_get_paused(mlt_producer) { return -22; }
mlt_consumer producer_recctl_get_consumer(mlt_producer) { return nullptr; }
