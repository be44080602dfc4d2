/*
 * Offers each command to the dispatcher, then to the test commands if enabled, and rejects it when
 * neither takes it.
 */
#include "shell/backend.hpp"

#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "shell/test_commands.hpp"

namespace nightloom::shell {

// Members are built in declaration order, so `services_` and `pool_` exist before the dispatcher
// is given them.
Backend::Backend(std::shared_ptr<AppState> state, std::shared_ptr<EventSink> events,
                 CommandHandlers handlers, bool test_commands)
    : services_{std::move(state), std::move(events)},
      dispatcher_(services_, pool_, std::move(handlers)),
      test_commands_(test_commands) {}

void Backend::invoke(Invoke invoke) {
  if (dispatcher_.invoke_handler(invoke)) return;
  if (test_commands_ && invoke_test_command(invoke, services_, pool_)) return;
  // An invoke may carry no resolver; an unknown command is then dropped silently.
  if (invoke.resolver) {
    invoke.resolver(Reply::reject(Json(fmt::format("Command {} not found", invoke.command))));
  }
}

bool test_commands_enabled() {
  const char* v = std::getenv("NIGHTLOOM_TEST_COMMANDS");
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace nightloom::shell
