// Everything the engine and the LTC writer use from this library.
#pragma once
#include "filter_vitc.h"  // tc_links, filter_vitc_attach_*, filter_vanc_attach_record, vantrel_io_tc_register
#include "ltc_ring.h"     // ltc_event_ring, ltc_client_*
#include "tc25.h"         // tc25_text, tc25_frames, tc25_bcd_frames
