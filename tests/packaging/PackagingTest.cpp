// The library as a host gets it: `cmake --install` of this build into a
// temporary prefix, the example host built against that tree through the
// CMake package and through pkg-config (warnings as errors) and run on two
// files, the symbols the library exports, and the project configured as a
// subproject of another.
#include "support/MediaTool.h"
#include "support/Sanitizers.h"
#include "support/WavOutput.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace plenkor {
namespace test {
namespace {

namespace fs = std::filesystem;

const std::string kSourceDir = PLENKOR_SOURCE_DIR;
const std::string kBuildDir = PLENKOR_BUILD_DIR;
const std::string kCMake = PLENKOR_CMAKE_COMMAND;
const std::string kCompiler = PLENKOR_CXX_COMPILER;
const std::string kPublicHeaders = kSourceDir + "/include/plenkor";

// Why the packaging checks do not run under the thread sanitizer: a library
// built with it exports the sanitizer's hooks and needs its runtime in every
// host, which the example host and a plain subproject do not link.
constexpr const char* kPackagingUnderThreadSanitizer =
    "the library as packaged is checked in the address-sanitizer build; built with the thread "
    "sanitizer it exports that sanitizer's hooks and needs its runtime in every host";
// Only a guard against a hung build or program.
constexpr const char* kRunLimitSeconds = "240";

std::vector<std::string> words(const std::string& text) {
  std::istringstream stream(text);
  std::vector<std::string> result;
  for (std::string word; stream >> word;) result.push_back(word);
  return result;
}

const std::vector<std::string> kHostFlags = words(PLENKOR_HOST_FLAGS);

std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : " ") + part;
  return text;
}

ProgramResult runLimited(const std::vector<std::string>& argv) {
  return runProgram(joinArgs({{"timeout", "-k", "5", kRunLimitSeconds}, argv}));
}

std::set<std::string> fileNamesIn(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(folder, error)) {
    names.insert(fs::relative(entry.path(), folder).string());
  }
  return names;
}

// The first group of every match of the pattern in the public headers.
std::set<std::string> inPublicHeaders(const std::string& pattern) {
  std::set<std::string> found;
  const std::regex expression(pattern);
  for (const auto& entry : fs::directory_iterator(kPublicHeaders)) {
    const std::string text = readFileBytes(entry.path().string());
    for (auto it = std::sregex_iterator(text.begin(), text.end(), expression);
         it != std::sregex_iterator(); ++it) {
      found.insert((*it)[1].str());
    }
  }
  return found;
}

class InstalledTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kThreadSanitizer) GTEST_SKIP() << kPackagingUnderThreadSanitizer;
    const ProgramResult install =
        runLimited({kCMake, "--install", kBuildDir, "--prefix", prefix()});
    ASSERT_TRUE(install.succeeded()) << install.output;
  }

  std::string prefix() const { return mWork.path("prefix"); }
  std::string libDir() const { return prefix() + "/lib"; }
  // What `pkg-config --cflags --libs plenkor` gives for the installed tree.
  ProgramResult pkgConfigFlags() const {
    return runProgram({"env", "PKG_CONFIG_PATH=" + libDir() + "/pkgconfig", "pkg-config",
                       "--cflags", "--libs", "plenkor"});
  }

  // Runs the example host on two files made here, rendering to a WAV file;
  // checks it plays both whole and ends with status 0.
  void expectPlaysTwoFiles(const std::string& program) {
    // At the device's rate, so nothing is resampled; lengths that end inside
    // a codec frame; a first sample that is not silent, so the WAV's lead-in
    // can be told from the music.
    const std::string first = mWork.make(
        "media/first.flac", {"-f", "lavfi", "-i", "aevalsrc=0.5*cos(2*PI*440*t):s=48000:c=stereo",
                             "-af", "atrim=end_sample=30011", "-c:a", "flac"});
    const std::string second = mWork.make(
        "media/second one.flac", joinArgs({sineInput(48000, 25013, 660), {"-c:a", "flac"}}));
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    const std::string wav = mWork.path("out.wav");
    const ProgramResult run =
        runLimited({"env", "PLENKOR_AUDIO_DEVICE=wav-fast:" + wav, "LD_LIBRARY_PATH=" + libDir(),
                    program, mWork.path("host-work"), first, second});
    ASSERT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_NE(run.output.find("finished track"), std::string::npos) << run.output;
    EXPECT_EQ(wavFramesFromFirstSound(wav), ffprobeSampleCount(first) + ffprobeSampleCount(second));
  }

  MediaFolder mWork{"plenkor-packaging"};
};

