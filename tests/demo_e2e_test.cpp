// End-to-end test of the demonstration program: runs the built binary and
// checks its standard output, standard error and exit status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#ifndef DEMO_PROGRAM
#error "DEMO_PROGRAM must name the demonstration binary"
#endif

namespace {

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status; -1 when the program did not exit normally
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the program with no arguments, its output captured in files (no pipe
// can fill up and stall it).
RunResult runDemo() {
  RunResult r;
  std::string dir = ::testing::TempDir();
  std::string outPath = dir + "demo_e2e_out_XXXXXX";
  std::string errPath = dir + "demo_e2e_err_XXXXXX";
  int outFd = mkstemp(outPath.data());
  int errFd = mkstemp(errPath.data());
  if (outFd < 0 || errFd < 0) {
    ADD_FAILURE() << "mkstemp failed";
    return r;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(outFd, STDOUT_FILENO);
    dup2(errFd, STDERR_FILENO);
    char* const argv[] = {const_cast<char*>(DEMO_PROGRAM), nullptr};
    execv(DEMO_PROGRAM, argv);
    _exit(127);
  }
  close(outFd);
  close(errFd);
  int ws = 0;
  if (pid < 0 || waitpid(pid, &ws, 0) != pid) {
    ADD_FAILURE() << "could not run " << DEMO_PROGRAM;
  } else if (WIFEXITED(ws)) {
    r.status = WEXITSTATUS(ws);
  }
  r.out = slurp(outPath);
  r.err = slurp(errPath);
  unlink(outPath.c_str());
  unlink(errPath.c_str());
  return r;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// True when `s` is a decimal integer from 0 to INT64_MAX, without sign or
// leading zeros.
bool isNonNegativeInt64(const std::string& s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() && v >= 0;
}

TEST(DemoE2E, PrintsTheFiveResultLinesTheSameOnEveryRun) {
  const RunResult first = runDemo();
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.err, "");
  ASSERT_FALSE(first.out.empty());
  EXPECT_EQ(first.out.back(), '\n');

  const std::vector<std::string> got = lines(first.out);
  ASSERT_EQ(got.size(), 5u) << first.out;
  EXPECT_EQ(got[0], "pow(2,3) = 8");
  EXPECT_EQ(got[1], "xor(1,2,3,4,5) = 7");
  const std::string randLabel = "rand() = ";
  ASSERT_EQ(got[2].substr(0, randLabel.size()), randLabel);
  EXPECT_TRUE(isNonNegativeInt64(got[2].substr(randLabel.size()))) << got[2];
  EXPECT_EQ(got[3], "dept=1 stddev=14.719601");
  EXPECT_EQ(got[4], "dept=2 stddev=36.500000");

  // The generator starts from the same seed in every process.
  const RunResult second = runDemo();
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(second.out, first.out);
}

}  // namespace
