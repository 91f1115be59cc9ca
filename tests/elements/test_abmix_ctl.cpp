// The mixer's control methods over real XML-RPC: GetStat's members and
// their order, each method's effect on the pending commands and amend,
// refused values and undecodable parameters.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "abmix_fixture.h"
#include "test_support.h"

namespace {

// Brackets the whole run with the client library's set-up and clean-up, because the tests call the
// mixer through vantrel_client_call and its va_list form.
class ClientEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { vantrel_init("test_abmix", "v1"); }
  void TearDown() override { vantrel_cleanup(); }
};
// The initializer registers the environment before main starts the tests. googletest takes
// ownership of the pointer, so it must not be deleted here.
const auto* const kClient = ::testing::AddGlobalTestEnvironment(new ClientEnvironment);

// Scans the raw XML and returns the member names in document order, which looking members up by
// key in a decoded struct would not reveal.
std::vector<std::string> member_names(const std::string& xml) {
  std::vector<std::string> names;
  size_t pos = 0;
  while ((pos = xml.find("<name>", pos)) != std::string::npos) {
    size_t end = xml.find("</name>", pos);
    // 6 is the length of the opening tag. With <name>amend</name> at position 0, end is 11 and the
    // substring is 5 characters from position 6.
    names.push_back(xml.substr(pos + 6, end - pos - 6));
    pos = end;
  }
  return names;
}

}  // namespace

TEST_F(AbmixCtlTest, GetStatAfterStart) {
  // The raw reply is used for the order of the members; a second call through the client then
  // decodes their values.
  std::string reply = post(
      "<?xml version=\"1.0\"?><methodCall><methodName>VantrelElementsABMix.GetStat</methodName>"
      "<params></params></methodCall>");
  ASSERT_NE(reply.find("200 OK"), std::string::npos) << reply;
  EXPECT_EQ(member_names(reply), (std::vector<std::string>{"amend", "alpha_cnt", "alpha_dir", "alpha_dur",
                                                            "alpha_cnts", "alpha_dirs", "alpha_durs", "audio_ctls",
                                                            "alpha_prvs", "inp_a", "inp_b"}));
  XrEnv env;
  XrValue st(vantrel_client_call(env.get(), url_.c_str(), "VantrelElementsABMix.GetStat", "()"));
  ASSERT_FALSE(env.failed()) << env.text();
  // Both lambdas hold st by reference, so after st is assigned a newer reply they read that one.
  // Decoding errors gather in the shared env.
  auto get_int = [&](const char* key) {
    XrValue v;
    xmlrpc_struct_find_value(env.get(), st.get(), key, v.out());
    int i = -1;
    xmlrpc_read_int(env.get(), v.get(), &i);
    return i;
  };
  // Integers are turned into decimal text, so one helper serves the number arrays and the gain
  // strings alike.
  auto get_array = [&](const char* key) {
    XrValue v;
    xmlrpc_struct_find_value(env.get(), st.get(), key, v.out());
    std::vector<std::string> out;
    for (int i = 0; i < xmlrpc_array_size(env.get(), v.get()); ++i) {
      XrValue e;
      xmlrpc_array_read_item(env.get(), v.get(), i, e.out());
      if (xmlrpc_value_type(e.get()) == XMLRPC_TYPE_STRING) {
        XrStr s;
        xmlrpc_read_string(env.get(), e.get(), s.out());
        out.push_back(s.str());
      } else {
        int n = 0;
        xmlrpc_read_int(env.get(), e.get(), &n);
        out.push_back(std::to_string(n));
      }
    }
    return out;
  };
  EXPECT_EQ(get_int("amend"), 0);
  EXPECT_EQ(get_int("alpha_cnt"), 25);
  EXPECT_EQ(get_int("alpha_dir"), 0);
  EXPECT_EQ(get_int("alpha_dur"), 25);
  // Each array has one entry per layer, 32 in all. An idle layer already carries a duration of 25,
  // while its count and direction are 0.
  EXPECT_EQ(get_array("alpha_cnts"), std::vector<std::string>(32, "0"));
  EXPECT_EQ(get_array("alpha_dirs"), std::vector<std::string>(32, "0"));
  EXPECT_EQ(get_array("alpha_durs"), std::vector<std::string>(32, "25"));
  EXPECT_EQ(get_array("audio_ctls"), std::vector<std::string>(32, ""));
  EXPECT_EQ(get_array("alpha_prvs"), std::vector<std::string>(32, "0"));
  EXPECT_EQ(get_int("inp_a"), 0);
  EXPECT_EQ(get_int("inp_b"), 0);
  EXPECT_FALSE(env.failed()) << env.text();

  // The gains as GetStat shows them.
  struct Case {
    int layer;
    const char* gain;
    // Positive gains get a plus sign, zero gets none and -0 keeps its minus. Text after the number
    // is ignored: 2.25abc is read as 2.25, which binary holds exactly, and the tie rounds to the
    // even digit, giving +2.2.
    const char* shown;
  } cases[] = {{3, "3", "+3.0"}, {3, "", ""}, {4, "-0", "-0.0"}, {5, "-6", "-6.0"}, {6, "0", "0.0"},
               {7, "2.25abc", "+2.2"}};
  int amend = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(call_int("VantrelElementsABMix.AudioCtl", "(is)", c.layer, c.gain), 0);
    // Each accepted gain moves amend by one, including the empty one that clears layer 3.
    ++amend;
    st = XrValue(vantrel_client_call(env.get(), url_.c_str(), "VantrelElementsABMix.GetStat", "()"));
    EXPECT_EQ(get_array("audio_ctls")[static_cast<size_t>(c.layer)], c.shown) << c.gain;
    EXPECT_EQ(get_int("amend"), amend);
  }
  // A cleared gain is held as NaN, which GetStat shows as an empty string. NaN equals nothing,
  // itself included, so the check needs isnan.
  EXPECT_TRUE(std::isnan(in_->state.DSK[3].audio_ctl));
}

