// The Oxtel codec: every command of the table with its fields and slot,
// the edge cases of the length rules, the empty-slot and unrecognised log
// lines, and the text escapes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "oxtel_codec.h"
#include "test_support.h"

namespace {

// Messages are fed to oxtel_cmd_parser_cb with a table whose slots all hold recording handlers,
// and the tests compare which slot was called and with what fields. The handlers write to the
// shared variable last, so it has to be reset before a parse and read before the next one. A table
// with empty slots, or none, makes the parser log the command instead, and those tests read
// stderr. The escape functions are tested directly.
struct Call {
  int slot = -1;
  std::string args;
};
Call last;

// N is fixed at compile time, so each slot gets a function that knows its own number. The fields
// are joined with commas into one string that a table row can compare.
template <int N>
int record(oxtel_cmd_ctx* cmd, const oxtel_args* a) {
  last.slot = N;
  last.args.clear();
  for (int k = 0; k < a->n; ++k) {
    if (k) last.args += ",";
    // A null s marks a number. An empty text is not null and adds nothing after its comma, which
    // is why Z0123F gives "1,35,15,".
    last.args += a->a[k].s ? std::string(a->a[k].s) : std::to_string(a->a[k].i);
  }
  // The result depends on both the slot and the context, so the caller can tell that the context
  // reached the handler and that the return value came back unchanged.
  return cmd ? 100 + N : N;
}

template <int... N>
oxtel_ops make_ops(std::integer_sequence<int, N...>) {
  oxtel_ops ops{};
  ((ops.slot[N] = &record<N>), ...);
  return ops;
}

const oxtel_ops kAll = make_ops(std::make_integer_sequence<int, OXTEL_SLOTS>{});

Call parse(const std::string& msg) {
  last = Call{};
  oxtel_cmd_ctx cmd{nullptr, nullptr, msg.c_str(), static_cast<int>(msg.size())};
  int r = oxtel_cmd_parser_cb(&kAll, &cmd, msg.c_str(), static_cast<int>(msg.size()));
  // A refusal is returned in the slot field. Slot numbers are not negative, so the two cannot be
  // confused.
  if (r < 0) return Call{r, ""};
  EXPECT_EQ(r, 100 + last.slot) << msg;
  return last;
}

}  // namespace

