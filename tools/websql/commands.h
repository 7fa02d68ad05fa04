// Subcommands of the websql host program. Each takes the arguments after its own name
// (argv[0] is the subcommand) and returns the process exit code.
#ifndef ZWB_TOOLS_WEBSQL_COMMANDS_H_
#define ZWB_TOOLS_WEBSQL_COMMANDS_H_

#include <CLI/CLI.hpp>

#ifndef WEBSQL_VERSION
#error "WEBSQL_VERSION (the project version) is defined by the build"
#endif

// The line every subcommand prints for --version.
inline constexpr const char* kWebsqlVersionLine = "websql " WEBSQL_VERSION;

// Exit code of a command line that cannot be used.
inline constexpr int kWebsqlUsageExit = 2;

// Gives a parser the program's common options: --version, and unknown arguments kept for
// websqlParse to name. Call it right after constructing the parser, before adding subcommands,
// so that they inherit it.
void websqlConfigure(CLI::App& app);

// Parses argv (argv[0] is the command's name). Returns -1 when the command goes on; otherwise
// the exit code after --help or --version was answered on standard output (0), or a usage
// error naming the option or argument was written to standard error (kWebsqlUsageExit).
int websqlParse(CLI::App& app, int argc, char** argv);

int websql_serve(int argc, char** argv);
int websql_editsit(int argc, char** argv);
int websql_hub(int argc, char** argv);

#endif  // ZWB_TOOLS_WEBSQL_COMMANDS_H_
