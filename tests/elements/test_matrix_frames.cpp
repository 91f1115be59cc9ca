// Frame references per process, the frame tables and routes, seen from a
// client process while the test process plays the owner.
#include <gtest/gtest.h>

#include "matrix_fixture.h"

// Checks that two sets of counters move together: the total in each frame and the per-process
// counts in the app slots, where slot 0 is the owner's. The lambdas given to client run in another
// process on the same shared segment, so what they find comes back only through the exit status,
// the captured stderr and the segment itself, which the test process examines afterwards. The
// clients end with a detach, which frees the slot only if no frame is still held, so references
// must be dropped before it unless a leak is what the test wants.
TEST_F(MatrixTest, ReferencesAreCountedPerProcess) {
  // The owner holds frame 2 and publishes frame 4 at output 7.
  ASSERT_EQ(vantrel_elements_matrix_frame_incref_int(m_, 2, 0), 1);
  ASSERT_EQ(vantrel_elements_matrix_frame_incref_int(m_, 4, 0), 1);
  // Publishing leaves the total of frame 4 at 1, which the client relies on: its own get_output
  // must bring it to 2.
  ASSERT_EQ(vantrel_elements_matrix_owner_set_output(m_, 7, 4), 0);
  StderrCapture err;
  int status = client([](vantrel_elements_matrix* c) {
    const int me = [&] {
      for (int i = 0; i < MATRIX_APP_SLOTS; ++i)
        if (c->apps[i].pid == getpid()) return i;
      return -1;
    }();
    // Strictly above 0: slot 0 is the owner's, and -1 would index before the table.
    CHILD_CHECK(me > 0);
    auto& app = c->apps[me];
    // An empty table entry gives -104 and no reference; -104 cannot be dropped.
    CHILD_CHECK(vantrel_elements_matrix_get_output(c, 3) == -104);
    // -34 is -ERANGE: the empty marker is no frame index, so a failed lookup passed on to decref
    // is refused.
    CHILD_CHECK(vantrel_elements_matrix_frame_decref(c, -104) == -34);
    // Table entries run from 0 to 63; this call and the next try the first index outside at either
    // end.
    CHILD_CHECK(vantrel_elements_matrix_get_output(c, 64) == -34);
    CHILD_CHECK(vantrel_elements_matrix_get_output(c, -1) == -34);
    // A frame the caller never referenced.
    CHILD_CHECK(vantrel_elements_matrix_frame_decref(c, 2) == -43);
    // The refused drop must leave both counters alone: the total still shows the owner's 1, and
    // the caller's slot holds nothing.
    CHILD_CHECK(c->frames[2].refcount == 1 && app.frames_held == 0);
    // A frame nobody references.
    CHILD_CHECK(vantrel_elements_matrix_frame_decref(c, 3) == -2);
    // Two references on one frame: held once, counted twice.
    CHILD_CHECK(vantrel_elements_matrix_frame_incref(c, 2) == 2);
    CHILD_CHECK(vantrel_elements_matrix_frame_incref(c, 2) == 3);
    // frames_held counts distinct frames, refs[2] the caller's references to this one; the total
    // of 3 is these two plus the owner's.
    CHILD_CHECK(app.frames_held == 1 && app.refs[2] == 2);
    CHILD_CHECK(vantrel_elements_matrix_frame_decref(c, 2) == 2);
    // frames_held falls only with the caller's last reference: refs going from 2 to 1 leaves it at
    // 1, from 1 to 0 clears it.
    CHILD_CHECK(app.frames_held == 1 && app.refs[2] == 1);
    CHILD_CHECK(vantrel_elements_matrix_frame_decref(c, 2) == 1);
    CHILD_CHECK(app.frames_held == 0 && app.refs[2] == 0);
    // get_output takes one reference of the caller.
    CHILD_CHECK(vantrel_elements_matrix_get_output(c, 7) == 4);
    CHILD_CHECK(c->frames[4].refcount == 2 && app.refs[4] == 1);
    CHILD_CHECK(vantrel_elements_matrix_frame_decref(c, 4) == 1);
    // Out-of-range indexes.
    CHILD_CHECK(vantrel_elements_matrix_frame_incref(c, 512) == -34);
    CHILD_CHECK(vantrel_elements_matrix_frame_decref(c, -1) == -34);
    // A decref for a pid without a slot.
    CHILD_CHECK(vantrel_elements_matrix_frame_decref_int(c, 2, 999999) == -52);
    // Each reference taken above has been dropped by now, so the slot is released and not kept for
    // leaked frames.
    CHILD_CHECK(vantrel_elements_matrix_detach(c) == 0);
    return 0;
  });
  err.restore();
  EXPECT_EQ(status, 0) << err.text();
  std::string text = err.text();
  EXPECT_NE(text.find("vantrel_elements_matrix_frame_decref_int:"), std::string::npos);
  EXPECT_NE(text.find("not owned frame: idx=2"), std::string::npos);
  EXPECT_NE(text.find("idx=3 not referenced"), std::string::npos);
  EXPECT_NE(text.find("app pid not registred: idx=2, pid=999999"), std::string::npos);
  EXPECT_EQ(m_->frames[2].refcount, 1);
  EXPECT_EQ(m_->frames[4].refcount, 1);
}

