/*
 * Turns the command line into one handler call. Execute builds a CLI11 tree whose options write
 * into a single Flags object and the shared AgentState, while commands made with `add` leave
 * closures that read those values later. After the parse, Leaf finds the chosen command, its
 * argument count is checked, initConfig loads the settings, and only then does the closure run and
 * give the exit status. Help texts and the bash completion script come from the same tree.
 */
#include "cli/root.h"

#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <sstream>

#include "cli/account.h"
#include "cli/bind.h"
#include "cli/config.h"
#include "cli/io.h"
#include "cli/publish.h"
#include "cli/start.h"
#include "console/values.h"
#include "net/settings.h"
#include "update/update.h"

namespace ph::cli {
namespace {

// One object serves the whole tree: CLI11 keeps references to these fields and fills them during
// the parse, and the handlers read them afterwards. publish and bind share fields such as
// `username`, which works because one run carries out one command.
struct Flags {
  std::vector<std::string> args;
  // login
  std::string email, token, agent_name;
  // publish / bind
  std::vector<std::string> headers;
  std::string publish_token, username, password;
  bool basic_auth = false, insecure = false, inspect = false;
  std::string local_address = "127.0.0.1:0", token_key = "phx-token";
  // update
  bool force = false;
  // completion
  std::string shell;
};

// A command of the tree and what runs when it is chosen.
struct Command {
  CLI::App* app;
  int exact_args = -1;  // -1: any number
  std::function<int()> run;
};

constexpr const char* kLoginExamples = R"(Examples:
  # login with an agent name; 'porthop start' then serves the agent's endpoints
  porthop login --email user@example.com --token <token> --agent-name dev

  # login without an agent name; such a login can publish a service in one command
  # within the plan's limits
  porthop login --email user@example.com --token <token>)";

constexpr const char* kPublishExamples = R"(Examples:
  # publish a http service running on localhost
  porthop publish http://localhost:8080

  # publish a http service running on another host of the local network
  porthop publish http://192.168.1.10:8080

  # publish a local https service with a self-signed certificate
  porthop publish https://localhost:8443 --insecure

  # protect the public url with the porthop login page
  porthop publish http://localhost:8080 --username admin --password secret

  # protect the public url with basic authentication
  porthop publish http://localhost:8080 --username admin --password secret --basic-auth

  # rewrite the host header of requests to the local service
  porthop publish http://localhost:8080 --header=host=intranet.example.lan

  # supply several headers to the local service
  porthop publish http://localhost:8080 --header=host=intranet.example.lan --header=x-team=web

  # publish a directory with the file browser
  porthop publish file:///home/user/shared

  # protect the public url with a token; every request must carry it in the query key "phx-token"
  porthop publish http://localhost:8080 --token my-secret-token)";

constexpr const char* kBindExamples = R"(Examples:
  # bind a published tcp service to a fixed local address
  porthop bind https://ssh-k3x9a.example.net -l 127.0.0.1:2222

  # bind on all interfaces
  porthop bind https://ssh-k3x9a.example.net -l 0.0.0.0:2222

  # bind to a random local port
  porthop bind https://ssh-k3x9a.example.net

  # skip the certificate check for an endpoint on your own domain
  porthop bind https://ssh.my-domain.example --insecure

  # log in with the porthop login page credentials
  porthop bind https://ssh-k3x9a.example.net --username admin --password secret

  # log in with basic authentication
  porthop bind https://ssh-k3x9a.example.net --username admin --password secret --basic-auth

  # log in with a token
  porthop bind https://ssh-k3x9a.example.net --token my-secret-token)";

// Climbs from the command to the root and puts each parent's name in front: "zone" becomes "set
// zone", then "porthop set zone".
std::string CommandPath(const CLI::App* app) {
  std::string path = app->get_name();
  for (const CLI::App* p = app->get_parent(); p != nullptr; p = p->get_parent()) {
    path = p->get_name() + " " + path;
  }
  return path;
}

// Usage lines name the whole command path ("porthop set zone").
class Formatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App* app, std::string) const override {
    return CLI::Formatter::make_usage(app, CommandPath(app));
  }
};

void PrintParseError(CLI::App* leaf, const std::string& message) {
  *Streams().ErrOut << "Error: " << message << "\n" << leaf->help() << "\n";
  Streams().ErrOut->flush();
}

// Follows the parsed subcommands down to the deepest one and returns `app` itself when there is
// none. It also serves after a failed parse, where it finds the command that was reached, so the
// error comes with that command's help.
CLI::App* Leaf(CLI::App* app) {
  for (CLI::App* sub : app->get_subcommands()) {
    if (sub->parsed()) return Leaf(sub);
  }
  return app;
}

