// Small file-name and file-writing helpers shared by the net, the solvers
// and the MATLAB module.
#ifndef KESSRA_UTIL_FILES_HPP_
#define KESSRA_UTIL_FILES_HPP_

#include <string>

#include "kessra/common.hpp"

namespace kessra {

// Whether `text` ends with `suffix`, as a file name ends with ".h5".
bool EndsWith(const string& text, const string& suffix);

// A file being written under a temporary name, `target` + ".tmp". Unless it
// is committed, the destructor removes it, also when a failed check unwinds
// the writer:
//
//   PendingFile pending(filename);
//   WriteTheFile(pending.name());
//   pending.Commit();
class PendingFile {
 public:
  explicit PendingFile(const string& target);
  ~PendingFile();
  const string& name() const { return name_; }
  // Replaces the target by the written file in one step: a reader sees
  // either the old target or the whole new one. A failed rename stops with
  // "Cannot move <name> to <target>: <reason>".
  void Commit();

 private:
  const string target_;
  const string name_;
  bool committed_ = false;
  DISABLE_COPY_AND_ASSIGN(PendingFile);
};

}  // namespace kessra

#endif  // KESSRA_UTIL_FILES_HPP_