TEST_F(MatrixTest, TableEntriesOutsideTheFramesTakeNoReference) {
  // Written straight into the table, past the range checks of the setters, so that the getters
  // have to reject the values themselves.
  m_->outputs[5] = kFrames;  // past the frame count
  m_->input_view[6] = -7;
  int status = client([](vantrel_elements_matrix* c) {
    CHILD_CHECK(vantrel_elements_matrix_get_output(c, 5) == -34);
    CHILD_CHECK(vantrel_elements_matrix_get_input(c, 6) == -34);
    CHILD_CHECK(vantrel_elements_matrix_get_input(c, 1) == -104);
    for (int i = 0; i < kFrames; ++i) CHILD_CHECK(c->frames[i].refcount == 0);
    // The result of the detach becomes the exit status, so 0 means that the checks and the detach
    // both succeeded.
    return vantrel_elements_matrix_detach(c);
  });
  EXPECT_EQ(status, 0);
}

TEST_F(MatrixTest, SetInputAccountsTheTableToTheOwner) {
  StderrCapture err;
  int status = client([](vantrel_elements_matrix* c) {
    // A free frame comes back already referenced once by the caller, hence the refcount of 1 below
    // without an incref.
    int idx = vantrel_elements_matrix_frame_get_free(c);
    CHILD_CHECK(idx == 0);
    // Input 0 belongs to the matrix owner.
    CHILD_CHECK(vantrel_elements_matrix_set_input(c, 0, idx) == -1);
    CHILD_CHECK(c->inputs[0] == -104 && c->frames[idx].refcount == 1);
    CHILD_CHECK(vantrel_elements_matrix_set_input(c, 64, idx) == -34);
    CHILD_CHECK(vantrel_elements_matrix_set_input(c, 3, 512) == -34);
    CHILD_CHECK(vantrel_elements_matrix_set_input(c, 3, idx) == 0);
    // One reference is the caller's from get_free, the other the table's, booked on slot 0 so that
    // the frame outlives the client's own drop.
    CHILD_CHECK(c->inputs[3] == idx && c->frames[idx].refcount == 2);
    CHILD_CHECK(c->apps[0].refs[idx] == 1);
    // The caller drops its own; the table's stays with the owner.
    CHILD_CHECK(vantrel_elements_matrix_frame_decref(c, idx) == 1);
    // A second frame replaces the first, whose owner reference goes.
    int next = vantrel_elements_matrix_frame_get_free(c);
    CHILD_CHECK(next == 1);
    CHILD_CHECK(vantrel_elements_matrix_set_input(c, 3, next) == 0);
    // Frame 0 goes from 1 to 0 and is free again; frame 1 now has two references, of which the
    // caller's drop leaves the table's.
    CHILD_CHECK(c->frames[idx].refcount == 0 && c->apps[0].refs[idx] == 0);
    CHILD_CHECK(vantrel_elements_matrix_frame_decref(c, next) == 1);
    return vantrel_elements_matrix_detach(c);
  });
  err.restore();
  EXPECT_EQ(status, 0) << err.text();
  EXPECT_NE(err.text().find("vantrel_elements_matrix_set_input: input 0 writable only by matrix, frame_idx=0"),
            std::string::npos);
  // The owner takes it out again.
  EXPECT_EQ(vantrel_elements_matrix_owner_take_input(m_, 3), 1);
  // Taking the frame out also drops the table's reference, so frame 1 is free and slot 0 holds
  // nothing.
  EXPECT_EQ(m_->inputs[3], -104);
  EXPECT_EQ(m_->frames[1].refcount, 0);
  EXPECT_EQ(m_->apps[0].frames_held, 0);
}

