#include "kessra/util/io.hpp"

#include <fcntl.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <google/protobuf/text_format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <streambuf>

#include "kessra/util/check.hpp"
#include "kessra/util/files.hpp"

namespace kessra {

// ---- Message files ---------------------------------------------------------

using ::google::protobuf::io::CodedInputStream;
using ::google::protobuf::io::FileInputStream;
using ::google::protobuf::io::FileOutputStream;
using ::google::protobuf::io::ZeroCopyInputStream;
using ::google::protobuf::io::ZeroCopyOutputStream;

namespace {

// Closes a descriptor on every way out of a scope, also when a failed check
// throws on the gateway's thread.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ != -1) close(fd_);
  }
  // For a descriptor whose stream closed it already.
  void Forget() { fd_ = -1; }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;

 private:
  int fd_;
};

// Opens a file for reading and refuses anything but a regular file, naming
// it: a directory reads as empty, and a FIFO or a device may never end. The
// open itself does not wait, for a FIFO without a writer would block it.
int OpenRegularFileForReading(const char* filename) {
  int fd = open(filename, O_RDONLY | O_NONBLOCK);
  CHECK_NE(fd, -1) << "File not found: " << filename;
  ScopedFd closer(fd);
  struct stat file_stat;
  const bool is_regular_file =
      fstat(fd, &file_stat) == 0 && S_ISREG(file_stat.st_mode);
  CHECK(is_regular_file) << filename << " is not a regular file";
  const int flags = fcntl(fd, F_GETFL);
  if (flags != -1) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  closer.Forget();
  return fd;
}

}  // namespace

void CheckRegularFileIfPresent(const std::string& filename) {
  struct stat file_stat;
  if (stat(filename.c_str(), &file_stat) != 0) return;
  const bool is_regular_file = S_ISREG(file_stat.st_mode);
  CHECK(is_regular_file) << filename << " is not a regular file";
}

bool ReadProtoFromTextFile(const char* filename, Message* proto) {
  int fd = OpenRegularFileForReading(filename);
  ScopedFd closer(fd);
  FileInputStream stream(fd);
  ZeroCopyInputStream* input = &stream;
  return google::protobuf::TextFormat::Parse(input, proto);
}

bool ReadProtoFromBinaryFile(const char* filename, Message* proto) {
  int fd = OpenRegularFileForReading(filename);
  ScopedFd closer(fd);
  // The library no longer warns while it reads a large message; the size of
  // the file tells the same in advance.
  struct stat file_stat;
  if (fstat(fd, &file_stat) == 0 &&
      file_stat.st_size >= kProtoReadWarningBytes) {
    LOG(WARNING) << "Reading a large message from " << filename << ": "
                 << file_stat.st_size << " bytes; a message of more than "
                 << kProtoReadBytesLimit << " bytes does not parse.";
  }
  FileInputStream raw_input(fd);
  CodedInputStream coded_input(&raw_input);
  coded_input.SetTotalBytesLimit(kProtoReadBytesLimit);
  return proto->ParseFromCodedStream(&coded_input);
}

void ReadProtoFromBinaryFileOrDie(const char* filename, Message* proto) {
  CHECK(ReadProtoFromBinaryFile(filename, proto));
}

namespace {

// An output stream buffer that hands every byte straight to a pending file,
// so that the stream's state shows at once whether the bytes got there.
class PendingFileBuffer : public std::streambuf {
 public:
  explicit PendingFileBuffer(PendingFile* file) : file_(file) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return 0;
    const char byte = traits_type::to_char_type(c);
    return file_->Write(&byte, 1) ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    return file_->Write(data, static_cast<size_t>(size)) ? size : 0;
  }

 private:
  PendingFile* const file_;
};

// Why a message did not reach its file: the system's reason, or, when every
// write went through, the message itself (one of more than 2 GB, or one
// that lacks required fields, has no encoding).
const string& WriteFailure(PendingFile* file, int error) {
  return error != 0 ? file->Fail(error)
                    : file->Fail("the message cannot be encoded");
}

}  // namespace

void WriteProtoToTextFile(const Message& proto, const char* filename) {
  PendingFile pending(filename);
  const int fd = pending.fd();
  CHECK_NE(fd, -1) << "Cannot open file for writing: " << filename << ": "
                   << pending.reason();
  {
    // The descriptor stays the pending file's: the stream only writes to it,
    // and writes nothing more once a write has failed.
    FileOutputStream stream(fd);
    ZeroCopyOutputStream* output = &stream;
    CHECK(google::protobuf::TextFormat::Print(proto, output))
        << "Failed to write file: " << filename << ": "
        << WriteFailure(&pending, stream.GetErrno());
    // Most of the text is still buffered: only the flush shows whether it
    // reached the file (a full disk, for one).
    CHECK(stream.Flush()) << "Failed to write file: " << filename << ": "
                          << WriteFailure(&pending, stream.GetErrno());
  }
  pending.Commit();
}

void WriteProtoToBinaryFile(const Message& proto, const char* filename) {
  PendingFile pending(filename);
  PendingFileBuffer buffer(&pending);
  std::ostream output(&buffer);
  // A file that did not open fails here as well, with the reason it did not.
  CHECK(proto.SerializeToOstream(&output))
      << "Failed to write file: " << filename << ": "
      << WriteFailure(&pending, 0);
  pending.Commit();
}

}  // namespace kessra
