// The varsmm commands; each takes the words after its name and returns the exit code.
#pragma once

#include <string>
#include <vector>

#include "tools/varsmm/Cli.h"

namespace varsmm {
int FieldMapCommand(const std::vector<std::string>& words);
int CreateCommand(const std::vector<std::string>& words);
int ListCommand(const std::vector<std::string>& words);
int GetCommand(const std::vector<std::string>& words);
int DumpCommand(const std::vector<std::string>& words);
int SetCommand(const std::vector<std::string>& words);
int DeleteCommand(const std::vector<std::string>& words);
int QueryCommand(const std::vector<std::string>& words);
int PolicyCommand(const std::vector<std::string>& words);
}  // namespace varsmm
