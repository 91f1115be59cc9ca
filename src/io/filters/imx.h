// IMX line handling: IMX pictures carry 32 lines of vertical blanking above
// the 576 (or 480) visible lines. The crop filter removes them from clips
// of 720x608 or 720x512; the pad filter adds them back as black for
// recordings in such a format. Both work on whatever layout the frame has.
#pragma once
#include <framework/mlt.h>

constexpr int IMX_WIDTH = 720;
constexpr int IMX_BLANK_LINES = 32;

// Attaches the crop filter and moves it to index 0 so it runs first.
mlt_filter imx_attach_crop(mlt_producer producer);
// Attaches the pad filter to the record consumer and sets its "aspect".
mlt_filter imx_attach_padding(mlt_consumer consumer, mlt_profile profile);
// The bare filters, not attached (the caller owns them).
mlt_filter imx_crop_filter_new();
mlt_filter imx_pad_filter_new();