TEST_F(InstalledTreeTest, HoldsTheVersionedLibraryThePublicHeadersAndThePackageFiles) {
  const fs::path lib = libDir();
  EXPECT_EQ(fs::read_symlink(lib / "libplenkor.so"), "libplenkor.so.3");
  EXPECT_EQ(fs::read_symlink(lib / "libplenkor.so.3"), "libplenkor.so.3.2.1");
  EXPECT_TRUE(fs::is_regular_file(lib / "libplenkor.so.3.2.1"));
  const ProgramResult objdump = runProgram({"objdump", "-p", (lib / "libplenkor.so.3").string()});
  EXPECT_TRUE(std::regex_search(objdump.output, std::regex("SONAME +libplenkor\\.so\\.3\n")))
      << objdump.output;

  // The public headers and nothing else.
  std::set<std::string> expectedHeaders;
  for (const auto& entry : fs::directory_iterator(kPublicHeaders)) {
    expectedHeaders.insert("plenkor/" + entry.path().filename().string());
  }
  expectedHeaders.insert("plenkor");
  EXPECT_EQ(fileNamesIn(prefix() + "/include"), expectedHeaders);

  for (const char* file :
       {"pkgconfig/plenkor.pc", "cmake/plenkor/plenkorConfig.cmake",
        "cmake/plenkor/plenkorConfigVersion.cmake", "cmake/plenkor/plenkorTargets.cmake"}) {
    EXPECT_TRUE(fs::is_regular_file(lib / file)) << file;
  }
  // The exported target carries the public include folder and the library
  // only: no source paths, defines or dependencies of the library's own.
  std::string targets;
  for (const auto& entry : fs::directory_iterator(lib / "cmake/plenkor")) {
    targets += readFileBytes(entry.path().string());
  }
  for (const char* leak : {"INTERFACE_COMPILE_DEFINITIONS", "INTERFACE_LINK_LIBRARIES", "Boost",
                           "BOOST", "RocksDB", "FFMPEG", "CURL", "/src"}) {
    EXPECT_EQ(targets.find(leak), std::string::npos) << leak;
  }

  const ProgramResult flags = pkgConfigFlags();
  ASSERT_TRUE(flags.succeeded());
  const std::vector<std::string> given = words(flags.output);
  ASSERT_EQ(given.size(), 3u) << flags.output;
  ASSERT_EQ(given[0].rfind("-I", 0), 0u);
  EXPECT_EQ(fs::canonical(given[0].substr(2)), fs::canonical(prefix() + "/include"));
  ASSERT_EQ(given[1].rfind("-L", 0), 0u);
  EXPECT_EQ(fs::canonical(given[1].substr(2)), fs::canonical(lib));
  EXPECT_EQ(given[2], "-lplenkor");
}

TEST_F(InstalledTreeTest, ExampleHostBuiltWithTheCMakePackagePlaysTwoFiles) {
  const std::string build = mWork.path("example-cmake");
  const ProgramResult configure =
      runLimited({kCMake, "-S", kSourceDir + "/examples/host", "-B", build, "-G", "Ninja",
                  "-DCMAKE_PREFIX_PATH=" + prefix(), "-DCMAKE_CXX_COMPILER=" + kCompiler,
                  "-DCMAKE_CXX_FLAGS=-Wall -Wextra -Werror " + joined(kHostFlags),
                  "-DCMAKE_EXE_LINKER_FLAGS=" + joined(kHostFlags)});
  ASSERT_TRUE(configure.succeeded()) << configure.output;
  const ProgramResult compile = runLimited({kCMake, "--build", build});
  ASSERT_TRUE(compile.succeeded()) << compile.output;
  expectPlaysTwoFiles(build + "/plenkor-example-host");
}

TEST_F(InstalledTreeTest, ExampleHostBuiltWithPkgConfigPlaysTwoFiles) {
  const ProgramResult flags = pkgConfigFlags();
  ASSERT_TRUE(flags.succeeded());
  const std::string program = mWork.path("plenkor-example-host");
  const ProgramResult compile =
      runLimited(joinArgs({{kCompiler, "-std=c++17", "-Wall", "-Wextra", "-Werror"},
                           kHostFlags,
                           {kSourceDir + "/examples/host/main.cpp", "-o", program},
                           words(flags.output)}));
  ASSERT_TRUE(compile.succeeded()) << compile.output;
  expectPlaysTwoFiles(program);
}

