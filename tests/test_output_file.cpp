// Outputs appear whole under their names or not at all; whatever a name held
// before survives a failed write; links are replaced, not written through;
// devices and FIFOs are written directly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "slicelib/io/output_file.hpp"
#include "files.hpp"
#include "tiff_builder.hpp"

namespace {

namespace fs = std::filesystem;


// Directory iteration order is unspecified, so the names are sorted to compare with a list written
// in sorted order. The iterator leaves out "." and ".." but not other names with a leading dot, so
// a hidden leftover would show up as an extra entry.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

using Staging = slice::OutputFile::Staging;

// One whole output from opening to commit. The && chain stops at the first step that fails, so
// commit is not tried after a short or failed write, and the destructor then runs on an
// uncommitted output. False therefore means a failure at any of the three steps.
bool store(const std::string& path, const std::string& text, Staging staging = Staging::automatic) {
  slice::OutputFile out(path, staging);
  return out.is_open() && out.write(text.data(), text.size()) && out.commit();
}

}  // namespace

// What a name ends up holding, and what else exists afterwards.
TEST(OutputFile, StoresUnderItsName) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing. An ASSERT inside one
    // returns from that lambda only: the failure is recorded, but the case still runs on.
    void (*plant)(const std::string& dir);  // before the write, in dir
    bool stored;
    const char* name_holds;    // content of dir/o after the run
    const char* victim_holds;  // content of dir/victim after the run ("" when none)
  };
  const Case cases[] = {
      {"new name", [](const std::string&) {}, true, "new", ""},
      {"replaces a file", [](const std::string& d) { slicetest::write_text(d + "/o", "old old old"); }, true, "new", ""},
      {"replaces a link, never writes through it",
       [](const std::string& d) {
         slicetest::write_text(d + "/victim", "precious");
         // A relative link target is resolved from the link's own directory, so this means
         // dir/victim whatever the working directory is.
         ASSERT_EQ(symlink("victim", (d + "/o").c_str()), 0);
       },
       true, "new", "precious"},
      {"replaces a dangling link, creates nothing at its target",
       [](const std::string& d) { ASSERT_EQ(symlink("victim", (d + "/o").c_str()), 0); }, true, "new", ""},
      {"a file that may not be written is refused",
       [](const std::string& d) {
         slicetest::write_text(d + "/o", "read-only");
         // Renaming over a file needs write permission on the directory, not on the file, so a
         // rename alone would succeed here. The refusal has to come from the old file's own mode.
         ASSERT_EQ(chmod((d + "/o").c_str(), 0444), 0);
       },
       false, "read-only", ""},
  };
  for (const Case& c : cases) {
    for (const Staging staging : {Staging::automatic, Staging::named}) {
      SCOPED_TRACE(c.what);
      SCOPED_TRACE(staging == Staging::named ? "named temporary file" : "unnamed file");
      if (geteuid() == 0 && !c.stored) continue;  // root may write anything
      slicetest::TempDir dir;
      c.plant(dir.path());
      // Taken after planting and before the write. With the dangling link it is false, so the
      // later comparison shows that nothing was created at the link's target.
      const bool had_victim = fs::exists(dir / "victim");
      EXPECT_EQ(store(dir / "o", "new", staging), c.stored);
      EXPECT_EQ(slicetest::read_text(dir / "o"), c.name_holds);
      if (c.stored) {
        // Reading dir/o follows links and would give "new" even if the data had gone through to
        // the victim. Only this check, which looks at the name itself, tells a replaced link from
        // a followed one.
        EXPECT_FALSE(fs::is_symlink(dir / "o"));
      }
      EXPECT_EQ(fs::exists(dir / "victim"), had_victim);
      if (had_victim) {
        EXPECT_EQ(slicetest::read_text(dir / "victim"), c.victim_holds);
      }
      // No temporary file is left behind.
      const std::vector<std::string> expected =
          had_victim ? std::vector<std::string>{"o", "victim"} : std::vector<std::string>{"o"};
      EXPECT_EQ(entries(dir.path()), expected);
    }
  }
}

