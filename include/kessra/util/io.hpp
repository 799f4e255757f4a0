// Input and output of messages, images and records.
#ifndef KESSRA_UTIL_IO_HPP_
#define KESSRA_UTIL_IO_HPP_

#include <google/protobuf/message.h>

#include <string>

namespace kessra {

// ---- Message files ---------------------------------------------------------
// One message per file, in the text format or in the wire format (exactly the
// message's encoding, with no header or length prefix). Readers take the file
// name first and return whether the contents parsed; a file that cannot be
// opened is fatal, and so is anything but a regular file ("NAME is not a
// regular file"). Writers create or truncate the file; any failure to open,
// write or close it is fatal and names the file.

using ::google::protobuf::Message;

// Largest wire-format message a reader accepts, in bytes.
constexpr int kProtoReadBytesLimit = 2147483647;
// Size from which a reader warns that the message it reads is large.
constexpr long long kProtoReadWarningBytes = 536870912;

bool ReadProtoFromTextFile(const char* filename, Message* proto);
inline bool ReadProtoFromTextFile(const std::string& filename, Message* proto) {
  return ReadProtoFromTextFile(filename.c_str(), proto);
}

bool ReadProtoFromBinaryFile(const char* filename, Message* proto);
inline bool ReadProtoFromBinaryFile(const std::string& filename,
                                    Message* proto) {
  return ReadProtoFromBinaryFile(filename.c_str(), proto);
}

void ReadProtoFromBinaryFileOrDie(const char* filename, Message* proto);
inline void ReadProtoFromBinaryFileOrDie(const std::string& filename,
                                         Message* proto) {
  ReadProtoFromBinaryFileOrDie(filename.c_str(), proto);
}

// For readers that open files themselves: stops when `filename` names a
// directory, a FIFO, a device or the like ("NAME is not a regular file"). A
// name that names nothing passes, so that the caller's own open reports it.
void CheckRegularFileIfPresent(const std::string& filename);

void WriteProtoToTextFile(const Message& proto, const char* filename);
inline void WriteProtoToTextFile(const Message& proto,
                                 const std::string& filename) {
  WriteProtoToTextFile(proto, filename.c_str());
}

void WriteProtoToBinaryFile(const Message& proto, const char* filename);
inline void WriteProtoToBinaryFile(const Message& proto,
                                   const std::string& filename) {
  WriteProtoToBinaryFile(proto, filename.c_str());
}

}  // namespace kessra

#endif  // KESSRA_UTIL_IO_HPP_