TEST(OxtelCodec, EveryCommandReachesItsSlotWithItsFields) {
  // Numbers are hexadecimal and the length often picks the slot: 1A 119 gives 10, 1 and 0x19 = 25,
  // while Y6, Y61 and Y6ABC000000 reach three different slots. Left-out fields get defaults, as in
  // W21A, which yields 26,1,3. In m2021|x|yz the first bar ends an empty name and the later one
  // belongs to the value, whereas an escaped bar in a name does not split it.
  struct Case {
    const char* msg;
    int slot;
    const char* args;
  } cases[] = {
      {"Z0123Fhello\\3Aw", 0, "1,35,15,hello:w"},
      {"Z0123F", 0, "1,35,15,"},
      {"Z3A1F", 1, "10,31"},
      {"S05", 2, "5"},
      {"S1A3", 3, "10,3"},
      {"U0", 4, ""},
      {"U1", 5, ""},
      {"U4", 6, ""},
      {"U2019", 7, "25"},
      {"U2fff", 7, "4095"},
      {"U3FFF", 8, "4095"},
      {"U5010", 9, "16"},
      {"3A 1", 10, "10,1"},
      {"3f 0", 10, "15,0"},
      {"1A 1", 11, "10,1,0"},
      {"1A 119", 11, "10,1,25"},
      {"1A 1FFF", 11, "10,1,4095"},
      {"12 2a", 11, "2,2,10"},
      {"Y6", 12, ""},
      {"Y61", 13, "1"},
      {"Y60", 13, "0"},
      {"Y6ABC000000", 29, "10,11,12"},
      {"R4$clip", 16, "clip"},
      {"R41clip", 17, "1,clip"},
      {"R5$clip", 14, "clip"},
      {"R50clip", 15, "0,clip"},
      {"R3name\\5Cx", 18, "name\\x"},
      {"A7", 19, "7"},
      {"R03", 20, "3"},
      {"R03logo", 21, "3,logo"},
      {"S2A01FF", 25, "10,511"},
      {"S44", 22, "4"},
      {"m6B", 23, "11"},
      {"m2031na\\7Cme|val\\3A", 24, "1,1,1,na|me,val:,3"},
      {"m2021|x|yz", 24, "0,1,1,,x|yz,2"},
      {"UE 3", 27, "3"},
      {"UE 1", 27, "1"},
      {"UE1", 27, "1"},
      {"UE 1 2", 26, "1,2"},
      {"UE 1 2xy", 26, "1,2"},
      {"UE12", 26, "1,2"},
      {"UE12x", 26, "1,2"},
      {"Y92pic", 28, "2,pic"},
      {"W105", 30, "5"},
      {"W21A", 31, "26,1,3"},
      {"W21A0FF", 31, "26,255,3"},
      {"W21A0FF2", 31, "26,255,2"},
      {"W7123", 32, "291,3"},
      {"W71234", 32, "291,4"},
      {"W8123", 33, "291,3"},
      {"WP02", 34, "2"},
      {"WR123", 35, "1,2,3"},
      {"WR12", 36, "1,2"},
      {"WV1", 37, "1,3"},
      {"WV12", 37, "1,2"},
      {"WW4", 38, "4"},
      {"WX1F", 39, "31"},
      {"WX", 40, ""},
      {"WY1F", 41, "31,3"},
      {"WY1F2", 41, "31,2"},
      {"WZ1F", 42, "31,3"},
      {"WZ1F2seq", 47, "31,2,seq"},
      {"Wb1F", 43, "31,3"},
      {"Wb1F2", 43, "31,2"},
      {"YWb1", 44, "1"},
      {"YWb", 45, ""},
      {"Wb1F23", 46, "31,2,3"},
  };
  for (const auto& c : cases) {
    Call got = parse(c.msg);
    EXPECT_EQ(got.slot, c.slot) << c.msg;
    EXPECT_EQ(got.args, c.args) << c.msg;
  }
}

TEST(OxtelCodec, UnrecognisedMessagesAreLoggedAndRefused) {
  // Most of these are near misses of valid commands: U2ff is one digit short, 1A 1FFFF one too
  // long, 3A 3 has a value out of range, and m2031abc lacks the bar between name and value.
  const char* bad[] = {"U0 ", "3A 3", "3A1 ", "1A 1FFFF", "1A 3", "", "Q", "Y6AB", "U2ff", "Y6ABC00000",
                       "m2031abc", "m2021|ab", "R4", "R42x", "S2A01F", "WX1", "UE 12", "Wb1F234", "W21A0F"};
  for (const char* m : bad) {
    StderrCapture err;
    EXPECT_EQ(parse(m).slot, -22) << m;
    err.restore();
    EXPECT_NE(err.text().find(std::string("Unrecognized sequence [") + m + "]"), std::string::npos) << m;
  }
}

TEST(OxtelCodec, TheGivenLengthCountsNotTheTerminator) {
  last = Call{};
  const char msg[] = "U0XYZ";
  // Only the first 2 of the 5 characters count, so this is U0. Without a context the recorder
  // returns the bare slot number, 4.
  EXPECT_EQ(oxtel_cmd_parser_cb(&kAll, nullptr, msg, 2), 4);
  EXPECT_EQ(last.slot, 4);
  // A text field stops at the length too.
  const char text[] = "R3abc:def";
  EXPECT_EQ(oxtel_cmd_parser_cb(&kAll, nullptr, text, 5), 18);
  EXPECT_EQ(last.args, "abc");
}

