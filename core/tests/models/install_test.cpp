/*
 * Runs real downloads against a loopback server and checks the files, the error texts and the
 * progress reports that install() leaves behind. A typical test makes a random body, takes its
 * digest with the sha256sum program, describes it as a Model pointing at the server, and installs
 * it into a temporary folder. The server can cut or corrupt replies, which drives the resume and
 * discard paths.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "models/file_server.h"
#include "support/scoped.h"
#include "models/models.h"

namespace brindlecast_core::models {
namespace {
namespace fs = std::filesystem;

// The fixed seed makes runs repeatable, and a shorter request returns a prefix of a longer one.
std::string random_bytes(size_t n) {
  std::mt19937_64 rng(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

void write_file(const fs::path& p, std::string_view bytes) {
  // The temporary stream is closed at the end of the statement, so the bytes can be read as soon
  // as this returns. An existing file is truncated first.
  std::ofstream(p, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// sha256sum's answer for a file, as the independent reference.
std::string reference_sha(const fs::path& p) {
  std::string cmd = "sha256sum '" + p.string() + "'";
  FILE* f = ::popen(cmd.c_str(), "r");
  // The program prints 64 hex digits before the file name; reading stops after the digits.
  char buf[65] = {};
  const size_t n = std::fread(buf, 1, 64, f);
  ::pclose(f);
  return std::string(buf, n);
}

class ModelsTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  // Refers into tmp_, so tmp_ has to be declared first and live as long.
  const fs::path& dir_ = tmp_.path();
};

TEST_F(ModelsTest, Sha256MatchesKnownVectorsAndSha256sum) {
  struct Case {
    std::string content, digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    write_file(dir_ / "f", c.content);
    auto d = sha256_file(dir_ / "f");
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(*d, c.digest);
  }
  // Several 1 MiB blocks and a short tail.
  write_file(dir_ / "big", random_bytes(3 * (1 << 20) + 7));
  EXPECT_EQ(*sha256_file(dir_ / "big"), reference_sha(dir_ / "big"));
  auto missing = sha256_file(dir_ / "nope");
  ASSERT_FALSE(missing);
  // The error is the bare system text, without the path.
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST_F(ModelsTest, InstalledIsDecidedBySizeAlone) {
  Model m{.id = "x",
          .kind = "stt",
          .name = "X",
          .file = "x.bin",
          .size = 10,
          .sha256 = "",
          .license = "",
          .url = ""};
  EXPECT_FALSE(m.installed(dir_));
  write_file(dir_ / "x.bin", std::string(10, 'z'));
  EXPECT_TRUE(m.installed(dir_));
  write_file(dir_ / "x.bin", std::string(11, 'z'));
  EXPECT_FALSE(m.installed(dir_));
  fs::remove(dir_ / "x.bin");
  write_file(dir_ / "real", std::string(10, 'q'));
  // A link counts by the size of its target, here 10 bytes, not by the size of the link itself.
  fs::create_symlink(dir_ / "real", dir_ / "x.bin");
  EXPECT_TRUE(m.installed(dir_));
}

struct Report {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  Progress fn() {
    // The callback holds a pointer to this Report, so the Report must stay in place until
    // install() returns.
    return [this](std::uint64_t d, std::uint64_t t) { calls.emplace_back(d, t); };
  }
};

// The size is taken from the body while the digest is the caller's choice, so a test can make
// either one disagree with what the server sends.
Model model_for(const testing::FileServer& server, const std::string& body,
                const std::string& sha) {
  return Model{.id = "m",
               .kind = "llm",
               .name = "M",
               .file = "m.bin",
               .size = body.size(),
               .sha256 = sha,
               .license = "test",
               .url = server.url()};
}

TEST_F(ModelsTest, DownloadVerifiesAndMovesIntoPlaceInANewFolder) {
  const std::string body = random_bytes(2 << 20);
  write_file(dir_ / "ref", body);
  testing::FileServer server(body);
  Model m = model_for(server, body, reference_sha(dir_ / "ref"));
  Report report;
  // Two levels of this path do not exist yet, so install() has to create both.
  const fs::path folder = dir_ / "a" / "models";
  Status s = install(m, folder, report.fn());
  ASSERT_TRUE(s) << s.error();
  ASSERT_FALSE(report.calls.empty());
  // The last report has done equal to total, so a progress display ends at 100 percent.
  EXPECT_EQ(report.calls.back(), std::make_pair(m.size, m.size));
  EXPECT_EQ(report.calls.front().second, m.size);
  EXPECT_TRUE(m.installed(folder));
  EXPECT_FALSE(fs::exists(folder / "m.bin.part"));
}

TEST_F(ModelsTest, InterruptedDownloadKeepsThePartAndTheNextInstallResumesIt) {
  const std::string body = random_bytes(1 << 20);
  write_file(dir_ / "ref", body);
  testing::FileServer server(body);
  Model m = model_for(server, body, reference_sha(dir_ / "ref"));
  // The reply still announces 1048576 bytes but closes after 300000, which curl reports as error
  // 18, a partial transfer.
  server.cut_next_after(300000);
  Report first;
  Status s = install(m, dir_, first.fn());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "download failed (18); partial file kept, retry resumes it");
  ASSERT_EQ(fs::file_size(dir_ / "m.bin.part"), 300000u);

  Report second;
  // The cut applied to one reply, so this request can fetch the remaining 748576 bytes.
  s = install(m, dir_, second.fn());
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(second.calls.front().first,
            300000u);  // the first report already shows the bytes on disk
  // Proves that the second request asked for the rest instead of starting again at 0.
  EXPECT_EQ(server.range_starts().back(), 300000u);
  EXPECT_TRUE(m.installed(dir_));
}

TEST_F(ModelsTest, WrongBytesOrAWrongSizeAreDiscarded) {
  const std::string body = random_bytes(100000);
  write_file(dir_ / "ref", body);
  for (const bool wrong_size : {false, true}) {
    testing::FileServer server(body);
    // First pass: the right length with the first byte flipped. Second pass: intact bytes, but the
    // entry claims 100001. Both must end in the same error.
    server.corrupt(!wrong_size);
    Model m = model_for(server, body, reference_sha(dir_ / "ref"));
    if (wrong_size) m.size += 1;  // right bytes, but not as many as the entry says
    Report report;
    Status s = install(m, dir_, report.fn());
    ASSERT_FALSE(s) << wrong_size;
    EXPECT_EQ(s.error(), "m.bin: checksum mismatch (100000 bytes); file discarded");
    // The partial file has to go as well, or the next install would resume from bad bytes.
    EXPECT_FALSE(fs::exists(dir_ / "m.bin.part"));
    EXPECT_FALSE(fs::exists(dir_ / "m.bin"));
  }
}

TEST_F(ModelsTest, HttpErrorIsAFailedDownload) {
  testing::FileServer server("abc");
  Model m = model_for(server, "abc", std::string(64, '0'));
  m.url = "http://127.0.0.1:1/none";  // nothing listens on port 1
  Report report;
  Status s = install(m, dir_, report.fn());
  ASSERT_FALSE(s);
  // Finding the prefix at position 0 means the text starts with it. Code 7 is curl's failure to
  // connect.
  EXPECT_EQ(s.error().rfind("download failed (7)", 0), 0u) << s.error();
}

TEST_F(ModelsTest, FolderThatCannotBeCreated) {
  write_file(dir_ / "file", "x");
  testing::FileServer server("abc");
  Model m = model_for(server, "abc", std::string(64, '0'));
  Report report;
  // The parent is a plain file, so creating the folder fails before a download can start.
  Status s = install(m, dir_ / "file" / "models", report.fn());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "create " + (dir_ / "file" / "models").string() + ": Not a directory");
}

TEST_F(ModelsTest, SecondInstallOfTheSameIdWhileOneRunsIsRefused) {
  const std::string body = random_bytes(1 << 20);
  write_file(dir_ / "ref", body);
  testing::FileServer server(body);
  Model m = model_for(server, body, reference_sha(dir_ / "ref"));
  // Starts as success, so the later check also fails if the progress callback never ran.
  Status second = ok();
  bool asked = false;
  Status first = install(m, dir_, [&](std::uint64_t, std::uint64_t) {
    if (!asked) {
      // Set before the nested call, because progress is reported repeatedly and one attempt is
      // enough.
      asked = true;
      // Called from inside the outer install's own progress report, so the first is certainly
      // still running. The refusal must return at once; waiting for the outer call would deadlock.
      second = install(m, dir_, [](std::uint64_t, std::uint64_t) {});
    }
  });
  ASSERT_TRUE(first) << first.error();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "already downloading");
}

}  // namespace
}  // namespace brindlecast_core::models
