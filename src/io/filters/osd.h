// On-screen display: timecode and title texts, label pictures and level
// bars over a service's picture, chosen from the OSD table.
#pragma once
#include <framework/mlt.h>

#include <cstddef>

#include "osd_table.h"

// Attaches the OSD of (mode, OSD name) to service: 0, or -2 when the table
// has no such row (a null name counts as the empty name).
int osd_attach(mlt_service service, const char* mode_name, const char* osd_name);
// Same, with the label pictures taken from picture_dir instead of the
// directory of the running executable.
int osd_attach_in(mlt_service service, const char* mode_name, const char* osd_name, const char* picture_dir);
// The filter that sets the timecode and title texts of every frame and
// draws them (the text filters it holds as data "filter_tc_text" and
// "filter_title_text", given to it by osd_attach).
mlt_filter osd_text_updater_attach(mlt_service service);
// "HH:MM:SS:FF" of a frame position at the profile's frame rate.
void osd_tc_text(mlt_position position, mlt_profile profile, char* buffer, size_t size);
