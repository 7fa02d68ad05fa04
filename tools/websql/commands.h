// Subcommands of the websql host program. Each takes the arguments after its own name
// (argv[0] is the subcommand) and returns the process exit code.
#ifndef ZWB_TOOLS_WEBSQL_COMMANDS_H_
#define ZWB_TOOLS_WEBSQL_COMMANDS_H_

int websql_serve(int argc, char** argv);
int websql_editsit(int argc, char** argv);
int websql_hub(int argc, char** argv);

#endif  // ZWB_TOOLS_WEBSQL_COMMANDS_H_
