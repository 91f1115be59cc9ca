// The mixer's options: every matrix number on the command line, and the
// defaults that each options file starts from again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "abmix_instance.h"
#include "abmix_opts.h"
#include "test_support.h"

namespace {

// Inserts the program name as argv[0] before any pointer is taken, since the insertion may move
// the strings. argv points into this function's own copy of args, so the pointers are good only
// until it returns.
int parse(mixer_instance* in, common_opts* common, std::vector<std::string> args) {
  args.insert(args.begin(), "VantrelElementsABMix");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  return mixer_opts_parse(in, common, static_cast<int>(argv.size()), argv.data());
}

TEST(AbmixOpts, EveryMatrixNumber) {
  mixer_instance* in = mixer_instance_new();
  common_opts common;
  std::vector<std::string> args{"--port=33000", "--matrix=/m", "--PGM=7", "--PRV=8", "--oxtel-port=9000", "--debug"};
  // Every number gets its own value, such as --DSK-3=23 and --SRC-3=43, so an option stored in the
  // wrong slot is noticed.
  for (int i = 0; i < 16; ++i) args.push_back("--DSK-" + std::to_string(i) + "=" + std::to_string(20 + i));
  for (int i = 0; i < 4; ++i) args.push_back("--SRC-" + std::to_string(i) + "=" + std::to_string(40 + i));
  ASSERT_EQ(parse(in, &common, args), 0);
  EXPECT_EQ(in->port, 33000);
  EXPECT_EQ(in->matrix_path, "/m");
  EXPECT_EQ(in->PGM, 7);
  EXPECT_EQ(in->PRV, 8);
  EXPECT_EQ(in->oxtel_port, 9000);
  EXPECT_EQ(in->debug, 1);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(in->DSK[i], 20 + i) << i;
  // Slots that no option named keep -1, the value for unset.
  for (int i = 16; i < ABMIX_KEYERS; ++i) EXPECT_EQ(in->DSK[i], -1) << i;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(in->SRC[i], 40 + i) << i;
  for (int i = 4; i < ABMIX_SOURCES; ++i) EXPECT_EQ(in->SRC[i], -1) << i;
  EXPECT_EQ(in->log_file_name, "VantrelElementsABMix.log");
  mixer_instance_free(in);
}

TEST(AbmixOpts, AnOptionsFileStartsFromTheDefaults) {
  TempDir dir;
  std::string conf = dir.path() + "/f.conf";
  write_file(conf, "--SRC-0=3\n--oxtel-port=7000\n");
  mixer_instance* in = mixer_instance_new();
  common_opts common;
  // conf comes last, as a plain argument. Reading it first sets the numbers back, so PGM goes from
  // 5 to -1 and port from 33000 to 32001, and then applies its own lines, giving SRC[0] 3 and
  // oxtel_port 7000.
  ASSERT_EQ(parse(in, &common, {"--port=33000", "--PGM=5", "--DSK-4=9", "--log-file-name=/x.log", "--matrix=/m", conf}),
            0);
  EXPECT_EQ(in->port, 32001);
  EXPECT_EQ(in->PGM, -1);
  EXPECT_EQ(in->DSK[4], -1);
  EXPECT_EQ(in->SRC[0], 3);
  EXPECT_EQ(in->oxtel_port, 7000);
  EXPECT_EQ(in->matrix_path, "/m");  // not among the numbers set back
  EXPECT_EQ(in->log_file_name, "VantrelElementsABMix.log");
  EXPECT_EQ(in->last_options_file, conf);
  mixer_instance_free(in);
}

}  // namespace
