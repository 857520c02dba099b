/*
 * Exercises ensure_dirs and chmod_tree_0600 on throwaway trees: files are planted with known
 * modes, the call is made, and the resulting permission bits are compared exactly. The fixture
 * points KESTROVA_HOME below a temporary root and installs a settings record, through which the
 * tests reach ensure_dirs. The full walk over a home's files happens once per record, so a test
 * that needs a second one in the same process installs a new record first. Links and obstacles are
 * set up before the call, because the tests judge what it leaves behind both inside and outside
 * the home.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "kestrova/base/errors.hpp"
#include "kestrova/config.hpp"
#include "support/file_mode.hpp"
#include "support/temp_home.hpp"

namespace kestrova::config {
namespace {

using testing::TempDirectory;
using testing::TempHome;
using testing::write_text;

using kestrova::testing::mode_of;

// Replaces the permission bits outright, so a test's starting mode doesn't depend on the umask.
// The path comes back so that planting a file, setting its mode and keeping its name fit in one
// expression.
stdfs::path with_mode(const stdfs::path& p, unsigned mode) {
  stdfs::permissions(p, static_cast<stdfs::perms>(mode));
  return p;
}

// Installs a record whose home is `home` (not created yet) for one test.
class HomeLayout : public ::testing::Test {
 protected:
  HomeLayout() {
    // No parent of the home is made here, so ensure_dirs has to create the whole chain and not
    // just the last component.
    home_ = temp_.root() / "deep" / "er" / "home";
    temp_.set_env("KESTROVA_HOME", home_.string());
    temp_.install_settings();
  }
  const Settings& s() { return settings(); }

  TempHome temp_;
  stdfs::path home_;
};

TEST_F(HomeLayout, CreatesTheLayoutPrivately) {
  s().ensure_dirs();
  for (const auto& dir : {home_, home_ / "compiled-truth", home_ / ".locks", home_ / "spools"}) {
    EXPECT_TRUE(stdfs::is_directory(dir)) << dir;
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  }
  // Repeating the call on a finished layout must neither throw nor change a mode.
  s().ensure_dirs();
  EXPECT_EQ(mode_of(home_ / "spools"), 0700u);
}

TEST_F(HomeLayout, BringsHomeFilesAndTheTruthTreeInLine) {
  // The home is built by hand before the first ensure_dirs, so the call meets entries that already
  // exist with loose modes.
  stdfs::create_directories(home_ / "standalone_sessions");
  auto state = with_mode(write_text(home_ / "local-state.json", "{}"), 0644);
  auto dot = with_mode(write_text(home_ / ".hidden", "x"), 0644);
  auto session_dir = with_mode(home_ / "standalone_sessions", 0755);
  auto session_file = with_mode(write_text(session_dir / "s.json", "{}"), 0644);
  auto truth_sub = home_ / "compiled-truth" / "topic";
  stdfs::create_directories(truth_sub);
  with_mode(truth_sub, 0755);
  auto truth_file = with_mode(write_text(truth_sub / "a.md", "# a"), 0644);
  // The top of the tree is loosened too, so the 0700 expected below shows that the walk covers the
  // tree's own root and not just what lies in it.
  with_mode(home_ / "compiled-truth", 0755);

  s().ensure_dirs();
  // Narrowing drops the group and other bits: 0644 becomes 0600 and 0755 becomes 0700. It reaches
  // plain files directly in the home and the whole compiled-truth tree. The dot file keeps its
  // mode, and so do standalone_sessions and the file in it.
  EXPECT_EQ(mode_of(state), 0600u);
  EXPECT_EQ(mode_of(dot), 0644u);
  EXPECT_EQ(mode_of(session_dir), 0755u);
  EXPECT_EQ(mode_of(session_file), 0644u);
  EXPECT_EQ(mode_of(truth_file), 0600u);
  EXPECT_EQ(mode_of(truth_sub), 0700u);
  EXPECT_EQ(mode_of(home_ / "compiled-truth"), 0700u);
}

// A home the user made read-only stays read-only: the walk narrows modes to
// the owner and never gives a permission back.
TEST_F(HomeLayout, NeverAddsAPermission) {
  s().ensure_dirs();
  auto state = with_mode(write_text(home_ / "local-state.json", "{}"), 0444);
  auto truth_file = with_mode(write_text(home_ / "compiled-truth" / "a.md", "# a"), 0440);
  // The files are written before this loop because an ordinary user can't create entries in a
  // directory without the write bit.
  for (const auto& dir : {home_ / "compiled-truth", home_ / ".locks", home_}) with_mode(dir, 0555);
  temp_.install_settings();  // a fresh process walks the home in full
  s().ensure_dirs();
  // Masking to the owner takes 0444 and 0440 both to 0400, and 0555 to 0500. Setting a fixed 0600
  // or 0700 instead would hand back the write bit that was taken away.
  EXPECT_EQ(mode_of(state), 0400u);
  EXPECT_EQ(mode_of(truth_file), 0400u);
  for (const auto& dir : {home_, home_ / "compiled-truth", home_ / ".locks"}) {
    EXPECT_EQ(mode_of(dir), 0500u) << dir;
    // The owner's write bit is put back so that the temporary tree can be deleted; entries can't
    // be unlinked from a 0500 directory by an ordinary user.
    with_mode(dir, 0700);
  }
}

TEST_F(HomeLayout, AFileInPlaceOfADirectoryFailsAfterTheEarlierOnes) {
  stdfs::create_directories(home_);
  write_text(home_ / "spools", "not a directory");
  auto state = with_mode(write_text(home_ / "local-state.json", "{}"), 0644);
  EXPECT_THROW(s().ensure_dirs(), OsError);
  // Both directories exist although the call threw, so they are made before spools is tried. The
  // file still has 0644, so the narrowing of files comes after the directories.
  EXPECT_TRUE(stdfs::is_directory(home_ / "compiled-truth"));
  EXPECT_TRUE(stdfs::is_directory(home_ / ".locks"));
  EXPECT_EQ(mode_of(state), 0644u);
  // The walk did not count as done: once the obstacle is gone it runs.
  stdfs::remove(home_ / "spools");
  s().ensure_dirs();
  EXPECT_EQ(mode_of(state), 0600u);
}

// What stands where a directory of the home belongs is named, with the step
// that clears it, not the bare "File exists" of the mkdir.
TEST_F(HomeLayout, WhatStandsInPlaceOfADirectoryIsNamedWithItsStep) {
  for (const char* name : {".locks", "compiled-truth", "spools"}) {
    for (const bool link : {false, true}) {
      SCOPED_TRACE(std::string(name) + (link ? " as a dangling link" : " as a file"));
      // Each of the six combinations starts with an empty home, so the obstacle of one round can't
      // be what the next round reports.
      stdfs::remove_all(home_);
      stdfs::create_directories(home_);
      const stdfs::path p = home_ / name;
      const stdfs::path gone = temp_.root() / "gone";
      if (link) {
        // Nothing creates the target, so the link dangles: following it finds nothing, while a
        // mkdir on the link's own name still fails because the name is taken.
        stdfs::create_symlink(gone, p);
      } else {
        write_text(p, "not a directory");
      }
      try {
        s().ensure_dirs();
        // This records the failure without leaving the loop, so the remaining combinations still
        // run.
        ADD_FAILURE() << "nothing thrown";
      } catch (const OsError& e) {
        EXPECT_EQ(std::string(e.what()),
                  link ? "The home's directory '" + p.string() + "' is a symbolic link to '" +
                             gone.string() +
                             "', which is no directory; replace the link with a real directory"
                       : "The home's directory '" + p.string() +
                             "' is a file, not a directory; move it aside (or remove it) so "
                             "that the directory can be made");
      }
    }
  }
}

TEST_F(HomeLayout, LinksOutOfTheHomeAreNotFollowed) {
  TempDirectory outside;
  auto outside_file = with_mode(write_text(outside / "secret.txt", "x"), 0644);
  auto outside_dir = outside / "tree";
  stdfs::create_directories(outside_dir);
  with_mode(outside_dir, 0755);
  auto outside_inner = with_mode(write_text(outside_dir / "f", "x"), 0644);

  stdfs::create_directories(home_ / "compiled-truth");
  stdfs::create_directories(home_ / "standalone_sessions");
  // The walk doesn't enter standalone_sessions by itself, so the 0600 expected of this file at the
  // end can come only through linked-in.json.
  auto inside_target = with_mode(write_text(home_ / "standalone_sessions" / "t", "x"), 0644);
  // The outside file is linked from both places the walk visits, the home itself and
  // compiled-truth, and the tree also gets a link to a directory. Following any of them would
  // change one of the three outside modes.
  stdfs::create_symlink(outside_file, home_ / "linked-out.json");
  stdfs::create_symlink(inside_target, home_ / "linked-in.json");
  stdfs::create_symlink(outside_file, home_ / "compiled-truth" / "file-link");
  stdfs::create_symlink(outside_dir, home_ / "compiled-truth" / "dir-link");

  s().ensure_dirs();
  EXPECT_EQ(mode_of(outside_file), 0644u);
  EXPECT_EQ(mode_of(outside_dir), 0755u);
  EXPECT_EQ(mode_of(outside_inner), 0644u);
  // A link that stays inside the home counts as the file it names.
  EXPECT_EQ(mode_of(inside_target), 0600u);
}

TEST_F(HomeLayout, ALinkedTruthDirectoryOutsideIsLeftAlone) {
  TempDirectory outside;
  auto tree = outside / "truth";
  stdfs::create_directories(tree / "sub");
  with_mode(tree, 0755);
  with_mode(tree / "sub", 0755);
  auto file = with_mode(write_text(tree / "sub" / "a.md", "x"), 0644);
  stdfs::create_directories(home_);
  // The link leads to a real directory, so ensure_dirs accepts it where a dangling one is an
  // error. The modes behind it still belong to the outside tree and stay as they are.
  stdfs::create_symlink(tree, home_ / "compiled-truth");

  s().ensure_dirs();
  EXPECT_EQ(mode_of(tree), 0755u);
  EXPECT_EQ(mode_of(tree / "sub"), 0755u);
  EXPECT_EQ(mode_of(file), 0644u);
}

TEST_F(HomeLayout, FullWalkOncePerProcessThenOnlyWhatIsMissing) {
  s().ensure_dirs();
  auto state = with_mode(write_text(home_ / "local-state.json", "{}"), 0644);
  // With the walk already done, the next call must still notice and remake a directory that has
  // vanished.
  stdfs::remove(home_ / ".locks");
  s().ensure_dirs();
  EXPECT_EQ(mode_of(home_ / ".locks"), 0700u);
  EXPECT_EQ(mode_of(state), 0644u);  // not walked again

  temp_.install_settings();  // a new record starts a new walk
  settings().ensure_dirs();
  EXPECT_EQ(mode_of(state), 0600u);
}

TEST(ChmodTree, BringsATreeInLineWithoutFollowingLinks) {
  TempDirectory dir;
  auto root = dir / "t";
  stdfs::create_directories(root / "a" / "b");
  with_mode(root / "a", 0755);
  // Different loose modes end up alike: 0711 and 0755 become 0700 for directories, 0664 and 0644
  // become 0600 for files.
  with_mode(root / "a" / "b", 0711);
  auto f1 = with_mode(write_text(root / "top.txt", "x"), 0664);
  auto f2 = with_mode(write_text(root / "a" / "b" / "deep.txt", "x"), 0644);
  TempDirectory outside;
  auto out_file = with_mode(write_text(outside / "o", "x"), 0644);
  stdfs::create_symlink(out_file, root / "a" / "link");
  with_mode(root, 0755);

  chmod_tree_0600(root);
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(root / "a"), 0700u);
  EXPECT_EQ(mode_of(root / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(f1), 0600u);
  EXPECT_EQ(mode_of(f2), 0600u);
  EXPECT_EQ(mode_of(out_file), 0644u);

  // A root that doesn't exist is accepted, so callers need not check for it first.
  EXPECT_NO_THROW(chmod_tree_0600(dir / "missing"));
  // A link given as the tree itself is not walked.
  stdfs::create_symlink(outside.path(), dir / "linked");
  // The mode is set to one that a walk would change, so finding 0755 afterwards proves that the
  // link was not entered.
  with_mode(outside.path(), 0755);
  chmod_tree_0600(dir / "linked");
  EXPECT_EQ(mode_of(outside.path()), 0755u);
  EXPECT_EQ(mode_of(out_file), 0644u);
}

}  // namespace
}  // namespace kestrova::config
