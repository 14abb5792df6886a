// SPDX-License-Identifier: Apache-2.0
#pragma once

typedef struct _GMainLoop GMainLoop;

/// The program's message loop on the thread's default GLib main context (which GTK and
/// WebKit use). The run ends with the first quit posted; its code becomes the exit code.
class MessageLoop {
 public:
  MessageLoop();
  ~MessageLoop();
  MessageLoop(const MessageLoop&) = delete;
  MessageLoop& operator=(const MessageLoop&) = delete;

  /// Dispatches events until a quit is posted (at once when one was posted before) and
  /// returns the code it carries.
  int Run();
  /// Ends Run with exit_code. Later quits are ignored: the first one ends the loop.
  void PostQuit(int exit_code);
  bool quit_posted() const { return quit_posted_; }

 private:
  GMainLoop* loop_;
  bool quit_posted_ = false;
  int exit_code_ = 0;
};
