// The Oxtel text protocol's codec: text-field escapes, the parser that
// turns one received message into a call of one of 48 handler slots, and
// (in oxtel_transport.h) the builders of the messages the mixer sends.
#pragma once
#include <cstddef>

struct oxtel_ctx;

// Longest message, without its ':' terminator.
constexpr int OXTEL_MAX_MESSAGE = 4095;
// The parser's buffers for unescaped text fields.
constexpr int OXTEL_TEXT_BUFFER = 8192;
constexpr int OXTEL_SLOTS = 48;

// What every handler receives first.
struct oxtel_cmd_ctx {
  oxtel_ctx* ctx;    // the transport the message came from
  void* user;        // the receive callback's user data
  const char* msg;   // the message, without its ':'
  int len;
};

// The decoded fields of a command, in the order its slot lists them:
// numbers in i, texts in s (NULL where the field is a number).
struct oxtel_arg {
  int i;
  const char* s;
};
struct oxtel_args {
  oxtel_arg a[6];
  int n;
};

using oxtel_handler = int (*)(oxtel_cmd_ctx* cmd, const oxtel_args* args);

struct oxtel_ops {
  oxtel_handler slot[OXTEL_SLOTS];
};

// Escapes ':', ';', '\' and '|' as "\3A", "\3B", "\5C", "\7C"; len 0 means
// the whole text. Stops before an item that would not fit, always
// terminates; returns the characters written.
int oxtel_escape(char* dst, size_t capacity, const char* text, size_t len);
// The reverse, accepting either case of the hexadecimal letter.
int oxtel_unescape(char* dst, size_t capacity, const char* text, size_t len);

// The value of one hexadecimal digit (either case), -1 for another character.
int oxtel_hex_digit(char c);

// Decodes one message (len characters; it need not be terminated at len)
// and calls at most one handler of ops (NULL: every command is only
// logged). Returns the handler's result, 1 when the slot is empty, or -22
// after "Unrecognized sequence [...]" when no command matches.
int oxtel_cmd_parser_cb(const oxtel_ops* ops, oxtel_cmd_ctx* cmd, const char* msg, int len);
