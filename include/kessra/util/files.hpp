// Small file-name and file-writing helpers shared by the net, the solvers
// and the MATLAB module.
#ifndef KESSRA_UTIL_FILES_HPP_
#define KESSRA_UTIL_FILES_HPP_

#include <cstddef>
#include <string>

#include "kessra/common.hpp"

namespace kessra {

// Whether `text` ends with `suffix`, as a file name ends with ".h5".
bool EndsWith(const string& text, const string& suffix);

// Whether `filename` names a regular file of 0 bytes. The encoding of an
// empty message is 0 bytes, so a reader of weights or solver states asks this
// first: such a file restores nothing, and is most likely a write that never
// happened.
bool IsEmptyRegularFile(const string& filename);

// The one way the framework replaces a file whole. The new contents go to a
// temporary file of their own beside the target (its name, ".tmp." and six
// random characters; created anew, so that a file left by a killed writer is
// never reused), which is flushed to disk, renamed over the target, and
// followed by a flush of the folder: a reader finds the old file or the whole
// new one, also after a kill or a power loss. A symbolic link is followed, so
// that the file it names is replaced; an existing file's permissions and
// owner carry over. A directory, another file that is not a regular file (a
// device, a FIFO) and a file that the writer may not write are refused,
// never replaced.
//
//   PendingFile pending(filename);
//   CHECK(WriteInto(pending.fd())) << "... " << pending.Fail(errno_of_it);
//   pending.Commit();
//
// A failure is recorded with its reason, as the system states it ("No space
// left on device"), and removes the temporary file at once, so that even a
// failure that ends the process leaves nothing behind; the target stays as it
// was. The destructor removes the temporary file of a write that was not
// committed, also when a failed check unwinds the writer.
class PendingFile {
 public:
  explicit PendingFile(const string& target);
  ~PendingFile();

  // Whether nothing has failed so far.
  bool ok() const { return reason_.empty(); }
  // Why the write failed; empty while it has not.
  const string& reason() const { return reason_; }
  // The temporary file's name and its descriptor for writing (-1 after a
  // failure). A writer that opens the file by name finds it empty.
  const string& name() const { return name_; }
  int fd() const { return fd_; }

  // Marks the write failed and returns the reason, for the failure message:
  // the first failure's reason, or the one given (a system error number, or
  // a text) when it is the first.
  const string& Fail(int error);
  const string& Fail(const string& reason);

  // Writes all `size` bytes at the file's current offset; false, after
  // Fail, when that does not work.
  bool Write(const char* data, std::size_t size);

  // Unless the write has failed: flushes the file to disk, renames it over
  // the target and flushes the folder. Whether the target now holds the new
  // file. A failure there removes the temporary file and keeps the target.
  bool TryCommit();
  // TryCommit, and stops with "Failed to write file: <target>: <reason>"
  // when it fails.
  void Commit();

 private:
  void Discard();

  const string target_;
  string path_;  // the target with its symbolic links followed
  string name_;
  int fd_ = -1;
  string reason_;
  bool committed_ = false;
  DISABLE_COPY_AND_ASSIGN(PendingFile);
};

}  // namespace kessra

#endif  // KESSRA_UTIL_FILES_HPP_
