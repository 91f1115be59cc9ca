// The engine's own framework filters, registered by name so that media
// documents (built templates) can name them like any MLT filter.
#pragma once
#include <framework/mlt.h>

#include <vector>

// Registers "dtmf_seq", "mute_mask" and "oxtel_cmd_embed" with repository.
void vantrel_io_filters_register(mlt_repository repository);

void* filter_dtmf_seq_init(mlt_profile profile, mlt_service_type type, const char* id, const void* arg);
void* filter_mute_mask_init(mlt_profile profile, mlt_service_type type, const char* id, const void* arg);
void* filter_oxtel_cmd_embed_init(mlt_profile profile, mlt_service_type type, const char* id, const void* arg);

// Durations of a DTMF sequence in seconds.
struct dtmf_timing {
  double start_silence = 0.5;
  double char_dur = 0.3;
  double spacer_dur = 0.05;
  double finish_silence = 0.5;
};
// The tone buffer of seq at 48000 samples per second.
std::vector<double> dtmf_build_samples(const char* seq, const dtmf_timing& timing);