TEST_F(AbmixCtlTest, PreviewFlagsAndInputSelection) {
  // -1 toggles the flag, here from 0 to 1 and back. Other nonzero values are stored as 1, as with
  // 7, and 0 clears it. The four calls bring amend to 4.
  EXPECT_EQ(call_int("VantrelElementsABMix.PrvKeyer", "(ii)", 5, -1), 0);
  EXPECT_EQ(in_->state.DSK[5].prv, 1);
  EXPECT_EQ(call_int("VantrelElementsABMix.PrvKeyer", "(ii)", 5, -1), 0);
  EXPECT_EQ(in_->state.DSK[5].prv, 0);
  EXPECT_EQ(call_int("VantrelElementsABMix.PrvKeyer", "(ii)", 5, 7), 0);
  EXPECT_EQ(in_->state.DSK[5].prv, 1);
  EXPECT_EQ(call_int("VantrelElementsABMix.PrvKeyer", "(ii)", 5, 0), 0);
  EXPECT_EQ(in_->state.DSK[5].prv, 0);
  EXPECT_EQ(in_->amend, 4u);
  // Another layer changes nothing and is still answered 0.
  EXPECT_EQ(call_int("VantrelElementsABMix.PrvKeyer", "(ii)", 32, 1), 0);
  EXPECT_EQ(in_->amend, 4u);

  // The input must be 0 or 1 and the source at most 15. A refusal answers -34 and leaves amend
  // alone, unlike an out-of-range layer, which is answered 0.
  EXPECT_EQ(call_int("VantrelElementsABMix.SelMixInp", "(ii)", 2, 0), -34);
  EXPECT_EQ(call_int("VantrelElementsABMix.SelMixInp", "(ii)", 0, 16), -34);
  EXPECT_EQ(call_int("VantrelElementsABMix.SelMixInp", "(ii)", -1, 3), -34);
  EXPECT_EQ(in_->amend, 4u);
  EXPECT_EQ(call_int("VantrelElementsABMix.SelMixInp", "(ii)", 1, 2), 0);
  EXPECT_EQ(in_->state.ab.inp_b, 2);
  EXPECT_EQ(call_int("VantrelElementsABMix.SelMixInp", "(ii)", 0, 15), 0);
  EXPECT_EQ(in_->state.ab.inp_a, 15);
  EXPECT_EQ(in_->amend, 6u);
}

