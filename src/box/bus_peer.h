// Master and slave peers: another VantrelBox1 whose bus this bus copies its
// playlist from (download, on LoadPlaylist of "peer_master" or
// "peer_slave"), or to which it hands every appended playlist (upload).
// Peer calls never hold the bus lock, so two boxes copying to each other
// cannot deadlock; a cycle of slaves is still a configuration error (an
// append would go round for ever).
#pragma once
#include <string>

#include "bus.h"

// Copies the current playlist of bus peer_bus at url into path. The file
// is replaced only by a complete copy (every event the peer counted);
// otherwise the file stays as it was. Returns the events written, or a
// negative code (the peer's, -14 for a failed call, -5 for an incomplete
// copy, or the write's -errno).
int bus_peer_download(const std::string& url, int peer_bus, const std::string& path);

// Hands the events to the bus's slave peer: a snapshot built there event by
// event, saved as "append_<seconds>" in the slave's path and appended to
// its bus. Nothing to do without a slave. 0, or the failed call's code
// (logged).
int bus_peer_upload(bus* b, const ply* events);