// Hidden visibility and the linker's version script leave exactly the public
// API: names in namespace plenkor that the public headers declare (with their
// vtables and type information) and the manifest parser's C functions. No
// template instantiation of Boost or the standard library gets out.
TEST(ExportedSymbolsTest, AreThePublicApiAndTheManifestFunctionsOnly) {
  if (kThreadSanitizer) GTEST_SKIP() << kPackagingUnderThreadSanitizer;
  const ProgramResult nm = runProgram({"nm", "-D", "--defined-only", "-C", PLENKOR_LIBRARY_FILE});
  ASSERT_TRUE(nm.succeeded());
  const std::set<std::string> cFunctions = {"parseDashManifest",
                                            "freeDashManifest",
                                            "getDuration",
                                            "getDurationFromTemplate",
                                            "getMediaRange",
                                            "getTimestamp",
                                            "getTimestampFromTemplate",
                                            "transcodeDurations",
                                            "transcodeMediaRanges",
                                            "strtoi32",
                                            "strtoi64",
                                            "strtoui32",
                                            "strtoui64",
                                            "ulltostr",
                                            "ultostr"};
  const std::set<std::string> declared = inPublicHeaders("([A-Za-z_][A-Za-z_0-9]*)");
  // "[typeinfo for |vtable for |...]plenkor::Name..." -> Name
  const std::regex cxxSymbol(
      "(?:typeinfo for |typeinfo name for |vtable for |(?:non-)?virtual thunk to )?"
      "plenkor::([A-Za-z_][A-Za-z_0-9]*).*");
  std::set<std::string> foundC;
  size_t cxxCount = 0;
  std::istringstream lines(nm.output);
  for (std::string line; std::getline(lines, line);) {
    // "<address> <type> <name>"
    const size_t nameAt = line.find(' ', line.find(' ') + 1);
    ASSERT_NE(nameAt, std::string::npos) << line;
    const std::string name = line.substr(nameAt + 1);
    std::smatch match;
    if (cFunctions.count(name) != 0) {
      foundC.insert(name);
    } else if (std::regex_match(name, match, cxxSymbol)) {
      ++cxxCount;
      EXPECT_EQ(declared.count(match[1].str()), 1u) << "not public API: " << name;
    } else {
      ADD_FAILURE() << "exported: " << name;
    }
  }
  EXPECT_EQ(foundC, cFunctions);
  EXPECT_GT(cxxCount, 0u);
  // And the other way round: each exported class of the public headers
  // leaves the library (the version script names them one by one). What the
  // library holds of a class is read from its whole symbol table: an
  // interface with inline members only may have nothing there at all (an
  // optimised build emits no type information it does not use), and then
  // there is nothing to leave out; whatever it holds must be exported.
  const ProgramResult all = runProgram({"nm", "--defined-only", "-C", PLENKOR_LIBRARY_FILE});
  // A stripped library has no table beyond the exported one (no local text
  // symbols): then every class must be found among the exports.
  const bool wholeTable = all.succeeded() && all.output.find(" t ") != std::string::npos;
  const auto holds = [](const std::string& symbols, const std::string& name) {
    // Members, or for a class with inline members only its type information.
    return symbols.find("plenkor::" + name + "::") != std::string::npos ||
           symbols.find("for plenkor::" + name + "\n") != std::string::npos;
  };
  for (const std::string& name :
       inPublicHeaders("(?:class|struct) PLENKOR_EXPORT ([A-Za-z_0-9]+)")) {
    if (wholeTable && !holds(all.output, name)) continue;
    EXPECT_TRUE(holds(nm.output, name)) << name;
  }
  EXPECT_NE(nm.output.find("plenkor::PlayerFactory::create("), std::string::npos);
}

// Built into a scratch project with add_subdirectory, the library is a target
// like any other: configuring works from a foreign top-level folder, and a
// host linking plenkor::plenkor compiles with the public headers only (not
// the library's internal include folders or defines). Building the whole
// library here would compile it a second time; the host object is enough to
// show the usage the target hands on.
TEST(SubprojectTest, ConfiguresAndAHostCompilesAgainstThePublicHeadersOnly) {
  if (kThreadSanitizer) GTEST_SKIP() << kPackagingUnderThreadSanitizer;
  MediaFolder work("plenkor-subproject");
  const std::string project = work.path("project");
  fs::create_directories(project);
  fs::copy_file(kSourceDir + "/examples/host/main.cpp", project + "/main.cpp");
  ASSERT_TRUE(writeFileBytes(project + "/CMakeLists.txt",
                             "cmake_minimum_required(VERSION 3.20)\n"
                             "project(scratch LANGUAGES C CXX)\n"
                             "add_subdirectory(\"" +
                                 kSourceDir +
                                 "\" plenkor)\n"
                                 "add_executable(host main.cpp)\n"
                                 "target_compile_options(host PRIVATE -Wall -Wextra -Werror)\n"
                                 "target_link_libraries(host PRIVATE plenkor::plenkor)\n"));
  const std::string build = work.path("build");
  const ProgramResult configure =
      runLimited({kCMake, "-S", project, "-B", build, "-G", "Ninja",
                  "-DCMAKE_CXX_COMPILER=" + kCompiler, "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"});
  ASSERT_TRUE(configure.succeeded()) << configure.output;
  // Neither the tests nor the benchmarks come along into another project.
  EXPECT_FALSE(fs::exists(build + "/plenkor/tests"));
  EXPECT_FALSE(fs::exists(build + "/plenkor/bench"));

  const std::string commands = readFileBytes(build + "/compile_commands.json");
  const std::regex hostEntry(
      "\"command\": \"([^\"]*)\",\\s*\"file\": \"[^\"]*/project/main\\.cpp\"");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(commands, match, hostEntry)) << commands.substr(0, 2000);
  const std::string command = match[1].str();
  EXPECT_NE(command.find("-I" + kSourceDir + "/include"), std::string::npos) << command;
  EXPECT_EQ(command.find("-I" + kSourceDir + "/src "), std::string::npos) << command;
  EXPECT_EQ(command.find("BOOST"), std::string::npos) << command;

  const ProgramResult compile =
      runLimited({kCMake, "--build", build, "--target", "CMakeFiles/host.dir/main.cpp.o"});
  EXPECT_TRUE(compile.succeeded()) << compile.output;
}

}  // namespace
}  // namespace test
}  // namespace plenkor
