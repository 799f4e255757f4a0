// Moving images between files, OpenCV images and Datum records.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kessra/proto/kessra.pb.h"
#include "kessra/util/check.hpp"
#include "kessra/util/io.hpp"

namespace kessra {

namespace {

// Closes a descriptor on every way out of a scope.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() { close(fd_); }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;

 private:
  int fd_;
};

std::string Lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Whether the file name's extension (the text after its last dot, or the
// whole name) names the encoding; "jpeg" files are "jpg" too.
bool MatchExt(const std::string& filename, const std::string& encoding) {
  const size_t dot = filename.rfind('.');
  const std::string ext =
      Lowercase(dot == std::string::npos ? filename : filename.substr(dot + 1));
  const std::string en = Lowercase(encoding);
  return ext == en || (en == "jpg" && ext == "jpeg");
}

// Decodes the record's bytes in place, without a copy: the decoder only
// reads them. Bytes the decoder refuses, an empty buffer among them, give an
// empty image rather than an exception that would end the caller's thread.
cv::Mat DecodeBytes(const Datum& datum, int flags) {
  CHECK(datum.encoded()) << "Datum not encoded";
  const std::string& data = datum.data();
  cv::Mat cv_img;
  if (!data.empty()) {
    const cv::Mat buffer(1, static_cast<int>(data.size()), CV_8UC1,
                         const_cast<char*>(data.data()));
    try {
      cv_img = cv::imdecode(buffer, flags);
    } catch (const cv::Exception&) {
      cv_img.release();
    }
  }
  if (!cv_img.data) {
    LOG(ERROR) << "Could not decode datum ";
  }
  return cv_img;
}

}  // namespace

cv::Mat ReadImageToCVMat(const std::string& filename, int height, int width,
                         bool is_color) {
  const int flags = is_color ? cv::IMREAD_COLOR : cv::IMREAD_GRAYSCALE;
  cv::Mat cv_img_origin;
  // The decoder opens the file with a waiting open and reads it to its end.
  struct stat file_stat;
  if (stat(filename.c_str(), &file_stat) == 0 && !S_ISREG(file_stat.st_mode)) {
    LOG(ERROR) << filename << " is not a regular file";
    return cv_img_origin;
  }
  try {
    cv_img_origin = cv::imread(filename, flags);
  } catch (const cv::Exception&) {
    cv_img_origin.release();
  }
  if (!cv_img_origin.data) {
    LOG(ERROR) << "Could not open or find file " << filename;
    return cv_img_origin;
  }
  if (height > 0 && width > 0) {
    cv::Mat cv_img;
    cv::resize(cv_img_origin, cv_img, cv::Size(width, height), 0, 0,
               cv::INTER_LINEAR);
    return cv_img;
  }
  return cv_img_origin;
}

cv::Mat ReadImageToCVMat(const std::string& filename, int height, int width) {
  return ReadImageToCVMat(filename, height, width, true);
}

cv::Mat ReadImageToCVMat(const std::string& filename, bool is_color) {
  return ReadImageToCVMat(filename, 0, 0, is_color);
}

cv::Mat ReadImageToCVMat(const std::string& filename) {
  return ReadImageToCVMat(filename, 0, 0, true);
}

