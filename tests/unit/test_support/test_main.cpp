// The main of every unit test binary. Before any test runs, HOME, the XDG
// directories and velq's config home point at a fresh temporary folder of
// this run, removed at exit: the shells the tests start (login shells among
// them) read no profile of the machine, and no history, settings or
// credentials of whoever runs the tests enter one. Two binaries run side by
// side never share a home. The run starts in a folder of its own there, as
// velq starts in a workspace: what reads the start directory (a .env, the
// command line's reports) reads that folder, never the build tree. Tests
// never change the directory; they name the workspace they mean.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "temp_dir.h"

int main(int argc, char** argv) {
  const velq_test::TempDir home;
  ::setenv("HOME", home.str().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", home.str(".config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", home.str(".cache").c_str(), 1);
  ::setenv("XDG_DATA_HOME", home.str(".local/share").c_str(), 1);
  ::setenv("XDG_STATE_HOME", home.str(".local/state").c_str(), 1);
  ::setenv("VELLOQ_CONFIG_HOME", home.str(".orvane/velloq").c_str(), 1);
  std::filesystem::create_directories(home / "start");
  if (::chdir(home.str("start").c_str()) != 0) return 1;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
