// The argument and environment arrays execve takes, made before a fork (the
// child of a threaded process only execs): `program` with `args`, and this
// process's environment with `env` added or replacing.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace lw::test {

class ExecArgs {
 public:
  ExecArgs(const std::string& program, const std::vector<std::string>& args,
           const std::map<std::string, std::string>& env);
  ExecArgs(const ExecArgs&) = delete;
  ExecArgs& operator=(const ExecArgs&) = delete;

  char* const* argv() { return argv_.data(); }
  char* const* envp() { return envp_.data(); }

 private:
  std::vector<std::string> arg_strings_, env_strings_;
  std::vector<char*> argv_, envp_;
};

}  // namespace lw::test
