// The watch loop of the import daemon: files already in the source folder
// are converted at start, later ones once they have been quiet long enough.
#pragma once
#include "plyconv_daemon_opts.h"

// Runs until the stop counter is raised or the folder cannot be watched;
// returns the last result.
int watch_run(const plyconv_opts& o);
