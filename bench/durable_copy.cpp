// durable_copy FILE...: for each file, copies it to a new file beside it, syncs the copy and renames
// it over the original: the least any tool must do to replace a file durably. The floor thinning is
// measured against.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<char> buffer(1 << 20);
  for (int i = 1; i < argc; ++i) {
    int in = open(argv[i], O_RDONLY);
    struct stat st;
    if (in < 0 || fstat(in, &st) != 0) return 1;
    std::string temp = std::string(argv[i]) + ".copy";
    int out = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, st.st_mode & 07777);
    if (out < 0) return 1;
    for (ssize_t n; (n = read(in, buffer.data(), buffer.size())) > 0;) {
      if (write(out, buffer.data(), static_cast<size_t>(n)) != n) return 1;
    }
    if (fsync(out) != 0 || close(out) != 0 || rename(temp.c_str(), argv[i]) != 0) return 1;
    close(in);
  }
  return 0;
}
