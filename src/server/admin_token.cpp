#include "server/admin_token.h"

#include "core/utf8.h"
#include "platform/files.h"
#include "protocol/hashes.h"

namespace lw::server {

Result<AdminToken> choose_admin_token(const std::filesystem::path& data_dir,
                                      const std::optional<std::string>& env_value) {
  if (env_value && !env_value->empty() && utf8::is_valid(*env_value)) {
    return AdminToken{*env_value, "set by the OSTRANE_ADMIN_TOKEN environment variable"};
  }
  auto file = data_dir / "admin_token";
  const std::string where = "in the admin_token file " + file.string() + "; OSTRANE_ADMIN_TOKEN replaces it";
  if (auto text = platform::read_file(file); text && utf8::is_valid(*text)) {
    auto trimmed = utf8::trim(*text);
    if (!trimmed.empty()) return AdminToken{std::string(trimmed), where};
  }
  std::string token = protocol::random_hex(16);
  LW_TRY(platform::write_file_atomic(file, token, 0600));
  return AdminToken{std::move(token), where};
}

}  // namespace lw::server
