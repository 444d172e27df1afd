/*
 * Forks a child, wires its standard streams to /dev/null and two scratch files, applies the limits
 * and executes the program. The parent waits for it to end and only then reads the captures, which
 * vanish with their folder on return.
 */
#include "support/process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace kaven::test {

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::filesystem::path& workingDirectory,
                         const ProcessLimits& limits) {
  TempDir capture;
  const std::string outPath = (capture / "stdout").string();
  const std::string errPath = (capture / "stderr").string();
  std::vector<char*> argv;
  std::string name = program;
  argv.push_back(name.data());
  // execv wants mutable, null-terminated strings. These copies are made before the fork, because
  // allocating in the child would not be async-signal-safe.
  std::vector<std::string> copies = args;
  for (std::string& a : copies)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0)
    throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
        chdir(workingDirectory.c_str()) != 0) {
      // _exit skips the exit handlers and stdio buffers inherited from the parent. A failed setup
      // thus shows up as exit status 127.
      _exit(127);
    }
    if (limits.fileSize) {
      rlimit fileSize{};
      if (getrlimit(RLIMIT_FSIZE, &fileSize) != 0)
        _exit(127);
      // Only the soft limit changes; the hard one stays as inherited.
      fileSize.rlim_cur = *limits.fileSize;
      // An ignored signal stays ignored across exec.
      if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &fileSize) != 0)
        _exit(127);
    }
    if (limits.addressSpace) {
      const rlimit addressSpace{*limits.addressSpace, *limits.addressSpace};
      if (setrlimit(RLIMIT_AS, &addressSpace) != 0)
        _exit(127);
    }
    // There is no PATH search, and a relative program path is resolved in workingDirectory, since
    // chdir has already happened.
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  ProcessResult result;
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = readFile(outPath);
  result.err = readFile(errPath);
  return result;
}

}  // namespace kaven::test