// Words offered after each command path, for shell completion.
void CollectCompletion(CLI::App* app, const std::string& path,
                       std::map<std::string, std::vector<std::string>>* out) {
  // This reference is used again after the recursion has added entries, which works because
  // inserting into a std::map leaves existing elements in place.
  std::vector<std::string>& words = (*out)[path];
  // The empty filter lists all subcommands, whereas the call without an argument in Leaf gives
  // only those parsed.
  for (CLI::App* sub : app->get_subcommands({})) {
    words.push_back(sub->get_name());
    for (const auto& alias : sub->get_aliases()) words.push_back(alias);
    CollectCompletion(sub, path.empty() ? sub->get_name() : path + " " + sub->get_name(), out);
  }
  // Options of the parents are offered too, because commands fall through to them: after "set
  // zone" the words include root's --config and -c.
  for (CLI::App* p = app; p != nullptr; p = p->get_parent()) {
    for (const CLI::Option* opt : p->get_options()) {
      for (const auto& l : opt->get_lnames()) words.push_back("--" + l);
      for (const auto& s : opt->get_snames()) words.push_back("-" + s);
    }
  }
}

// The script's loop rebuilds the command path from the words before the cursor, skipping options
// and keeping the path at a word that extends no known one; the second `case` then offers the
// words of that path. For "porthop set zone --o" the path goes from "" to "set" to "set zone", and
// --output is offered.
std::string BashCompletion(CLI::App* root) {
  std::map<std::string, std::vector<std::string>> table;
  CollectCompletion(root, "", &table);
  std::ostringstream s;
  s << "# bash completion for porthop; load with: source <(porthop completion bash)\n"
    << "_porthop() {\n"
    << "  local cur path word i\n"
    << "  cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
    << "  path=\"\"\n"
    << "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
    << "    word=\"${COMP_WORDS[i]}\"\n"
    << "    [[ \"$word\" == -* ]] && continue\n"
    << "    case \"${path:+$path }$word\" in\n";
  for (const auto& [path, words] : table) {
    // The empty path is where the script's loop starts, so no word leads to it; the second table
    // does need it, for the words right after "porthop".
    if (path.empty()) continue;
    s << "      \"" << path << "\") path=\"" << path << "\" ;;\n";
  }
  s << "    esac\n"
    << "  done\n"
    << "  case \"$path\" in\n";
  for (const auto& [path, words] : table) {
    s << "    \"" << path << "\") COMPREPLY=($(compgen -W \"";
    for (size_t i = 0; i < words.size(); i++) s << (i ? " " : "") << words[i];
    s << "\" -- \"$cur\")) ;;\n";
  }
  s << "  esac\n"
    << "}\n"
    << "complete -o default -F _porthop porthop\n";
  return s.str();
}

// The error stream is compared by address, so a caller that gave Execute a different one gets no
// progress bar even if the process's standard error is a terminal.
int RunUpdate(bool force) {
  update::Options options;
  // The progress bar only where someone watches it: standard error on a terminal.
  if (Streams().ErrOut == &std::cerr && isatty(STDERR_FILENO)) options.progress = &std::cerr;
  return update::Update(*State().client, *Streams().Out, *Streams().ErrOut, force, options);
}

}  // namespace

