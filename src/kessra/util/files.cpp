#include "kessra/util/files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace kessra {

bool EndsWith(const string& text, const string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

PendingFile::PendingFile(const string& target)
    : target_(target), name_(target + ".tmp") {}

PendingFile::~PendingFile() {
  if (!committed_) std::remove(name_.c_str());
}

void PendingFile::Commit() {
  const int status = std::rename(name_.c_str(), target_.c_str());
  CHECK_EQ(status, 0) << "Cannot move " << name_ << " to " << target_ << ": "
                      << std::strerror(errno);
  committed_ = true;
}

}  // namespace kessra