TEST_F(AbmixCtlTest, CutsAndFadesLeavePendingCommands) {
  // Without a third parameter the fade takes the default duration of 25.
  EXPECT_EQ(call_int("VantrelElementsABMix.FadeKeyer", "(ii)", 0, 1), 0);
  EXPECT_EQ(in_->state.DSK[0].cmd, 'F');
  EXPECT_EQ(in_->state.DSK[0].cmd_dir, 1);
  EXPECT_EQ(in_->state.DSK[0].cmd_dur, 25);
  // The call before left 25 here, so the field is zeroed first; otherwise the next check would
  // pass even if -5 had written nothing.
  in_->state.DSK[0].cmd_dur = 0;
  EXPECT_EQ(call_int("VantrelElementsABMix.FadeKeyer", "(iii)", 0, 1, -5), 0);
  EXPECT_EQ(in_->state.DSK[0].cmd_dur, 25);
  EXPECT_EQ(call_int("VantrelElementsABMix.FadeKeyer", "(iii)", 31, 2, 50), 0);
  EXPECT_EQ(in_->state.DSK[31].cmd, 'F');
  EXPECT_EQ(in_->state.DSK[31].cmd_dir, 2);
  EXPECT_EQ(in_->state.DSK[31].cmd_dur, 50);

  EXPECT_EQ(call_int("VantrelElementsABMix.CutKeyer", "(ii)", 7, 2), 0);
  EXPECT_EQ(in_->state.DSK[7].cmd, 'C');
  EXPECT_EQ(in_->state.DSK[7].cmd_dir, 2);

  struct Case {
    const char* method;
    const char* format;
    int dur;
    // Fades are marked by small letters and cuts by capitals. A fade given 0 or -3 falls back to
    // 25 while 1 is kept, and a cut sets the duration to 1.
    int cmd;
    int fade_dur;
  } cases[] = {
      {"VantrelElementsABMix.FadeAB", "()", 0, 'c', 25},  {"VantrelElementsABMix.FadeAB", "(i)", 40, 'c', 40},
      {"VantrelElementsABMix.FadeA", "(i)", 0, 'a', 25},  {"VantrelElementsABMix.FadeB", "(i)", -3, 'b', 25},
      {"VantrelElementsABMix.FadeB", "(i)", 1, 'b', 1},   {"VantrelElementsABMix.CutAB", "()", 0, 'C', 1},
      {"VantrelElementsABMix.CutA", "()", 0, 'A', 1},     {"VantrelElementsABMix.CutB", "()", 0, 'B', 1},
  };
  for (const auto& c : cases) {
    // dur is passed for the "()" rows too; that format reads no argument, and a surplus variadic
    // argument is ignored.
    EXPECT_EQ(call_int(c.method, c.format, c.dur), 0) << c.method;
    EXPECT_EQ(in_->state.ab.cmd, c.cmd) << c.method;
    EXPECT_EQ(in_->state.ab.fade_dur, c.fade_dur) << c.method;
  }
  // Commands only: amend moves when the frame loop consumes them.
  EXPECT_EQ(in_->amend, 0u);
}

TEST_F(AbmixCtlTest, RefusedAndUndecodableRequestsChangeNothing) {
  // A copy of the whole state lets one byte comparison cover every keyer and the A/B part.
  // Comparing bytes also works for NaN gains, which == would report as different.
  abmix_state before = in_->state;
  // Layers outside 0 to 31 are answered 0, not with a fault, so only the unchanged state shows
  // that they were ignored.
  EXPECT_EQ(call_int("VantrelElementsABMix.CutKeyer", "(ii)", 40, 1), 0);
  EXPECT_EQ(call_int("VantrelElementsABMix.FadeKeyer", "(iii)", -1, 1, 5), 0);
  EXPECT_EQ(call_int("VantrelElementsABMix.AudioCtl", "(is)", 32, "3"), 0);
  StderrCapture err;
  // Wrong types and missing parameters both give a fault. The duration of FadeAB may be left out,
  // but a string in its place is not taken as absent.
  EXPECT_EQ(call_int("VantrelElementsABMix.CutKeyer", "(si)", "x", 1), kFault);
  EXPECT_EQ(call_int("VantrelElementsABMix.FadeKeyer", "(s)", "x"), kFault);
  EXPECT_EQ(call_int("VantrelElementsABMix.AudioCtl", "(ii)", 1, 2), kFault);
  EXPECT_EQ(call_int("VantrelElementsABMix.PrvKeyer", "(i)", 1), kFault);
  EXPECT_EQ(call_int("VantrelElementsABMix.SelMixInp", "(is)", 1, "2"), kFault);
  EXPECT_EQ(call_int("VantrelElementsABMix.FadeAB", "(s)", "slow"), kFault);
  err.restore();
  EXPECT_EQ(memcmp(&before, &in_->state, sizeof before), 0);
  EXPECT_EQ(in_->amend, 0u);
  const std::string text = err.text();
  EXPECT_NE(text.find("xmlrpc_decompose_value(ii): layer, direction"), std::string::npos) << text;
  EXPECT_NE(text.find("ctl_method_AudioCtl:"), std::string::npos);
  EXPECT_NE(text.find("ctl_method_PrvKeyer: xmlrpc_decompose_value(ii): layer, prv"), std::string::npos);
  EXPECT_NE(text.find("ctl_method_SelMixInp:"), std::string::npos);

  // An unknown name ends in the default handler, whose fault text repeats the method name.
  EXPECT_EQ(call_int("VantrelElementsABMix.Nope", "()"), kFault);
  EXPECT_EQ(fault_code_, 1);
  EXPECT_NE(fault_.find("ctl_method_default: method VantrelElementsABMix.Nope not bypassed"), std::string::npos);
}
