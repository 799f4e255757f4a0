/*
 * Checks that files are replaced as a whole, so that a failed or abandoned write leaves the old
 * contents in place. PendingFile collects bytes in a temporary beside its target and puts that in
 * the target's place on commit; a failure is kept as a reason until the caller asks or commits.
 * PendingFileTest drives this class directly through links, permissions, unsuitable targets and a
 * file size limit. WritersTest then runs the writers of messages, weights, snapshots and dumps
 * through the same success and failure. The order of use is construct, write, commit, with ok()
 * showing whether anything has failed so far.
 */
#include "kessra/util/files.hpp"

#include <google/protobuf/text_format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kessra/layers/detection_accuracy_layer.hpp"
#include "kessra/net.hpp"
#include "kessra/proto/kessra.pb.h"
#include "kessra/sgd_solvers.hpp"
#include "kessra/util/check.hpp"
#include "kessra/util/io.hpp"
#include "support/log_capture.hpp"
#include "support/test_files.hpp"

namespace kessra {
namespace {

TEST(EndsWithTest, ComparesTheLastCharacters) {
  // The comparison respects case and position: "net.h5.bak" merely contains ".h5". A text shorter
  // than the suffix, such as "h5", has to give false without reading before its start, and an
  // empty suffix fits even an empty text.
  const struct {
    const char* text;
    const char* suffix;
    bool ends;
  } kCases[] = {
      {"net.h5", ".h5", true},
      {"net.h5.bak", ".h5", false},
      {"h5", ".h5", false},
      {".h5", ".h5", true},
      {"net.H5", ".h5", false},
      {"net", "", true},
      {"", "", true},
      {"", ".h5", false},
      {"model.kessramodel", ".h5", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.ends, EndsWith(c.text, c.suffix))
        << '"' << c.text << "\" ends with \"" << c.suffix << '"';
  }
}

TEST(IsEmptyRegularFileTest, OnlyARegularFileOfNoBytes) {
  test::TempDir dir;
  // The unnamed stream is destroyed at the end of the statement, so the file exists, closed and
  // without bytes, before it is examined.
  std::ofstream(dir.path("empty"));
  std::ofstream(dir.path("one")) << 'x';
  std::filesystem::create_directory(dir.path("folder"));
  EXPECT_TRUE(IsEmptyRegularFile(dir.path("empty")));
  EXPECT_FALSE(IsEmptyRegularFile(dir.path("one")));
  EXPECT_FALSE(IsEmptyRegularFile(dir.path("folder")));
  EXPECT_FALSE(IsEmptyRegularFile(dir.path("missing")));
  // A device can report a size of 0 as well, so the size alone would give the wrong answer here;
  // the file type has to be looked at too.
  EXPECT_FALSE(IsEmptyRegularFile("/dev/null"));
}

class PendingFileTest : public test::TempDirTest {
 protected:
  // Comparing the full set of names makes a forgotten temporary show up as an extra one.
  std::set<std::string> Files() const { return test::FilesIn(Path("")); }
};

TEST_F(PendingFileTest, CommitReplacesTheTargetWithANewFile) {
  const std::string target = WriteFile("state", "old");
  // A second name of the old file sees whether it is rewritten in place.
  std::filesystem::create_hard_link(target, Path("old link"));
  {
    PendingFile pending(target);
    ASSERT_TRUE(pending.ok()) << pending.reason();
    const std::string temporary = pending.name();
    // The suffix ".tmp." has five characters and six more follow it, which gives the 11 below. For
    // a target "state" the name is "state.tmp." and six characters that tell one write from
    // another.
    EXPECT_EQ(temporary.substr(0, target.size() + 5), target + ".tmp.");
    EXPECT_EQ(temporary.size(), target.size() + 11);
    EXPECT_TRUE(pending.Write("new", 3));
    // The bytes are in the temporary as soon as Write returns, not first at the commit, while the
    // target still reads as before.
    EXPECT_EQ(test::ReadWholeFile(temporary), "new");
    EXPECT_EQ(test::ReadWholeFile(target), "old");
    pending.Commit();
    EXPECT_TRUE(pending.ok());
  }
  // By now the destructor has run as well, and it has to leave a committed file alone.
  EXPECT_EQ(test::ReadWholeFile(target), "new");
  EXPECT_EQ(test::ReadWholeFile(Path("old link")), "old");
  EXPECT_EQ(Files(), (std::set<std::string>{"old link", "state"}));
}

TEST_F(PendingFileTest, AnUncommittedFileIsRemovedAndTheTargetKept) {
  const std::string target = WriteFile("state", "old");
  {
    // Leaving the block without a commit is how a write is given up: the destructor then deletes
    // the temporary, whatever has been written to it.
    PendingFile pending(target);
    pending.Write("half written", 12);
  }
  EXPECT_EQ(test::ReadWholeFile(target), "old");
  EXPECT_EQ(Files(), std::set<std::string>{"state"});
}

TEST_F(PendingFileTest, EveryWriteHasATemporaryOfItsOwn) {
  const std::string target = Path("state");
  // What killed writers left behind, under the names they used.
  WriteFile("state.tmp", "left by a kill");
  // Two writers are open on one target at once. With a shared temporary their bytes would mix, and
  // the commit of one would take the file away from the other. Here the second commits while the
  // first's bytes stay in its own file.
  PendingFile first(target);
  PendingFile second(target);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first.name(), second.name());
  EXPECT_NE(first.name(), target + ".tmp");
  first.Write("first", 5);
  second.Write("second", 6);
  second.Commit();
  EXPECT_EQ(test::ReadWholeFile(target), "second");
  EXPECT_EQ(test::ReadWholeFile(first.name()), "first");
  EXPECT_EQ(test::ReadWholeFile(target + ".tmp"), "left by a kill");
}

TEST_F(PendingFileTest, ALinkedFileIsReplacedAndTheLinkKept) {
  std::filesystem::create_directory(Path("runs"));
  const std::string real = WriteFile("runs/weights", "old");
  // A relative link is resolved from the folder that holds it, so this one leads to the file just
  // made in runs.
  std::filesystem::create_symlink("runs/weights", Path("latest"));
  PendingFile pending(Path("latest"));
  // The temporary is named after the file the link leads to and so lies in the same folder as that
  // file. Replacing the path "latest" itself would turn the link into a plain file and leave the
  // real weights old.
  EXPECT_EQ(pending.name().substr(0, real.size()), real);
  pending.Write("new", 3);
  pending.Commit();
  EXPECT_TRUE(std::filesystem::is_symlink(Path("latest")));
  EXPECT_EQ(test::ReadWholeFile(real), "new");
}

TEST_F(PendingFileTest, TheNewFileKeepsTheOldPermissions) {
  const std::string target = WriteFile("private", "old");
  // The replacement is a different file, so the mode has to be carried over to it. Otherwise
  // saving could open an owner-only file to other users.
  std::filesystem::permissions(target, std::filesystem::perms(0600));
  {
    PendingFile pending(target);
    pending.Commit();
  }
  EXPECT_EQ(std::filesystem::status(target).permissions(),
            std::filesystem::perms(0600));
  // A new target has no mode to copy, so it gets the usual 0666 less the mask: 0666 without 022 is
  // 0644. The mask belongs to the whole process, so it is set to a known value here and put back
  // after the commit.
  const mode_t old_mask = umask(022);
  {
    PendingFile pending(Path("new"));
    pending.Commit();
  }
  umask(old_mask);
  EXPECT_EQ(std::filesystem::status(Path("new")).permissions(),
            std::filesystem::perms(0644));
}

// Each failure keeps the system's reason, leaves no temporary file and no
// target behind, and the write cannot be committed.
TEST_F(PendingFileTest, FailuresKeepTheirReasonAndLeaveNothing) {
  WriteFile("a file", "");
  std::filesystem::create_directory(Path("a folder"));
  const std::string fifo = Path("fifo");
  // Opening a FIFO for writing normally waits for a reader, so a plain open of this target would
  // hang the test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string target;
    std::vector<std::string> reasons;  // any of them, by the file system
  };
  // The FIFO and /dev/full are refused for their type. /dev/full can be opened for writing, but a
  // commit would put a plain file where the device was.
  const Case cases[] = {
      {Path("no/such/folder/state"), {"No such file or directory"}},
      {Path("a file/state"), {"Not a directory"}},
      {Path("a folder"), {"Is a directory"}},
      {Path("a folder/"), {"Is a directory"}},
      {fifo, {"not a regular file"}},
      {"/dev/full", {"not a regular file"}},
      {"", {"No such file or directory"}},
      // A place where no one may write, root included.
      {"/sys/kessra_state", {"Permission denied", "Read-only file system"}},
  };
  // Taken once the file, folder and FIFO exist, so each case is held against the same set of
  // names.
  const std::set<std::string> before = Files();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    PendingFile pending(c.target);
    EXPECT_FALSE(pending.ok());
    // A failed file has no descriptor, and Write and TryCommit return false without stopping the
    // process. A caller may therefore write on and look at the outcome once, at the end.
    EXPECT_EQ(pending.fd(), -1);
    EXPECT_NE(std::find(c.reasons.begin(), c.reasons.end(), pending.reason()),
              c.reasons.end())
        << pending.reason();
    EXPECT_FALSE(pending.Write("x", 1));
    EXPECT_FALSE(pending.TryCommit());
    EXPECT_EQ(Files(), before);
  }
  EXPECT_TRUE(std::filesystem::is_empty(Path("a folder")));
  EXPECT_FALSE(std::filesystem::exists("/sys/kessra_state"));
}

