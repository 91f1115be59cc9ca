/*
 * Holds the tables of program types, default options and element ports, and answers lookups on
 * them. A type travels as its row number: instance_apps_lookup turns an option name into it, and
 * the other functions turn it back into a name or a port. Default lines are built one at a time
 * from a bit number and an alias. The tables are constant and the functions keep no state, so
 * calls need no order.
 */
#include "watchdog_types.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The position of a row is its type number, and WATCHDOG_TYPE_SCRIPT relies on script being row
// 43, so a row put in the middle shifts the types after it. Mask bit n selects row n of
// app_default_opts: 0x41 for io is bits 0 and 6, the log file name and the settings; 0x81 is bits
// 0 and 7, the log file name and the database.
const watchdog_type watchdog_types[WATCHDOG_TYPES] = {
    {"none", "", 0x00},
    {"filetranscoder", "VantrelFileTranscoder", 0x81},
    {"filetransfer", "VantrelFileTransfer", 0x81},
    {"gpi", "", 0x01},
    {"io", "VantrelIO", 0x41},
    {"lcd", "VantrelLCD", 0x01},
    {"lib", "VantrelLib", 0x01},
    {"ltc", "VantrelLTC", 0x01},
    {"sched", "VantrelSched", 0x05},
    {"vdcp", "VantrelVDCP", 0x01},
    {"box1", "VantrelBox1", 0x01},
    {"dynvorl", "VantrelBoxDynvorl", 0x01},
    {"libadapter", "VantrelLibAdapter", 0x01},
    {"libcleaner", "VantrelBoxLibCleaner", 0x01},
    {"libfeeder", "VantrelBoxLibFeeder", 0x01},
    {"plyconv", "VantrelBoxPlyConv", 0x01},
    {"pellox", "VantrelBoxPellox", 0x01},
    {"stl", "VantrelBoxSTL", 0x01},
    {"ticker_crawl", "VantrelBoxTickerCrawl", 0x01},
    {"bridge", "VantrelBridge", 0x00},
    {"elem_matrix", "VantrelElementsMatrix", 0x03},
    {"elem_mixer", "VantrelElementsMixer", 0x07},
    {"elem_mult4", "VantrelElementsMult4", 0x03},
    {"elem_flash", "VantrelElementsFlash", 0x3b},
    {"elem_io_decklink_out", "VantrelElementsIODecklinkOutput", 0x03},
    {"elem_io_decklink_in", "VantrelElementsIODecklinkInput", 0x03},
    {"elem_io_ndi_out", "VantrelElementsIONDIOutput", 0x03},
    {"elem_io_ndi_in", "VantrelElementsIONDIInput", 0x03},
    {"elem_multi", "VantrelElementsMulti", 0x07},
    {"elem_amix", "VantrelElementsAMix", 0x03},
    {"elem_dsp", "VantrelElementsDSP", 0x07},
    {"elem_delay", "VantrelElementsDelay", 0x03},
    {"elem_dve", "VantrelElementsDVE", 0x07},
    {"elem_abmix", "VantrelElementsABMix", 0x07},
    {"elem_oxtel_proxy", "VantrelElementsOxtelProxy", 0x01},
    {"box2", "VantrelBox2", 0x01},
    {"elem_subs_burn", "VantrelElementsSubsBurn", 0x07},
    {"elem_subs_ins", "VantrelElementsSubsIns", 0x07},
    {"elem_b1mix", "VantrelElementsB1Mix", 0x07},
    {"elem_io_drm_out", "VantrelElementsIODRMOutput", 0x07},
    {"elem_io_jpeg_out", "VantrelElementsIOJPEGOutput", 0x03},
    {"elem_mosaic", "VantrelElementsMosaic", 0x07},
    {"elem_color", "VantrelElementsColor", 0x07},
    {"script", "", 0x00},
    {"elem_dve3d", "VantrelElementsDVE3D", 0x07},
    {"elem_clock", "VantrelElementsClock", 0x07},
    {"elem_io_mp3_out", "VantrelElementsIOMP3Output", 0x03},
};

// Row order is tied to the masks in watchdog_types: moving a row here changes which defaults each
// type gets.
const watchdog_default_opt app_default_opts[8] = {
    {"--log-file-name=", "/Vantrel/logs/%s/log"},
    {"--matrix=", "/Vantrel/runtime/matrix0"},
    {"--state-save=", "/Vantrel/runtime/%s"},
    {"--Local=", "/Vantrel/runtime/%s"},
    {"--Root=", "file:///Vantrel/flash"},
    {"--crossdomain=", "http://127.0.0.1/crossdomain.xml"},
    {"--settings=", "/Vantrel/runtime/%s"},
    {"--db=", "/Vantrel/runtime/%s.db"},
};

int instance_apps_lookup(const char* option) {
  if (!option) return -2;
  for (int i = 0; i < WATCHDOG_TYPES; ++i) {
    if (strcmp(watchdog_types[i].option, option) == 0) return i;
  }
  return -2;
}

const char* watchdog_type_option(int type) {
  return type >= 0 && type < WATCHDOG_TYPES ? watchdog_types[type].option : "none";
}

// The bit indexes the table directly and must be 0 to 7. Bit 2 with alias "news" gives
// "--state-save=/Vantrel/runtime/news"; bit 4 has no "%s", so its value stays as it is.
std::string watchdog_default_line(int bit, const std::string& alias) {
  const watchdog_default_opt& d = app_default_opts[bit];
  std::string value = d.value;
  size_t at = value.find("%s");
  if (at != std::string::npos) value.replace(at, 2, alias);
  return std::string(d.prefix) + value;
}

namespace {

struct element_port {
  const char* option;
  int port;
};

// Port 0 marks a listed type without a default: the lookup then returns 0, not the -1 that an
// unlisted type such as elem_clock gets.
const element_port kElementPorts[] = {
    {"elem_matrix", 31001},     {"elem_mixer", 36001},       {"elem_mult4", 0},
    {"elem_flash", 0},          {"elem_io_ndi_in", 39701},   {"elem_multi", 34001},
    {"elem_amix", 0},           {"elem_dsp", 37001},         {"elem_delay", 0},
    {"elem_dve", 35001},        {"elem_abmix", 32001},       {"elem_oxtel_proxy", 38001},
    {"elem_subs_burn", 39001},  {"elem_subs_ins", 39101},    {"elem_b1mix", 39201},
    {"elem_io_drm_out", 39301}, {"elem_mosaic", 39501},      {"elem_color", 39401},
    {"elem_dve3d", 39601},
};

}  // namespace

int watchdog_element_port(int type, const std::vector<std::string>& raw) {
  // An out-of-range type becomes "none", which has no row among the ports, so it ends in -1 as
  // well.
  const char* option = watchdog_type_option(type);
  for (const auto& e : kElementPorts) {
    if (strcmp(e.option, option) != 0) continue;
    const std::string prefix = strcmp(option, "elem_flash") == 0 ? "--xmlrpc-port=" : "--port=";
    for (const auto& line : raw) {
      // A line shorter than the prefix compares unequal, so atoi below starts within the text or
      // at its terminator.
      if (line.compare(0, prefix.size(), prefix) != 0) continue;
      int port = atoi(line.c_str() + prefix.size());
      // A zero or non-numeric value does not end the search: for elem_matrix, "--port=0" followed
      // by "--port=31005" gives 31005, and "--port=0" alone gives the default 31001.
      if (port != 0) return port;
    }
    return e.port;
  }
  return -1;
}
