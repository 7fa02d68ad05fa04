// websql: the host program of the web-services server and the situation edit command.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"

namespace {

// Arguments no option took: those of the parser and of its chosen subcommands, except the
// subcommands that hand their arguments on.
void collectExtras(const CLI::App& app, std::vector<std::string>* extras) {
  // What follows such a command is meant for its own parser, so it must not be reported as
  // unexpected here.
  if (app.get_prefix_command()) return;
  for (const std::string& arg : app.remaining()) extras->push_back(arg);
  for (const CLI::App* sub : app.get_subcommands()) collectExtras(*sub, extras);
}

// The parser says "--name: 1 required TYPE missing" for an option without its value.
std::string missingValue(const std::string& text) {
  // "--dir: 1 required DIR missing" becomes "the value of --dir is missing (DIR)". Text that lacks
  // one of the three marks, or has them out of order, is returned unchanged.
  size_t colon = text.find(": ");
  size_t required = text.find(" required ", colon);
  size_t missing = text.rfind(" missing");
  if (colon == std::string::npos || required == std::string::npos || missing == std::string::npos ||
      missing < required) {
    return text;
  }
  size_t type = required + std::strlen(" required ");
  return "the value of " + text.substr(0, colon) + " is missing (" +
         text.substr(type, missing - type) + ")";
}

}  // namespace

void websqlConfigure(CLI::App& app) {
  app.set_version_flag("--version", kWebsqlVersionLine, "print the version and exit");
  // Unknown arguments are kept instead of raising a parser error, so that websqlParse can report
  // them in its own words.
  app.allow_extras();
}

// Returns -1 when the caller should go on, otherwise the exit code to end with. Callers therefore
// test for rc >= 0, since 0 after --help also ends the program.
int websqlParse(CLI::App& app, int argc, char** argv) {
  const std::string name = app.get_name();
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ArgumentMismatch& e) {
    // This handler must stand before the one for ParseError, its base class, or the reworded
    // message would never be used.
    std::fprintf(stderr, "%s: %s\nRun '%s --help' for the options.\n", name.c_str(),
                 missingValue(e.what()).c_str(), name.c_str());
    return kWebsqlUsageExit;
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "%s: %s\nRun '%s --help' for the options.\n", name.c_str(), e.what(),
                 name.c_str());
    return kWebsqlUsageExit;
  }
  std::vector<std::string> extras;
  collectExtras(app, &extras);
  if (extras.empty()) return -1;
  const std::string& first = extras.front();
  // A lone "-" is reported as an argument, not as an option. Only the first leftover is named.
  if (first.size() > 1 && first[0] == '-') {
    std::fprintf(stderr, "%s: unknown option %s\n", name.c_str(), first.c_str());
  } else {
    std::fprintf(stderr, "%s: unexpected argument '%s'\n", name.c_str(), first.c_str());
  }
  std::fprintf(stderr, "Run '%s --help' for the options.\n", name.c_str());
  return kWebsqlUsageExit;
}

int main(int argc, char** argv) {
  CLI::App app{"The host program of the web-services server and the situation edit command.",
               "websql"};
  websqlConfigure(app);
  // Zero is allowed so that a bare "websql" gets past the parser and reaches the help text at the
  // end.
  app.require_subcommand(0, 1);
  app.footer("Run 'websql COMMAND --help' for the options and settings of a command.");
  // Each command parses its own arguments; here only its name is taken.
  const struct {
    // Each row both registers a command and dispatches it, so a new command needs one row here.
    const char* name;
    const char* description;
    int (*run)(int, char**);
  } commands[] = {
      {"serve", "run the web-services server", websql_serve},
      {"editsit", "edit a situation on the hub or in a local file", websql_editsit},
      {"hub", "make embedded hub stores, keep their users, run statements on them", websql_hub},
  };
  for (const auto& c : commands) {
    CLI::App* sub = app.add_subcommand(c.name, c.description);
    sub->prefix_command();
    // Without a help flag of its own, the subcommand leaves "websql hub --help" to the parser in
    // websql_hub.
    sub->set_help_flag();
  }
  if (int rc = websqlParse(app, argc, argv); rc >= 0) return rc;
  for (const auto& c : commands) {
    // Dropping the program name makes the command name argv[0]: "websql hub init X" arrives as
    // "hub init X" with argc 3.
    if (app.got_subcommand(c.name)) return c.run(argc - 1, argv + 1);
  }
  std::fputs(app.help().c_str(), stderr);
  return kWebsqlUsageExit;
}