TEST_F(MatrixTest, GetFreeFrameSkipsBusyFramesAndClearsSideWords) {
  // Frame 0 is unallocated and frame 1 referenced, two separate reasons to be skipped, so the
  // first candidate is 2.
  m_->frames[0].allocated = 0;
  ASSERT_EQ(vantrel_elements_matrix_frame_incref_int(m_, 1, 0), 1);
  for (int b = 0; b < MATRIX_SIDE_BLOCKS; ++b) {
    // Word and data both get a non-zero value, so the client can tell that get_free clears the
    // word and leaves the data.
    m_->frames[2].side[b].word = 1000 + b;
    m_->frames[2].side[b].data[0] = 0x5a;
  }
  int status = client([](vantrel_elements_matrix* c) {
    CHILD_CHECK(vantrel_elements_matrix_frame_get_free(c) == 2);
    for (const auto& block : c->frames[2].side) CHILD_CHECK(block.word == 0 && block.data[0] == 0x5a);
    for (int want = 3; want < kFrames; ++want) CHILD_CHECK(vantrel_elements_matrix_frame_get_free(c) == want);
    CHILD_CHECK(vantrel_elements_matrix_frame_get_free(c) == -2);
    // Starts at 2, the first frame this client took; each of its references is the frame's only
    // one, so each drop returns 0.
    for (int i = 2; i < kFrames; ++i) CHILD_CHECK(vantrel_elements_matrix_frame_decref(c, i) == 0);
    return vantrel_elements_matrix_detach(c);
  });
  EXPECT_EQ(status, 0);
}

TEST_F(MatrixTest, SetRouteReturnsTheOldEntry) {
  int status = client([](vantrel_elements_matrix* c) {
    CHILD_CHECK(vantrel_elements_matrix_set_route(c, 5, 9) == 0);
    CHILD_CHECK(vantrel_elements_matrix_set_route(c, 5, 63) == 9);
    // The generation moves once per accepted change, so two calls make 2, and the three refused
    // ones below must leave it there.
    CHILD_CHECK(c->route_generation == 2);
    CHILD_CHECK(vantrel_elements_matrix_set_route(c, 64, 1) == -34);
    CHILD_CHECK(vantrel_elements_matrix_set_route(c, 1, 64) == -34);
    CHILD_CHECK(vantrel_elements_matrix_set_route(c, -1, 0) == -34);
    CHILD_CHECK(c->route_generation == 2 && c->routes[5] == 63);
    return vantrel_elements_matrix_detach(c);
  });
  EXPECT_EQ(status, 0);
}

TEST_F(MatrixTest, DetachWhileHoldingFramesKeepsTheSlot) {
  // The child's pid is needed after it has gone, so it travels through side data in the shared
  // segment; a local variable would change only in the child's own copy.
  pid_t* child_pid = static_cast<pid_t*>(static_cast<void*>(&m_->frames[7].side[0].data[0]));
  StderrCapture err;
  int status = client([&](vantrel_elements_matrix* c) {
    *child_pid = getpid();
    CHILD_CHECK(vantrel_elements_matrix_frame_get_free(c) == 0);
    CHILD_CHECK(vantrel_elements_matrix_frame_get_free(c) == 1);
    // The detach returns 0 even with two frames held; the leak shows only in the message and in
    // the slot that stays taken.
    return vantrel_elements_matrix_detach(c);
  });
  err.restore();
  EXPECT_EQ(status, 0);
  EXPECT_NE(err.text().find("vantrel_elements_matrix_detach:"), std::string::npos);
  EXPECT_NE(err.text().find(") has leaked 2 frames"), std::string::npos) << err.text();
  int slot = slot_of(*child_pid);
  ASSERT_GT(slot, 0);
  EXPECT_EQ(m_->apps[slot].frames_held, 2);
  EXPECT_EQ(m_->frames[0].refcount, 1);
  // A leaking slot is not handed to the next client.
  status = client([&](vantrel_elements_matrix* c) {
    CHILD_CHECK(c->apps[slot].pid != getpid());
    return vantrel_elements_matrix_detach(c);
  });
  EXPECT_EQ(status, 0);
}

TEST_F(MatrixTest, AnUnregisteredIncrefStillCounts) {
  StderrCapture err;
  // The frame's total rises although no slot has this pid, so the frame does not look free; no
  // process accounts for the reference, and only the message tells.
  EXPECT_EQ(vantrel_elements_matrix_frame_incref_int(m_, 6, 424242), 1);
  err.restore();
  EXPECT_NE(err.text().find("vantrel_elements_matrix_frame_incref_int:"), std::string::npos);
  EXPECT_NE(err.text().find("not owned frame: idx=6, pid=424242"), std::string::npos);
  EXPECT_EQ(m_->frames[6].refcount, 1);
}
