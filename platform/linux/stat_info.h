// Shared by the Linux file-system implementations: errno as an error_code and
// what an lstat tells about one entry. Internal to platform/linux.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "platform/dir.h"
#include "platform/safe_fs.h"

namespace sarvo::platform::linux_detail {

inline std::error_code last_error() { return {errno, std::generic_category()}; }

inline EntryInfo entry_info_of(const struct stat& st) {
  EntryInfo info;
  if (S_ISREG(st.st_mode)) info.kind = EntryKind::file;
  else if (S_ISDIR(st.st_mode)) info.kind = EntryKind::directory;
  else if (S_ISLNK(st.st_mode)) info.kind = EntryKind::symlink;
  else info.kind = EntryKind::other;
  info.mtime_ms = file_time_to_unix_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  if (info.kind == EntryKind::file && st.st_size > 0) info.size = static_cast<std::uint64_t>(st.st_size);
  return info;
}

}  // namespace sarvo::platform::linux_detail
