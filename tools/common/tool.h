// tool: what riv-capture, riv-mesh and riv-live share around their own work: the answer to a
// bad argument, the reading of numbers, the data folder, the thread count and the close of
// standard output.
//
// USE
//   if (!parse_decimal(value, seconds)) return usage_error("riv-mesh", "not a number: ...");
//   if (!enter_data_folder("riv-live", data, data_with_shaders)) return 1;
//   settings.threads = default_threads();
//   ...
//   return close_output("riv-capture");
//
// usage_error() prints the one line "<tool>: <problem> (<tool> --help gives the usage)" on
// stderr and gives usage_status, which every tool ends with on a bad argument.
// parse_decimal() takes a plain decimal number: an optional minus sign, digits, and a fraction
// after a dot ("1.5", "-2", ".5", "3."); no plus sign, exponent, hexadecimal, "inf" or "nan",
// and no blank around it. parse_whole() takes decimal digits only, no sign, from low to high.
// Both leave `value` as it was when they give false.
//
// check_data_folder() looks at the folder a tool reads (`folder`, or the working directory
// when it is empty) for what `needs` says (the folder alone, demoscript, or demoscript and
// sdr/): a folder that cannot be used gives "<tool>: cannot use data folder <dir>:
// <reason>", one without demoscript (or without sdr/, when the tool needs the shaders) gives
// "<tool>: no demoscript in <where>: run <tool> in the folder that holds demoscript and sdr/, or
// name it with --data DIR"; both then give false. A demoscript or shader that is there but
// broken is left to the readers, which say what is wrong with it. enter_data_folder() checks
// the same and makes the folder the working directory. absolute_path() is a path given on the
// command line as seen from the working directory now (unchanged when already absolute, or
// when the working directory cannot be read), so that it names the same file after
// enter_data_folder().
//
// default_threads() is the number of CPUs the process may run on (its affinity mask, as taskset
// or a container's CPU set leave it; vexl_cpus_allowed()), at least 1: a tool's thread count
// when none is given.
// close_output() closes standard output (files/files.h) and gives 0, or 1 after "<tool>: cannot
// write to standard output: <reason>": output that could not be written is a failure.
#ifndef RIV_TOOLS_COMMON_TOOL_H
#define RIV_TOOLS_COMMON_TOOL_H

#include <string>

constexpr int usage_status = 2;

int usage_error(const char *tool, const std::string &problem);

bool parse_decimal(const char *text, double &value);
bool parse_whole(const char *text, long low, long high, int &value);

enum data_needs { data_folder, data_timeline, data_with_shaders };
bool check_data_folder(const char *tool, const std::string &folder, data_needs needs);
bool enter_data_folder(const char *tool, const std::string &folder, data_needs needs);
std::string absolute_path(const std::string &path);

int default_threads();

int close_output(const char *tool);

#endif  // RIV_TOOLS_COMMON_TOOL_H
