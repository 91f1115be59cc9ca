// Load and save of a 10,000-line playlist-shaped file (15 TAB fields, about
// 3 MB) through the line reader and the atomic writer, against cp.
// Usage: bench_files <directory>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "fileio.h"
#include "utils.h"

namespace {

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Three short fields, eleven of 20 characters, one of 60 and one of 40 make 15 fields with 14
// TABs. For a four-digit i that is 356 bytes with the newline. 10 + i % 50 runs from 10 to 59, so
// the seconds keep two digits.
std::string make_line(int i) {
  std::string l = "00:00:" + std::to_string(10 + i % 50) + ":00\tF\tclip" + std::to_string(i) + "\t";
  for (int f = 0; f < 11; ++f) l += std::string(20, static_cast<char>('a' + f)) + "\t";
  l += std::string(60, 'm') + "\t" + std::string(40, 'z') + "\n";
  return l;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : "/tmp";
  std::string src = dir + "/bench_src.ply";
  std::string content;
  for (int i = 0; i < 10000; ++i) content += make_line(i);
  utils_atomic_write(src, content);

  auto t0 = Clock::now();
  std::vector<std::string> lines;
  utils_for_each_line(src, [&](const std::string& l) {
    lines.push_back(l);
    return true;
  });
  double load = ms_since(t0);

  t0 = Clock::now();
  AtomicFile af(dir + "/bench_dst.ply");
  af.open();
  for (const auto& l : lines) {
    af.write(l);
    // A second write per line, so the save makes 20,000 small writes before the commit.
    af.write("\n", 1);
  }
  int r = af.commit();
  double save = ms_since(t0);

  t0 = Clock::now();
  std::string dst = dir + "/bench_cp.ply";
  char* cp_argv[] = {const_cast<char*>("cp"), src.data(), dst.data(), nullptr};
  utils_spawn_wait("cp", nullptr, cp_argv, nullptr, nullptr, nullptr);
  // cp alone may leave its data in the page cache, so sync is added to compare with a save that
  // reaches the disk. The time also includes starting both programs.
  char* sync_argv[] = {const_cast<char*>("sync"), dst.data(), nullptr};
  utils_spawn_wait("sync", nullptr, sync_argv, nullptr, nullptr, nullptr);
  double cp = ms_since(t0);

  printf("file of %zu bytes, %zu lines: load %.2f ms, save (fsync) %.2f ms (r=%d), cp+sync %.2f ms\n",
         content.size(), lines.size(), load, save, r, cp);
  return 0;
}
