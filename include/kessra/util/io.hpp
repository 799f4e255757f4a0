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
// regular file"). Writers replace the file whole through a PendingFile
// (kessra/util/files.hpp): a reader finds the old file or the whole new one,
// and a write that fails leaves the old file as it was and stops, naming the
// file and the system's reason ("Failed to write file: NAME: No space left on
// device").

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

// ---- Images and datums -----------------------------------------------------
// An image travels as a file, as an 8-bit OpenCV image (cv::Mat: interleaved
// channels, blue-green-red for colour) or as a Datum record. A raw record
// holds channels x height x width bytes channel-planar, the sample of channel
// c at row h and column w at byte (c * height + h) * width + w; an encoded
// record holds the bytes of a compressed image file and leaves channels,
// height and width as they were. None of these keeps state: loader threads of
// several layers call them at once.

namespace cv {
class Mat;
}  // namespace cv

namespace kessra {

class Datum;

// The image, resized to width x height (bilinear) when both are positive; an
// empty image, after an ERROR line, when the file cannot be read or is not a
// regular file (a FIFO would block the reader, a device may never end).
cv::Mat ReadImageToCVMat(const std::string& filename, int height, int width,
                         bool is_color);
cv::Mat ReadImageToCVMat(const std::string& filename, int height, int width);
cv::Mat ReadImageToCVMat(const std::string& filename, bool is_color);
cv::Mat ReadImageToCVMat(const std::string& filename);

// Stores the file's bytes as an encoded record with the label; false, with
// the record unchanged, when the file cannot be read or is not a regular
// file.
bool ReadFileToDatum(const std::string& filename, int label, Datum* datum);

// Stores the image as a raw record (empty encoding) or encoded in the format
// the encoding names ("png", "jpg", ...); the file's own bytes when they
// already are that format at the requested size and colour. False, with the
// record unchanged, when the image cannot be read or encoded.
bool ReadImageToDatum(const std::string& filename, int label, int height,
                      int width, bool is_color, const std::string& encoding,
                      Datum* datum);

// The image of an encoded record, with the channels and depth stored in it;
// empty, after an ERROR line, when the bytes do not decode.
cv::Mat DecodeDatumToCVMatNative(const Datum& datum);
// The same as a 3-channel colour or 1-channel grey image.
cv::Mat DecodeDatumToCVMat(const Datum& datum, bool is_color);

// Stores an 8-bit image as a raw record; the label stays.
void CVMatToDatum(const cv::Mat& cv_img, Datum* datum);

// Stops unless a record holds exactly the channels x height x width values
// its dims declare: bytes in `data`, or floats in `float_data` when `data`
// is empty, the product formed in 64 bits. A few bytes of a record may
// declare gigabytes, so readers check before anything takes the shape. The
// message begins with `record`, which names the record ("The datum"). For
// raw records: an encoded one's size is known only once it is decoded.
void CheckDatumValues(const Datum& datum, const std::string& record);

// Replaces an encoded record by its raw form and answers true; a raw record,
// or one whose bytes do not decode, stays as it is and answers false.
bool DecodeDatumNative(Datum* datum);
bool DecodeDatum(Datum* datum, bool is_color);

}  // namespace kessra

#endif  // KESSRA_UTIL_IO_HPP_