TEST(OutputFile, ReplacedFileKeepsItsPermissions) {
  slicetest::TempDir dir;
  slicetest::write_text(dir / "o", "old");
  ASSERT_EQ(chmod((dir / "o").c_str(), 0640), 0);
  ASSERT_TRUE(store(dir / "o", "new"));
  struct stat st {};
  ASSERT_EQ(stat((dir / "o").c_str(), &st), 0);
  // The mask drops the file-type bits. 0640 is neither the 0600 of a mkstemp file nor the 0644 a
  // new file gets under the common umask 022, so a match points to the old file's mode.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// An output that is never committed, or whose write fails midway, leaves
// the old file untouched and nothing else.
TEST(OutputFile, FailureKeepsWhatTheNameHeld) {
  for (const Staging staging : {Staging::automatic, Staging::named}) {
    SCOPED_TRACE(staging == Staging::named ? "named temporary file" : "unnamed file");
    slicetest::TempDir dir;
    slicetest::write_text(dir / "o", "old contents");
    {
      slice::OutputFile out(dir / "o", staging);
      ASSERT_TRUE(out.is_open());
      // The write itself succeeds; what is missing is the commit. The inner block ends before the
      // checks so that the destructor has already run when the directory is listed.
      ASSERT_TRUE(out.write("partial", 7));
    }  // abandoned
    EXPECT_EQ(slicetest::read_text(dir / "o"), "old contents");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"o"});

    // A file-size limit hit in the middle of the data.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The limit is set in a child because an unprivileged process cannot raise a lowered hard
    // limit again, and the later tests must be able to write freely.
    if (pid == 0) {
      // By default SIGXFSZ kills the process. Ignored, it lets the write past the limit fail with
      // EFBIG, which store can report.
      signal(SIGXFSZ, SIG_IGN);
      rlimit limit{1000, 1000};
      setrlimit(RLIMIT_FSIZE, &limit);
      const std::string big(5000, 'x');
      // The status is inverted: 0 means store failed, as it should with 5000 bytes against a limit
      // of 1000. _exit skips the exit handlers and stdio buffers inherited from the parent. The
      // OutputFile is already destroyed by then, since store has returned, so its cleanup also
      // happened under the limit.
      _exit(store(dir / "o", big, staging) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a write past the limit was reported stored";
    EXPECT_EQ(slicetest::read_text(dir / "o"), "old contents");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"o"});
  }
}

// Devices and FIFOs are destinations in themselves.
TEST(OutputFile, DevicesAndFifosAreWrittenDirectly) {
  slicetest::TempDir dir;
  ASSERT_EQ(symlink("/dev/null", (dir / "null").c_str()), 0);
  EXPECT_TRUE(store(dir / "null", "gone"));
  EXPECT_TRUE(fs::is_symlink(dir / "null"));
  ASSERT_EQ(symlink("/dev/full", (dir / "full").c_str()), 0);
  // Every write to /dev/full fails with ENOSPC, so a direct write must be reported as failed, and
  // the link to the device must still stand.
  EXPECT_FALSE(store(dir / "full", "no room"));
  EXPECT_TRUE(fs::is_symlink(dir / "full"));

  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::string received;
  // A blocking open of a FIFO for writing waits for a reader, so the reader needs its own thread.
  // It sees end of file once the writer has closed, and join must come before received is looked
  // at.
  std::thread reader([&] { received = slicetest::read_text(dir / "fifo"); });
  EXPECT_TRUE(store(dir / "fifo", "through the pipe"));
  reader.join();
  EXPECT_EQ(received, "through the pipe");
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"fifo", "full", "null"}));
}

