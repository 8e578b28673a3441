// Where the privacy measures report failures: the host agent adapts its status
// channel to the desktop shell (an error{message} event) behind this.
#pragma once

#include <string>

namespace lw::screen {

class StatusReporter {
 public:
  virtual ~StatusReporter() = default;
  // False once nobody receives the reports any more (the shell is gone).
  virtual bool open() const = 0;
  // One plain sentence for the user; dropped silently when closed.
  virtual void error(std::string message) = 0;
};

}  // namespace lw::screen