TEST(OxtelCodec, AnEmptySlotLogsTheCommand) {
  struct Case {
    const char* msg;
    const char* line;
  } cases[] = {
      {"U2019", "FadeA(25)"},
      {"Y61", "EnableVideoTallies(1)"},
      {"Y6ABC000000", "EnableVideoTallies(10, 11, 12)"},
      {"Z0123Fhi", "Update Text Field(Layer=[1], Box=[35], Flags=[15], String=[hi])"},
      {"m2031na\\7Cme|v", "SetLayerDatasourceValue(0x3, 1, [na|me],[v])"},
      {"WZ1F2seq", "ResponseDVESequenceName(31, 2, [seq])"},
      {"R03logo", "LoadImage(3,logo)"},
      {"UE12", "SelectMixerInput(1, 2)"},
  };
  for (const auto& c : cases) {
    StderrCapture err;
    // A table of null slots and no table at all are treated alike: the command is logged and the
    // result stays positive, because a recognised command without a handler is no error.
    oxtel_ops none{};
    EXPECT_GT(oxtel_cmd_parser_cb(&none, nullptr, c.msg, static_cast<int>(strlen(c.msg))), 0) << c.msg;
    EXPECT_GT(oxtel_cmd_parser_cb(nullptr, nullptr, c.msg, static_cast<int>(strlen(c.msg))), 0) << c.msg;
    err.restore();
    std::string text = err.text();
    EXPECT_NE(text.find(std::string("] ") + c.line + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[oxtel_parser.cpp:"), std::string::npos) << text;
  }
}

TEST(OxtelCodec, EscapesRoundTrip) {
  char out[64];
  // A length of 0 means up to the terminator. The result is the length written, 7 here, without
  // the terminator.
  EXPECT_EQ(oxtel_unescape(out, sizeof out, "a\\3Ab\\5Cc\\7Cd", 0), 7);
  EXPECT_STREQ(out, "a:b\\c|d");
  char back[64];
  // Four plain letters and three escapes of three characters each make 13.
  EXPECT_EQ(oxtel_escape(back, sizeof back, out, 0), 13);
  EXPECT_STREQ(back, "a\\3Ab\\5Cc\\7Cd");
  EXPECT_EQ(oxtel_escape(back, sizeof back, "x;y", 0), 5);
  EXPECT_STREQ(back, "x\\3By");
  // Either case of the letter; other escapes stay as they are.
  oxtel_unescape(out, sizeof out, "\\3a\\3b\\7c\\41\\", 0);
  // Only the codes for the characters that need escaping are decoded, so \41 stays, as does the
  // lone backslash at the end.
  EXPECT_STREQ(out, ":;|\\41\\");
  // An escape cut by the length is copied as it is.
  oxtel_unescape(out, sizeof out, "a\\3Ab", 3);
  EXPECT_STREQ(out, "a\\3");
}

TEST(OxtelCodec, EscapesStopAtTheCapacity) {
  char out[8];
  // The filler leaves no null bytes in the buffer, so a string that ends properly was ended by the
  // function.
  memset(out, 'z', sizeof out);
  // "a:b" needs 5 characters and the terminator: only "a" fits in 4.
  EXPECT_EQ(oxtel_escape(out, 4, "a:b", 0), 1);
  EXPECT_STREQ(out, "a");
  // One byte more than before is enough for the whole escape: 4 characters and the terminator.
  EXPECT_EQ(oxtel_escape(out, 5, "a:b", 0), 4);
  EXPECT_STREQ(out, "a\\3A");
  EXPECT_EQ(oxtel_unescape(out, 3, "abcdef", 0), 2);
  EXPECT_STREQ(out, "ab");
  // A capacity of 1 has room for the terminator alone.
  EXPECT_EQ(oxtel_unescape(out, 1, "abc", 0), 0);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(oxtel_escape(out, 0, "abc", 0), 0);
}

TEST(OxtelCodec, LongTextFieldsAreCutAtTheBuffer) {
  std::string msg = "R3" + std::string(9000, 'n');
  last = Call{};
  EXPECT_EQ(oxtel_cmd_parser_cb(&kAll, nullptr, msg.c_str(), static_cast<int>(msg.size())), 18);
  // An overlong text is shortened, not refused: the command still reaches slot 18, with one byte
  // of the buffer kept for the terminator.
  EXPECT_EQ(last.args.size(), static_cast<size_t>(OXTEL_TEXT_BUFFER - 1));
}
