#include "lib_test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "amend.h"
#include "log.h"
#include "meta_store.h"
#include "utils.h"

namespace libtest {

namespace {
std::string g_log_dir;

class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vantrel-libtest-log-XXXXXX";
    g_log_dir = mkdtemp(tmpl.data());
    log_set_echo(0);
    log_open((g_log_dir + "/lib.log").c_str(), 86400);
  }
  void TearDown() override {
    log_close();
    std::filesystem::remove_all(g_log_dir);
  }
};

// Runs during static initialisation, so the environment is in place before the tests start.
// GoogleTest takes ownership of the object and deletes it.
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new LogEnvironment);
}  // namespace

TempDir::TempDir() {
  const char* tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vantrel-libtest-XXXXXX";
  path_ = mkdtemp(tmpl.data());
}

TempDir::~TempDir() {
  std::error_code ec;
  // Read-only directories made by a test must not keep their content.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The mode changes before the iterator moves on, and so before it enters the directory. Links
    // are left out because chmod would change their target, perhaps outside the tree.
    if (it->is_directory() && !it->is_symlink()) chmod(it->path().c_str(), 0755);
  }
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary);
  f << content;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    // One last try, for a condition that came true between the check above and the clock reading.
    if (std::chrono::steady_clock::now() > end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string log_path() { return g_log_dir + "/lib.log"; }

bool log_wait_for(const std::string& text, std::chrono::milliseconds timeout) {
  return wait_until([&] { return read_file(log_path()).find(text) != std::string::npos; }, timeout);
}

std::unique_ptr<lib_ctx> make_ctx(const std::string& base, std::vector<std::string> exts) {
  auto ctx = std::make_unique<lib_ctx>();
  ctx->lib_root = base + "/data";
  ctx->lib_meta = base + "/meta";
  ctx->lib_ext = std::move(exts);
  std::filesystem::create_directories(ctx->lib_root);
  std::filesystem::create_directories(ctx->lib_meta);
  meta_init(ctx.get());
  return ctx;
}

std::set<std::string> registered_paths(lib_ctx* ctx) {
  std::lock_guard<std::recursive_mutex> g(ctx->lib_lock);
  std::set<std::string> out;
  for (const meta_item* it : ctx->registered) out.insert(it->path);
  return out;
}

std::vector<std::string> journal(lib_ctx* ctx) { return amend_list(ctx, AMEND_SIZE); }

// The thread uses ctx_ and stop_ at once; both are declared before thread_ and so are ready when
// it starts.
StandInCreator::StandInCreator(lib_ctx* ctx) : ctx_(ctx), thread_([this] { run(); }) {}

StandInCreator::~StandInCreator() { stop(); }

void StandInCreator::stop() {
  stop_ = true;
  {
    std::lock_guard<std::recursive_mutex> g(ctx_->lib_lock);
    ctx_->work.notify_all();
  }
  // Joined with the lock released, since run() needs it to finish its pass. The joinable test lets
  // the destructor call stop() after a test has already done so.
  if (thread_.joinable()) thread_.join();
}

void StandInCreator::run() {
  while (!stop_) {
    {
      std::unique_lock<std::recursive_mutex> g(ctx_->lib_lock);
      // The wait is bounded, so a missed wake-up delays the next look at stop_ by about 20 ms.
      if (ctx_->pending.empty()) ctx_->work.wait_for(g, std::chrono::milliseconds(20));
    }
    meta_item* item = meta_creator_take(ctx_);
    if (!item) continue;
    struct stat st;
    int r = lstat((ctx_->lib_root + item->path).c_str(), &st) == 0 ? 0 : -1;
    if (r == 0) item->st = st;
    meta_creator_settle(ctx_, item, r, true);
    std::lock_guard<std::recursive_mutex> g(ctx_->lib_lock);
    ctx_->done.notify_all();
  }
}

int run_tool(const std::vector<std::string>& argv, const std::string& out_path) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t child;
  return utils_spawn_wait(args[0], &child, args.data(), nullptr, out_path.c_str(), "/dev/null");
}

}  // namespace libtest
