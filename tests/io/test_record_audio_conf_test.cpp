// Channel layouts of a recording as set on the record consumer.
#include <gtest/gtest.h>
#include <framework/mlt.h>

#include <map>
#include <string>

#include "audio_conf.h"

namespace {

// Each layout row is applied to a fresh property list and everything it set is compared as one
// map, so an extra or leftover key fails the test as surely as a wrong value. A refused row comes
// back as an empty map.
std::map<std::string, std::string> applied(int row) {
  mlt_properties p = mlt_properties_new();
  std::map<std::string, std::string> out;
  if (audio_conf_apply(p, row) == 0) {
    for (int i = 0; i < mlt_properties_count(p); ++i) out[mlt_properties_get_name(p, i)] = mlt_properties_get_value(p, i);
  }
  mlt_properties_close(p);
  return out;
}

TEST(RecordAudioConf, RowsSetTheirChannelGroups) {
  using M = std::map<std::string, std::string>;
  EXPECT_EQ((M{{"channels", "1"}}), applied(0));
  EXPECT_EQ((M{{"channels", "2"}}), applied(1));
  // "channels" is the total and each "channels.N" the size of one group, so the groups add up to
  // it: here 1 + 1 = 2, while row 1 has the same total and no groups.
  EXPECT_EQ((M{{"channels", "2"}, {"channels.0", "1"}, {"channels.1", "1"}}), applied(2));
  EXPECT_EQ((M{{"channels", "4"}, {"channels.0", "2"}, {"channels.1", "2"}}), applied(3));
  EXPECT_EQ((M{{"channels", "4"}, {"channels.0", "1"}, {"channels.1", "1"}, {"channels.2", "1"}, {"channels.3", "1"}}),
            applied(4));
  EXPECT_EQ((M{{"channels", "8"}, {"channels.0", "2"}, {"channels.1", "2"}, {"channels.2", "2"}, {"channels.3", "2"}}),
            applied(5));
  M octa_mono{{"channels", "8"}};
  for (int i = 0; i < 8; ++i) octa_mono["channels." + std::to_string(i)] = "1";
  EXPECT_EQ(octa_mono, applied(6));
  EXPECT_EQ((M{{"channels", "8"}}), applied(7));
  // Outside the table nothing is set.
  for (int row : {-1, 8}) {
    EXPECT_EQ(nullptr, audio_conf_table(row));
    // applied() would hide the result code behind its empty map, so the call is made directly
    // here.
    mlt_properties p = mlt_properties_new();
    EXPECT_EQ(-22, audio_conf_apply(p, row));
    EXPECT_EQ(0, mlt_properties_count(p));
    mlt_properties_close(p);
  }
}

}  // namespace
