// Audiobar filter: draws one vertical level bar, a tile of the strip picked
// by the level in the frame property named by "level_source".
#pragma once
#include <framework/mlt.h>

// Attaches a bar at (x, y) showing level_property; null when the strip
// cannot be set up (nothing is attached then).
mlt_filter filter_audiobar_attach(mlt_service service, int x, int y, const char* level_property);
// Draws tile of the strip at (x, y) into a packed 4:2:2 picture; false
// (nothing drawn) when the tile is negative or does not fit.
bool audiobar_draw(uint8_t* image, int width, int height, int x, int y, int tile);
