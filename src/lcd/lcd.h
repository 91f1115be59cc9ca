// VantrelLCD: the front-panel display's record and its parts.
#pragma once
#include <atomic>
#include <string>
#include <vector>

#include "instance.h"
#include "opts.h"

constexpr const char* LCD_PROGRAM = "VantrelLCD";
constexpr const char* LCD_VERSION = "v1.2-1001-g93a5c2c";
constexpr size_t LCD_IO_MAX = 8;

struct lcd_ctx : service_instance_base {
  std::string lib;      // "host:port"
  std::string lib_url;  // "http://host:port/RPC2"
  std::vector<std::string> io;  // at most LCD_IO_MAX
  std::vector<std::string> io_url;
  std::string serial;
  std::atomic<int>* stop = nullptr;
  std::string options_file;
  common_opts common;  // log, detach, debug and the stored no-effect options
};

// 0, -22 for a null owner pointer, -12 without memory.
int lcd_ctx_new(lcd_ctx** owner);

// 0; -1 after the help text or an unknown option; -22 when a required
// option (--serial, --lib, --io, checked in that order) is missing.
int opts_parse(lcd_ctx* ctx, int argc, char** argv);

// The numeric IPv4 address of the first interface (in the system's order)
// that has one and is not "lo"; "" when there is none. 0, or -1 when the
// interface list cannot be read.
int lcd_get_ip(lcd_ctx* ctx, char* buf, size_t size);

// Shows one page of four rows on the display port: 0 or -errno.
int lcd_display(lcd_ctx* ctx, const std::string rows[4]);

// The page loop, until the stop counter is set.
void lcd_loop(lcd_ctx* ctx);