// A file its owner made read-only stays, though the folder would let a
// rename replace it. Root may write any file, so the check runs as another
// user in a child process when the test runs as root.
TEST_F(PendingFileTest, AFileTheWriterMayNotWriteIsKept) {
  const std::string folder = Path("shared");
  std::filesystem::create_directory(folder);
  const std::string target = folder + "/weights";
  { std::ofstream(target) << "old"; }
  // The three modes leave the file's own mode as the obstacle: 0711 lets another user pass through
  // the test folder, 0777 lets them create and rename in "shared", and 0444 denies writing the
  // file itself.
  std::filesystem::permissions(Path(""), std::filesystem::perms(0711));
  std::filesystem::permissions(folder, std::filesystem::perms(0777));
  std::filesystem::permissions(target, std::filesystem::perms(0444));
  // True when the refusal is known as soon as the object is made and the commit fails as well. The
  // same check serves this process and the child.
  const auto attempt = [&target] {
    PendingFile pending(target);
    return pending.reason() == "Permission denied" && !pending.TryCommit();
  };
  if (geteuid() != 0) {
    EXPECT_TRUE(attempt());
  } else {
    // Giving up root in all three user ids cannot be undone, so a child does it and the test
    // process keeps its rights.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      const uid_t nobody = 65534;
      // The order matters: groups, then group ids, then user ids. Once the user id is no longer
      // root, the process may not change the others.
      if (setgroups(0, nullptr) != 0 ||
          setresgid(nobody, nobody, nobody) != 0 ||
          setresuid(nobody, nobody, nobody) != 0) {
        // _exit skips the exit handlers and destructors, which belong to the parent. Status 2
        // means the user could not be changed and leads to a skip, while 1 means the check itself
        // failed.
        _exit(2);
      }
      _exit(attempt() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The exit status has a meaning only after a normal end, so a child killed by a signal fails
    // the test here.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot become another user";
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_EQ(test::ReadWholeFile(target), "old");
  EXPECT_EQ(test::FilesIn(folder), std::set<std::string>{"weights"});
}

TEST_F(PendingFileTest, AFullDiskKeepsTheOldFileAndRemovesTheNewOne) {
  const std::string target = WriteFile("state", "old");
  PendingFile pending(target);
  // 64 KiB against a limit of 4096 bytes: the start may still fit, but the write cannot finish,
  // much as on a disk that fills up.
  const std::string big(64 * 1024, 'x');
  {
    // The limit ends with the block, so it covers the write and not the checks that follow.
    test::ScopedFileSizeLimit full_disk(4096);
    EXPECT_FALSE(pending.Write(big.data(), big.size()));
  }
  EXPECT_EQ(pending.reason(), "File too large");
  EXPECT_FALSE(pending.TryCommit());
  EXPECT_EQ(test::ReadWholeFile(target), "old");
  // The pending file is still in scope, so the failure itself removed the temporary and not the
  // destructor.
  EXPECT_EQ(Files(), std::set<std::string>{"state"});
}

TEST_F(PendingFileTest, TheFirstReasonStays) {
  PendingFile pending(Path("state"));
  // Fail takes an errno value or a text and returns the reason in force. A later failure is often
  // a consequence of the first, so the second call gets the first reason back.
  EXPECT_EQ(pending.Fail(ENOSPC), "No space left on device");
  EXPECT_EQ(pending.Fail("another"), "No space left on device");
  EXPECT_TRUE(Files().empty());
}

TEST_F(PendingFileTest, AFailedCommitStopsWithTheFileAndTheReason) {
  const std::string target = Path("no/such/dir/state");
  // The constructor records the failure and goes on. Commit is the call that stops the process,
  // where TryCommit would return false.
  PendingFile pending(target);
  EXPECT_DEATH(
      pending.Commit(),
      test::Literal("Check failed: TryCommit() Failed to write file: " +
                    target + ": No such file or directory"));
  // The failure removed the temporary before the process ended.
  const std::string written = Path("state");
  // The object is made inside the statement, so its temporary is created in the child, in the
  // folder that the parent lists afterwards. A process ended by a failed check runs no destructors
  // for it, so a temporary left to the destructor would show up there.
  EXPECT_DEATH(
      {
        PendingFile full(written);
        full.Fail(ENOSPC);
        full.Commit();
      },
      test::Literal("Failed to write file: " + written +
                    ": No space left on device"));
  EXPECT_TRUE(Files().empty());
}

// ---- The writers ------------------------------------------------------------

// Every writer of a whole file takes the one path: over existing files it
// gives each name a new file (a second name of an old file keeps the old
// bytes, so nothing was rewritten in place) and leaves no temporary file; on
// a full disk it fails naming the file and the system's reason, and the old
// files stay as they were. (HDF5Output appends to its file while the net
// runs, and so is not one of them.)
class WritersTest : public test::TempDirTest {
 protected:
  // The dump directory is a setting outside the fixture, so it is put back for later tests. The
  // old value was read when the fixture was constructed, before the test body changed it.
  void TearDown() override {
    SetDetectionDumpDirectory(previous_dump_directory_);
    test::TempDirTest::TearDown();
  }
  const std::string previous_dump_directory_ = DetectionDumpDirectory();
};

const char kWriterNet[] =
    "name: 'writer' input: 'data' input_shape { dim: 1 dim: 8 } "
    "layer { name: 'ip' type: 'InnerProduct' bottom: 'data' top: 'ip' "
    "        inner_product_param { num_output: 4 "
    "                              weight_filler { type: 'gaussian' } } }";

TEST_F(WritersTest, EveryWriterReplacesItsFilesWhole) {
  NetParameter net_param;
  ASSERT_TRUE(
      google::protobuf::TextFormat::ParseFromString(kWriterNet, &net_param));
  Net<float> net(net_param);
  // The format name is also the snapshot prefix, and no training step is taken, so the files are
  // named like binary_iter_0.solverstate. Both solvers can then write to one folder without
  // meeting.
  const auto solver = [&](const std::string& format) {
    SolverParameter param;
    *param.mutable_net_param() = net_param;
    param.set_base_lr(0.1f);
    param.set_lr_policy("fixed");
    param.set_snapshot_prefix(Path(format));
    param.set_snapshot_format(format == "hdf5"
                                  ? SolverParameter_SnapshotFormat_HDF5
                                  : SolverParameter_SnapshotFormat_BINARYPROTO);
    return std::make_shared<SGDSolver<float>>(param);
  };
  const auto binary_solver = solver("binary");
  const auto hdf5_solver = solver("hdf5");

  SetDetectionDumpDirectory(Path(""));
  DetectionAccuracyLayer<float> dump_layer([] {
    LayerParameter param;
    param.set_type("DetectionAccuracy");
    param.mutable_detection_accuracy_param()->set_cls_num(2);
    param.mutable_detection_accuracy_param()->set_dump_output(true);
    return param;
  }());
  Blob<float> prediction(std::vector<int>{1, 6, 3, 4});
  Blob<float> labels(std::vector<int>{1, 6, 3, 4});
  Blob<float> accuracy;
  const std::vector<Blob<float>*> bottom{&prediction, &labels};
  const std::vector<Blob<float>*> top{&accuracy};
  dump_layer.SetUp(bottom, top);

  struct Writer {
    const char* name;
    // The order counts: a failure has to name the first file. For a snapshot that is the model
    // file, which therefore stands before the solver state.
    std::vector<std::string> files;
    std::function<void()> write;
    bool fatal;  // a failure stops; else it is logged and training goes on
  };
  const Writer writers[] = {
      {"text message",
       {"net.prototxt"},
       [&] { WriteProtoToTextFile(net_param, Path("net.prototxt")); },
       true},
      {"binary message",
       {"mean.binaryproto"},
       [&] {
         NetParameter weights;
         net.ToProto(&weights);
         WriteProtoToBinaryFile(weights, Path("mean.binaryproto"));
       },
       true},
      {"HDF5 weights", {"net.h5"}, [&] { net.ToHDF5(Path("net.h5")); }, true},
      {"binary snapshot",
       {"binary_iter_0.kessramodel", "binary_iter_0.solverstate"},
       [&] { binary_solver->Snapshot(); },
       true},
      {"HDF5 snapshot",
       {"hdf5_iter_0.kessramodel.h5", "hdf5_iter_0.solverstate.h5"},
       [&] { hdf5_solver->Snapshot(); },
       true},
      {"prediction dump",
       {"12_output.txt"},
       [&] { dump_layer.Forward(bottom, top); },
       false},
  };
  for (const Writer& writer : writers) {
    SCOPED_TRACE(writer.name);
    std::set<std::string> expected_files;
    for (const std::string& file : writer.files) {
      WriteFile(file, "the earlier file");
      std::filesystem::create_hard_link(Path(file), Path(file + ".earlier"));
      expected_files.insert({file, file + ".earlier"});
    }
    writer.write();
    // The bytes of the successful write are kept, because the failing write below has to leave
    // exactly these in place.
    std::vector<std::string> written;
    for (const std::string& file : writer.files) {
      written.push_back(test::ReadWholeFile(Path(file)));
      EXPECT_NE(written.back(), "the earlier file") << file;
      EXPECT_EQ(test::ReadWholeFile(Path(file + ".earlier")),
                "the earlier file");
    }
    EXPECT_EQ(test::FilesIn(Path("")), expected_files);

    // Started after the successful write, so the single warning expected further down comes from
    // the failing one.
    LogCapture log;
    try {
      // Failed checks throw CheckError while this object lives, so one test can go on to the next
      // writer. It and the size limit are gone before the catch block runs, so the checks there
      // work under normal conditions.
      ScopedThrowingChecks throwing;
      test::ScopedFileSizeLimit full_disk(16);
      writer.write();
      // Reached when nothing was thrown, which is right for the prediction dump alone.
      EXPECT_FALSE(writer.fatal) << "the write did not fail";
    } catch (const CheckError& error) {
      EXPECT_TRUE(writer.fatal);
      EXPECT_NE(std::string(error.what())
                    .find(Path(writer.files[0]) + ": File too large"),
                std::string::npos)
          << error.what();
    }
    if (!writer.fatal) {
      const auto warnings = log.Messages(
          "DetectionAccuracy Layer cannot write the prediction dump " +
              Path(writer.files[0]) + " (File too large)",
          google::GLOG_WARNING);
      EXPECT_EQ(warnings.size(), 1u);
    }
    for (size_t i = 0; i < writer.files.size(); ++i) {
      EXPECT_EQ(test::ReadWholeFile(Path(writer.files[i])), written[i]);
    }
    EXPECT_EQ(test::FilesIn(Path("")), expected_files);
    // The folder is emptied because the next writer's set of expected names holds just its own
    // files.
    for (const std::string& file : expected_files) {
      std::filesystem::remove(Path(file));
    }
  }
}

}  // namespace
}  // namespace kessra
