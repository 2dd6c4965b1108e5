/*
 * Implements `meta set|get`. read_meta_args turns the matched subcommand into a MetaSet or MetaGet
 * variant. run_meta visits that variant to build the matching ControlMsg, sends it once, and
 * expects MetaOk in both cases. The returned map is printed as key=value lines, so a set also
 * shows the session's whole metadata afterwards.
 */
#include "cli/commands/meta.hpp"

#include "cli/daemon_client/client.hpp"

namespace quorl::quorl_session::commands {
namespace {

constexpr cli::PositionalSpec set_positionals[] = {
    {.value_name = "ID"},
    {.value_name = "KV", .kind = cli::ValueKind::KeyValue, .help = "`key=value`"},
};
constexpr cli::PositionalSpec get_positionals[] = {{.value_name = "ID"}};

constexpr cli::CommandSpec set_command{.name = "set", .positionals = set_positionals};
constexpr cli::CommandSpec get_command{.name = "get", .positionals = get_positionals};
constexpr const cli::CommandSpec* subcommands[] = {&set_command, &get_command};

}  // namespace

constinit const cli::CommandSpec meta_command{
    .name = "meta",
    .about = "Get/set session metadata",
    .subcommands = subcommands,
    .run = cli::entry<read_meta_args, run_meta>,
};

MetaArgs read_meta_args(const cli::Matches& matches) {
  // Requires a matched subcommand. Anything other than set_command is read as get.
  const cli::Matches& sub = *matches.subcommand();
  if (&sub.spec() == &set_command) {
    // Both positionals are required for set. The KV value arrives already split into key and
    // value.
    return MetaArgs{MetaSet{.id = sub.text("ID").value(), .kv = sub.key_value("KV").value()}};
  }
  return MetaArgs{MetaGet{.id = sub.text("ID").value()}};
}

expected<std::uint8_t, CommandError> run_meta(const cli::GlobalOptions& globals, const MetaArgs& args) {
  struct ToRequest {
    ControlMsg operator()(const MetaSet& set) const {
      return ControlMsg::MetaSet{.id = set.id, .key = set.kv.key, .value = set.kv.value};
    }
    ControlMsg operator()(const MetaGet& get) const { return ControlMsg::MetaGet{.id = get.id}; }
  };
  // std::visit picks the overload for whichever alternative the variant holds.
  const ControlMsg request = std::visit(ToRequest{}, args.command);
  auto meta = expect_reply<ControlMsg::MetaOk>(request_once(globals, request));
  if (!meta) return unexpected(std::move(meta.error()));
  // The whole map, also after a set; keys ascend by their bytes.
  std::string text;
  // For example, a map {a: "1", b: "2"} prints "a=1\nb=2\n", and an empty map prints nothing.
  for (const auto& [key, value] : meta->meta) text += key + "=" + value + "\n";
  return print_result(text);
}

}  // namespace quorl::quorl_session::commands
