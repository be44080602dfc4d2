// The command table: every command the page can call, declared once with how
// it runs (sync, task or job), the argument keys it reads with their types,
// and the kind word its worker failures carry. The same table drives the
// argument reading and its refusal sentences.
//
// Argument reading (`read_arguments`) goes through the keys in table order;
// the first failing key decides the sentence:
//   - raw bytes instead of a JSON object:
//       "command {} expected a value for key {} but the IPC call used a bytes payload"
//   - a required key missing:   "command {} missing required key {}"
//   - a value of the wrong type or range:
//       "invalid args `{key}` for command `{command}`: {reader's description}"
// Optional keys may be missing or null; both mean "not given". Keys that no
// command reads are ignored. Integers refuse negatives, fractions, exponents
// and values too large for their type.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/json.hpp"

namespace nightloom {

enum class CommandMode : std::uint8_t {
  sync,  ///< runs inside the dispatcher call
  task,  ///< runs on the blocking pool; settles when it ends
  job,   ///< a task that registers a job and reports its progress
};

enum class ArgType : std::uint8_t {
  text,
  paths,        ///< a JSON array of texts
  u64,
  u32,
  u8,
  boolean,
  style,        ///< "natural", "enhanced" or "dramatic"
  record,       ///< a named record or choice that its handler reads (any JSON value but null)
  record_list,  ///< a JSON array of named records
  channel,      ///< the page's progress channel (any JSON value but null)
};

/// What a `record` argument holds: a record of named fields (null refused
/// with "expected struct {Name}") or an enumeration's word (null refused with
/// "expected string or map").
enum class RecordKind : std::uint8_t { structure, enumeration };

struct ArgInfo {
  std::string_view key;
  ArgType type = ArgType::text;
  bool optional = false;
  std::string_view record;  ///< the record's name for `record` and `record_list`
  RecordKind record_kind = RecordKind::structure;
};

inline constexpr std::size_t kMaxCommandArgs = 6;

struct CommandInfo {
  std::string_view name;
  CommandMode mode = CommandMode::sync;
  /// The word `command_failed_message` puts in front of a worker failure;
  /// empty for commands that have none.
  std::string_view kind;
  std::array<ArgInfo, kMaxCommandArgs> arg_storage{};
  std::size_t arg_count = 0;

  [[nodiscard]] std::span<const ArgInfo> args() const { return {arg_storage.data(), arg_count}; }
};

/// "invalid args `{key}` for command `{command}`: {why}": the refusal of an
/// argument, also for records that a handler reads itself.
[[nodiscard]] std::string invalid_args_message(std::string_view key, std::string_view command,
                                               std::string_view why);

/// Every command, in the order of the command list.
[[nodiscard]] std::span<const CommandInfo> command_table();

/// The command named exactly `name` (bytes, case-sensitive), or null.
[[nodiscard]] const CommandInfo* find_command(std::string_view name);

/// The payload of an invoke: a JSON value (normally an object) or raw bytes.
struct RawBytes {
  std::vector<std::uint8_t> bytes;
};
using InvokeBody = std::variant<Json, RawBytes>;

/// One argument as read: not given, a text, a list of texts, an unsigned
/// integer, a boolean, or a JSON value (records, channels) referred to where
/// it stands in the invoke's body, never copied: a record may be large or
/// deeply nested.
using ArgValue = std::variant<std::monostate, std::string, std::vector<std::string>,
                              std::uint64_t, bool, const Json*>;

/// The arguments of one command, read and checked against its table entry.
/// Record and channel values refer into the body they were read from, which
/// must outlive this object (the dispatcher keeps the invoke until the
/// command has answered).
class CommandArgs {
 public:
  CommandArgs() = default;
  CommandArgs(const CommandInfo* entry, std::vector<ArgValue> values)
      : entry_(entry), values_(std::move(values)) {}

  /// Whether an argument was given (optional ones may be absent).
  [[nodiscard]] bool has(std::string_view key) const;
  /// Typed access; the key must belong to the command and have that type
  /// (a wrong call is a programming error and throws std::logic_error).
  [[nodiscard]] const std::string& text(std::string_view key) const;
  [[nodiscard]] const std::vector<std::string>& paths(std::string_view key) const;
  [[nodiscard]] std::uint64_t integer(std::string_view key) const;
  [[nodiscard]] bool boolean(std::string_view key) const;
  [[nodiscard]] const Json& value(std::string_view key) const;
  [[nodiscard]] std::optional<std::string> opt_text(std::string_view key) const;
  [[nodiscard]] std::optional<std::uint64_t> opt_integer(std::string_view key) const;
  [[nodiscard]] std::optional<bool> opt_boolean(std::string_view key) const;

 private:
  [[nodiscard]] const ArgValue& at(std::string_view key) const;
  const CommandInfo* entry_ = nullptr;
  std::vector<ArgValue> values_;
};

/// Reads the arguments of `entry` from `body`. Fails with the sentence above.
/// The result refers into `body` (see `CommandArgs`).
[[nodiscard]] std::expected<CommandArgs, std::string> read_arguments(const CommandInfo& entry,
                                                                     const InvokeBody& body);

}  // namespace nightloom
