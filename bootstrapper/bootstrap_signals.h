// How a run ends when it is told to stop: SIGINT or SIGTERM cancel the
// statement that is running, give the terminal its settings back, log and
// print that the run was interrupted, and end it with status 1. SIGPIPE does
// not end the run: a console that went away only loses the output.
#pragma once

#include <termios.h>

namespace bootstrap_qv_db_system {

// Once, at start-up, before anything runs on the server.
void install_signal_handlers();

// SIGINT and SIGTERM go to handler (with every signal blocked while it runs):
// for a program that ends its run its own way.
void handle_stop_signals(void (*handler)(int));

// SIGINT or SIGTERM arrived; a thread of its own is ending the run.
bool interrupted();
// Code that would report something after an interrupt waits here for the
// end instead; returns at once when there was none.
void hold_if_interrupted();

// While it lives, an interrupt gives the terminal fd these settings back
// (a prompt that turned echo off).
class TerminalRestore {
  public:
    TerminalRestore(int fd, const termios& settings);
    ~TerminalRestore();
    TerminalRestore(const TerminalRestore&) = delete;
    TerminalRestore& operator=(const TerminalRestore&) = delete;
    void restore() const noexcept;  // safe in a signal handler

  private:
    int fd_;
    termios settings_;
};

}  // namespace bootstrap_qv_db_system
