#include "support/exec_args.h"

extern char** environ;

namespace lw::test {

ExecArgs::ExecArgs(const std::string& program, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env)
    : arg_strings_{program} {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (auto eq = kv.find('='); eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) vars[k] = v;
  for (const auto& [k, v] : vars) env_strings_.push_back(k + "=" + v);
  arg_strings_.insert(arg_strings_.end(), args.begin(), args.end());
  for (auto& a : arg_strings_) argv_.push_back(a.data());
  argv_.push_back(nullptr);
  for (auto& e : env_strings_) envp_.push_back(e.data());
  envp_.push_back(nullptr);
}

}  // namespace lw::test