// Outputs into one directory share its opened descriptor; the names still
// land where they say now: in a directory removed and made again under the
// same name (a file there is replaced as such, keeping its permissions), and,
// for a relative name, in the current working directory.
TEST(OutputFile, NamesLandInTheDirectoryTheyNameNow) {
  for (const Staging staging : {Staging::automatic, Staging::named}) {
    SCOPED_TRACE(staging == Staging::named ? "named temporary file" : "unnamed file");
    slicetest::TempDir dir;
    ASSERT_EQ(mkdir((dir / "out").c_str(), 0700), 0);
    ASSERT_TRUE(store(dir / "out/a", "1", staging));
    // The new directory has the same path but is another directory. A descriptor still held from
    // the first store would refer to the removed one, where "b" could not appear under this name.
    fs::remove_all(dir / "out");
    ASSERT_EQ(mkdir((dir / "out").c_str(), 0700), 0);
    slicetest::write_text(dir / "out/b", "old");
    ASSERT_EQ(chmod((dir / "out/b").c_str(), 0640), 0);
    ASSERT_TRUE(store(dir / "out/b", "2", staging));
    EXPECT_EQ(entries(dir / "out"), std::vector<std::string>{"b"});
    EXPECT_EQ(slicetest::read_text(dir / "out/b"), "2");
    struct stat st {};
    ASSERT_EQ(stat((dir / "out/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    for (const std::string sub : {"x", "y"}) {
      ASSERT_EQ(mkdir((dir / sub).c_str(), 0700), 0);
      const slicetest::CurrentDirectory in(dir / sub);
      // Both spellings, with no directory part and with "./", read the same in each round while
      // the working directory changes. A descriptor kept from x would put "oy" and "py" there,
      // which the two listings below would show.
      ASSERT_TRUE(store("o" + sub, sub, staging));
      ASSERT_TRUE(store("./p" + sub, sub, staging));
    }
    EXPECT_EQ(entries(dir / "x"), (std::vector<std::string>{"ox", "px"}));
    EXPECT_EQ(entries(dir / "y"), (std::vector<std::string>{"oy", "py"}));
  }
}

TEST(OutputFile, OutputPossible) {
  slicetest::TempDir dir;
  slicetest::write_text(dir / "file", "x");
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
  EXPECT_TRUE(slice::output_possible(dir / "new.tif"));
  EXPECT_TRUE(slice::output_possible(dir / "file"));
  EXPECT_TRUE(slice::output_possible("/dev/null"));
  ASSERT_EQ(symlink("/dev/null", (dir / "to-null").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
  EXPECT_TRUE(slice::output_possible(dir / "to-null"));
  EXPECT_TRUE(slice::output_possible(dir / "dangling"));
  // No descriptor has this number, so the name does not exist, and /dev/fd takes no new files.
  EXPECT_FALSE(slice::output_possible("/dev/fd/987654"));
  EXPECT_FALSE(slice::output_possible(dir / "missing/new.tif"));
  EXPECT_FALSE(slice::output_possible(dir / "file/new.tif"));
  EXPECT_FALSE(slice::output_possible(dir / "sub"));
  // The same names are given to store, so the forecast and the real outcome are held to agree.
  EXPECT_FALSE(store(dir / "missing/new.tif", "x"));
  EXPECT_FALSE(store(dir / "sub", "x"));
  if (geteuid() != 0) {
    // 0500 allows listing and searching but no new entries. Root is not bound by it, hence the
    // guard.
    ASSERT_EQ(chmod((dir / "sub").c_str(), 0500), 0);
    EXPECT_FALSE(slice::output_possible(dir / "sub/new.tif"));
    EXPECT_FALSE(store(dir / "sub/new.tif", "x"));
    ASSERT_EQ(chmod((dir / "sub").c_str(), 0700), 0);
  }
}

TEST(OutputFile, FileIdComparesFilesNotSpellings) {
  slicetest::TempDir dir;
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0700), 0);
  slicetest::write_text(dir / "d/a", "x");
  slicetest::write_text(dir / "d/b", "x");
  ASSERT_EQ(symlink("d", (dir / "link").c_str()), 0);
  EXPECT_EQ(slice::file_id(dir / "d/a"), slice::file_id(dir / "link/../d/./a"));
  EXPECT_EQ(slice::file_id(dir / "d/a"), slice::file_id(dir / "link/a"));
  // Both files hold "x", so equal contents do not make equal ids.
  EXPECT_NE(slice::file_id(dir / "d/a"), slice::file_id(dir / "d/b"));
  EXPECT_FALSE(slice::file_id(dir / "d/none").has_value());
}
