// The "new version" of the self-update test: appends to the file named by KQ_UPDATE_MARKER the path it
// was started by and every descriptor it holds with what it points at.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int, char** argv) {
  const char* marker = std::getenv("KQ_UPDATE_MARKER");
  if (!marker) return 2;
  std::string report = std::string("started ") + argv[0] + "\n";
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(fds);
    while (dirent* e = ::readdir(fds)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
      char target[4096];
      const ssize_t n = ::readlink((std::string("/proc/self/fd/") + e->d_name).c_str(), target, sizeof target - 1);
      report += std::string("fd ") + e->d_name + " " + (n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?") + "\n";
    }
    ::closedir(fds);
  }
  std::FILE* out = std::fopen(marker, "a");
  if (!out) return 3;
  std::fputs(report.c_str(), out);
  std::fclose(out);
  return 0;
}
