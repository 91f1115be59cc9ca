// Owners of MLT's handles: each closes its profile, producer, playlist,
// filter, frame, consumer or property list when it goes, so no early
// return leaks one.
#pragma once
#include <framework/mlt.h>

#include <memory>

struct MltDeleter {
  void operator()(mlt_profile p) const { mlt_profile_close(p); }
  void operator()(mlt_producer p) const { mlt_producer_close(p); }
  void operator()(mlt_playlist p) const { mlt_playlist_close(p); }
  void operator()(mlt_filter p) const { mlt_filter_close(p); }
  void operator()(mlt_frame p) const { mlt_frame_close(p); }
  void operator()(mlt_consumer p) const { mlt_consumer_close(p); }
  void operator()(mlt_properties p) const { mlt_properties_close(p); }
};
using ProfilePtr = std::unique_ptr<mlt_profile_s, MltDeleter>;
using ProducerPtr = std::unique_ptr<mlt_producer_s, MltDeleter>;
using PlaylistPtr = std::unique_ptr<mlt_playlist_s, MltDeleter>;
using FilterPtr = std::unique_ptr<mlt_filter_s, MltDeleter>;
using FramePtr = std::unique_ptr<mlt_frame_s, MltDeleter>;
using ConsumerPtr = std::unique_ptr<mlt_consumer_s, MltDeleter>;
