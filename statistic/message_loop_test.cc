// SPDX-License-Identifier: Apache-2.0
#include "message_loop.h"

#include <glib.h>
#include <gtest/gtest.h>

namespace {

struct Quit {
  MessageLoop* loop;
  int exit_code;
};

gboolean PostQuitLater(gpointer data) {
  auto* quit = static_cast<Quit*>(data);
  quit->loop->PostQuit(quit->exit_code);
  return G_SOURCE_REMOVE;
}

TEST(MessageLoopTest, RunReturnsTheCodeOfTheFirstQuit) {
  MessageLoop loop;
  Quit first{&loop, 1};
  Quit second{&loop, 2};
  g_idle_add(PostQuitLater, &first);
  g_idle_add(PostQuitLater, &second);
  EXPECT_EQ(loop.Run(), 1);
  EXPECT_TRUE(loop.quit_posted());
  // Drain the second source so it cannot touch the next test's loop.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(loop.Run(), 1);
}

TEST(MessageLoopTest, QuitPostedBeforeRunEndsItAtOnce) {
  MessageLoop loop;
  loop.PostQuit(7);
  loop.PostQuit(3);
  EXPECT_EQ(loop.Run(), 7);
}

}  // namespace
