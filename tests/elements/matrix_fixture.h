// A real matrix segment per test, owned by the test process: a unique ftok
// file in a temporary directory, the header filled as an owner would, and
// the segment removed at the end even when the test fails. Clients run in
// forked children that attach after the fork.
#pragma once
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "matrix.h"
#include "test_support.h"

class MatrixTest : public ::testing::Test {
 protected:
  static constexpr int kWidth = 64;
  static constexpr int kHeight = 4;
  static constexpr int kFrames = 8;

  void SetUp() override {
    // A fresh file per attempt: two files may share an ftok key, and the
    // create refuses a key already in use.
    for (int attempt = 0; attempt < 20 && !m_; ++attempt) {
      path_ = dir_ / ("matrix" + std::to_string(attempt));
      write_file(path_, "");
      int r = vantrel_elements_matrix_create(&m_, path_.c_str());
      if (r != 0) m_ = nullptr;
    }
    ASSERT_NE(m_, nullptr);
    ASSERT_EQ(vantrel_elements_matrix_init_sync(m_), 0);
    m_->width = kWidth;
    m_->height = kHeight;
    m_->rate_num = 25;
    m_->rate_den = 1;
    m_->format = 0;
    m_->frame_count = kFrames;
    for (int i = 0; i < kFrames; ++i) {
      m_->frames[i].allocated = 1;
      m_->frames[i].pitch = kWidth * 4;
    }
  }

  void TearDown() override {
    if (m_) vantrel_elements_matrix_release(m_);
  }

  // Runs fn in a forked child and returns its exit status (fn's result,
  // 0..255), or -1 when the child died otherwise.
  static int in_child(const std::function<int()>& fn) {
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) _exit(fn() & 0xff);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // A child that attaches, runs fn with the segment and leaves its slot as
  // fn left it (fn detaches when it wants to). Exit 100 when attach fails.
  int client(const std::function<int(vantrel_elements_matrix*)>& fn) {
    std::string path = path_;
    return in_child([&]() {
      vantrel_elements_matrix* c = nullptr;
      if (vantrel_elements_matrix_attach(&c, path.c_str()) != 0) return 100;
      return fn(c);
    });
  }

  int slot_of(pid_t pid) const {
    for (int i = 0; i < MATRIX_APP_SLOTS; ++i)
      if (m_->apps[i].pid == pid) return i;
    return -1;
  }

  TempDir dir_;
  std::string path_;
  vantrel_elements_matrix* m_ = nullptr;
};

// Inside a child: reports the failed condition on stderr and ends the
// child's function with status 1.
#define CHILD_CHECK(cond)                                                          \
  do {                                                                             \
    if (!(cond)) {                                                                 \
      fprintf(stderr, "child check failed at line %d: %s\n", __LINE__, #cond);     \
      return 1;                                                                    \
    }                                                                              \
  } while (0)