bool ReadFileToDatum(const std::string& filename, int label, Datum* datum) {
  // The open does not wait: a FIFO without a writer would block it. Only
  // regular files get as far as a read, which then waits as usual.
  const int fd = open(filename.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd == -1) return false;
  ScopedFd closer(fd);
  // Only a regular file has a size to trust before the buffer is allocated;
  // a directory opens too but has none.
  struct stat file_stat;
  if (fstat(fd, &file_stat) != 0 || !S_ISREG(file_stat.st_mode)) return false;
  const int flags = fcntl(fd, F_GETFL);
  if (flags != -1) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::string buffer(static_cast<size_t>(file_stat.st_size), '\0');
  size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t got = read(fd, &buffer[done], buffer.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  datum->set_data(std::move(buffer));
  datum->set_label(label);
  datum->set_encoded(true);
  return true;
}

bool ReadImageToDatum(const std::string& filename, int label, int height,
                      int width, bool is_color, const std::string& encoding,
                      Datum* datum) {
  cv::Mat cv_img = ReadImageToCVMat(filename, height, width, is_color);
  if (!cv_img.data) return false;
  if (encoding.empty()) {
    CVMatToDatum(cv_img, datum);
    datum->set_label(label);
    return true;
  }
  if ((cv_img.channels() == 3) == is_color && !height && !width &&
      MatchExt(filename, encoding)) {
    return ReadFileToDatum(filename, label, datum);
  }
  std::vector<uchar> buf;
  bool encoded = false;
  try {
    encoded = cv::imencode("." + encoding, cv_img, buf);
  } catch (const cv::Exception& e) {
    LOG(ERROR) << "Could not encode " << filename << " as " << encoding << ": "
               << e.what();
    return false;
  }
  if (!encoded) {
    LOG(ERROR) << "Could not encode " << filename << " as " << encoding;
    return false;
  }
  datum->set_data(
      std::string(reinterpret_cast<const char*>(buf.data()), buf.size()));
  datum->set_label(label);
  datum->set_encoded(true);
  return true;
}

cv::Mat DecodeDatumToCVMatNative(const Datum& datum) {
  return DecodeBytes(datum, cv::IMREAD_UNCHANGED);
}

cv::Mat DecodeDatumToCVMat(const Datum& datum, bool is_color) {
  return DecodeBytes(datum, is_color ? cv::IMREAD_COLOR : cv::IMREAD_GRAYSCALE);
}

void CVMatToDatum(const cv::Mat& cv_img, Datum* datum) {
  CHECK(cv_img.depth() == CV_8U) << "Image data type must be unsigned byte";
  const int datum_channels = cv_img.channels();
  const int datum_height = cv_img.rows;
  const int datum_width = cv_img.cols;
  datum->set_channels(datum_channels);
  datum->set_height(datum_height);
  datum->set_width(datum_width);
  datum->clear_data();
  datum->clear_float_data();
  datum->set_encoded(false);
  const size_t plane = static_cast<size_t>(datum_height) * datum_width;
  std::string buffer(plane * datum_channels, '\0');
  // Rows are addressed one by one: a region view's rows are not contiguous.
  for (int h = 0; h < datum_height; ++h) {
    const uchar* ptr = cv_img.ptr<uchar>(h);
    char* out = &buffer[0] + static_cast<size_t>(h) * datum_width;
    for (int w = 0; w < datum_width; ++w) {
      for (int c = 0; c < datum_channels; ++c) {
        out[c * plane + w] = static_cast<char>(*ptr++);
      }
    }
  }
  datum->set_data(std::move(buffer));
}

void CheckDatumValues(const Datum& datum, const std::string& record) {
  const std::string& data = datum.data();
  // Three stored ints can name more positions than 64 bits count; such a
  // size saturates, and no record holds that many values.
  int64_t datum_size = 0;
  if (__builtin_mul_overflow(static_cast<int64_t>(datum.channels()),
                             static_cast<int64_t>(datum.height()),
                             &datum_size) ||
      __builtin_mul_overflow(datum_size, static_cast<int64_t>(datum.width()),
                             &datum_size)) {
    datum_size = std::numeric_limits<int64_t>::max();
  }
  const int64_t datum_values = !data.empty() ? static_cast<int64_t>(data.size())
                                             : datum.float_data_size();
  CHECK_EQ(datum_values, datum_size)
      << record << " must hold channels x height x width values";
}

bool DecodeDatumNative(Datum* datum) {
  if (!datum->encoded()) return false;
  const cv::Mat cv_img = DecodeDatumToCVMatNative(*datum);
  if (!cv_img.data) return false;
  CVMatToDatum(cv_img, datum);
  return true;
}

bool DecodeDatum(Datum* datum, bool is_color) {
  if (!datum->encoded()) return false;
  const cv::Mat cv_img = DecodeDatumToCVMat(*datum, is_color);
  if (!cv_img.data) return false;
  CVMatToDatum(cv_img, datum);
  return true;
}

}  // namespace kessra
