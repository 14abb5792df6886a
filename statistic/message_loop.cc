// SPDX-License-Identifier: Apache-2.0
#include "message_loop.h"

#include <glib.h>

MessageLoop::MessageLoop() : loop_(g_main_loop_new(nullptr, FALSE)) {}

MessageLoop::~MessageLoop() {
  g_main_loop_unref(loop_);
}

int MessageLoop::Run() {
  if (!quit_posted_) g_main_loop_run(loop_);
  return exit_code_;
}

void MessageLoop::PostQuit(int exit_code) {
  if (quit_posted_) return;
  quit_posted_ = true;
  exit_code_ = exit_code;
  g_main_loop_quit(loop_);
}
