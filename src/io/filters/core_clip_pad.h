// The audio pad filter: asks its source for the source's own channel count
// and zero-fills the rest of the channels the consumer wants. MLT's
// avformat producer with "audio_index"="all" garbles a source with fewer
// channels than asked for, so every clip producer, and every sound source
// inside a template, gets this filter first.
#pragma once
#include <framework/mlt.h>

// Sum of "meta.media.%d.codec.channels" over the audio streams; 0 when the
// producer has no such metadata.
int core_clip_native_channels(mlt_producer producer);
// Attaches filter to producer and moves it to index (0 runs first, next to
// the source).
void core_clip_attach_below(mlt_producer producer, mlt_filter filter, int index);
// Attaches the filter first on producer with the native count; 0 or -12.
int core_clip_attach_pad(mlt_producer producer, int native_channels);
// Attaches the filter first on every producer of a loaded MLT document that
// decodes sound of its own (the tracks of tractors, the entries of
// playlists and the parents of cuts are followed down), once each, so the
// document's own filters on a clip see the output's channels; the number
// of producers that got it.
int core_clip_attach_pads(mlt_producer document);
