// Everything the engine and the transcoder attach from this library.
#pragma once
#include "audio_conf.h"         // audio_conf_table, audio_conf_apply
#include "core_clip_pad.h"      // core_clip_attach_pad, core_clip_native_channels
#include "engine_filters.h"     // vantrel_io_filters_register, dtmf_seq, mute_mask, oxtel_cmd_embed
#include "filter_audiobar.h"    // filter_audiobar_attach
#include "filter_prv.h"         // filter_prv_create / _destroy / _attach
#include "filter_uv_meter.h"    // core_filter_uv_meter_attach
#include "imx.h"                // imx_attach_crop, imx_attach_padding
#include "mlt_log_bridge.h"     // mlt_log_bridge, core_mlt_log_level
#include "osd.h"                // osd_attach, osd_lookup, osd_name_at, osd_find_mode, osd_tc_text
#include "tee.h"                // tee_attach
