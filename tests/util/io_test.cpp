/*
 * Exercises writing protobuf messages to text and binary files and reading them back, along with
 * the failures that stop the process. Builder functions supply small and large messages, which are
 * written into the fixture's directory, read into fresh objects and compared by MessageDifferencer
 * or by raw bytes. A parse that fails answers false, whereas missing or non-regular inputs and
 * failed writes end in fatal checks, observed in death-test children or as a CheckError while
 * ScopedThrowingChecks is alive. The write failures also list the directory, since neither a
 * damaged target nor a temporary file may remain.
 */
#include "kessra/util/io.hpp"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "kessra/proto/kessra.pb.h"
#include "kessra/util/check.hpp"
#include "support/test_files.hpp"

namespace kessra {
namespace {

using google::protobuf::util::MessageDifferencer;
using test::Literal;
using test::LogCapture;
using test::ReadWholeFile;

class MessageFileTest : public test::TempDirTest {};

NetParameter SmallNet() {
  NetParameter net;
  net.set_name("small");
  LayerParameter* layer = net.add_layer();
  layer->set_name("ip");
  layer->set_type("InnerProduct");
  layer->add_bottom("data");
  layer->add_top("ip");
  layer->mutable_inner_product_param()->set_num_output(3);
  BlobProto* blob = layer->add_blobs();
  blob->mutable_shape()->add_dim(3);
  // 1e-20f is far smaller than a fixed number of decimals would keep, so it shows whether the text
  // form loses small values.
  for (float v : {0.5f, -1.0f, 1e-20f}) blob->add_data(v);
  return net;
}

// A blob large enough to pass every buffer between the writer and the file.
BlobProto LargeBlob() {
  BlobProto blob;
  blob.mutable_shape()->add_dim(100000);
  // Multiples of 0.25 up to 24999.75 are exact in a float, so equality after reading back is a
  // fair demand in both formats.
  for (int i = 0; i < 100000; ++i) blob.add_data(i * 0.25f);
  return blob;
}

SolverState SmallState() {
  SolverState state;
  state.set_iter(1200);
  state.set_learned_net("snap_iter_1200.kessramodel");
  state.add_history()->add_double_data(0.125);
  state.set_current_step(2);
  return state;
}

TEST_F(MessageFileTest, WrittenMessagesReadBackEqual) {
  struct Case {
    const char* name;
    // Held through the base class so that one loop serves several message types. New() on it makes
    // an empty object of the same type to read into.
    std::unique_ptr<Message> message;
  };
  Case cases[] = {
      {"net", std::make_unique<NetParameter>(SmallNet())},
      {"state", std::make_unique<SolverState>(SmallState())},
      {"blob", std::make_unique<BlobProto>(LargeBlob())},
      {"empty", std::make_unique<Datum>()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text_file = Path(std::string(c.name) + ".prototxt");
    WriteProtoToTextFile(*c.message, text_file);
    std::unique_ptr<Message> from_text(c.message->New());
    EXPECT_TRUE(ReadProtoFromTextFile(text_file, from_text.get()));
    EXPECT_TRUE(MessageDifferencer::Equals(*c.message, *from_text));

    const std::string binary_file = Path(std::string(c.name) + ".binaryproto");
    WriteProtoToBinaryFile(*c.message, binary_file);
    // The file is the bare encoding, nothing before or after it.
    EXPECT_EQ(ReadWholeFile(binary_file), c.message->SerializeAsString());
    std::unique_ptr<Message> from_binary(c.message->New());
    EXPECT_TRUE(ReadProtoFromBinaryFile(binary_file, from_binary.get()));
    EXPECT_TRUE(MessageDifferencer::Equals(*c.message, *from_binary));
    std::unique_ptr<Message> or_die(c.message->New());
    // The OrDie form reports failure by ending the process, so reaching the comparison already
    // means that the file parsed.
    ReadProtoFromBinaryFileOrDie(binary_file, or_die.get());
    EXPECT_TRUE(MessageDifferencer::Equals(*c.message, *or_die));
  }
}

TEST_F(MessageFileTest, ReadingReplacesWhatTheMessageHeld) {
  struct Case {
    const char* name;
    std::string contents;
    bool binary;
    bool parses;
    const char* name_after;  // the net's name after reading
  };
  // Empty input is valid in both formats and yields an empty message, so it parses. An unknown
  // field name, an unclosed brace and a binary message cut after 9 bytes do not.
  const Case cases[] = {
      {"empty text", "", false, true, ""},
      {"empty binary", "", true, true, ""},
      {"text", "name: \"from_file\"", false, true, "from_file"},
      {"binary", SmallNet().SerializeAsString(), true, true, "small"},
      {"misspelt field", "nmae: \"x\"", false, false, nullptr},
      {"bad syntax", "layer {", false, false, nullptr},
      {"truncated binary", SmallNet().SerializeAsString().substr(0, 9), true,
       false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = WriteFile("in", c.contents);
    NetParameter net;
    // A name and an input entry are set first to tell replacing from merging: a merge would keep
    // the repeated entry, and empty input would keep the name.
    net.set_name("before");
    net.add_input("before");
    const bool parsed = c.binary ? ReadProtoFromBinaryFile(file, &net)
                                 : ReadProtoFromTextFile(file, &net);
    EXPECT_EQ(parsed, c.parses);
    // Must come before the checks below, because name_after is null for input that does not parse
    // and no string may be built from it. What net holds after a failed parse is left unchecked.
    if (!c.parses) continue;
    EXPECT_EQ(net.has_name(), std::string(c.name_after) != "");
    EXPECT_EQ(net.name(), c.name_after);
    EXPECT_EQ(net.input_size(), 0);
  }
}

TEST_F(MessageFileTest, WritingReplacesTheWholeFile) {
  NetParameter large = SmallNet();
  *large.mutable_layer(0)->add_blobs() = LargeBlob();
  NetParameter small;
  small.set_name("s");

  const std::string binary_file = Path("net.binaryproto");
  // The large message goes first. A writer that did not cut the old contents would leave their
  // tail behind the short message.
  WriteProtoToBinaryFile(large, binary_file);
  WriteProtoToBinaryFile(small, binary_file);
  EXPECT_EQ(ReadWholeFile(binary_file), small.SerializeAsString());

  const std::string text_file = Path("net.prototxt");
  WriteProtoToTextFile(large, text_file);
  WriteProtoToTextFile(small, text_file);
  EXPECT_EQ(ReadWholeFile(text_file), "name: \"s\"\n");
}

TEST_F(MessageFileTest, TextFilesAreCreatedReadableByAll) {
  // A umask of 022 leaves 0644 intact and makes the expected bits independent of the environment.
  // It applies to the whole process, so the old value returns right after the write.
  const mode_t old_mask = umask(022);
  WriteProtoToTextFile(SmallNet(), Path("net.prototxt"));
  umask(old_mask);
  const auto permissions =
      std::filesystem::status(Path("net.prototxt")).permissions();
  EXPECT_EQ(permissions, std::filesystem::perms(0644));
}

TEST_F(MessageFileTest, LargeFilesAreAnnouncedBeforeReading) {
  struct Case {
    long long size;
    bool warns;
  };
  // The limit itself belongs to the warning side: a file of exactly kProtoReadWarningBytes is
  // announced, one a byte shorter is not.
  const Case cases[] = {{kProtoReadWarningBytes - 1, false},
                        {kProtoReadWarningBytes, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // A sparse file of zero bytes: large on paper, cheap to make, and its
    // parse ends at the first byte (a zero tag).
    const std::string file = Path("large.binaryproto");
    std::filesystem::resize_file(WriteFile("large.binaryproto", ""), c.size);
    LogCapture log;
    BlobProto blob;
    // The result is ignored because only the announcement matters here.
    ReadProtoFromBinaryFile(file, &blob);
    int warnings = 0;
    // The whole line is compared, so the path and the exact byte count have to appear in it.
    for (const auto& [severity, text] : log.lines()) {
      if (severity == google::GLOG_WARNING &&
          text == "Reading a large message from " + file + ": " +
                      std::to_string(c.size) +
                      " bytes; a message of more than 2147483647 bytes does "
                      "not parse.") {
        ++warnings;
      }
    }
    EXPECT_EQ(warnings, c.warns ? 1 : 0);
  }
}

TEST_F(MessageFileTest, MissingInputFilesAreFatal) {
  const std::string missing = Path("missing.prototxt");
  // The pair in parentheses is the check's two operands as printed: the descriptor from the failed
  // open and the constant -1.
  const std::string message =
      "Check failed: fd != -1 (-1 vs. -1) File not found: " + missing;
  NetParameter net;
  EXPECT_DEATH(ReadProtoFromTextFile(missing, &net), Literal(message));
  EXPECT_DEATH(ReadProtoFromBinaryFile(missing, &net), Literal(message));
  EXPECT_DEATH(ReadProtoFromBinaryFileOrDie(missing, &net), Literal(message));
}

// A directory reads as empty, a FIFO without a writer blocks the open, and a
// device such as /dev/zero never ends: each is refused by name at once.
TEST_F(MessageFileTest, InputsThatAreNotRegularFilesAreFatal) {
  const std::string fifo = Path("fifo");
  ASSERT_TRUE(mkfifo(fifo.c_str(), 0600) == 0 || errno == EEXIST);
  const std::string dir = Path("dir");
  std::filesystem::create_directories(dir);
  // Each name goes through all three readers as well as the check itself, so a reader that opened
  // its file without checking would be noticed.
  for (const std::string& name : {fifo, dir, std::string("/dev/zero")}) {
    SCOPED_TRACE(name);
    const std::string message =
        "Check failed: is_regular_file " + name + " is not a regular file";
    NetParameter net;
    EXPECT_DEATH(ReadProtoFromTextFile(name, &net), Literal(message));
    EXPECT_DEATH(ReadProtoFromBinaryFile(name, &net), Literal(message));
    EXPECT_DEATH(ReadProtoFromBinaryFileOrDie(name, &net), Literal(message));
    EXPECT_DEATH(CheckRegularFileIfPresent(name), Literal(message));
  }
  // A missing name is left to the caller's own open; a regular file passes.
  CheckRegularFileIfPresent(Path("missing"));
  // These two calls run in the test process itself, so returning is the result: a failed check
  // would end the whole program.
  CheckRegularFileIfPresent(WriteFile("regular", ""));
}

TEST_F(MessageFileTest, UnparsableBinaryFileIsFatalForOrDie) {
  // All three bytes have the continuation bit set, so they begin a varint tag that does not end
  // before the file does, and the binary parse must fail.
  const std::string file = WriteFile("garbage", "\xff\xff\xff");
  NetParameter net;
  EXPECT_DEATH(
      ReadProtoFromBinaryFileOrDie(file, &net),
      Literal("Check failed: ReadProtoFromBinaryFile(filename, proto) "));
}

// Every way a write can fail stops the process and names the file and the
// system's reason; none of them passes for success. The limit on file sizes
// stands for a full disk.
TEST_F(MessageFileTest, FailedWritesAreFatalAndNameTheFileAndTheReason) {
  NetParameter small = SmallNet();
  NetParameter large = SmallNet();
  *large.mutable_layer(0)->add_blobs() = LargeBlob();
  // Larger than the limit below, smaller than the text stream's buffer.
  NetParameter medium = SmallNet();
  BlobProto* values = medium.mutable_layer(0)->add_blobs();
  // Text format puts each value on a line of its own, at least 8 bytes with its newline as in
  // "data: 0", so 300 values take 2400 bytes or more. That exceeds the limit of 2048 while still
  // fitting the stream's buffer, which moves the failure from Print to Flush.
  for (int i = 0; i < 300; ++i) values->add_data(i * 0.25f);
  const std::string no_dir = Path("no/such/dir/net.bin");
  const std::string folder = Path("folder");
  // Created before the loop, this folder is the one entry that the listing after each case may
  // show. net.bin must not appear there, even after the cases with a size limit.
  std::filesystem::create_directory(folder);
  const std::string file = Path("net.bin");
  struct Case {
    const char* name;
    bool text;
    const NetParameter* message;
    std::string file;
    rlim_t size_limit;  // 0: none
    std::string expected;
  };
  // A binary write reports a target it cannot open through the same check as a write cut short,
  // while the text path checks its descriptor separately, hence two prefixes.
  const std::string binary_check =
      "Check failed: proto.SerializeToOstream(&output) Failed to write file: ";
  const std::string text_open_check =
      "Check failed: fd != -1 (-1 vs. -1) Cannot open file for writing: ";
  const Case cases[] = {
      {"binary, missing folder", false, &small, no_dir, 0,
       binary_check + no_dir + ": No such file or directory"},
      {"binary, onto a folder", false, &small, folder, 0,
       binary_check + folder + ": Is a directory"},
      {"binary, onto a device", false, &small, "/dev/full", 0,
       binary_check + "/dev/full: not a regular file"},
      {"binary, disk full", false, &large, file, 4096,
       binary_check + file + ": File too large"},
      {"text, missing folder", true, &small, no_dir, 0,
       text_open_check + no_dir + ": No such file or directory"},
      {"text, onto a folder", true, &small, folder, 0,
       text_open_check + folder + ": Is a directory"},
      {"text, disk full while printing", true, &large, file, 4096,
       "Check failed: google::protobuf::TextFormat::Print(proto, output) "
       "Failed to write file: " +
           file + ": File too large"},
      // The limit leaves room for the death message's capture.
      {"text, disk full when flushing", true, &medium, file, 2048,
       "Check failed: stream.Flush() Failed to write file: " + file +
           ": File too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto write = [&c] {
      // Declared outside the if so that the limit lasts until the write has run. The lambda is
      // called within the death test, so the limit binds the child and the test process can go on
      // writing.
      std::unique_ptr<test::ScopedFileSizeLimit> full_disk;
      if (c.size_limit > 0) {
        full_disk = std::make_unique<test::ScopedFileSizeLimit>(c.size_limit);
      }
      if (c.text) {
        WriteProtoToTextFile(*c.message, c.file);
      } else {
        WriteProtoToBinaryFile(*c.message, c.file);
      }
    };
    EXPECT_DEATH(write(), Literal(c.expected));
    // Not even the process's end left a temporary file behind.
    EXPECT_EQ(test::FilesIn(Path("")), (std::set<std::string>{"folder"}));
  }
}

// A write that fails leaves the earlier file as it was, and a write that
// works gives the name a new file rather than rewriting the old one.
TEST_F(MessageFileTest, WritesReplaceTheOldFileOrLeaveIt) {
  NetParameter large = SmallNet();
  *large.mutable_layer(0)->add_blobs() = LargeBlob();
  for (const bool text : {false, true}) {
    SCOPED_TRACE(text ? "text" : "binary");
    const std::string file = WriteFile("net", "the earlier file");
    // The hard link shares the old file's contents. Rewriting the file in place would change what
    // "earlier" reads, while giving the name a new file leaves it alone.
    std::filesystem::create_hard_link(file, Path("earlier"));
    const auto write = [&](const NetParameter& net) {
      if (text) {
        WriteProtoToTextFile(net, file);
      } else {
        WriteProtoToBinaryFile(net, file);
      }
    };
    try {
      // While this object lives, a failed check throws instead of ending the process, so the
      // directory can be inspected afterwards. Both guards end with the try block, which lifts the
      // size limit before the second write.
      ScopedThrowingChecks throwing;
      test::ScopedFileSizeLimit full_disk(4096);
      write(large);
      // Reached only when write returns normally, which would mean that the failure was swallowed.
      ADD_FAILURE() << "the write did not fail";
    } catch (const CheckError& error) {
      EXPECT_NE(std::string(error.what()).find(": File too large"),
                std::string::npos)
          << error.what();
    }
    EXPECT_EQ(ReadWholeFile(file), "the earlier file");
    EXPECT_EQ(test::FilesIn(Path("")),
              (std::set<std::string>{"earlier", "net"}));
    write(SmallNet());
    NetParameter read;
    EXPECT_TRUE(text ? ReadProtoFromTextFile(file, &read)
                     : ReadProtoFromBinaryFile(file, &read));
    EXPECT_TRUE(MessageDifferencer::Equals(read, SmallNet()));
    EXPECT_EQ(ReadWholeFile(Path("earlier")), "the earlier file");
    // Both names have to go before the second format runs, because create_hard_link throws when
    // its target name already exists.
    std::filesystem::remove(Path("earlier"));
    std::filesystem::remove(file);
  }
}

}  // namespace
}  // namespace kessra
