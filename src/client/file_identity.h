// What tells one state of a file's content from another without reading it:
// a file rewritten in place keeps its inode and perhaps its size, but not its
// modification and change times; one replaced under its name is another inode.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

namespace qf {

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{}, changed{};

  bool operator==(const FileIdentity& o) const;
  bool operator!=(const FileIdentity& o) const { return !(*this == o); }
};

FileIdentity identityOf(const struct stat& st);
// Of an open file, and of what a path names now (links followed); nullopt
// when it cannot be looked at.
std::optional<FileIdentity> identityOf(int fd);
std::optional<FileIdentity> identityOf(const std::string& path);

}  // namespace qf
