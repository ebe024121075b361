// The desktop installation into a private prefix and home: the files, the scheme's registration,
// and a tavelo:// link opened the way a desktop opens it reaching the installed program.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "process.hpp"

#ifndef TAVELO_SOURCE_DIR
#error "TAVELO_SOURCE_DIR names the repository"
#endif

namespace {

namespace fs = std::filesystem;
using tavelo::testing::pump_until;
using tavelo::testing::run;
using ::testing::HasSubstr;

// Reads a whole file. A missing file reads as empty, so the comparisons fail instead of throwing.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class InstallDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX, giving each test its own directory.
    char tmpl[] = "/tmp/tavelo-install-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    home_ = dir_ / "home";
    fs::create_directories(home_);
    // The stand-in program writes its arguments, one a line, where RECORD says.
    program_ = dir_ / "program";
    // The script writes to RECORD.tmp and renames it, so the record appears only when complete and
    // the wait for it never sees half a file.
    std::ofstream(program_) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > "
                               "\"$RECORD.tmp\" && mv \"$RECORD.tmp\" \"$RECORD\"\n";
    fs::permissions(program_, fs::perms::owner_all);
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // A clean desktop environment of our own: nothing of the machine's user is read or changed.
  std::vector<std::string> in_session(const fs::path& prefix, std::vector<std::string> command) {
    // env -i drops the inherited environment. XDG_DATA_DIRS puts the prefix's share first so the
    // installed entry is found.
    std::vector<std::string> args = {"env",
                                     "-i",
                                     "PATH=/usr/local/bin:/usr/bin:/bin",
                                     "HOME=" + home_.string(),
                                     "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
                                     "XDG_DATA_HOME=" + (home_ / ".local/share").string(),
                                     "XDG_DATA_DIRS=" + (prefix / "share").string() + ":/usr/share",
                                     "RECORD=" + (dir_ / "record").string()};
    args.insert(args.end(), command.begin(), command.end());
    return args;
  }

  fs::path dir_, home_, program_;
};

TEST_F(InstallDesktopTest, InstallsTheProgramAndEntryAndRegistersTheScheme) {
  // The second prefix holds a space, quotes, $, a backtick and a backslash, so any unquoted use of
  // the path in the installer shows up.
  for (std::string name : {"prefix", "pre fix \"quoted\" $dollar `tick` back\\slash"}) {
    SCOPED_TRACE(name);
    fs::path prefix = dir_ / name;
    auto installed = run(in_session(prefix, {TAVELO_SOURCE_DIR "/scripts/install-desktop",
                                             prefix.string(), program_.string()}));
    ASSERT_EQ(installed.exit_code, 0) << installed.err;

    fs::path bin = prefix / "bin/tavelo";
    ASSERT_TRUE(fs::is_regular_file(bin));
    struct stat st {};
    ASSERT_EQ(stat(bin.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(read_text(bin), read_text(program_));

    std::string entry = read_text(prefix / "share/applications/tavelo.desktop");
    EXPECT_THAT(entry, HasSubstr("\nMimeType=x-scheme-handler/tavelo;\n"));
    // %u means the desktop passes a single URL as the argument.
    EXPECT_THAT(entry, HasSubstr(" %u\n"));
    // The icon is only expected when the source tree has one.
    if (fs::exists(TAVELO_SOURCE_DIR "/apps/desktop/config/icons/32x32.png")) {
      EXPECT_TRUE(fs::is_regular_file(prefix / "share/icons/hicolor/32x32/apps/tavelo.png"));
    }

    EXPECT_THAT(read_text(home_ / ".config/mimeapps.list"),
                HasSubstr("x-scheme-handler/tavelo=tavelo.desktop"));
    if (name.find(' ') == std::string::npos) {  // xdg-mime splits its data directories at spaces
      auto query =
          run(in_session(prefix, {"xdg-mime", "query", "default", "x-scheme-handler/tavelo"}));
      EXPECT_EQ(query.out, "tavelo.desktop\n") << query.err;
    }

    // Opening a link as a GLib-based desktop does it starts the installed program with the link.
    if (run({"sh", "-c", "command -v gio"}).exit_code != 0) continue;
    // Removes the previous round's record, so the wait below can only be satisfied by this round's
    // launch.
    fs::remove(dir_ / "record");
    // The & and the space check that the link reaches the program unchanged, as a single argument.
    const std::string link = "tavelo://auth/callback?code=abc&state=x y";
    auto opened = run(in_session(prefix, {"gio", "open", link}));
    ASSERT_EQ(opened.exit_code, 0) << opened.err;
    ASSERT_TRUE(pump_until([&] { return fs::exists(dir_ / "record"); }))
        << "the installed program was not started";
    // One line per argument: the link must be the only one.
    EXPECT_EQ(read_text(dir_ / "record"), link + "\n");
  }
}

TEST_F(InstallDesktopTest, RefusesWhatItCannotInstallWithAReason) {
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {{}, "usage"},
      {{(dir_ / "p").string(), (dir_ / "missing").string()}, "missing or not executable"},
      {{(dir_ / "50%").string(), program_.string()}, "must not contain"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> command{TAVELO_SOURCE_DIR "/scripts/install-desktop"};
    command.insert(command.end(), c.args.begin(), c.args.end());
    auto r = run(in_session(dir_ / "p", command));
    EXPECT_NE(r.exit_code, 0) << c.reason;
    EXPECT_THAT(r.err, HasSubstr(c.reason));
  }
  // The refused runs must create neither the prefix nor the user's mimeapps.list.
  EXPECT_FALSE(fs::exists(dir_ / "p")) << "a refused installation left files behind";
  EXPECT_FALSE(fs::exists(home_ / ".config/mimeapps.list"));
}

}  // namespace
