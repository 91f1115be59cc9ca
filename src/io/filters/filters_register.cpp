/*
 * Registers three filter services with the repository, each under the name the framework looks it
 * up by and with its init function; a null repository registers nothing.
 */
#include "engine_filters.h"

void vantrel_io_filters_register(mlt_repository repository) {
  if (!repository) return;
  mlt_repository_register(repository, mlt_service_filter_type, "dtmf_seq",
                          filter_dtmf_seq_init);
  mlt_repository_register(repository, mlt_service_filter_type, "mute_mask",
                          filter_mute_mask_init);
  mlt_repository_register(repository, mlt_service_filter_type, "oxtel_cmd_embed",
                          filter_oxtel_cmd_embed_init);
}
