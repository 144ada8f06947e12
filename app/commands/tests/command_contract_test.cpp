// The table as the page may call it. The front-end's check (frontend/scripts/check_commands.mjs) runs the second
// case with VORNIX_COMMAND_CONTRACT naming where to write it, and compares every command the page declares with it.

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "vornix/commands/app_commands.hpp"
#include "vornix/commands/command_table.hpp"
#include "vornix/commands/invocation.hpp"

namespace vornix {
namespace {

struct NameArgs {
  std::string name;
  std::optional<std::int64_t> count;
  std::vector<std::string> tags;
};

} // namespace

template <>
struct json::Record<NameArgs> {
  static constexpr std::string_view name = "NameArgs";
  static constexpr auto fields = std::tuple{json::required("name", &NameArgs::name), json::member("count", &NameArgs::count),
                                            json::required("tags", &NameArgs::tags, json::at_most(8))};
};

namespace {

int ran_whole = 0;

void takes_record(Invocation& in) {
  auto a = in.args<NameArgs>();
  if (!a) return;
  ++ran_whole;
  in.ok_null();
}
void declares_none(Invocation& in) {
  if (!in.no_args()) return;
  ++ran_whole;
  in.ok_null();
}
void takes_none(Invocation& in) {
  ++ran_whole;
  in.ok_null();
}

constexpr CommandEntry kTable[] = {
    {"takes_record", CommandKind::Sync, takes_record},
    {"declares_none", CommandKind::Async, declares_none},
    {"takes_none", CommandKind::Sync, takes_none},
};

class CommandContract : public testing::CommandFixture {};

TEST_F(CommandContract, NamesEachCommandWithTheKeysAndTypesItsHandlerReads) {
  ran_whole = 0;
  const auto text = command_contract_json(kTable, state);
  EXPECT_EQ(text, R"({"commands":[)"
                  R"({"name":"takes_record","async":false,"args":{"kind":"record","fields":[)"
                  R"({"key":"name","required":true,"shape":{"kind":"text"}},)"
                  R"({"key":"count","required":false,"shape":{"kind":"integer"}},)"
                  R"({"key":"tags","required":true,"shape":{"kind":"list","entry":{"kind":"text"}}}]}},)"
                  R"({"name":"declares_none","async":true,"args":{"kind":"record","fields":[]}},)"
                  R"({"name":"takes_none","async":false,"args":{"kind":"record","fields":[]}}]})");
  // Only the handler that takes nothing without saying so ran its body to learn it.
  EXPECT_EQ(ran_whole, 1);
  // Outside the description, the declaration lets the handler go on.
  ran_whole = 0;
  EXPECT_TRUE(dispatch_in(kTable, state, CommandCall{.name = "declares_none", .args_json = "{}"}, [](bool, std::string) {}));
  wait_for_async_commands();
  EXPECT_EQ(ran_whole, 1);
}

TEST_F(CommandContract, WritesEveryCommandOfTheTable) {
  // exit_app_cmd asks the event loop to end; here nothing ends.
  set_exit_requester([](int) { return true; });
  // The plug-ins' commands are the page's to send as well.
  std::vector<CommandEntry> table(command_table().begin(), command_table().end());
  table.insert(table.end(), plugin_command_table().begin(), plugin_command_table().end());
  const auto text = command_contract_json(table, state);
  auto doc = json::parse(text);
  ASSERT_TRUE(doc) << doc.error().to_string();
  const json::Value* commands = doc->find("commands");
  ASSERT_TRUE(commands && commands->is_array());
  EXPECT_EQ(commands->items.size(), table.size());
  const char* out = std::getenv("VORNIX_COMMAND_CONTRACT");
  if (out == nullptr || *out == '\0') return;
  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  file << text;
  file.close();
  ASSERT_TRUE(file) << "could not write " << out;
}

} // namespace
} // namespace vornix
