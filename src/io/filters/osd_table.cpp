#include "osd_table.h"

#include <cstring>

namespace {
#define GEO(xy) xy ":100%x100%:100%"
#define BAR(i) "meta.attr.qpm." #i ".10"

constexpr osd_audiobar_def kBarsPal[OSD_AUDIOBARS] = {
    {528, 180, BAR(0)}, {544, 180, BAR(1)}, {560, 180, BAR(2)}, {576, 180, BAR(3)},
    {592, 180, BAR(4)}, {608, 180, BAR(5)}, {624, 180, BAR(6)}, {640, 180, BAR(7)}};
constexpr osd_audiobar_def kBars720[OSD_AUDIOBARS] = {
    {64, 324, BAR(0)},   {80, 324, BAR(1)},   {96, 324, BAR(2)},   {112, 324, BAR(3)},
    {1152, 324, BAR(4)}, {1168, 324, BAR(5)}, {1184, 324, BAR(6)}, {1200, 324, BAR(7)}};
constexpr osd_audiobar_def kBars1080[OSD_AUDIOBARS] = {
    {64, 684, BAR(0)},   {80, 684, BAR(1)},   {96, 684, BAR(2)},   {112, 684, BAR(3)},
    {1792, 684, BAR(4)}, {1808, 684, BAR(5)}, {1824, 684, BAR(6)}, {1840, 684, BAR(7)}};

constexpr osd_text_def kNone{};
constexpr osd_text_def kTcPal{"36", GEO("261/57")};
constexpr osd_text_def kTitlePal{"24", GEO("216/112")};
constexpr osd_text_def kTc720{"60", GEO("480/72")};
constexpr osd_text_def kTitle720{"36", GEO("428/145")};
constexpr osd_text_def kTc1080{"80", GEO("773/110")};
constexpr osd_text_def kTitle1080{"48", GEO("646/200")};

#define PAL_ROWS(mode)                                                                         \
  {mode, "ID", kNone, kTitlePal, {nullptr, nullptr}, nullptr},                                 \
      {mode, "ID & AUDIO", kNone, kTitlePal, {GEO("656/168"), GEO("16/672")}, kBarsPal},       \
      {mode, "FULL", kTcPal, kTitlePal, {GEO("656/168"), GEO("16/672")}, kBarsPal},            \
      {mode, "TC", kTcPal, kNone, {nullptr, nullptr}, nullptr},                                \
      {mode, "TC & AUDIO", kTcPal, kNone, {GEO("656/168"), GEO("16/672")}, kBarsPal},          \
      {mode, "ID & TC", kTcPal, kTitlePal, {nullptr, nullptr}, nullptr}
}  // namespace

const osd_def osd_table[OSD_TABLE_ROWS] = {
    PAL_ROWS("dv_pal"),
    PAL_ROWS("dv_pal_wide"),
    {"atsc_720p_50", "ID", kNone, kTitle720, {nullptr, nullptr}, nullptr},
    {"atsc_720p_50", "ID & AUDIO", kNone, kTitle720, {GEO("1220/312"), GEO("16/312")}, kBars720},
    {"atsc_720p_50", "Full", kTc720, kTitle720, {GEO("1220/312"), GEO("16/312")}, kBars720},
    {"atsc_720p_50", "TC", kTc720, kNone, {nullptr, nullptr}, nullptr},
    {"atsc_720p_50", "TC & AUDIO", kTc720, kNone, {GEO("1230/312"), GEO("16/312")}, kBars720},
    {"atsc_720p_50", "ID & TC", kTc720, kTitle720, {nullptr, nullptr}, nullptr},
    {"atsc_1080i_50", "ID", kNone, kTitle1080, {nullptr, nullptr}, nullptr},
    {"atsc_1080i_50", "ID & AUDIO", kNone, kTitle1080, {GEO("1856/672"), GEO("16/672")}, kBars1080},
    {"atsc_1080i_50", "FULL", kTc1080, kTitle1080, {GEO("1856/672"), GEO("16/672")}, kBars1080},
    {"atsc_1080i_50", "TC", kTc1080, kNone, {nullptr, nullptr}, nullptr},
    {"atsc_1080i_50", "TC & AUDIO", kTc1080, kNone, {GEO("1856/672"), GEO("16/672")}, kBars1080},
    {"atsc_1080i_50", "ID & TC", kTc1080, kTitle1080, {nullptr, nullptr}, nullptr},
};

const osd_def* osd_lookup(const char* mode_name, const char* osd_name) {
  if (!mode_name || !osd_name) return nullptr;
  for (const osd_def& row : osd_table)
    if (!std::strcmp(row.mode_name, mode_name) && !std::strcmp(row.osd_name, osd_name)) return &row;
  return nullptr;
}

const char* osd_name_at(int row) { return row >= 0 && row < OSD_TABLE_ROWS ? osd_table[row].osd_name : nullptr; }

int osd_find_mode(int start, const char* mode_name) {
  if (!mode_name) return -1;
  for (int i = start < 0 ? 0 : start; i < OSD_TABLE_ROWS; i++)
    if (!std::strcmp(osd_table[i].mode_name, mode_name)) return i;
  return -1;
}