// The closures made here capture `f` and `runtime` by reference, so they must not outlive this
// call. `argc` must be at least 1, because the arguments are copied from argv + 1 onwards.
int Execute(IOStreams* streams, int argc, char** argv, Runtime& runtime) {
  if (streams != nullptr) Streams() = *streams;
  AgentState& st = State();
  Flags f;

  CLI::App root("porthop is the agent of porthop console server (" + settings::ConsoleURL() + ")",
                "porthop");
  // Set before the first add_subcommand, because CLI11 copies a parent's formatter into a child
  // when the child is created; commands added earlier would keep the default usage line.
  root.formatter(std::make_shared<Formatter>());
  root.set_help_all_flag("", "");
  root.require_subcommand(0, 1);
  root.add_option("-c,--config", st.config_flag,
                  fmt::format("config file (default is $HOME/{}/{}.{})", kConfigDirName,
                              kConfigFileName, kConfigFileType));
  root.add_option("-o,--output", st.output, "output format. options: yaml, json, console");
  root.add_flag("--pretty", st.pretty, "JSON pretty print");

  std::vector<Command> commands;
  // `exact_args` is not given to CLI11: the positional takes any number of words into the shared
  // `f.args`, and the count is compared after the parse, which gives messages such as "accepts 1
  // arg(s), received 0".
  auto add = [&](CLI::App* parent, const std::string& name, const std::string& help, int exact_args,
                 std::function<int()> run, const std::string& examples = "") {
    CLI::App* app = parent->add_subcommand(name, help);
    app->fallthrough();
    if (!examples.empty()) app->footer(examples + "\n");
    // A grouping command gets no positional, so a mistyped word after "get" is a parse error
    // instead of an argument. The empty group hides "args" from the help.
    if (run) {
      app->add_option("args", f.args)->description("")->group("");
    }
    commands.push_back({app, exact_args, std::move(run)});
    return app;
  };

  CLI::App* login = add(
      &root, "login",
      "Authenticate with porthop console server and keeps the credentials in "
      "the config file.",
      -1, [&] { return RunLogin(f.email, f.token, f.agent_name); }, kLoginExamples);
  login->add_option("--agent-name", f.agent_name, "Name of the agent");
  login->add_option("--email", f.email, "Registered email address")->required();
  login->add_option("--token", f.token, "Token to login into porthop console server")->required();

  add(&root, "logout", "Log out from the server, removes the credentials from the config file", -1,
      RunLogout, "Examples:\n  # logout from the server\n  porthop logout");
  add(&root, "info", "Prints configured agent information", -1, RunInfo);
  add(&root, "plan", "Prints plan and balance information", -1, RunPlan,
      "Examples:\n  porthop plan");
  CLI::App* get = add(&root, "get", "Display one or many resource", -1, nullptr);
  add(get, "zone", "List the available zones", -1, RunGetZones)->alias("zones");
  CLI::App* set = add(&root, "set", "Configure a resource", -1, nullptr);
  // The count of 1 is what makes f.args[0] valid in the handler; with -1 it would index an empty
  // vector when no zone is given.
  add(
      set, "zone", "Update your default zone", 1, [&] { return RunSetZone(f.args[0]); },
      "Examples:\n  # sets the default zone as ind-blr\n  porthop set zone ind-blr\n\t");
  add(&root, "zone", "Prints the current zone", -1, RunZone, "Examples:\n  porthop zone");
  add(&root, "version", "Prints version information", -1, RunVersion);
  add(&root, "start",
      "Starts the agent, takes endpoint configuration details from the porthop console server", -1,
      [&runtime] { return RunStart(runtime); });

  CLI::App* publish = add(
      &root, "publish", "Publishes a server(http, https, file, tcp) and returns public url", 1,
      [&] {
        PublishOptions options;
        options.free_tier.local_url = f.args[0];
        options.free_tier.insecure = f.insecure;
        options.free_tier.headers = f.headers;
        options.free_tier.token = f.publish_token;
        options.free_tier.username = f.username;
        options.free_tier.password = f.password;
        options.free_tier.basic_auth = f.basic_auth;
        options.inspect = f.inspect;
        return RunPublish(std::move(options), runtime);
      },
      kPublishExamples);
  // CLI11 splits at the first '=' only, so --header=host=a.lan stores "host=a.lan"; repeating the
  // option appends another entry.
  publish->add_option("--header", f.headers,
                      "Headers will be supplied into the local service call");
  publish->add_option("--token", f.publish_token, "Token to login in the public url");
  publish->add_option("-u,--username", f.username, "Username to login in the public url");
  publish->add_option("-p,--password", f.password, "Password to login in the public url");
  publish->add_flag("--basic-auth", f.basic_auth,
                    "Works with username and password, if supplied, enables basic "
                    "authentication. otherwise porthop native authentication page will be served");
  publish->add_flag("--insecure", f.insecure,
                    "If supplied, the local service certificate verification will be skipped");
  publish->add_flag("--inspect", f.inspect, "If supplied, request and response will be recorded");

  CLI::App* bind = add(
      &root, "bind", "Binds a remote tcp port (via url) into to the localhost", 1,
      [&] {
        bridge::Ws2TcpOptions options;
        options.url = f.args[0];
        options.local_address = f.local_address;
        options.token = f.publish_token;
        options.token_key = f.token_key;
        options.username = f.username;
        options.password = f.password;
        options.basic_auth = f.basic_auth;
        options.insecure = f.insecure;
        return RunBind(std::move(options));
      },
      kBindExamples);
  // capture_default_str copies the value the field holds now into the help text, so the default
  // has to be set in Flags, not after the parse.
  bind->add_option("-l,--local-address", f.local_address, "localhost interface and port details")
      ->capture_default_str();
  bind->add_option("--token-key", f.token_key, "Token key used in query parameter")
      ->capture_default_str();
  bind->add_option("--token", f.publish_token, "Authentication token");
  bind->add_option("-u,--username", f.username, "Username to login in the public url");
  bind->add_option("-p,--password", f.password, "Password to login in the public url");
  bind->add_flag("--basic-auth", f.basic_auth,
                 "Works with username and password, if supplied, uses basic authentication. "
                 "otherwise porthop native authentication will be used");
  bind->add_flag("--insecure", f.insecure,
                 "If supplied, the local service certificate verification will be skipped");

  CLI::App* update = add(
      &root, "update", "Updates porthop to the latest version", -1,
      [&] { return RunUpdate(f.force); }, "Examples:\n  porthop update");
  update->add_flag("--force", f.force, "Force the update process");

  // Not made with `add`, since its output needs the finished tree and it has a checked positional
  // of its own. It therefore has no entry in `commands` and is answered by comparing the leaf with
  // this pointer.
  CLI::App* completion = root.add_subcommand(
      "completion", "Generate the autocompletion script for the specified shell");
  completion->fallthrough();
  completion->add_option("shell", f.shell, "bash")->check(CLI::IsMember({"bash"}))->required();
  completion->footer(
      "Examples:\n  # load completions in the current shell\n"
      "  source <(porthop completion bash)\n");

  // "porthop help [command...]" is "porthop [command...] --help".
  std::vector<std::string> args(argv + 1, argv + argc);
  // "help" is not a command of the tree, so it is rewritten before the parse: "help set zone"
  // becomes "set zone --help", and "help" alone becomes "--help".
  if (!args.empty() && args[0] == "help") {
    args.erase(args.begin());
    CLI::App* topic = &root;
    for (const std::string& word : args) {
      CLI::App* next = nullptr;
      for (CLI::App* sub : topic->get_subcommands({})) {
        // check_name also accepts aliases, so "help get zones" finds zone.
        if (sub->check_name(word)) next = sub;
      }
      // Checked here because the parser would take the extra word of "help plan foo" as an
      // argument of plan and show plan's help.
      if (next == nullptr) {
        PrintParseError(topic, fmt::format("unknown command \"{}\" for \"{}\"", word,
                                           topic == &root ? "porthop" : topic->get_name()));
        return 1;
      }
      topic = next;
    }
    args.push_back("--help");
  }

  // CallForHelp derives from ParseError, so its handler has to come first; otherwise --help would
  // end as an error with status 1. Both return before initConfig, so neither help nor a mistyped
  // command loads the settings.
  try {
    root.parse(std::vector<std::string>(args.rbegin(), args.rend()));  // CLI11 takes them reversed
  } catch (const CLI::CallForHelp&) {
    *Streams().Out << Leaf(&root)->help();
    return 0;
  } catch (const CLI::ParseError& e) {
    CLI::App* leaf = Leaf(&root);
    std::string message = e.what();
    auto* extras = dynamic_cast<const CLI::ExtrasError*>(&e);
    // Leftover words with no command reached mean that the first word named none: "porthop foo"
    // reports foo as an unknown command. When the first word is an option, as in "--pretty foo",
    // CLI11's own message stays.
    if (extras != nullptr && leaf == &root && !args.empty() && !args[0].starts_with('-')) {
      message = fmt::format("unknown command \"{}\" for \"porthop\"", args[0]);
    }
    PrintParseError(leaf, message);
    return 1;
  }

  CLI::App* leaf = Leaf(&root);
  // The count is checked in a pass of its own so that a usage error returns before the settings
  // are loaded.
  for (const Command& c : commands) {
    if (c.app != leaf || !c.run) continue;
    if (c.exact_args >= 0 && static_cast<int>(f.args.size()) != c.exact_args) {
      PrintParseError(leaf,
                      fmt::format("accepts {} arg(s), received {}", c.exact_args, f.args.size()));
      return 1;
    }
  }
  // The settings are loaded before whatever runs, the commands that only print included.
  initConfig();
  if (leaf == completion) {
    *Streams().Out << BashCompletion(&root);
    return 0;
  }
  // A leaf without a handler leaves the loop early, and the root, which has no entry, runs through
  // it; both end at the help below.
  for (const Command& c : commands) {
    if (c.app != leaf) continue;
    if (!c.run) break;
    return c.run();
  }
  // Commands that only group others print their help.
  *Streams().Out << leaf->help();
  return 0;
}

int Main(int argc, char** argv, Runtime& runtime) {
  // Stream-encryption salt is compiled in (build setting); the generator is seeded here.
  console::SeedRandom(
      static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  // Execute copies this set over the process-wide streams, since the pointer it gets is not null.
  IOStreams streams;
  return Execute(&streams, argc, argv, runtime);
}

}  // namespace ph::cli
