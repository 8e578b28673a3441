#include <vector>

#include "core/utf8.h"
#include "platform/file_reader.h"
#include "server/audit.h"
#include "server/lines_from_end.h"

namespace lw::server {

std::filesystem::path older_audit_file(const std::filesystem::path& file) {
  auto older = file;
  older += ".1";
  return older;
}

std::vector<AuditEntry> read_audit(const std::filesystem::path& file, std::size_t limit) {
  std::vector<AuditEntry> out;
  if (limit == 0) return out;
  // The newer file is opened first: when the writer moves it aside between the
  // two opens, both names give the same file, which is read once.
  std::vector<platform::FileReader> files;
  for (const auto& path : {file, older_audit_file(file)}) {
    auto f = platform::FileReader::open(path);
    if (f && (files.empty() || !files.front().same_file_as(*f))) files.push_back(std::move(*f));
  }
  std::size_t budget = limit;
  for (const auto& f : files) {
    auto size = f.size();
    if (!size) break;
    LinesFromEnd lines(f, *size, kMaxAuditLineBytes);
    for (; budget > 0; --budget) {
      auto line = lines.next();
      if (!line) break;
      // A line that is not UTF-8 (one cut inside a character, say) is no
      // entry, but takes its place like any other line that does not parse.
      if (line->too_long || !utf8::is_valid(line->text)) continue;
      if (auto e = parse_audit_entry(line->text)) out.push_back(std::move(*e));
    }
    // Past a read error the older lines would leave a gap: the answer ends there.
    if (lines.failed()) break;
  }
  return out;
}

}  // namespace lw::server
