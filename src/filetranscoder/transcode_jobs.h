// The two job kinds of the transcoder, run in a job thread of the pool.
#pragma once
#include "transcode_job.h"

// Renders through MLT's avformat consumer: 0 (state 2) or -14 (state 3).
int transcode_mlt(transcode_job* job);
// Runs the loudness normaliser on the file: 0 (state 2) or -14 (state 3).
int transcode_audionorm(transcode_job* job);
// Closes MLT after the last job (the pool's end).
void transcode_mlt_close();
