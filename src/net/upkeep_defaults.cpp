// The upkeep threads as the program runs them.
#include "host/config.h"
#include "net/team_code.h"
#include "net/upkeep.h"
#include "p2p/ice_servers.h"

namespace lw::net {

UpkeepOptions default_upkeep_options(std::shared_ptr<host::ConfigSaver> saver) {
  UpkeepOptions options;
  options.publish = [](const std::string& code, const std::string& url) {
    return publish_to_topic(team_topic_root(), code, url);
  };
  options.lookup = [](const std::string& code) { return lookup_team_server(team_topic_root(), code); };
  if (saver) {
    options.change_config = [saver](const std::function<bool(host::HostConfig&)>& change,
                                    host::ConfigSaver::Done done) { return saver->change(change, std::move(done)); };
  }
  options.store_relay = [](std::optional<std::string> relay) { p2p::store_relay_url(std::move(relay)); };
  return options;
}

}  // namespace lw::net
