#include "desktop/host_sign_in.h"

#include <mutex>

#include "host/admission.h"
#include "host/credentials.h"
#include "host/two_factor.h"

namespace lw::desktop {

p2p::HostSignIn host_sign_in(const host::HostHarness& host) {
  p2p::HostSignIn sign_in;
  sign_in.password_secrets = [secrets = host.secrets()](std::string_view salt) {
    std::lock_guard lock(secrets->mu);
    return host::password_secrets(secrets->value, salt);
  };
  // The agent's clock, so that the count and the codes are read as the agent reads them.
  const lw::Clock* clock = &host.clock();
  sign_in.second_factor_proofs = [config = host.config(), clock](std::string_view secret, std::string_view nonce) {
    std::lock_guard lock(config->mu);
    if (!config->value.two_factor) return std::vector<std::string>{};
    return host::second_factor_proofs(*config->value.two_factor, secret, nonce, host::unix_time_secs(*clock));
  };
  // Each exchange counts against the agent's wrong passwords before it is answered.
  sign_in.count_exchange = [failures = host.failures(), clock](std::string_view nonce) -> Result<void> {
    if (failures->count_ahead(nonce, clock->now())) return {};
    return fail(std::string(host::kRejectTooMany));
  };
  sign_in.take_back_exchange = [failures = host.failures()](std::string_view nonce) { failures->take_back(nonce); };
  sign_in.await_second_factor = [failures = host.failures()](std::string_view nonce) { failures->await_code(nonce); };
  return sign_in;
}

}  // namespace lw::desktop
