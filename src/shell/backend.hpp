// What both front doors (window, development server) hand their invokes to:
// the application state, the blocking pool, the dispatcher with this build's
// handlers, and, when NIGHTLOOM_TEST_COMMANDS=1, the test-only commands.
#pragma once

#include <memory>
#include <string>

#include "lib/blocking_pool.hpp"
#include "lib/dispatcher.hpp"

namespace nightloom::shell {

class Backend {
 public:
  Backend(std::shared_ptr<AppState> state, std::shared_ptr<EventSink> events,
          CommandHandlers handlers, bool test_commands);

  /// The dispatcher first; an unknown name may be a test command; otherwise
  /// it is rejected with "Command {} not found".
  void invoke(Invoke invoke);

  [[nodiscard]] const CommandServices& services() const { return services_; }

  /// Takes no more commands: those not started yet are answered as
  /// cancelled (`BlockingPool::close`); those running go on.
  void close() { pool_.close(); }
  /// Whether no command is waiting or running.
  [[nodiscard]] bool idle() const { return pool_.idle(); }

 private:
  CommandServices services_;
  // Declared before the dispatcher, destroyed after it: tasks still queued
  // are settled as cancelled when the pool goes.
  BlockingPool pool_;
  Dispatcher dispatcher_;
  bool test_commands_;
};

/// Whether NIGHTLOOM_TEST_COMMANDS is "1" in the environment.
[[nodiscard]] bool test_commands_enabled();

}  // namespace nightloom::shell
